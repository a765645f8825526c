// Disk device: whole-disk and partition handles with device paths and block I/O, and a GPT
// generated from the partition list.
#include "sim/devices/disk/disk.h"

#include <cstring>

#include "common/uefi/protocols/simple_file_system.h"
#include "sim/core/platform.h"
#include "sim/devices/disk/boot_options.h"

namespace sim {
namespace {
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
constexpr EFI_GUID kSimpleFsGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr EFI_GUID kEspType = {0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
// 128 entries of 128 bytes make 16384 bytes, or 32 blocks of 512 bytes.
constexpr uint32_t kEntryCount = 128;
constexpr uint32_t kEntrySize = 128;

// Copies through memcpy, so the offset need not be aligned for T. There is no bounds check: offset
// plus sizeof(T) must fit in the buffer.
template <typename T>
void Store(std::vector<uint8_t> &b, size_t offset, const T &v) {
  std::memcpy(b.data() + offset, &v, sizeof v);
}
}  // namespace

EFI_GUID TestGuid(uint32_t n) {
  return EFI_GUID{n, 0x5349, 0x4D44, {0x49, 0x53, 0x4B, 0x00, 0x00, 0x00, 0x00, 0x01}};
}

// The protocol must stay the first member. Callers hand back a pointer to proto, and From() casts
// it to the enclosing struct to reach self.
struct BlockIoHandle {
  EFI_BLOCK_IO_PROTOCOL proto;
  Disk::BlockIoInstance *self;
};

// State behind one installed handle. The platform holds pointers to proto, media and the
// devicePath bytes, so an instance must neither move nor change its path while installed.
struct Disk::BlockIoInstance {
  BlockIoHandle handle;
  EFI_BLOCK_IO_MEDIA media{};
  Disk *disk = nullptr;
  uint64_t first = 0, last = 0;  // the LBAs this handle covers
  std::vector<uint8_t> devicePath;

  static BlockIoInstance *From(EFI_BLOCK_IO_PROTOCOL *This) {
    return This ? reinterpret_cast<BlockIoHandle *>(This)->self : nullptr;
  }
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
    return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  // The media ID is checked before the transfer itself. Lba counts from the start of this handle's
  // range, and Disk::Read adds first to it.
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                      VOID *Buffer) {
    BlockIoInstance *b = From(This);
    if (!b) return EFI_INVALID_PARAMETER;
    if (MediaId != b->media.MediaId) return EFI_MEDIA_CHANGED;
    return b->disk->Read(b->first, b->last, Lba, BufferSize, Buffer);
  }
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                       VOID *Buffer) {
    BlockIoInstance *b = From(This);
    if (!b) return EFI_INVALID_PARAMETER;
    if (MediaId != b->media.MediaId) return EFI_MEDIA_CHANGED;
    return b->disk->Write(b->first, b->last, Lba, BufferSize, Buffer);
  }
  // Writes go straight into the disk's block map, so there is nothing left to flush.
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
    return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
};

Disk::Disk(DiskConfig config) : config_(std::move(config)) {
  // Must run before BuildGpt, which copies the type into the entry; a GPT entry with an all-zero
  // type counts as unused.
  for (auto &p : config_.partitions) {
    if (p.typeGuid == EFI_GUID{}) p.typeGuid = kEspType;
  }
  BuildGpt();
}

// Defined here because destroying instances_ needs the complete BlockIoInstance type, which the
// header only declares.
Disk::~Disk() = default;

const PartitionConfig *Disk::FindPartition(uint32_t number) const {
  for (const auto &p : config_.partitions)
    if (p.number == number) return &p;
  return nullptr;
}

// Returns an inclusive LBA: start 2048 with size 100 ends at 2147. With size 0 the end leaves 33
// blocks at the tail, room for a backup header and 32 entry blocks of 512 bytes; the default
// 2097152 blocks give 2097118.
uint64_t Disk::PartitionEnd(const PartitionConfig &p) const {
  uint64_t lastUsable = config_.blockCount - 34;
  return p.sizeLba ? p.startLba + p.sizeLba - 1 : lastUsable;
}

