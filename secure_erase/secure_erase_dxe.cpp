// SecureEraseDxe entry point and the erase run.
#include "secure_erase/secure_erase_dxe.h"

#include "common/lib/base_memory.h"
#include "common/lib/hob_lib.h"
#include "common/lib/pcd_lib.h"
#include "common/lib/secret_buffer.h"
#include "common/lib/uefi_lib.h"
#include "secure_erase/secure_erase_internal.h"

// Arms an erase of the machine's disks at driver load and carries it out later, when the
// connect-complete protocol appears. The entry point checks the capability HOB, then looks for a
// request from the platform protocol or Setup, and registers OnConnectComplete, which calls
// RunDiskErase and shuts the machine down. The run reads Setup again, erases or simulates, clears
// the request on success, and reports. mErase carries the Setup copy and screen state between
// these calls; a copy not yet filled reads as DiskEraseMode 0.
constinit SECURE_ERASE_MODULE mErase = {};

namespace {

constexpr EFI_GUID kCapabilityHobGuid = ERASE_CAPABILITY_HOB_GUID;
constexpr EFI_GUID kEraseRequestGuid = ERASE_REQUEST_PROTOCOL_GUID;
constexpr EFI_GUID kManagementMessageGuid = MANAGEMENT_MESSAGE_PROTOCOL_GUID;
constexpr EFI_GUID kConnectCompleteGuid = CONNECT_COMPLETE_PROTOCOL_GUID;

constexpr CHAR16 kBannerText[] = u"Secure erase";
constexpr CHAR16 kSimulatedCaption[] = u"Erasing SSD";
constexpr CHAR16 kFailedCaption[] = u"System has failed to erase the device. Power off in 10 seconds";
constexpr CHAR16 kCompletedCaption[] = u"Disk erase completed. System shutdown in 10 seconds";
constexpr UINTN kSimulatedSweeps = 5;
constexpr UINTN kFinalSweeps = 4;

// The no-OS ending waits here; a platform may still end it (watchdog, power button).
constexpr UINTN kIdleStallUs = 1000000;

// The capability HOB allows an erase: present, long enough, flags and enable as required.
BOOLEAN PlatformAllowsErase() {
  CONST VOID *Hob = GetFirstGuidHob(&kCapabilityHobGuid);
  if (Hob == nullptr) return FALSE;
  // The enable byte at offset 32 is the last one read, so the data must hold at least 33 bytes;
  // that also covers the four flag bytes at 28 to 31.
  if (GET_GUID_HOB_DATA_SIZE(Hob) <= ERASE_CAPABILITY_ENABLE_OFFSET) return FALSE;
  CONST UINT8 *Data = static_cast<CONST UINT8 *>(GET_GUID_HOB_DATA(Hob));
  UINT32 Flags = 0;
  CopyMem(&Flags, Data + ERASE_CAPABILITY_FLAGS_OFFSET, sizeof(Flags));
  return Data[ERASE_CAPABILITY_ENABLE_OFFSET] != 0 &&
         (Flags & ERASE_CAPABILITY_FLAGS_MASK) == ERASE_CAPABILITY_FLAGS_VALUE;
}

// A missing protocol, a null interface or a null function pointer counts as no request, which
// sends the entry point on to Setup instead of failing it.
BOOLEAN EraseRequestedByPlatform() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID *>(&kEraseRequestGuid), nullptr, &Interface)) ||
      Interface == nullptr) {
    return FALSE;
  }
  ERASE_REQUEST_PROTOCOL *Protocol = static_cast<ERASE_REQUEST_PROTOCOL *>(Interface);
  return Protocol->IsEraseRequested != nullptr && Protocol->IsEraseRequested();
}

// Reads Setup into the module copy; a failed read leaves the copy as it was.
EFI_STATUS ReadSetupCopy() {
  SETUP_DATA Setup;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = ReadSetupData(&Setup, &Attributes);
  if (EFI_ERROR(Status)) return Status;
  CopyMem(&mErase.Setup, &Setup, sizeof(Setup));
  mErase.SetupAttributes = Attributes;
  return EFI_SUCCESS;
}

// The real erase: remote password, then the ATA pass and, unless it failed, the NVMe pass.
EFI_STATUS EraseAllDevices() {
  SecretBuffer<ERASE_PASSWORD_BUFFER_SIZE> RemoteErasePassword;
  VOID *Interface = nullptr;
  // A failure here leaves the buffer empty, and the passes take a first byte of 0 as no remote
  // password, so the erase goes on without it.
  if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID *>(&kManagementMessageGuid), nullptr, &Interface)) &&
      Interface != nullptr) {
    (void)GetRemoteErasePassword(RemoteErasePassword.Data(), static_cast<MANAGEMENT_MESSAGE_PROTOCOL *>(Interface));
  }
  EFI_STATUS Status = EraseAtaDevices(RemoteErasePassword.Data());
  if (!EFI_ERROR(Status)) Status = EraseNvmeDevices(RemoteErasePassword.Data());
  RemoteErasePassword.Wipe();
  return Status;
}

