// Where images come from, as the platform's drivers would present them: firmware volumes
// (EFI_FIRMWARE_VOLUME2_PROTOCOL and EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL on a handle whose
// device path is Fv(name) or MemoryMapped(...)), block media with files (BlockIo, BlockIo2,
// removable or fixed), load-file handles (the built-in load-file path, network interfaces),
// and PCI functions with an option ROM (EFI_PCI_IO_PROTOCOL with its attributes).
//
// Each source installs its handle when a boot starts (or later, through Install) and an
// image loader that serves LoadImage calls for the device paths of its files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/uefi/device_path.h"
#include "common/uefi/protocols/block_io.h"
#include "common/uefi/protocols/block_io2.h"
#include "common/uefi/protocols/firmware_volume.h"
#include "common/uefi/protocols/load_file.h"
#include "common/uefi/protocols/pci_io.h"
#include "sim/core/image.h"
#include "sim/machine/machine.h"

namespace sim {

// A file an image can be loaded from; `image` is what runs when it is started.
struct ImageFile {
  std::vector<uint8_t> remainingPath;  // the nodes after the source's own path, end included
  std::vector<uint8_t> bytes;
  DriverImage image;
  UINT32 authenticationStatus = 0;  // what a firmware volume reports for the file
};

// Device path nodes these sources use (no end node).
std::vector<uint8_t> FvNode(const EFI_GUID &name);
std::vector<uint8_t> FvFileNode(const EFI_GUID &name);
std::vector<uint8_t> MemoryMappedNode(uint64_t start, uint64_t end, uint32_t memoryType = 11);
std::vector<uint8_t> OffsetNode(uint64_t start, uint64_t end);
std::vector<uint8_t> MacNode(const uint8_t (&mac)[6], uint8_t ifType = 1);
std::vector<uint8_t> VendorMediaNode(const EFI_GUID &guid);
std::vector<uint8_t> EndNode();
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

// One firmware region of the region HOB an earlier boot phase hands over: the volume it
// holds, where it lies and whether the platform trusts its content.
struct FirmwareRegion {
  EFI_GUID name{};
  uint64_t base = 0;
  uint32_t size = 0;
  bool trusted = false;
};
// The GUID of the firmware region HOB, and its data after the GUID header, for
// HobListBuilder::AddGuid: the layout's sizes, then one entry per region. recordSize,
// stride and trailing bytes other than the defaults make HOBs that break the layout.
extern const EFI_GUID kFirmwareRegionHobGuid;
std::vector<uint8_t> FirmwareRegionHobData(const std::vector<FirmwareRegion> &regions, uint32_t recordSize = 40,
                                           uint32_t stride = 48, size_t trailing = 0);

// The common part: a handle with a device path, the protocols of the kind, a loader.
class ImageSource : public Device {
 public:
  explicit ImageSource(std::string name, std::vector<uint8_t> devicePath);
  std::string Name() const override { return name_; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override { handle_ = nullptr; }
  // Installs the handle now (for a source that appears later in the boot).
  EFI_STATUS Install(Platform &platform);
  void SetInstallAtBoot(bool install) { installAtBoot_ = install; }

  void AddFile(ImageFile file) { files_.push_back(std::move(file)); }
  const std::vector<uint8_t> &DevicePath() const { return devicePath_; }  // end node included
  // The source's path followed by `remaining` (which ends with the end node).
  std::vector<uint8_t> PathTo(const std::vector<uint8_t> &remaining) const;
  EFI_HANDLE Handle() const { return handle_; }

 protected:
  virtual EFI_STATUS InstallProtocols(Platform &platform, EFI_HANDLE *handle) = 0;
  virtual bool FromFirmwareVolume() const { return false; }
  const ImageFile *FindFile(const EFI_DEVICE_PATH_PROTOCOL *path) const;
  const ImageFile *FindFileByRemaining(const uint8_t *remaining, size_t size) const;

 private:
  std::string name_;
  std::vector<uint8_t> devicePath_;
  std::vector<ImageFile> files_;
  EFI_HANDLE handle_ = nullptr;
  bool installAtBoot_ = true;
};

class FirmwareVolume : public ImageSource {
 public:
  // A volume named `fvName` whose path is Fv(fvName), or MemoryMapped over its memory.
  FirmwareVolume(std::string name, const EFI_GUID &fvName, bool memoryMappedPath = false, uint64_t length = 0x20000);
  const EFI_GUID &VolumeName() const { return fvName_; }
  EFI_PHYSICAL_ADDRESS Address() const;
  uint64_t Length() const { return length_; }
  // The volume this one was extracted from, named by the block protocol's ParentHandle.
  void SetParent(std::shared_ptr<FirmwareVolume> parent) { parent_ = std::move(parent); }
  // A file of the volume: FvFile(fileName) after the volume's path.
  void AddVolumeFile(const EFI_GUID &fileName, std::vector<uint8_t> bytes, DriverImage image,
                     UINT32 authenticationStatus = 0);
  std::vector<uint8_t> FilePath(const EFI_GUID &fileName) const {
    return PathTo(Concat({FvFileNode(fileName), EndNode()}));
  }

