/*
 * Models the places a driver image can be loaded from: firmware volumes, block media, load-file
 * devices and PCI option ROMs. A source holds a device path and files, and each file is keyed by
 * the bytes of the device path that remains after the source's own. Install puts the device path
 * on a new handle, lets the concrete source add its protocols to that handle, then registers a
 * loader that maps a full device path to a file. The protocol functions search the same file list.
 * Byte builders for device path nodes and for a firmware region HOB support this.
 */
#include "sim/devices/image_sources/image_sources.h"

#include <algorithm>
#include <cstring>

#include "sim/core/platform_internal.h"
#include "sim/devices/disk/boot_options.h"

namespace sim {

namespace {
constexpr EFI_GUID gDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID gFv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
constexpr EFI_GUID gFvb2Guid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
constexpr EFI_GUID gBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
constexpr EFI_GUID gBlockIo2Guid = EFI_BLOCK_IO2_PROTOCOL_GUID;
constexpr EFI_GUID gLoadFileGuid = EFI_LOAD_FILE_PROTOCOL_GUID;
constexpr EFI_GUID gPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;

// Builds one device path node: type, subtype, a 16-bit little-endian length that includes the
// 4-byte header, then the body. A GUID body of 16 bytes gives length 20, stored as 0x14 0x00. The
// body is copied as raw memory, so it must have no padding.
template <typename T>
std::vector<uint8_t> NodeBytes(uint8_t type, uint8_t subType, const T &body) {
  std::vector<uint8_t> node(4 + sizeof body);
  node[0] = type;
  node[1] = subType;
  node[2] = static_cast<uint8_t>(node.size());
  node[3] = static_cast<uint8_t>(node.size() >> 8);
  std::memcpy(node.data() + 4, &body, sizeof body);
  return node;
}

// Copies a file into a buffer the caller gave or a new pool buffer.
EFI_STATUS HandOut(const std::vector<uint8_t> &bytes, VOID **buffer, UINTN *size) {
  // A null *buffer asks for an allocation and the incoming *size is ignored. Otherwise *size is
  // the room available; if that is too small, nothing is copied and *size returns the room needed.
  if (*buffer == nullptr) {
    if (Platform::Active()->Memory().AllocatePool(EfiBootServicesData, bytes.size(), buffer) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
  } else if (*size < bytes.size()) {
    *size = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(*buffer, bytes.data(), bytes.size());
  *size = bytes.size();
  return EFI_SUCCESS;
}
}  // namespace

std::vector<uint8_t> FvNode(const EFI_GUID &name) {
  return NodeBytes(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, name);
}
// The files of a volume are keyed by this node plus an end node, and ReadFile builds the same
// bytes from a GUID to find them.
std::vector<uint8_t> FvFileNode(const EFI_GUID &name) {
  return NodeBytes(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, name);
}
std::vector<uint8_t> MemoryMappedNode(uint64_t start, uint64_t end, uint32_t memoryType) {
  // Packed because the 64-bit fields follow a 32-bit one directly: the body is 20 bytes and the
  // node 24. Normal alignment would insert 4 bytes and shift both addresses.
  struct __attribute__((packed)) {
    uint32_t type;
    uint64_t start, end;
  } body{memoryType, start, end};
  return NodeBytes(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, body);
}
std::vector<uint8_t> OffsetNode(uint64_t start, uint64_t end) {
  struct __attribute__((packed)) {
    uint32_t reserved;
    uint64_t start, end;
  } body{0, start, end};
  return NodeBytes(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, body);
}
std::vector<uint8_t> MacNode(const uint8_t (&mac)[6], uint8_t ifType) {
  // The address field is 32 bytes wide whatever the address length. The 6 MAC bytes come first and
  // the rest stays zero, which makes a node of 37 bytes.
  struct __attribute__((packed)) {
    uint8_t address[32];
    uint8_t ifType;
  } body{};
  std::memcpy(body.address, mac, 6);
  body.ifType = ifType;
  return NodeBytes(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, body);
}
std::vector<uint8_t> VendorMediaNode(const EFI_GUID &guid) {
  return NodeBytes(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, guid);
}
// The 4-byte terminator. PathTo and FindFile take 4 off the size of a source's path to drop
// exactly this node.
std::vector<uint8_t> EndNode() {
  return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}
// Joins the parts as they are; the caller has to put a single end node last.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const EFI_GUID kFirmwareRegionHobGuid = {0x00781ca1, 0x5de3, 0x405f, {0xab, 0xb8, 0x37, 0x9c, 0x3c, 0x07, 0x69, 0x84}};

// Two regions with a stride of 48 and no trailing bytes give 16 + 2 * 48 = 112 bytes. The record
// size is written as passed in and not compared with the stride or the 40 bytes built here, so a
// caller can describe a layout that differs from the data.
std::vector<uint8_t> FirmwareRegionHobData(const std::vector<FirmwareRegion> &regions, uint32_t recordSize,
                                           uint32_t stride, size_t trailing) {
  // Offsets 24 to 39 of the HOB: not used, RecordSize, EntryStride, not used.
  std::vector<uint8_t> data(16, 0);
  // Position 4 in this buffer is offset 28 of the HOB, and position 8 is offset 32.
  std::memcpy(data.data() + 4, &recordSize, 4);
  std::memcpy(data.data() + 8, &stride, 4);
  for (const FirmwareRegion &region : regions) {
    // Each entry: 8 bytes not used, then the record (name, base, size, attributes).
    uint8_t record[40] = {};
    // Record layout: name at 0, base at 16, size at 28, attributes at 36. Bytes 24 to 27 and 32 to
    // 35 stay zero.
    std::memcpy(record, &region.name, 16);
    std::memcpy(record + 16, &region.base, 8);
    std::memcpy(record + 28, &region.size, 4);
    const uint32_t attributes = region.trusted ? 0x200 : 0;
    std::memcpy(record + 36, &attributes, 4);
    std::vector<uint8_t> entry(stride, 0);
    // The stride decides how much of the record fits. 48 holds all 40 bytes; 40 holds 32 and cuts
    // off the attributes; 8 or less holds none, and the test keeps the subtraction from wrapping.
    // A larger stride leaves zeros at the end.
    if (stride > 8) std::memcpy(entry.data() + 8, record, std::min<size_t>(sizeof record, stride - 8));
    data.insert(data.end(), entry.begin(), entry.end());
  }
  // Extra bytes after the last entry, filled with a non-zero value so they differ from the zeroed
  // gaps.
  data.insert(data.end(), trailing, 0xEE);
  return data;
}

// ---- ImageSource ----

ImageSource::ImageSource(std::string name, std::vector<uint8_t> devicePath)
    : name_(std::move(name)), devicePath_(std::move(devicePath)) {}

// Replaces the source's end node with the remaining path, which must bring its own end node. The
// source's path must already be terminated, or the last 4 bytes of a real node would be lost.
std::vector<uint8_t> ImageSource::PathTo(const std::vector<uint8_t> &remaining) const {
  std::vector<uint8_t> path(devicePath_.begin(), devicePath_.end() - 4);
  path.insert(path.end(), remaining.begin(), remaining.end());
  return path;
}

void ImageSource::Attach(Boot &boot) {
  // The handle from an earlier boot is dropped first. If Install is skipped or fails, it stays
  // null.
  handle_ = nullptr;
  if (installAtBoot_) (void)Install(boot.Platform());
}

EFI_STATUS ImageSource::Install(Platform &platform) {
  // Starting with a null handle makes the first installation create a new one; InstallProtocols
  // then adds to the same handle.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = platform.InstallProtocolInterface(&handle, &gDevicePathGuid, EFI_NATIVE_INTERFACE,
                                                        const_cast<uint8_t *>(devicePath_.data()));
  if (status != EFI_SUCCESS) return status;
  status = InstallProtocols(platform, &handle);
  if (status != EFI_SUCCESS) return status;
  // Set only after all protocols are in place, so a non-null handle_ means a complete
  // installation.
  handle_ = handle;
  // The loader captures this, so the source has to outlive its use by the platform. It declines
  // with nullopt when the path does not lead to one of the source's files or the source has no
  // handle at the moment.
  platform.AddImageLoader(
      [this](const void *, size_t, const EFI_DEVICE_PATH_PROTOCOL *path) -> std::optional<LoadedImageSource> {
        const ImageFile *file = path != nullptr ? FindFile(path) : nullptr;
        if (file == nullptr || handle_ == nullptr) return std::nullopt;
        LoadedImageSource source;
        source.image = file->image;
        source.deviceHandle = handle_;
        source.file = file->bytes;
        source.fromFirmwareVolume = FromFirmwareVolume();
        source.authenticationStatus = file->authenticationStatus;
        return source;
      });
  platform.Log().Add("image-source", "install " + name_);
  return EFI_SUCCESS;
}

const ImageFile *ImageSource::FindFile(const EFI_DEVICE_PATH_PROTOCOL *path) const {
  const size_t size = DevicePathSize(path);
  const size_t own = devicePath_.size() - 4;
  // At least an end node must follow the source's own nodes. The size is tested first so that
  // memcmp stays within the path. Example: a volume path of 24 bytes has own = 20, and a 44-byte
  // file path leaves 24 bytes to look up.
  if (size < own + 4 || std::memcmp(path, devicePath_.data(), own) != 0) return nullptr;
  return FindFileByRemaining(reinterpret_cast<const uint8_t *>(path) + own, size - own);
}

// The match is byte for byte, end node included, so two different encodings of one name do not
// match. Of files with equal paths the first one added wins.
const ImageFile *ImageSource::FindFileByRemaining(const uint8_t *remaining, size_t size) const {
  for (const ImageFile &file : files_)
    if (file.remainingPath.size() == size && std::memcmp(file.remainingPath.data(), remaining, size) == 0) return &file;
  return nullptr;
}

// ---- FirmwareVolume ----

namespace {
// The cast depends on the protocol being at the start of Fv2Instance. The overload for the block
// protocol does the same with its own instance, since each interface is handed out by its own
// address.
FirmwareVolume *FvOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  return reinterpret_cast<const FirmwareVolume::Fv2Instance *>(This)->self;
}
// The volumes are read-only.
EFI_STATUS EFIAPI FvbEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, ...) {
  return EFI_ACCESS_DENIED;
}
FirmwareVolume *FvOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This) {
  return reinterpret_cast<const FirmwareVolume::FvbInstance *>(This)->self;
}
}  // namespace

