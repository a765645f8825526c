// One capsule: unwrapping, checking, non-FMP dispatch, embedded drivers, payloads to the
// FMP instances, result records and clean-up.
#include "capsule_update/capsule_processing.h"

#include "capsule_update/boot_file_system.h"
#include "capsule_update/capsule_backup.h"
#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_guids.h"
#include "capsule_update/capsule_processing_protocol.h"
#include "capsule_update/capsule_result.h"
#include "capsule_update/update_progress.h"
#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"

namespace {

// An FMP capsule that passed every check: where its items lie.
struct FMP_CAPSULE_LAYOUT {
  CONST UINT8 *Body;  // the EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER
  UINTN BodySize;     // CapsuleImageSize - HeaderSize
  UINT16 DriverCount;
  UINT16 PayloadCount;
};

// Where the image of a payload item of ItemSize bytes starts. The item's own size decides
// where it can: the UEFI header size of its version (32, 40, 48 for versions 1 to 3) or
// byte 40, whichever leaves exactly UpdateImageSize + UpdateVendorCodeSize bytes behind
// it; for an item padded at its end the UEFI size (versions 1 to 3) or byte 40 (any other
// version), as long as the image and vendor code fit behind it. EFI_INVALID_PARAMETER
// when no start leaves room for them, so no image is ever handed on shifted.
[[nodiscard]] EFI_STATUS CapsulePayloadImageOffset(IN UINT32 Version, IN UINTN ItemSize, IN UINT32 ImageSize,
                                                   IN UINT32 VendorCodeSize, OUT UINTN *ImageOffset) {
  constexpr UINTN kFixedOffset = EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V2;  // byte 40
  // Both sizes are 32-bit, so the sum cannot overflow.
  UINT64 Carried = static_cast<UINT64>(ImageSize) + VendorCodeSize;
  if (Carried > ItemSize) return EFI_INVALID_PARAMETER;
  UINTN Front = ItemSize - static_cast<UINTN>(Carried);  // bytes not taken by image and vendor code
  UINTN UefiOffset = kFixedOffset;
  if (Version == 1) UefiOffset = EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V1;
  if (Version == 3) UefiOffset = EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V3;
  if (Front == UefiOffset || Front == kFixedOffset) {
    *ImageOffset = Front;
  } else if (Front > UefiOffset) {
    *ImageOffset = UefiOffset;  // padding after the item
  } else {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// FindFmpInstance that also tells why it found nothing: *SearchStatus is
// EFI_OUT_OF_RESOURCES when the pool ran out during the search, else EFI_SUCCESS.
EFI_HANDLE SearchFmpInstance(IN OUT UINTN *SearchPosition, IN CONST EFI_GUID *ImageTypeId, IN UINT64 HardwareInstance,
                             OUT EFI_STATUS *SearchStatus) {
  *SearchStatus = EFI_SUCCESS;
  for (UINTN Index = *SearchPosition; Index < mCapsule.FmpHandlesNowCount; ++Index) {
    EFI_HANDLE Handle = mCapsule.FmpHandlesNow[Index];
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *Fmp = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(Handle, &kFirmwareManagementProtocolGuid, reinterpret_cast<VOID **>(&Fmp));
    if (EFI_ERROR(Status) || Fmp == nullptr) continue;

    UINTN InfoSize = 0;
    UINT32 DescriptorVersion = 0;
    UINT8 DescriptorCount = 0;
    UINTN DescriptorSize = 0;
    UINT32 PackageVersion = 0;
    CHAR16 *PackageVersionName = nullptr;
    Status = Fmp->GetImageInfo(Fmp, &InfoSize, nullptr, &DescriptorVersion, &DescriptorCount, &DescriptorSize,
                               &PackageVersion, &PackageVersionName);
    FreePool(PackageVersionName);
    PackageVersionName = nullptr;
    // An instance that ran out of pool is passed over, but nothing found then is not "no
    // such device".
    if (Status == EFI_OUT_OF_RESOURCES) *SearchStatus = EFI_OUT_OF_RESOURCES;
    if (Status != EFI_BUFFER_TOO_SMALL) continue;
    UINTN AllocatedSize = InfoSize;
    auto *Info = static_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(AllocateZeroPool(AllocatedSize));
    if (Info == nullptr) {
      *SearchStatus = EFI_OUT_OF_RESOURCES;
      return nullptr;
    }
    Status = Fmp->GetImageInfo(Fmp, &InfoSize, Info, &DescriptorVersion, &DescriptorCount, &DescriptorSize,
                               &PackageVersion, &PackageVersionName);
    if (Status == EFI_OUT_OF_RESOURCES) *SearchStatus = EFI_OUT_OF_RESOURCES;

    // Only fields that lie inside the buffer the instance filled are looked at.
    BOOLEAN Match = FALSE;
    if (!EFI_ERROR(Status) && DescriptorCount != 0 &&
        AllocatedSize >= offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) + sizeof(EFI_GUID)) {
      EFI_GUID TypeId;
      CopyMem(&TypeId, &Info->ImageTypeId, sizeof(TypeId));
      Match = CompareGuid(&TypeId, ImageTypeId);
      if (Match && HardwareInstance != 0) {
        UINT64 Reported = 0;
        if (DescriptorVersion >= 3 && AllocatedSize >= sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)) {
          CopyMem(&Reported, &Info->HardwareInstance, sizeof(Reported));
          Match = (Reported == HardwareInstance) ? TRUE : FALSE;
        } else {
          Match = FALSE;
        }
      }
    }
    FreePool(Info);
    FreePool(PackageVersionName);

    if (Match) {
      *SearchPosition = Index + 1;
      return Handle;
    }
  }
  return nullptr;
}

// Uninstalls the FMP interfaces that appeared since ProcessCapsules started and frees
// FmpHandlesNow.
VOID RemoveCapsuleFmpInstances(VOID) {
  // Without the list of what was there at the start, every instance could be the
  // platform's own; none is removed.
  for (UINTN Now = 0; mCapsule.FmpHandlesAtStartKnown && Now < mCapsule.FmpHandlesNowCount; ++Now) {
    EFI_HANDLE Handle = mCapsule.FmpHandlesNow[Now];
    BOOLEAN Present = FALSE;
    for (UINTN Start = 0; Start < mCapsule.FmpHandlesAtStartCount && !Present; ++Start) {
      if (mCapsule.FmpHandlesAtStart[Start] == Handle) Present = TRUE;
    }
    if (Present) continue;
    VOID *Fmp = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handle, &kFirmwareManagementProtocolGuid, &Fmp))) {
      (void)gBS->UninstallProtocolInterface(Handle, &kFirmwareManagementProtocolGuid, Fmp);
    }
  }
  FreePool(mCapsule.FmpHandlesNow);
  mCapsule.FmpHandlesNow = nullptr;
  mCapsule.FmpHandlesNowCount = 0;
}