  struct Fv2Instance {
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
    FirmwareVolume *self;
  };
  struct FvbInstance {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL protocol;
    FirmwareVolume *self;
  };

 protected:
  EFI_STATUS InstallProtocols(Platform &platform, EFI_HANDLE *handle) override;
  bool FromFirmwareVolume() const override { return true; }

 private:
  EFI_GUID fvName_;
  uint64_t length_;
  std::unique_ptr<EFI_FIRMWARE_VOLUME_HEADER> header_;  // what GetPhysicalAddress points at
  std::shared_ptr<FirmwareVolume> parent_;
  Fv2Instance fv2_{};
  FvbInstance fvb_{};
};

// Block media: BlockIo and/or BlockIo2 with the given removable flag; files by FilePath node.
class BlockMedia : public ImageSource {
 public:
  BlockMedia(std::string name, std::vector<uint8_t> devicePath, bool removable, bool blockIo = true,
             bool blockIo2 = false);
  void AddPathFile(std::u16string_view fileName, std::vector<uint8_t> bytes, DriverImage image);
  std::vector<uint8_t> FilePath(std::u16string_view fileName) const;

 protected:
  EFI_STATUS InstallProtocols(Platform &platform, EFI_HANDLE *handle) override;

 private:
  EFI_BLOCK_IO_MEDIA media_{};
  EFI_BLOCK_IO_PROTOCOL blockIo_{};
  EFI_BLOCK_IO2_PROTOCOL blockIo2_{};
  bool hasBlockIo_, hasBlockIo2_;
};

// A handle with EFI_LOAD_FILE_PROTOCOL: the built-in load-file path or a network interface.
class LoadFileSource : public ImageSource {
 public:
  LoadFileSource(std::string name, std::vector<uint8_t> devicePath);
  struct Instance {
    EFI_LOAD_FILE_PROTOCOL protocol;
    LoadFileSource *self;
  };

 protected:
  EFI_STATUS InstallProtocols(Platform &platform, EFI_HANDLE *handle) override;

 private:
  Instance instance_{};
};

// A PCI function with an option ROM image; Attributes(Get) reports `attributes`
// (EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM for a ROM built into the platform firmware). Images
// are loaded from Offset(start,end) nodes after the function's path.
class OptionRomDevice : public ImageSource {
 public:
  OptionRomDevice(std::string name, std::vector<uint8_t> devicePath, uint64_t attributes);
  void SetAttributesStatus(EFI_STATUS status) { attributesStatus_ = status; }
  struct Instance {
    EFI_PCI_IO_PROTOCOL protocol;
    OptionRomDevice *self;
  };

 protected:
  EFI_STATUS InstallProtocols(Platform &platform, EFI_HANDLE *handle) override;

 private:
  uint64_t attributes_;
  EFI_STATUS attributesStatus_ = EFI_SUCCESS;
  Instance instance_{};
};

}  // namespace sim