FirmwareVolume::FirmwareVolume(std::string name, const EFI_GUID &fvName, bool memoryMappedPath, uint64_t length)
    : ImageSource(std::move(name), {}),
      fvName_(fvName),
      length_(length),
      header_(std::make_unique<EFI_FIRMWARE_VOLUME_HEADER>()) {
  // Only the header is allocated. The length is what the header, the memory-mapped path and
  // GetBlockSize report, not an amount of memory held here.
  header_->FvLength = length;
  header_->Signature = EFI_FVH_SIGNATURE;
  header_->HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER);
  header_->Revision = 2;
  // Needs header_, since the memory-mapped form uses its address; that is why the base class
  // starts with an empty path that is filled in here. The end address is inclusive, hence the - 1.
  const std::vector<uint8_t> node =
      memoryMappedPath ? MemoryMappedNode(Address(), Address() + length - 1) : FvNode(fvName);
  const_cast<std::vector<uint8_t> &>(DevicePath()) = Concat({node, EndNode()});
}

EFI_PHYSICAL_ADDRESS FirmwareVolume::Address() const {
  return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(header_.get());
}

void FirmwareVolume::AddVolumeFile(const EFI_GUID &fileName, std::vector<uint8_t> bytes, DriverImage image,
                                   UINT32 authenticationStatus) {
  // Uses the same bytes that ReadFile and ReadSection build from a GUID; the two forms must stay
  // identical or lookups by name stop working.
  AddFile({Concat({FvFileNode(fileName), EndNode()}), std::move(bytes), std::move(image), authenticationStatus});
}