// A capsule header that describes itself consistently within the bytes that can be read.
[[nodiscard]] EFI_STATUS CheckCapsuleHeader(IN CONST EFI_CAPSULE_HEADER *Capsule, IN UINTN Available,
                                            OUT EFI_CAPSULE_HEADER *Header) {
  if (Capsule == nullptr || Available < sizeof(EFI_CAPSULE_HEADER)) return EFI_INVALID_PARAMETER;
  CopyMem(Header, Capsule, sizeof(*Header));
  if (Header->HeaderSize < sizeof(EFI_CAPSULE_HEADER) || Header->CapsuleImageSize > Available ||
      Header->HeaderSize > Header->CapsuleImageSize) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

UINT64 ItemOffset(IN CONST FMP_CAPSULE_LAYOUT *Layout, IN UINTN Index) {
  UINT64 Offset;
  CopyMem(&Offset, Layout->Body + sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER) + Index * sizeof(UINT64),
          sizeof(Offset));
  return Offset;
}

// Size of item Index; only for a layout that passed CheckFmpCapsule.
UINTN ItemSize(IN CONST FMP_CAPSULE_LAYOUT *Layout, IN UINTN Index) {
  UINTN Count = static_cast<UINTN>(Layout->DriverCount) + Layout->PayloadCount;
  UINT64 End = (Index + 1 < Count) ? ItemOffset(Layout, Index + 1) : Layout->BodySize;
  return static_cast<UINTN>(End - ItemOffset(Layout, Index));
}

