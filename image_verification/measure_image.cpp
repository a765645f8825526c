// The measurement handler: has the partition table of the image's disk and then the image
// itself measured for every non-firmware image the earlier handlers allowed.
#include "common/lib/base_memory.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/pcd_lib.h"
#include "common/lib/pe_coff_lib.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/block_io.h"
#include "image_verification/image_verification_dxe.h"
#include "image_verification/measurement_service_protocol.h"

namespace {

constexpr EFI_GUID mMeasurementServiceGuid = MEASUREMENT_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID mTcgProtocolGuid = EFI_TCG_PROTOCOL_GUID;
constexpr EFI_GUID mBlockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;

// TRUE: partition tables are measured even without EFI_TCG_PROTOCOL.
constexpr UINTN kPcdMeasurePartitionTables = 468;

struct MEASURED_IMAGE {
  CONST UINT8 *Buffer;
  UINTN Size;
};

// The loader library's reads, bounded to this call's buffer.
EFI_STATUS EFIAPI ReadMeasuredImage(IN VOID *FileHandle, IN UINTN FileOffset, IN OUT UINTN *ReadSize,
                                    OUT VOID *Buffer) {
  if (FileHandle == nullptr || ReadSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const auto *Image = static_cast<CONST MEASURED_IMAGE *>(FileHandle);
  if (MAX_UINT32 - FileOffset < *ReadSize || FileOffset >= Image->Size || *ReadSize > Image->Size - FileOffset)
    return EFI_INVALID_PARAMETER;
  CopyMem(Buffer, Image->Buffer + FileOffset, *ReadSize);
  return EFI_SUCCESS;
}

MEASUREMENT_SERVICE_PROTOCOL *MeasurementService() {
  auto *&Service = reinterpret_cast<MEASUREMENT_SERVICE_PROTOCOL *&>(mImageVerification.MeasurementService);
  if (Service == nullptr) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID *>(&mMeasurementServiceGuid), nullptr, &Interface)))
      Service = static_cast<MEASUREMENT_SERVICE_PROTOCOL *>(Interface);
  }
  return Service;
}

BOOLEAN PartitionTablesMeasured() {
  if (LibPcdGetBool(kPcdMeasurePartitionTables)) return TRUE;
  VOID *Tcg = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID *>(&mTcgProtocolGuid), nullptr, &Tcg)) ? TRUE : FALSE;
}

// Cuts the path at each hard drive node in turn, so that it names the disk, until the
// service has measured that disk's partition table.
VOID MeasurePartitionTable(MEASUREMENT_SERVICE_PROTOCOL *Service, CONST EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  auto *Disk = DuplicateDevicePath(FilePath);
  if (Disk == nullptr) return;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Disk; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_HARDDRIVE_DP) continue;
    // A whole end node, length included, so that the disk path is a well-formed one.
    const UINTN Length = DevicePathNodeLength(Node);
    SetDevicePathEndNode(Node);
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Disk;
    EFI_HANDLE Device = nullptr;
    const BOOLEAN Measured =
        !EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID *>(&mBlockIoGuid), &Remaining, &Device)) &&
        Device != nullptr && !EFI_ERROR(Service->MeasureGptTable(Disk));
    Node->Type = MEDIA_DEVICE_PATH;
    Node->SubType = MEDIA_HARDDRIVE_DP;
    (void)SetDevicePathNodeLength(Node, Length);
    if (Measured) break;
  }
  FreePool(Disk);
}

}  // namespace

EFI_STATUS EFIAPI MeasureImageHandler(IN UINT32 AuthenticationStatus, IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL,
                                      IN VOID *FileBuffer OPTIONAL, IN UINTN FileSize, IN BOOLEAN BootPolicy) {
  MEASUREMENT_SERVICE_PROTOCOL *Service = MeasurementService();
  if (Service == nullptr) return EFI_SUCCESS;

  MEASURED_IMAGE Image = {.Buffer = static_cast<CONST UINT8 *>(FileBuffer), .Size = FileSize};
  PE_COFF_LOADER_IMAGE_CONTEXT Context = {};
  Context.Handle = &Image;
  Context.ImageRead = ReadMeasuredImage;
  if (const EFI_STATUS Status = PeCoffLoaderGetImageInfo(&Context); EFI_ERROR(Status)) return Status;
  // Firmware images are measured by the firmware itself.
  if (File != nullptr && ClassifyImageOrigin(File) == ORIGIN_FIRMWARE) return EFI_SUCCESS;

  // A path that is no device path is measured without one.
  EFI_DEVICE_PATH_PROTOCOL *FilePath = File != nullptr ? DuplicateDevicePath(File) : nullptr;
  if (FileBuffer != nullptr) {
    if (FilePath != nullptr && PartitionTablesMeasured()) MeasurePartitionTable(Service, FilePath);
    (void)Service->MeasurePeImage(nullptr, FileBuffer, FileSize, static_cast<UINTN>(Context.ImageAddress),
                                  Context.ImageType, 0, FilePath);
  }
  if (FilePath != nullptr) FreePool(FilePath);
  return EFI_SUCCESS;
}