EFI_STATUS FirmwareVolume::InstallProtocols(Platform &platform, EFI_HANDLE *handle) {
  // The tables are rebuilt on each installation. The lambdas capture nothing, so they convert to
  // plain function pointers and get the volume through FvOf(This).
  fv2_ = {};
  fv2_.self = this;
  fv2_.protocol.GetVolumeAttributes = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *attributes)
                                          EFIAPI -> EFI_STATUS {
    *attributes = 0;
    return EFI_SUCCESS;
  };
  fv2_.protocol.ReadFile = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *name, VOID **buffer,
                              UINTN *size, EFI_FV_FILETYPE *type, EFI_FV_FILE_ATTRIBUTES *attributes,
                              UINT32 *authenticationStatus) EFIAPI -> EFI_STATUS {
    FirmwareVolume *fv = FvOf(This);
    const std::vector<uint8_t> remaining = Concat({FvFileNode(*name), EndNode()});
    const ImageFile *file = fv->FindFileByRemaining(remaining.data(), remaining.size());
    if (file == nullptr) return EFI_NOT_FOUND;
    *type = 0x07;  // a DXE driver
    *attributes = 0;
    *authenticationStatus = file->authenticationStatus;
    // The type and authentication status are already set here, so a caller that receives
    // EFI_BUFFER_TOO_SMALL has them as well.
    return HandOut(file->bytes, buffer, size);
  };
  fv2_.protocol.ReadSection = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *name, EFI_SECTION_TYPE,
                                 UINTN instance, VOID **buffer, UINTN *size, UINT32 *authenticationStatus)
                                  EFIAPI -> EFI_STATUS {
    FirmwareVolume *fv = FvOf(This);
    const std::vector<uint8_t> remaining = Concat({FvFileNode(*name), EndNode()});
    const ImageFile *file = fv->FindFileByRemaining(remaining.data(), remaining.size());
    // The section type is ignored: a file acts as a single section holding all its bytes, and an
    // instance other than 0 does not exist.
    if (file == nullptr || instance != 0) return EFI_NOT_FOUND;
    *authenticationStatus = file->authenticationStatus;
    return HandOut(file->bytes, buffer, size);
  };
  fv2_.protocol.SetVolumeAttributes = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *)
                                          EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  fv2_.protocol.WriteFile = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, UINT32, VOID *)
                                EFIAPI -> EFI_STATUS { return EFI_WRITE_PROTECTED; };
  // Enumeration reports no files; a caller has to know a file's GUID and use ReadFile or
  // ReadSection.
  fv2_.protocol.GetNextFile = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL *, VOID *, EFI_FV_FILETYPE *, EFI_GUID *,
                                 EFI_FV_FILE_ATTRIBUTES *, UINTN *) EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
  fv2_.protocol.GetInfo = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *)
                              EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  fv2_.protocol.SetInfo = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *)
                              EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  fv2_.protocol.KeySize = 16;
  // The parent's handle is read now, so the parent must be installed before this volume for the
  // value to belong to the current boot.
  fv2_.protocol.ParentHandle = parent_ ? parent_->Handle() : nullptr;

  fvb_ = {};
  fvb_.self = this;
  fvb_.protocol.GetAttributes = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_FVB_ATTRIBUTES_2 *attributes)
                                    EFIAPI -> EFI_STATUS {
    *attributes = 0;
    return EFI_SUCCESS;
  };
  fvb_.protocol.GetPhysicalAddress = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_PHYSICAL_ADDRESS *address)
                                         EFIAPI -> EFI_STATUS {
    *address = FvOf(This)->Address();
    return EFI_SUCCESS;
  };
  fvb_.protocol.GetBlockSize = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA lba, UINTN *blockSize,
                                  UINTN *blocks) EFIAPI -> EFI_STATUS {
    // Blocks are 4 KiB, and a partial block at the end is not counted. *blocks is the number from
    // lba to the end: with a length of 0x10000 there are 16 blocks, and lba 3 gives 13.
    const uint64_t count = FvOf(This)->Length() / 0x1000;
    if (lba >= count) return EFI_INVALID_PARAMETER;
    *blockSize = 0x1000;
    *blocks = count - lba;
    return EFI_SUCCESS;
  };
  fvb_.protocol.SetAttributes = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_FVB_ATTRIBUTES_2 *)
                                    EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  fvb_.protocol.Read = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA, UINTN, UINTN *, UINT8 *)
                           EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
  fvb_.protocol.Write = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA, UINTN, UINTN *, UINT8 *)
                            EFIAPI -> EFI_STATUS { return EFI_ACCESS_DENIED; };
  fvb_.protocol.EraseBlocks = FvbEraseBlocks;
  fvb_.protocol.ParentHandle = parent_ ? parent_->Handle() : nullptr;
  return platform.InstallMultiple(handle, {{&gFvb2Guid, &fvb_.protocol}, {&gFv2Guid, &fv2_.protocol}});
}

