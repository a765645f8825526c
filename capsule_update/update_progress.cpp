// Progress display around SetImage, and the hand-over of a flash image file to the next
// boot.
#include "capsule_update/update_progress.h"

#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_guids.h"
#include "common/lib/base_lib.h"
#include "common/lib/base_memory.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/uefi_lib.h"

namespace {

// Forwards to FirmwareUpdateUiProtocol; none of its results can stop an update.
VOID EFIAPI UiBegin(IN CONST CHAR16 *Title, IN UINTN Context) {
  CAPSULE_PROGRESS_STATE *Progress = &mCapsule.Progress;
  // Title and Context are kept because the update and end calls are not given them; both read them
  // back from here. Only the pointer is stored, so the title text must stay valid until the last
  // of those calls.
  Progress->Title = Title;
  Progress->Context = Context;
  if (Progress->Ui != nullptr) {
    (void)Progress->Ui->ShowProgress(FIRMWARE_UPDATE_UI_PROGRESS_BEGIN, Title, Context, 0, 0, &Progress->OutValue1,
                                     &Progress->OutValue2);
  }
}

// Takes a completion value and returns a status, the shape of the progress callback that FMP's
// SetImage accepts. The title and context come from the preceding UiBegin.
EFI_STATUS EFIAPI UiUpdate(IN UINTN Completion) {
  CAPSULE_PROGRESS_STATE *Progress = &mCapsule.Progress;
  if (Progress->Ui != nullptr) {
    (void)Progress->Ui->ShowProgress(FIRMWARE_UPDATE_UI_PROGRESS_UPDATE, Progress->Title, Progress->Context, 0,
                                     Completion, &Progress->OutValue1, &Progress->OutValue2);
  }
  // Success even when ShowProgress fails, so a display problem is not reported to the caller as an
  // update problem.
  return EFI_SUCCESS;
}

VOID EFIAPI UiEnd(VOID) {
  CAPSULE_PROGRESS_STATE *Progress = &mCapsule.Progress;
  if (Progress->Ui != nullptr) {
    (void)Progress->Ui->ShowProgress(FIRMWARE_UPDATE_UI_PROGRESS_END, Progress->Title, Progress->Context, 0, 0,
                                     &Progress->OutValue1, &Progress->OutValue2);
  }
}

VOID EFIAPI UiShowError(IN CONST CHAR16 *Message, IN CONST CHAR16 *Detail) {
  CAPSULE_PROGRESS_STATE *Progress = &mCapsule.Progress;
  // A local receives the output, which leaves the OutValue1 and OutValue2 shared by the progress
  // calls untouched. No earlier UiBegin is needed.
  UINTN OutValue = 0;
  if (Progress->Ui != nullptr)
    (void)Progress->Ui->ShowMessage(Message, Detail, FIRMWARE_UPDATE_UI_MESSAGE_ERROR, &OutValue);
}

// Used when the platform has no update display.
VOID EFIAPI SilentBegin(IN CONST CHAR16 *, IN UINTN) {}
EFI_STATUS EFIAPI SilentUpdate(IN UINTN) {
  return EFI_SUCCESS;
}
VOID EFIAPI SilentEnd(VOID) {}
VOID EFIAPI SilentShowError(IN CONST CHAR16 *, IN CONST CHAR16 *) {}

// Forwards to FirmwareUpdateUiProtocol.
constinit CONST PROGRESS_REPORTER UiProgressReporter = {
    .Begin = UiBegin,
    .End = UiEnd,
    .ShowError = UiShowError,
    .Update = UiUpdate,
};

// Used when the platform has no update display.
constinit CONST PROGRESS_REPORTER SilentProgressReporter = {
    .Begin = SilentBegin,
    .End = SilentEnd,
    .ShowError = SilentShowError,
    .Update = SilentUpdate,
};

}  // namespace

// Looks up the display and stores it in mCapsule.Progress.Ui, which the Ui functions read on each
// call, so this has to run before they can show anything. The result is never NULL, and callers
// can use either reporter without a check.
CONST PROGRESS_REPORTER *ChooseProgressReporter(VOID) {
  FIRMWARE_UPDATE_UI_PROTOCOL *Ui = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&kFirmwareUpdateUiProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Ui));
  if (EFI_ERROR(Status) || Ui == nullptr) {
    // Clears a pointer that an earlier call may have stored.
    mCapsule.Progress.Ui = nullptr;
    return &SilentProgressReporter;
  }
  mCapsule.Progress.Ui = Ui;
  return &UiProgressReporter;
}

namespace {

// The hard-drive node of Path, or nullptr when the end of the path (or a node too short to
// step over) comes first.
CONST HARDDRIVE_DEVICE_PATH *FindPartitionNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The loop has no condition of its own; it ends through the returns in its body.
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path;; Node = NextDevicePathNode(Node)) {
    UINTN Length = DevicePathNodeLength(Node);
    // Tested before stepping on: a node of length 0 would lead back to itself forever. An end node
    // of any subtype stops the search, so only the first instance of a multi-instance path is
    // looked at.
    if (DevicePathType(Node) == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_HARDDRIVE_DP) {
      // The record holds the node whole; a node of another length is not a partition node.
      return (Length == sizeof(HARDDRIVE_DEVICE_PATH)) ? reinterpret_cast<CONST HARDDRIVE_DEVICE_PATH *>(Node)
                                                       : nullptr;
    }
  }
}

}  // namespace

// Returning means that no reset took place and the caller carries on; this happens silently when a
// piece is missing, the name is too long or the variable cannot be written.
VOID SetFlashUpdateImageName(VOID) {
  if (mCapsule.FlashImageName == nullptr) return;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(mCapsule.CapsuleFileSystem, &kDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path));
  if (EFI_ERROR(Status) || Path == nullptr) return;
  CONST HARDDRIVE_DEVICE_PATH *Partition = FindPartitionNode(Path);
  if (Partition == nullptr) return;

  static constexpr CHAR16 Directory[] = u"EFI/UpdateCapsule/";
  // 18 characters, the NUL left out, so that the file name follows the last slash directly.
  constexpr UINTN DirectoryLength = ARRAY_SIZE(Directory) - 1;
  UINTN NameLength = StrLen(mCapsule.FlashImageName);
  // A name that does not fit behind the directory is refused, not cut, since a shortened path
  // would name another file.
  if (NameLength > FLASH_UPDATE_IMAGE_PATH_MAX - DirectoryLength) return;

  FLASH_UPDATE_IMAGE_NAME_RECORD Record;
  // Neither text copy below brings a NUL; zeroes fill what follows the name. The whole record is
  // stored, so this also keeps leftover stack bytes out of the variable.
  ZeroMem(&Record, sizeof(Record));
  CopyMem(&Record.Partition, Partition, sizeof(Record.Partition));
  CopyMem(&Record.Path[0], Directory, DirectoryLength * sizeof(CHAR16));
  CopyMem(&Record.Path[DirectoryLength], mCapsule.FlashImageName, NameLength * sizeof(CHAR16));
  UINT32 FileSize = static_cast<UINT32>(mCapsule.FlashImageSize);
  CopyMem(&Record.FileSize, &FileSize, sizeof(FileSize));

  Status = gRT->SetVariable(const_cast<CHAR16 *>(FLASH_UPDATE_IMAGE_NAME_VARIABLE), &kFlashUpdateImageNameGuid,
                            FLASH_UPDATE_IMAGE_NAME_ATTRIBUTES, sizeof(Record), &Record);
  // Resets only once the record is stored, because the next boot learns of the image from it.
  if (!EFI_ERROR(Status)) gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
}