// The image header of payload item Index as a local copy (the item may be unaligned and
// its header shorter than the structure; missing fields read as 0), and where its image
// starts.
[[nodiscard]] EFI_STATUS ReadPayloadHeader(IN CONST FMP_CAPSULE_LAYOUT *Layout, IN UINTN Index,
                                           OUT EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER *ImageHeader,
                                           OUT UINTN *ImageOffset) {
  UINTN Size = ItemSize(Layout, Index);
  CONST UINT8 *Item = Layout->Body + ItemOffset(Layout, Index);
  ZeroMem(ImageHeader, sizeof(*ImageHeader));
  // Every version carries the fields up to UpdateVendorCodeSize.
  if (Size < EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V1) return EFI_INVALID_PARAMETER;
  CopyMem(ImageHeader, Item, EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V1);
  EFI_STATUS Status = CapsulePayloadImageOffset(ImageHeader->Version, Size, ImageHeader->UpdateImageSize,
                                                ImageHeader->UpdateVendorCodeSize, ImageOffset);
  if (EFI_ERROR(Status)) return Status;
  // Only what lies in front of the image is header; ImageCapsuleSupport is never used.
  UINTN HeaderBytes = *ImageOffset < sizeof(*ImageHeader) ? *ImageOffset : sizeof(*ImageHeader);
  CopyMem(ImageHeader, Item, HeaderBytes);
  if (HeaderBytes < EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V2) ImageHeader->UpdateHardwareInstance = 0;
  return EFI_SUCCESS;
}