std::vector<uint8_t> Disk::DiskDevicePath() const {
  DevicePathBuilder b;
  // The bus chooses the last node before the end node. For NVMe the EUI is derived from the
  // namespace, so namespace 1 gives 0x0100000000000001 and different namespaces get different
  // paths.
  b.PciRoot(0).Pci(config_.pciDevice, config_.pciFunction);
  if (config_.bus == DiskConfig::Bus::Sata)
    b.Sata(config_.sataPort);
  else
    b.Nvme(config_.nvmeNamespace, 0x0100000000000000ull | config_.nvmeNamespace);
  return b.Build();
}

// An unknown number yields a node with a valid header and zeros elsewhere, not an error. Setting
// the low length byte is enough because the node is shorter than 256 bytes.
HARDDRIVE_DEVICE_PATH Disk::PartitionNode(uint32_t number) const {
  HARDDRIVE_DEVICE_PATH node{};
  const PartitionConfig *p = FindPartition(number);
  node.Header.Type = MEDIA_DEVICE_PATH;
  node.Header.SubType = MEDIA_HARDDRIVE_DP;
  node.Header.Length[0] = sizeof(HARDDRIVE_DEVICE_PATH);
  if (!p) return node;
  node.PartitionNumber = p->number;
  node.PartitionStart = p->startLba;
  // Both ends are inclusive, hence the + 1: 2048 to 2097118 is 2095071 blocks.
  node.PartitionSize = PartitionEnd(*p) - p->startLba + 1;
  std::memcpy(node.Signature, &p->uniqueGuid, 16);
  node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  node.SignatureType = SIGNATURE_TYPE_GUID;
  return node;
}

std::vector<uint8_t> Disk::PartitionDevicePath(uint32_t number) const {
  std::vector<uint8_t> disk = DiskDevicePath();
  // The end node is 4 bytes long. Left in place, it would end the path before the hard drive node;
  // Build() adds a new one.
  disk.resize(disk.size() - 4);  // drop the end node
  return DevicePathBuilder().Append(disk).HardDrive(PartitionNode(number)).Build();
}

EFI_HANDLE Disk::PartitionHandle(uint32_t number) const {
  auto it = partitionHandles_.find(number);
  return it == partitionHandles_.end() ? nullptr : it->second;
}

void Disk::BuildGpt() {
  const uint32_t bs = config_.blockSize;
  // Without partitions the disk reads as zeros. The MBR signature at bytes 510 and 511 needs
  // 512-byte blocks. With that size, 68 blocks is the smallest disk with a usable block: first and
  // last usable LBA are both 34.
  if (config_.partitions.empty() || bs < 512 || config_.blockCount < 68) return;
  const uint64_t last = config_.blockCount - 1;
  std::vector<uint8_t> mbr(bs, 0);
  // The first MBR partition record starts at byte 446. Type 0xEE marks the disk as GPT, and the
  // record covers it from LBA 1. Its size field has 32 bits, so larger disks are capped at
  // 0xFFFFFFFF.
  mbr[446 + 4] = 0xEE;
  mbr[446 + 1] = 0x00, mbr[446 + 2] = 0x02;
  mbr[446 + 5] = mbr[446 + 6] = mbr[446 + 7] = 0xFF;
  Store(mbr, 446 + 8, uint32_t{1});
  Store(mbr, 446 + 12, static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFFu)));
  mbr[510] = 0x55, mbr[511] = 0xAA;
  blocks_[0] = mbr;

  std::vector<uint8_t> entries(kEntryCount * kEntrySize, 0);
  for (const auto &p : config_.partitions) {
    // Number 0 would wrap the offset below and a number above 128 would write past the table.
    // Number 2 lands at offset 128.
    if (p.number == 0 || p.number > kEntryCount) continue;
    size_t o = (p.number - 1) * kEntrySize;
    Store(entries, o, p.typeGuid);
    Store(entries, o + 16, p.uniqueGuid);
    Store(entries, o + 32, p.startLba);
    Store(entries, o + 40, PartitionEnd(p));
    // The name field runs from byte 56 to the end of the 128-byte entry, which is 36 UTF-16 units.
    // A longer name is cut there without a NUL.
    for (size_t i = 0; i < p.name.size() && i < 36; ++i) Store(entries, o + 56 + 2 * i, p.name[i]);
  }
  // Rounded up to whole blocks: 32 for 512-byte blocks, 4 for 4096-byte blocks.
  const uint64_t entryBlocks = (entries.size() + bs - 1) / bs;
  std::vector<uint8_t> header(bs, 0);
  std::memcpy(header.data(), "EFI PART", 8);
  Store(header, 8, uint32_t{0x00010000});
  Store(header, 12, uint32_t{92});
  Store(header, 24, uint64_t{1});
  Store(header, 32, last);
  // First and last usable LBA. With 512-byte blocks and the default size these are 34 and 2097118,
  // the latter matching PartitionEnd.
  Store(header, 40, uint64_t{2 + entryBlocks});
  Store(header, 48, last - 1 - entryBlocks);
  Store(header, 56, config_.diskGuid);
  Store(header, 72, uint64_t{2});
  Store(header, 80, kEntryCount);
  Store(header, 84, kEntrySize);
  // Taken before the table is padded to whole blocks, because a reader computes this CRC over
  // entry count times entry size, 16384 bytes.
  Store(header, 88, Platform::Crc32(entries.data(), entries.size()));
  // Must come last: it covers the 92 header bytes with its own field still zero. A field stored
  // after this line would make the CRC wrong.
  Store(header, 16, Platform::Crc32(header.data(), 92));
  blocks_[1] = header;
  // Padding makes the final slice below a full block, so its end iterator stays inside the vector.
  entries.resize(entryBlocks * bs, 0);
  for (uint64_t i = 0; i < entryBlocks; ++i)
    blocks_[2 + i] = std::vector<uint8_t>(entries.begin() + i * bs, entries.begin() + (i + 1) * bs);
}