// ---- BlockMedia ----

BlockMedia::BlockMedia(std::string name, std::vector<uint8_t> devicePath, bool removable, bool blockIo, bool blockIo2)
    : ImageSource(std::move(name), std::move(devicePath)), hasBlockIo_(blockIo), hasBlockIo2_(blockIo2) {
  media_.MediaId = 1;
  media_.RemovableMedia = removable;
  media_.MediaPresent = TRUE;
  media_.BlockSize = 512;
  // The number of the last block, not a count: 0x10000 blocks of 512 bytes make a medium of 32
  // MiB.
  media_.LastBlock = 0xFFFF;
  blockIo_.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  // Both block protocols point to the same media_, so a change to it shows through either one.
  blockIo_.Media = &media_;
  blockIo2_.Media = &media_;
}

// The full path to a file on this medium. AddPathFile builds its key with the same builder, so
// FindFile matches the two.
std::vector<uint8_t> BlockMedia::FilePath(std::u16string_view fileName) const {
  return PathTo(DevicePathBuilder().FilePath(fileName).Build());
}

void BlockMedia::AddPathFile(std::u16string_view fileName, std::vector<uint8_t> bytes, DriverImage image) {
  AddFile({DevicePathBuilder().FilePath(fileName).Build(), std::move(bytes), std::move(image)});
}