// Everything the driver later reads from an FMP capsule lies inside it: the offset list,
// items in increasing order after the list, and each payload's header, image and vendor
// code inside its item. A capsule without any item is refused as well: it carries nothing
// to apply and would only cost a reset.
[[nodiscard]] EFI_STATUS CheckFmpCapsule(IN CONST EFI_CAPSULE_HEADER *Capsule, IN CONST EFI_CAPSULE_HEADER *Header,
                                         OUT FMP_CAPSULE_LAYOUT *Layout) {
  Layout->Body = reinterpret_cast<CONST UINT8 *>(Capsule) + Header->HeaderSize;
  Layout->BodySize = static_cast<UINTN>(Header->CapsuleImageSize) - Header->HeaderSize;
  if (Layout->BodySize < sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER)) return EFI_INVALID_PARAMETER;
  EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER FmpHeader;
  CopyMem(&FmpHeader, Layout->Body, sizeof(FmpHeader));
  Layout->DriverCount = FmpHeader.EmbeddedDriverCount;
  Layout->PayloadCount = FmpHeader.PayloadItemCount;

  UINTN Count = static_cast<UINTN>(Layout->DriverCount) + Layout->PayloadCount;
  if (Count == 0) return EFI_INVALID_PARAMETER;
  UINTN ListEnd = sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER) + Count * sizeof(UINT64);
  if (ListEnd > Layout->BodySize) return EFI_INVALID_PARAMETER;

  UINT64 Previous = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINT64 Offset = ItemOffset(Layout, Index);
    if (Offset < ListEnd || Offset >= Layout->BodySize || (Index > 0 && Offset <= Previous)) {
      return EFI_INVALID_PARAMETER;
    }
    Previous = Offset;
  }

  for (UINTN Index = Layout->DriverCount; Index < Count; ++Index) {
    EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER ImageHeader;
    UINTN ImageOffset = 0;
    EFI_STATUS Status = ReadPayloadHeader(Layout, Index, &ImageHeader, &ImageOffset);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// Loads and starts the drivers the capsule carries; a driver that fails is passed over.
VOID StartEmbeddedDrivers(IN CONST FMP_CAPSULE_LAYOUT *Layout) {
  for (UINTN Index = 0; Index < Layout->DriverCount; ++Index) {
    EFI_HANDLE DriverHandle = nullptr;
    auto *Source = const_cast<UINT8 *>(Layout->Body + ItemOffset(Layout, Index));
    EFI_STATUS Status =
        gBS->LoadImage(FALSE, mCapsule.ImageHandle, nullptr, Source, ItemSize(Layout, Index), &DriverHandle);
    if (EFI_ERROR(Status)) continue;
    (void)gBS->StartImage(DriverHandle, nullptr, nullptr);
  }
}

// Gives one payload item to every matching FMP instance, each with a fresh copy, and
// returns the status of the last attempt.
[[nodiscard]] EFI_STATUS ApplyPayload(IN CONST UINT8 *Item, IN UINTN ItemSize,
                                      IN CONST EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER *ImageHeader,
                                      IN UINTN ImageOffset) {
  UINT64 HardwareInstance = (ImageHeader->Version >= 2) ? ImageHeader->UpdateHardwareInstance : 0;
  EFI_STATUS Status = EFI_NOT_FOUND;
  UINTN Position = 0;

  for (;;) {
    EFI_STATUS SearchStatus = EFI_SUCCESS;
    EFI_HANDLE Instance =
        SearchFmpInstance(&Position, &ImageHeader->UpdateImageTypeId, HardwareInstance, &SearchStatus);
    // A search cut short by the pool must not read as "no such device".
    if (EFI_ERROR(SearchStatus)) Status = SearchStatus;
    if (Instance == nullptr) break;
    auto *Buffer = static_cast<UINT8 *>(AllocateCopyPool(ItemSize, Item));
    if (Buffer == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *Fmp = nullptr;
    Status = gBS->HandleProtocol(Instance, &kFirmwareManagementProtocolGuid, reinterpret_cast<VOID **>(&Fmp));
    if (EFI_ERROR(Status) || Fmp == nullptr) {
      Status = EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
      FreePool(Buffer);
      continue;
    }

    CONST PROGRESS_REPORTER *Reporter = ChooseProgressReporter();
    Reporter->Begin(u"Flash Update Progress", 0);
    CHAR16 *AbortReason = nullptr;
    CONST UINT8 *Image = Buffer + ImageOffset;
    CONST VOID *VendorCode = (ImageHeader->UpdateVendorCodeSize != 0) ? Image + ImageHeader->UpdateImageSize : nullptr;
    Status = Fmp->SetImage(Fmp, ImageHeader->UpdateImageIndex, Image, ImageHeader->UpdateImageSize, VendorCode,
                           Reporter->Update, &AbortReason);
    Reporter->End();
    if (EFI_ERROR(Status) && AbortReason != nullptr) Reporter->ShowError(u"Firmware Update failed", AbortReason);
    // An instance may hand back a reason even on success; it is ours to free either way.
    FreePool(AbortReason);
    FreePool(Buffer);
  }
  return Status;
}

}  // namespace

EFI_STATUS ProcessCapsule(IN CONST EFI_CAPSULE_HEADER *Capsule, IN UINTN AvailableSize,
                          IN CONST CHAR16 *FileName OPTIONAL, IN BOOLEAN FromMemory) {
  EFI_CAPSULE_HEADER Header;
  EFI_STATUS Status = CheckCapsuleHeader(Capsule, AvailableSize, &Header);
  if (EFI_ERROR(Status)) return Status;

  // One level of vendor wrapping is removed; a wrapper inside it is not a capsule this
  // driver knows how to apply.
  if (IsGuidInTable(Header.CapsuleGuid, kWrapperCapsuleGuids)) {
    UINTN InnerAvailable = static_cast<UINTN>(Header.CapsuleImageSize) - Header.HeaderSize;
    Capsule =
        reinterpret_cast<CONST EFI_CAPSULE_HEADER *>(reinterpret_cast<CONST UINT8 *>(Capsule) + Header.HeaderSize);
    Status = CheckCapsuleHeader(Capsule, InnerAvailable, &Header);
    if (EFI_ERROR(Status)) return Status;
    if (IsGuidInTable(Header.CapsuleGuid, kWrapperCapsuleGuids)) return EFI_UNSUPPORTED;
  }

  if (!CompareGuid(&Header.CapsuleGuid, &kFmpCapsuleGuid)) {
    CAPSULE_GUID_PROTOCOL *Handler = nullptr;
    Status = gBS->LocateProtocol(&Header.CapsuleGuid, nullptr, reinterpret_cast<VOID **>(&Handler));
    if (EFI_ERROR(Status) || Handler == nullptr || Handler->ProcessCapsule == nullptr) return EFI_NOT_FOUND;
    (void)Handler->ProcessCapsule(Handler, const_cast<EFI_CAPSULE_HEADER *>(Capsule), Header.CapsuleImageSize);
    return EFI_SUCCESS;
  }

  // Checked before the backup is written: a capsule that can never be applied must not
  // be kept for the next boot either.
  FMP_CAPSULE_LAYOUT Layout;
  Status = CheckFmpCapsule(Capsule, &Header, &Layout);
  if (EFI_ERROR(Status)) return Status;

  if (FromMemory) {
    if (mCapsule.BackupFileSystem == nullptr) mCapsule.BackupFileSystem = FindBootFileSystem();
    if (mCapsule.BackupFileSystem != nullptr) (void)WriteCapsuleBackup(Capsule, Header.CapsuleImageSize);
  }

  StartEmbeddedDrivers(&Layout);

  FreePool(mCapsule.FmpHandlesNow);
  mCapsule.FmpHandlesNow = nullptr;
  mCapsule.FmpHandlesNowCount = 0;
  Status = gBS->LocateHandleBuffer(ByProtocol, &kFirmwareManagementProtocolGuid, nullptr, &mCapsule.FmpHandlesNowCount,
                                   &mCapsule.FmpHandlesNow);
  // Without the list no device can be searched; the payloads are recorded with why.
  EFI_STATUS ListStatus = (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) ? Status : EFI_SUCCESS;
  if (EFI_ERROR(Status)) {
    mCapsule.FmpHandlesNow = nullptr;
    mCapsule.FmpHandlesNowCount = 0;
  }

  for (UINT16 Payload = 0; Payload < Layout.PayloadCount; ++Payload) {
    UINTN Index = static_cast<UINTN>(Layout.DriverCount) + Payload;
    CONST UINT8 *Item = Layout.Body + ItemOffset(&Layout, Index);
    UINTN Size = ItemSize(&Layout, Index);
    EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER ImageHeader;
    UINTN ImageOffset = 0;
    // Checked above; the same reading again.
    (void)ReadPayloadHeader(&Layout, Index, &ImageHeader, &ImageOffset);
    Status = ApplyPayload(Item, Size, &ImageHeader, ImageOffset);
    if (Status == EFI_NOT_FOUND && EFI_ERROR(ListStatus)) Status = ListStatus;
    RecordCapsuleResult(Capsule, &ImageHeader, Payload, Status, FileName);
  }

  RemoveCapsuleFmpInstances();

  // The backup goes only with the capsule it holds: this memory capsule's copy, or the
  // backup itself (no file name). A capsule file must not take a backup with it that this
  // boot could not read: the update it holds would be lost unapplied.
  if (FromMemory || FileName == nullptr) {
    if (mCapsule.BackupFileSystem == nullptr) mCapsule.BackupFileSystem = FindBootFileSystem();
    if (mCapsule.BackupFileSystem != nullptr) (void)DeleteCapsuleBackup();
  }

  mCapsule.ResetRequired = TRUE;
  return EFI_SUCCESS;
}

EFI_HANDLE FindFmpInstance(IN OUT UINTN *SearchPosition, IN CONST EFI_GUID *ImageTypeId, IN UINT64 HardwareInstance) {
  EFI_STATUS SearchStatus = EFI_SUCCESS;
  return SearchFmpInstance(SearchPosition, ImageTypeId, HardwareInstance, &SearchStatus);
}
