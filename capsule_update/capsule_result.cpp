// Capsule result records: one Capsule%4X variable per payload in a ring of 101, with
// CapsuleLast naming the newest and CapsuleMax the highest name of the ring.
#include "capsule_update/capsule_result.h"

#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_guids.h"
#include "capsule_update/capsule_processing.h"
#include "common/lib/base_lib.h"
#include "common/lib/base_memory.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/device_path_text.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/print_lib.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/capsule.h"

namespace {

constexpr UINT32 kResultAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kCapsuleMaxAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN kRecordFixedSize = sizeof(EFI_CAPSULE_RESULT_VARIABLE_HEADER) + sizeof(EFI_CAPSULE_RESULT_VARIABLE_FMP);
// Characters of "Capsule" in front of the index digits.
constexpr UINTN kCapsuleNamePrefixLength = 7;
// Record names are built into a buffer of this many characters (11 and a NUL).
constexpr UINTN kCapsuleNameBufferLength = 12;

VOID BuildCapsuleName(OUT CHAR16 (&Name)[kCapsuleNameBufferLength], IN UINTN Index) {
  (void)UnicodeSPrintAsciiFormat(Name, sizeof(Name), "Capsule%4X", static_cast<UINT32>(Index));
}

// The platform's device path text protocol, located once; NULL while there is none.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText() {
  if (mCapsule.DevicePathToText == nullptr) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&kDevicePathToTextProtocolGuid, nullptr, &Interface))) {
      mCapsule.DevicePathToText = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(Interface);
    }
  }
  return mCapsule.DevicePathToText;
}

// Text of the device path of the first FMP instance that takes the payload; NULL when
// there is none, it has no path, or the platform cannot convert it.
CHAR16 *FindCapsuleTarget(IN CONST EFI_GUID *ImageTypeId, IN UINT64 HardwareInstance) {
  UINTN SearchPosition = 0;
  EFI_HANDLE Instance = FindFmpInstance(&SearchPosition, ImageTypeId, HardwareInstance);
  if (Instance == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Instance);
  if (Path == nullptr) return nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = DevicePathToText();
  if (ToText == nullptr || ToText->ConvertDevicePathToText == nullptr) return nullptr;
  return ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
}

}  // namespace

UINTN NextCapsuleResultIndex(IN CONST VOID *CapsuleLast, IN UINTN Size) {
  if (Size > CAPSULE_RESULT_NAME_SIZE || (CapsuleLast == nullptr && Size != 0)) return 0;
  CHAR16 Text[kCapsuleNameBufferLength];
  ZeroMem(Text, sizeof(Text));
  // Whole characters only: a trailing odd byte is half a character, not a digit.
  if (Size >= sizeof(CHAR16)) CopyMem(Text, CapsuleLast, Size & ~static_cast<UINTN>(1));
  UINTN Value = 0;
  // Text that holds no digits parses as 0; overflow gives all ones, beyond the ring.
  (void)StrHexToUintnS(&Text[kCapsuleNamePrefixLength], nullptr, &Value);
  UINTN Next = (Value & MAX_UINT16) + 1;
  return Next > CAPSULE_RESULT_MAX_INDEX ? 0 : Next;
}

VOID RecordCapsuleResult(IN CONST EFI_CAPSULE_HEADER *Capsule,
                         IN CONST EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER *ImageHeader, IN UINT16 PayloadIndex,
                         IN EFI_STATUS Status, IN CONST CHAR16 *FileName OPTIONAL) {
  UINT8 Last[CAPSULE_RESULT_NAME_SIZE];
  UINTN LastSize = sizeof(Last);
  UINT32 LastAttributes = 0;
  UINTN Index = 0;
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"CapsuleLast"), &kCapsuleReportGuid, &LastAttributes, &LastSize,
                                  Last))) {
    Index = NextCapsuleResultIndex(Last, LastSize);
  }

  // The headers are packed; their fields are copied out before use.
  UINT32 ImageHeaderVersion = ImageHeader->Version;
  UINT64 HardwareInstance = ImageHeaderVersion >= 2 ? ImageHeader->UpdateHardwareInstance : 0;
  EFI_GUID ImageTypeId;
  CopyMem(&ImageTypeId,
          reinterpret_cast<CONST UINT8 *>(ImageHeader) +
              offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageTypeId),
          sizeof(ImageTypeId));

  CHAR16 *Target = FindCapsuleTarget(&ImageTypeId, HardwareInstance);
  CONST CHAR16 *Name = FileName != nullptr ? FileName : u"";
  CONST CHAR16 *TargetText = Target != nullptr ? Target : u"";
  UINTN NameSize = StrSize(Name);
  UINTN TargetSize = StrSize(TargetText);
  UINTN TotalSize = kRecordFixedSize + NameSize + TargetSize;
  UINT8 *Record = TotalSize <= MAX_UINT32 ? static_cast<UINT8 *>(AllocateZeroPool(TotalSize)) : nullptr;
  if (Record == nullptr) {
    FreePool(Target);
    return;
  }

  EFI_CAPSULE_RESULT_VARIABLE_HEADER Header;
  ZeroMem(&Header, sizeof(Header));
  Header.VariableTotalSize = static_cast<UINT32>(TotalSize);
  CopyMem(&Header.CapsuleGuid, Capsule, sizeof(EFI_GUID));
  EFI_TIME Now;
  // A clock that cannot be read leaves the time zeroed rather than half-filled.
  if (EFI_ERROR(gRT->GetTime(&Now, nullptr))) ZeroMem(&Now, sizeof(Now));
  CopyMem(&Header.CapsuleProcessed, &Now, sizeof(Now));
  Header.CapsuleStatus = Status;

  EFI_CAPSULE_RESULT_VARIABLE_FMP Fmp;
  Fmp.Version = EFI_CAPSULE_RESULT_VARIABLE_FMP_VERSION;
  Fmp.PayloadIndex = static_cast<UINT8>(PayloadIndex);
  Fmp.UpdateImageIndex = ImageHeader->UpdateImageIndex;
  CopyMem(&Fmp.UpdateImageTypeId, &ImageTypeId, sizeof(ImageTypeId));

  CopyMem(Record, &Header, sizeof(Header));
  CopyMem(Record + sizeof(Header), &Fmp, sizeof(Fmp));
  CopyMem(Record + kRecordFixedSize, Name, NameSize);
  CopyMem(Record + kRecordFixedSize + NameSize, TargetText, TargetSize);
  FreePool(Target);

  CHAR16 RecordName[kCapsuleNameBufferLength];
  BuildCapsuleName(RecordName, Index);
  // A full or protected store loses this record but the ring still moves on.
  (void)gRT->SetVariable(RecordName, &kCapsuleReportGuid, kResultAttributes, TotalSize, Record);
  (void)gRT->SetVariable(const_cast<CHAR16 *>(u"CapsuleLast"), &kCapsuleReportGuid, kResultAttributes,
                         CAPSULE_RESULT_NAME_SIZE, RecordName);
  FreePool(Record);
}

VOID UpdateCapsuleMax(VOID) {
  CHAR16 MaxName[kCapsuleNameBufferLength];
  BuildCapsuleName(MaxName, CAPSULE_RESULT_MAX_INDEX);
  (void)gRT->SetVariable(const_cast<CHAR16 *>(u"CapsuleMax"), &kCapsuleReportGuid, kCapsuleMaxAttributes,
                         CAPSULE_RESULT_NAME_SIZE, MaxName);
}