EFI_STATUS BlockMedia::InstallProtocols(Platform &platform, EFI_HANDLE *handle) {
  std::vector<std::pair<const EFI_GUID *, VOID *>> pairs;
  if (hasBlockIo_) pairs.push_back({&gBlockIoGuid, &blockIo_});
  if (hasBlockIo2_) pairs.push_back({&gBlockIo2Guid, &blockIo2_});
  // With neither protocol enabled the handle carries just its device path, and this still counts
  // as success.
  return pairs.empty() ? EFI_SUCCESS : platform.InstallMultiple(handle, pairs);
}

// ---- LoadFileSource ----

LoadFileSource::LoadFileSource(std::string name, std::vector<uint8_t> devicePath)
    : ImageSource(std::move(name), std::move(devicePath)) {}

EFI_STATUS LoadFileSource::InstallProtocols(Platform &platform, EFI_HANDLE *handle) {
  instance_.self = this;
  instance_.protocol.LoadFile = [](EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN,
                                   UINTN *size, VOID *buffer) EFIAPI -> EFI_STATUS {
    auto *self = reinterpret_cast<Instance *>(This)->self;
    if (remaining == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    // The remaining path is used directly as the key, so it has to be the part after the device's
    // own path, end node included.
    const ImageFile *file =
        self->FindFileByRemaining(reinterpret_cast<const uint8_t *>(remaining), DevicePathSize(remaining));
    if (file == nullptr) return EFI_NOT_FOUND;
    VOID *out = buffer;
    return HandOut(file->bytes, &out, size);
  };
  return platform.InstallProtocolInterface(handle, &gLoadFileGuid, EFI_NATIVE_INTERFACE, &instance_.protocol);
}

// ---- OptionRomDevice ----

OptionRomDevice::OptionRomDevice(std::string name, std::vector<uint8_t> devicePath, uint64_t attributes)
    : ImageSource(std::move(name), std::move(devicePath)), attributes_(attributes) {}

EFI_STATUS OptionRomDevice::InstallProtocols(Platform &platform, EFI_HANDLE *handle) {
  // Only what image loading needs: the attributes and the ROM; every other member is absent.
  instance_ = {};
  instance_.self = this;
  instance_.protocol.Attributes = [](EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                                     UINT64, UINT64 *result) EFIAPI -> EFI_STATUS {
    auto *self = reinterpret_cast<Instance *>(This)->self;
    // Get and Supported both answer with attributes_; operations that would change attributes are
    // refused.
    if (operation != EfiPciIoAttributeOperationGet && operation != EfiPciIoAttributeOperationSupported)
      return EFI_UNSUPPORTED;
    if (result == nullptr) return EFI_INVALID_PARAMETER;
    // Checked on each call, so a new attributesStatus_ takes effect without another installation.
    // On failure *result is left alone.
    if (self->attributesStatus_ != EFI_SUCCESS) return self->attributesStatus_;
    *result = self->attributes_;
    return EFI_SUCCESS;
  };
  return platform.InstallProtocolInterface(handle, &gPciIoGuid, EFI_NATIVE_INTERFACE, &instance_.protocol);
}

}  // namespace sim
