// Opal revert flow.
#include "secure_erase/opal_revert.h"

#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/secret_buffer.h"
#include "common/lib/uefi_lib.h"
#include "secure_erase/secure_erase_internal.h"
#include "secure_erase/tcg/opal_operations.h"

namespace {

// Unlocks and reverts locked Opal drives with their admin password. RevertLockedOpalDevices walks
// the storage-security handles and hands each protocol to RevertDevice, which queries the drive,
// obtains a password through UnlockWithAdminPassword, reads the MSID and reverts. The same session
// record and the same reversed password serve both the unlock and the revert. Passwords, the
// scratch copy and the MSID are kept in SecretBuffer objects.
constexpr EFI_GUID gStorageSecurityGuid = EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID;

constexpr CHAR16 kOpalUnlockFailed[] = u"Failed to unlock the device, please try again.";

constexpr UINT32 kOpalLockingSupported = (1u << 0);
constexpr UINT32 kOpalLockingEnabled = (1u << 1);
constexpr UINT32 kOpalLocked = (1u << 2);
constexpr UINT32 kOpalLockingStateByte = 4u;
// A drive qualifies with any one of these bits; RevertDevice tests for a non-zero overlap.
constexpr UINT32 kOpalSscAttributes =
    (OPAL_ATTRIBUTE_OPALITE | OPAL_ATTRIBUTE_OPAL_SSC_V100 | OPAL_ATTRIBUTE_OPAL_SSC_V200 |
     OPAL_ATTRIBUTE_PYRITE_SSC_V100 | OPAL_ATTRIBUTE_PYRITE_SSC_V200);

typedef SecretBuffer<ERASE_PASSWORD_BUFFER_SIZE, UINT8> OPAL_PASSWORD;

// Length of a zero-terminated password of at most 32 characters.
UINT32 PasswordLength(CONST UINT8 *Password) {
  UINT32 Length = 0;
  while (Length < ERASE_PASSWORD_MAX_LENGTH && Password[Length] != 0) ++Length;
  return Length;
}

// The drive is given the password's characters last-to-first.
VOID ReversePassword(OPAL_PASSWORD &Password, OPAL_PASSWORD &Scratch, UINT32 Length) {
  Scratch.Wipe();
  CopyMem(Scratch.Data(), Password.Data(), Length);
  for (UINT32 Index = 0; Index < Length; ++Index) Password[Index] = Scratch[Length - 1 - Index];
  Scratch.Wipe();
}

// The admin password: the remote one (one try) or up to five typed ones. On success Password
// holds the reversed characters and *Length their count.
[[nodiscard]] EFI_STATUS UnlockWithAdminPassword(OPAL_SESSION_RECORD *Session, CONST UINT8 *RemotePassword,
                                                 OPAL_PASSWORD &Password, OPAL_PASSWORD &Scratch, UINT32 *Length) {
  // RemotePassword must not be null; an empty one, with a zero first byte, selects the prompt. A
  // remote password that is refused ends with EFI_ACCESS_DENIED and never falls back to typing.
  if (RemotePassword[0] != 0) {
    *Length = PasswordLength(RemotePassword);
    CopyMem(Password.Data(), RemotePassword, *Length);
    ReversePassword(Password, Scratch, *Length);
    if (OpalUnlockGlobalRange(Session, Password.Data(), *Length) != TcgStatusOk) {
      return EFI_ACCESS_DENIED;
    }
    return EFI_SUCCESS;
  }
  for (UINTN Attempt = 0; Attempt < OPAL_REVERT_PROMPT_ATTEMPTS; ++Attempt) {
    Password.Wipe();
    EFI_STATUS Status = PromptDrivePassword(Password.Data(), TRUE);
    // Giving up at the prompt passes its status on unchanged, so the caller can tell it from five
    // refused passwords, which give EFI_ACCESS_DENIED.
    if (Status != EFI_SUCCESS) return Status;
    PaintEraseScreen();
    *Length = PasswordLength(Password.Data());
    ReversePassword(Password, Scratch, *Length);
    if (OpalUnlockGlobalRange(Session, Password.Data(), *Length) == TcgStatusOk) {
      return EFI_SUCCESS;
    }
    // The refused password is wiped before the pop-up opens, so it does not stay in memory while
    // the message is shown.
    Password.Wipe();
    ShowErrorPopUp(kOpalUnlockFailed);
    PaintEraseScreen();
  }
  return EFI_ACCESS_DENIED;
}

// One storage-security device. *Done is set when the flow must end here with the result.
[[nodiscard]] EFI_STATUS RevertDevice(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Protocol, CONST UINT8 *RemotePassword,
                                      BOOLEAN *Done) {
  OPAL_SESSION_RECORD Session;
  ZeroMem(&Session, sizeof(Session));
  Session.SecurityCommand = Protocol;
  Session.MediaId = 0;
  UINT32 Attributes = 0;
  UINT16 BaseComId = 0;
  UINT8 Locking[OPAL_LOCKING_FEATURE_SIZE];
  ZeroMem(Locking, sizeof(Locking));

  *Done = TRUE;
  if (OpalQueryDiskAttributes(&Session, &Attributes, &BaseComId) != TcgStatusOk) {
    // Attributes is examined even though the query failed. If both security protocols were
    // reported the drive should have answered, so this is a device error; otherwise there is
    // nothing to revert and the result is success.
    CONST UINT32 Both = OPAL_ATTRIBUTE_SECURITY_PROTOCOL_1 | OPAL_ATTRIBUTE_SECURITY_PROTOCOL_2;
    return (Attributes & Both) == Both ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  // The ComID found by the attribute query goes into the session before the locking query and the
  // later Opal calls use it.
  Session.ComId = BaseComId;
  if (OpalQueryLockingFeature(&Session, Locking) != TcgStatusOk) return EFI_DEVICE_ERROR;

  // All three bits are required, so the mask is 0x07. A state byte of 0x03, supported and enabled
  // but not locked, does not match, and no password is asked for.
  CONST UINT8 LockedState = kOpalLockingSupported | kOpalLockingEnabled | kOpalLocked;
  if ((Attributes & OPAL_ATTRIBUTE_SECURITY_PROTOCOL_1) == 0 || (Attributes & kOpalSscAttributes) == 0 ||
      (Locking[kOpalLockingStateByte] & LockedState) != LockedState) {
    return EFI_SUCCESS;
  }

  OPAL_PASSWORD Password;
  OPAL_PASSWORD Scratch;
  UINT32 Length = 0;
  EFI_STATUS Status = UnlockWithAdminPassword(&Session, RemotePassword, Password, Scratch, &Length);
  if (EFI_ERROR(Status)) return Status;

  SecretBuffer<OPAL_MSID_MAX_LENGTH> Msid;
  UINT32 MsidLength = 0;
  // The reported length is checked against the buffer before it is passed on to the revert.
  if (OpalReadMsid(&Session, Msid.Data(), &MsidLength) != TcgStatusOk || MsidLength > Msid.Size()) {
    return EFI_DEVICE_ERROR;
  }
  BOOLEAN PasswordFailed = FALSE;
  if (OpalRevertDevice(&Session, Password.Data(), Length, &PasswordFailed, Msid.Data(), MsidLength) != TcgStatusOk) {
    // PasswordFailed separates a refused password from other failures; FailureCode in the
    // management messages maps the two results to 2 and 1.
    return PasswordFailed ? EFI_ACCESS_DENIED : EFI_DEVICE_ERROR;
  }
  *Done = FALSE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RevertLockedOpalDevices(CONST UINT8 *RemotePassword) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gStorageSecurityGuid, nullptr, &HandleCount, &Handles);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;

  Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Protocol = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gStorageSecurityGuid, reinterpret_cast<VOID **>(&Protocol))) ||
        Protocol == nullptr) {
      continue;
    }
    BOOLEAN Done = FALSE;
    Status = RevertDevice(Protocol, RemotePassword, &Done);
    // Done is cleared only after a completed revert, so the walk moves on to the next handle in
    // that case alone. Leaving by break, not return, lets the handle list be freed on every path.
    if (Done) break;
  }
  FreePool(Handles);
  return Status;
}
