// Where an image comes from: the classifier table over the nodes of its device path, and
// the rule of each row.
#include "common/lib/base_memory.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/block_io.h"
#include "common/uefi/protocols/block_io2.h"
#include "common/uefi/protocols/firmware_volume.h"
#include "common/uefi/protocols/load_file.h"
#include "common/uefi/protocols/pci_io.h"
#include "image_verification/image_verification_dxe.h"

namespace {

constexpr EFI_GUID mFirmwareVolume2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
constexpr EFI_GUID mPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
constexpr EFI_GUID mBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
constexpr EFI_GUID mBlockIo2Guid = EFI_BLOCK_IO2_PROTOCOL_GUID;
constexpr EFI_GUID mLoadFileGuid = EFI_LOAD_FILE_PROTOCOL_GUID;
// The vendor media node that opens the platform's built-in load-file path.
constexpr EFI_GUID mBuiltInLoadFileGuid = {
    0x5023b95c, 0xdb26, 0x429b, {0xa6, 0x48, 0xbd, 0x47, 0x66, 0x4c, 0x80, 0x12}};

typedef IMAGE_ORIGIN (*ORIGIN_RULE)(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, CONST EFI_DEVICE_PATH_PROTOCOL *Node);

struct ORIGIN_CLASSIFIER {
  UINT8 Type;
  UINT8 SubType;
  ORIGIN_RULE Classify;
};

bool IsNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return Node->Type == Type && Node->SubType == SubType;
}

// A file in a firmware volume: the volume's own path, any nested volume nodes, one file
// node and the end. Firmware only when the volume is trusted.
IMAGE_ORIGIN VolumeFileOrigin(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Volume = nullptr;
  if (LocateOnPath(DevicePath, &mFirmwareVolume2Guid, &Remaining, &Volume) == nullptr) return ORIGIN_UNKNOWN;
  CONST EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(Node);
  while (IsNode(Next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) Next = NextDevicePathNode(Next);
  if (Remaining != Next || !IsNode(Next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      !IsDevicePathEnd(NextDevicePathNode(Next)))
    return ORIGIN_UNKNOWN;
  return IsTrustedVolumeListed(Volume) ? ORIGIN_FIRMWARE : ORIGIN_UNKNOWN;
}

// A PCI option ROM: the device's own path ends at this node and nothing follows it.
IMAGE_ORIGIN OptionRomOrigin(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(LocateOnPath(DevicePath, &mPciIoGuid, &Remaining, nullptr));
  if (PciIo == nullptr) return ORIGIN_UNKNOWN;
  if (Remaining != Node || !IsDevicePathEnd(NextDevicePathNode(Node))) return ORIGIN_UNKNOWN;
  UINT64 Attributes = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes))) return ORIGIN_UNKNOWN;
  return (Attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 ? ORIGIN_FIRMWARE : ORIGIN_OPTION_ROM;
}

IMAGE_ORIGIN MemoryMappedOrigin(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  const IMAGE_ORIGIN Origin = OptionRomOrigin(DevicePath, Node);
  return Origin != ORIGIN_UNKNOWN ? Origin : VolumeFileOrigin(DevicePath, Node);
}

// A file on block media: removable or fixed, as the device reports it.
IMAGE_ORIGIN MediaOrigin(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  CONST EFI_BLOCK_IO_MEDIA *Media = nullptr;
  if (auto *BlockIo =
          static_cast<EFI_BLOCK_IO_PROTOCOL *>(LocateOnPath(DevicePath, &mBlockIoGuid, &Remaining, nullptr));
      BlockIo != nullptr) {
    Media = BlockIo->Media;
  } else if (auto *BlockIo2 =
                 static_cast<EFI_BLOCK_IO2_PROTOCOL *>(LocateOnPath(DevicePath, &mBlockIo2Guid, &Remaining, nullptr));
             BlockIo2 != nullptr) {
    Media = BlockIo2->Media;
  }
  if (Media == nullptr) return ORIGIN_UNKNOWN;
  return Media->RemovableMedia ? ORIGIN_REMOVABLE_MEDIA : ORIGIN_FIXED_MEDIA;
}

// The platform's built-in load-file path: its vendor node first, then at most one file node.
IMAGE_ORIGIN VendorLoadFileOrigin(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node != DevicePath || DevicePathNodeLength(Node) != sizeof(VENDOR_DEVICE_PATH) ||
      !CompareGuid(&reinterpret_cast<CONST VENDOR_DEVICE_PATH *>(Node)->Guid, &mBuiltInLoadFileGuid))
    return ORIGIN_UNKNOWN;
  CONST EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  if (LocateOnPath(DevicePath, &mLoadFileGuid, &Remaining, nullptr) == nullptr) return ORIGIN_UNKNOWN;
  CONST EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(Node);
  if (Remaining != Next) return ORIGIN_UNKNOWN;
  if (IsNode(Next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) Next = NextDevicePathNode(Next);
  return IsDevicePathEnd(Next) ? ORIGIN_FIRMWARE : ORIGIN_UNKNOWN;
}

IMAGE_ORIGIN NetworkOrigin(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return ORIGIN_REMOVABLE_MEDIA;
}

// The first node that has a row decides.
constexpr ORIGIN_CLASSIFIER mOriginClassifiers[] = {
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, VolumeFileOrigin},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMappedOrigin},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, OptionRomOrigin},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, MediaOrigin},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VendorLoadFileOrigin},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, NetworkOrigin},
    {0, 0, nullptr},
};

}  // namespace

IMAGE_ORIGIN ClassifyImageOrigin(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  // A path that does not end properly has no origin the rules could prove.
  if (DevicePath == nullptr || GetDevicePathSize(DevicePath) == 0) return ORIGIN_UNKNOWN;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    for (const ORIGIN_CLASSIFIER *Row = mOriginClassifiers; Row->Classify != nullptr; Row++)
      if (IsNode(Node, Row->Type, Row->SubType)) return Row->Classify(DevicePath, Node);
  }
  return ORIGIN_UNKNOWN;
}

VOID *LocateOnPath(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN CONST EFI_GUID *Protocol,
                   OUT CONST EFI_DEVICE_PATH_PROTOCOL **Remaining, OUT EFI_HANDLE *Handle OPTIONAL) {
  auto *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
  EFI_HANDLE Device = nullptr;
  *Remaining = DevicePath;
  if (EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID *>(Protocol), &Path, &Device))) return nullptr;
  *Remaining = Path;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Device, const_cast<EFI_GUID *>(Protocol), &Interface))) return nullptr;
  if (Handle != nullptr) *Handle = Device;
  return Interface;
}
