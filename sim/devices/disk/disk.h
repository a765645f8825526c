// A disk with GPT partitions, as the platform's storage drivers would present it.
//
// Each boot (Attach) installs one handle for the whole disk, with EFI_DEVICE_PATH_PROTOCOL
// (PciRoot(0)/Pci(dev,fn)/Sata(port,0xFFFF,0) or .../NVMe(nsid,EUI)) and EFI_BLOCK_IO_PROTOCOL,
// and one child handle per partition whose device path is the disk's followed by a
// HARDDRIVE_DEVICE_PATH (partition number, start LBA, size in blocks, the partition's unique
// GUID as signature, MBRType 2, SignatureType 2), with EFI_BLOCK_IO_PROTOCOL and, where a
// file system is attached, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL. The blocks read back as a
// protective MBR, a GPT header and partition entries (with valid CRCs) and zeros elsewhere;
// written blocks are kept and survive resets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"
#include "common/uefi/protocols/block_io.h"
#include "sim/devices/fs/file_system.h"
#include "sim/machine/machine.h"

namespace sim {

struct PartitionConfig {
  uint32_t number = 1;  // GPT entry index + 1
  uint64_t startLba = 2048;
  uint64_t sizeLba = 0;  // 0: up to the last usable block
  EFI_GUID uniqueGuid{};
  EFI_GUID typeGuid{};  // default: the EFI system partition type
  std::u16string name = u"EFI system partition";
  std::shared_ptr<FileSystem> fileSystem;  // null: no EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
};

struct DiskConfig {
  std::string name = "disk0";
  enum class Bus { Sata, Nvme } bus = Bus::Sata;
  uint8_t pciDevice = 0x17;
  uint8_t pciFunction = 0;
  uint16_t sataPort = 0;
  uint32_t nvmeNamespace = 1;
  uint32_t blockSize = 512;
  uint64_t blockCount = 1u << 21;  // 1 GiB of 512-byte blocks
  EFI_GUID diskGuid{};
  std::vector<PartitionConfig> partitions;
  // A file system on the whole disk (no partition table): the disk handle carries it.
  std::shared_ptr<FileSystem> wholeDiskFileSystem;
};

class Disk : public Device {
 public:
  explicit Disk(DiskConfig config);
  ~Disk() override;
  std::string Name() const override { return config_.name; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  const DiskConfig &Config() const { return config_; }
  // Device paths as installed (end node included), usable before any boot.
  std::vector<uint8_t> DiskDevicePath() const;
  std::vector<uint8_t> PartitionDevicePath(uint32_t number) const;
  // The partition's HARDDRIVE_DEVICE_PATH node, as a boot option's first node would carry it.
  HARDDRIVE_DEVICE_PATH PartitionNode(uint32_t number) const;
  // Handles of the current boot (null before Attach or for an unknown partition).
  EFI_HANDLE DiskHandle() const { return diskHandle_; }
  EFI_HANDLE PartitionHandle(uint32_t number) const;

  // Raw block access for tests (the same content the block I/O protocol shows).
  std::vector<uint8_t> ReadBlock(uint64_t lba) const;

  struct BlockIoInstance;  // one installed block I/O instance (defined in the implementation)

 private:
  const PartitionConfig *FindPartition(uint32_t number) const;
  uint64_t PartitionEnd(const PartitionConfig &p) const;
  void BuildGpt();
  EFI_STATUS Read(uint64_t firstLba, uint64_t lastLba, uint64_t lba, size_t size, void *buffer) const;
  EFI_STATUS Write(uint64_t firstLba, uint64_t lastLba, uint64_t lba, size_t size, const void *buffer);

  DiskConfig config_;
  std::map<uint64_t, std::vector<uint8_t>> blocks_;  // written or generated blocks; others read as zeros
  std::vector<std::unique_ptr<BlockIoInstance>> instances_;
  EFI_HANDLE diskHandle_ = nullptr;
  std::map<uint32_t, EFI_HANDLE> partitionHandles_;
};

// A GUID from a small number, for readable test fixtures: {n, 0x5349, 0x4D44, 49 53 4B ...}.
EFI_GUID TestGuid(uint32_t n);

// The boot disk most machines start from: a disk whose GPT partition 1 holds `esp`,
// added to the machine, and Boot0001 (`description`, the partition's hard-drive node and
// \EFI\BOOT\BOOTX64.EFI) as the only BootOrder entry.
struct BootDiskLayout {
  EFI_GUID diskGuid{};
  EFI_GUID partitionGuid{};
  uint64_t startLba = 2048;
  uint64_t sizeLba = 0;  // 0: up to the last usable block
  std::u16string description = u"Boot disk";
};
std::shared_ptr<Disk> AddBootDisk(Machine &machine, std::shared_ptr<FileSystem> esp, const BootDiskLayout &layout);

}  // namespace sim