std::vector<uint8_t> Disk::ReadBlock(uint64_t lba) const {
  auto it = blocks_.find(lba);
  return it == blocks_.end() ? std::vector<uint8_t>(config_.blockSize, 0) : it->second;
}

// The block I/O rules for a transfer of `size` bytes at `lba` of a handle covering
// firstLba..lastLba.
static EFI_STATUS CheckTransfer(uint32_t bs, uint64_t firstLba, uint64_t lastLba, uint64_t lba, size_t size,
                                const void *buffer) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (size % bs) return EFI_BAD_BUFFER_SIZE;
  uint64_t count = size / bs;
  // Compares by subtraction so that a huge lba or count can't overflow a sum. The first test also
  // keeps the second from wrapping. For a range of 100 blocks, lba 99 with one block passes, while
  // two blocks there or lba 100 fail.
  if (lba > lastLba - firstLba || count > lastLba - firstLba - lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS Disk::Read(uint64_t firstLba, uint64_t lastLba, uint64_t lba, size_t size, void *buffer) const {
  const uint32_t bs = config_.blockSize;
  // An empty transfer succeeds before the buffer and range are looked at, even with a null buffer.
  if (size == 0) return EFI_SUCCESS;
  if (EFI_STATUS s = CheckTransfer(bs, firstLba, lastLba, lba, size, buffer); EFI_ERROR(s)) return s;
  uint64_t count = size / bs;
  for (uint64_t i = 0; i < count; ++i) {
    std::vector<uint8_t> block = ReadBlock(firstLba + lba + i);
    std::memcpy(static_cast<uint8_t *>(buffer) + i * bs, block.data(), bs);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Disk::Write(uint64_t firstLba, uint64_t lastLba, uint64_t lba, size_t size, const void *buffer) {
  const uint32_t bs = config_.blockSize;
  if (size == 0) return EFI_SUCCESS;
  // The whole transfer is checked before a block is stored, so a refused write changes nothing.
  // Disk and partition handles share blocks_, so data written through one is visible through the
  // other.
  if (EFI_STATUS s = CheckTransfer(bs, firstLba, lastLba, lba, size, buffer); EFI_ERROR(s)) return s;
  uint64_t count = size / bs;
  for (uint64_t i = 0; i < count; ++i) {
    const auto *p = static_cast<const uint8_t *>(buffer) + i * bs;
    blocks_[firstLba + lba + i] = std::vector<uint8_t>(p, p + bs);
  }
  return EFI_SUCCESS;
}

void Disk::Attach(Boot &boot) {
  Platform &platform = boot.Platform();
  // Frees the instances of an earlier boot. blocks_ is left alone, which is how written data
  // survives a reset.
  instances_.clear();
  partitionHandles_.clear();
  auto make = [&](uint64_t first, uint64_t last, bool logical, std::vector<uint8_t> path) {
    auto b = std::make_unique<BlockIoInstance>();
    b->handle.self = b.get();
    b->disk = this;
    b->first = first;
    b->last = last;
    b->devicePath = std::move(path);
    b->media.MediaId = 1;
    b->media.MediaPresent = TRUE;
    b->media.LogicalPartition = logical;
    b->media.BlockSize = config_.blockSize;
    b->media.IoAlign = 1;
    // Relative to the handle, not the disk: a partition covering 2048 to 2147 reports 99.
    b->media.LastBlock = last - first;
    b->media.LogicalBlocksPerPhysicalBlock = 1;
    EFI_BLOCK_IO_PROTOCOL &p = b->handle.proto;
    p.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
    p.Media = &b->media;
    p.Reset = BlockIoInstance::Reset;
    p.ReadBlocks = BlockIoInstance::ReadBlocks;
    p.WriteBlocks = BlockIoInstance::WriteBlocks;
    p.FlushBlocks = BlockIoInstance::FlushBlocks;
    // The returned raw pointer stays valid as instances_ grows, because the vector moves the
    // unique_ptr and not the instance it owns.
    instances_.push_back(std::move(b));
    return instances_.back().get();
  };

  BlockIoInstance *whole = make(0, config_.blockCount - 1, FALSE, DiskDevicePath());
  std::vector<std::pair<const EFI_GUID *, VOID *>> pairs = {{&kDevicePathGuid, whole->devicePath.data()},
                                                            {&kBlockIoGuid, &whole->handle.proto}};
  if (config_.wholeDiskFileSystem) pairs.push_back({&kSimpleFsGuid, config_.wholeDiskFileSystem->Install(platform)});
  // Cleared so that this install does not reuse the previous boot's handle.
  diskHandle_ = nullptr;
  (void)platform.InstallMultiple(&diskHandle_, pairs);

  for (const auto &part : config_.partitions) {
    BlockIoInstance *b = make(part.startLba, PartitionEnd(part), TRUE, PartitionDevicePath(part.number));
    std::vector<std::pair<const EFI_GUID *, VOID *>> pp = {{&kDevicePathGuid, b->devicePath.data()},
                                                           {&kBlockIoGuid, &b->handle.proto}};
    if (part.fileSystem) pp.push_back({&kSimpleFsGuid, part.fileSystem->Install(platform)});
    EFI_HANDLE h = nullptr;
    // Recorded on success alone, so PartitionHandle returns null for a partition whose install
    // failed.
    if (!EFI_ERROR(platform.InstallMultiple(&h, pp))) partitionHandles_[part.number] = h;
  }
}

// Drops what belongs to the boot and uninstalls the file systems that Attach installed.
// Configuration and blocks stay for the next Attach.
void Disk::Detach(Boot &) {
  diskHandle_ = nullptr;
  partitionHandles_.clear();
  instances_.clear();
  if (config_.wholeDiskFileSystem) config_.wholeDiskFileSystem->Uninstall();
  for (auto &p : config_.partitions)
    if (p.fileSystem) p.fileSystem->Uninstall();
}

std::shared_ptr<Disk> AddBootDisk(Machine &machine, std::shared_ptr<FileSystem> esp, const BootDiskLayout &layout) {
  DiskConfig config;
  config.diskGuid = layout.diskGuid;
  PartitionConfig partition;
  partition.number = 1;
  partition.startLba = layout.startLba;
  partition.sizeLba = layout.sizeLba;
  partition.uniqueGuid = layout.partitionGuid;
  partition.fileSystem = std::move(esp);
  config.partitions.push_back(partition);
  auto disk = std::make_shared<Disk>(config);
  machine.AddDevice(disk);

  // A short-form path: it begins at the hard drive node, without the PCI and SATA nodes, so the
  // partition is identified by its GUID. The disk must exist first, since PartitionNode resolves a
  // size of 0 into real blocks.
  std::vector<uint8_t> path =
      DevicePathBuilder().HardDrive(disk->PartitionNode(1)).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  PutBootOption(machine.Variables(), 1, MakeLoadOption(layout.description, path));
  PutBootOrder(machine.Variables(), {1});
  return disk;
}

}  // namespace sim