VOID ReportRunStatus(EFI_STATUS Status) {
  UINT8 EventReport[ERASE_EVENT_REPORT_LENGTH];
  BuildEraseEventReport(Status, EventReport);
  SendManagementMessage(EventReport, sizeof(EventReport));
  UINT8 ResultReport[ERASE_RESULT_REPORT_LENGTH];
  BuildEraseResultReport(Status, ResultReport);
  SendManagementMessage(ResultReport, sizeof(ResultReport));
}

[[noreturn]] VOID IdleForever() {
  for (;;) (void)gBS->Stall(kIdleStallUs);
}

}  // namespace

EFI_STATUS EFIAPI SecureEraseEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeDriverLibrary(ImageHandle, SystemTable);
  if (!PlatformAllowsErase()) return EFI_UNSUPPORTED;
  // Setup is read here only when the platform has not asked, so after a platform request the
  // module copy stays all zero until the run reads it.
  if (!EraseRequestedByPlatform()) {
    if (EFI_ERROR(ReadSetupCopy()) || mErase.Setup.DiskEraseRequest == 0) return EFI_ABORTED;
  }
  (void)LibPcdSetBoolS(ERASE_PCD_ARMED_FIRST, TRUE);
  (void)LibPcdSetBoolS(ERASE_PCD_ARMED_SECOND, TRUE);

  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnConnectComplete, nullptr, &Event))) {
    mErase.ConnectCompleteEvent = Event;
    (void)gBS->RegisterProtocolNotify(const_cast<EFI_GUID *>(&kConnectCompleteGuid), Event,
                                      &mErase.ConnectCompleteRegistration);
  }
  return EFI_SUCCESS;
}

VOID EFIAPI OnConnectComplete(IN EFI_EVENT Event, IN VOID *Context) {
  const EFI_STATUS Status = RunDiskErase();
  gRT->ResetSystem(EfiResetShutdown, Status, 0, nullptr);
}

EFI_STATUS RunDiskErase(VOID) {
  // The run waits for keys and stalls, which needs TPL_APPLICATION.
  const EFI_TPL SavedTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  // Raising to the top level only serves to learn the current TPL, which RaiseTPL returns; it is
  // put back before the drop to TPL_APPLICATION.
  gBS->RestoreTPL(SavedTpl);
  gBS->RestoreTPL(TPL_APPLICATION);

  TakeOverEraseConsole();
  mErase.EraseBannerText = kBannerText;
  PaintEraseScreen();

  mErase.SetupReadByRun = !EFI_ERROR(ReadSetupCopy());
  EFI_STATUS Status = EFI_SUCCESS;
  // A real erase needs both a fresh Setup read and the exact real mode; otherwise only the
  // progress bar is shown and Status stays EFI_SUCCESS.
  if (!mErase.SetupReadByRun || mErase.Setup.DiskEraseMode != DISK_ERASE_MODE_REAL) {
    for (UINTN Sweep = 0; Sweep < kSimulatedSweeps; ++Sweep) ShowProgressSweep(kSimulatedCaption);
  } else {
    Status = EraseAllDevices();
  }

  if (Status == EFI_SUCCESS) {
    // Only what this run read is written back: a copy from the entry could be stale, and a
    // Setup variable that vanished is never created.
    if (mErase.SetupReadByRun && mErase.Setup.DiskEraseRequest == 1) {
      mErase.Setup.DiskEraseRequest = 0;
      (void)WriteSetupData(&mErase.Setup, mErase.SetupAttributes);
    }
    // Sent even if no Setup request was cleared, since the request may have come from the platform
    // rather than from Setup.
    SendEraseRequestClear();
  }
  // Both reports go out before the endings, because the no-OS branch below never returns.
  ReportRunStatus(Status);

  // After a failed read this tests the older copy: the entry's values, or zeros if the entry never
  // read Setup.
  if (mErase.Setup.DiskEraseMode == DISK_ERASE_MODE_SIMULATE_NO_OS) {
    ShowShutdownCountdown();
    IdleForever();
  }
  PaintEraseScreen();
  for (UINTN Sweep = 0; Sweep < kFinalSweeps; ++Sweep)
    ShowProgressSweep(EFI_ERROR(Status) ? kFailedCaption : kCompletedCaption);

  (void)gBS->RaiseTPL(SavedTpl);
  return Status;
}
