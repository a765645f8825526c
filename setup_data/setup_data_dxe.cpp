#include "setup_data/setup_data_dxe.h"

#include "common/lib/hob_lib.h"
#include "common/lib/pcd_lib.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/pci_enumeration_complete.h"
#include "setup_data/boards/board_skus.h"
#include "setup_data/setup_data_pcds.h"

constinit SETUP_DATA_MODULE mSetupData = {};

namespace {

constexpr EFI_GUID mBoardNotifyProtocolGuid = BOARD_NOTIFY_PROTOCOL_GUID;
constexpr EFI_GUID mPciEnumerationCompleteGuid = EFI_PCI_ENUMERATION_COMPLETE_GUID;
constexpr EFI_GUID mExitBootServicesGroupGuid = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;

// Produced by an earlier boot phase; two units of which this driver reads two flags each.
constexpr EFI_GUID mUnitInformationHobGuid = {
    0x9b2071d4, 0xb054, 0x4e0c, {0x8d, 0x09, 0x11, 0xcf, 0x8b, 0x9f, 0x03, 0x23}};
constexpr UINTN kUnitFlagAOffset[] = {0xEE, 0x229};  // flag B lies 64 bytes after flag A
constexpr UINTN kUnitFlagBDistance = 64;

// The installed board handlers, or null when no table was installed for this SKU.
CONST BOARD_NOTIFY_PROTOCOL *LocateBoardNotify() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&mBoardNotifyProtocolGuid, nullptr, &Interface))) return nullptr;
  return static_cast<CONST BOARD_NOTIFY_PROTOCOL *>(Interface);
}

// Signalled once at registration and on every installation of the PCI enumeration
// complete protocol; stays open for the whole boot.
VOID EFIAPI OnPciEnumerationCompleteEvent(IN EFI_EVENT Event, IN VOID *Context) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&mPciEnumerationCompleteGuid, nullptr, &Interface))) return;
  CONST BOARD_NOTIFY_PROTOCOL *Notify = LocateBoardNotify();
  if (Notify != nullptr && Notify->OnPciEnumerationComplete != nullptr) (void)Notify->OnPciEnumerationComplete();
}

// The event is closed first, so the board handler runs once however often its group is
// signalled.
VOID RunOnce(IN EFI_EVENT Event, IN BOARD_NOTIFY_FUNCTION BOARD_NOTIFY_PROTOCOL::*Slot) {
  (void)gBS->CloseEvent(Event);
  CONST BOARD_NOTIFY_PROTOCOL *Notify = LocateBoardNotify();
  if (Notify != nullptr && Notify->*Slot != nullptr) (void)(Notify->*Slot)();
}

VOID EFIAPI OnReadyToBootEvent(IN EFI_EVENT Event, IN VOID *Context) {
  RunOnce(Event, &BOARD_NOTIFY_PROTOCOL::OnReadyToBoot);
}

VOID EFIAPI OnExitBootServicesEvent(IN EFI_EVENT Event, IN VOID *Context) {
  RunOnce(Event, &BOARD_NOTIFY_PROTOCOL::OnExitBootServices);
}

// Active: flag A set and flag B clear. A unit whose flags do not both lie inside the HOB
// data is taken as inactive, so a truncated HOB is never read past its end.
BOOLEAN UnitActive(CONST UINT8 *Data, UINTN DataSize, UINTN Unit) {
  const UINTN FlagA = kUnitFlagAOffset[Unit];
  const UINTN FlagB = FlagA + kUnitFlagBDistance;
  if (FlagB >= DataSize) return FALSE;
  return Data[FlagA] != 0 && Data[FlagB] == 0;
}

}  // namespace

EFI_STATUS RegisterBoardNotify(IN CONST BOARD_NOTIFY_PROTOCOL *Interface) {
  if (Interface == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Handle = nullptr;  // always a new handle
  // The tables are read-only; consumers only call through them.
  const EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &mBoardNotifyProtocolGuid, EFI_NATIVE_INTERFACE,
                                                          const_cast<BOARD_NOTIFY_PROTOCOL *>(Interface));
  if (!EFI_ERROR(Status)) mSetupData.NotifyHandle = Handle;
  return Status;
}

EFI_STATUS EFIAPI ReadyToBootHandler(VOID) {
  CONST VOID *Hob = GetFirstGuidHob(&mUnitInformationHobGuid);
  if (Hob == nullptr) return EFI_SUCCESS;
  CONST UINT8 *Data = static_cast<CONST UINT8 *>(GET_GUID_HOB_DATA(Hob));
  const UINTN DataSize = GET_GUID_HOB_DATA_SIZE(Hob);

  const UINT8 Selector = LibPcdGet8(PCD_UNIT_SELECTOR.Token);
  if (Selector != 2 && Selector != 3 && Selector != 4) return EFI_SUCCESS;
  if (UnitActive(Data, DataSize, 0) || UnitActive(Data, DataSize, 1)) (void)LibPcdSetBoolS(PCD_UNIT_ACTIVE.Token, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetupDataDxeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeDriverLibrary(ImageHandle, SystemTable);

  // Module initialisation. This image has no constructors, so what would run before the
  // entry function runs here, first: the board handlers of the active SKU.
  CONST BOARD_SKU *Sku = FindBoardSku(LibPcdGetSku());
  if (Sku != nullptr) (void)RegisterBoardNotify(&Sku->Notify);

  // The initial signal of the protocol notification runs slot 0 at once when PCI
  // enumeration completed before this driver was loaded.
  mSetupData.PciEnumerationEvent =
      EfiCreateProtocolNotifyEvent(&mPciEnumerationCompleteGuid, TPL_CALLBACK, OnPciEnumerationCompleteEvent, nullptr,
                                   &mSetupData.PciEnumerationRegistration);
  (void)EfiCreateEventReadyToBootEx(TPL_CALLBACK, OnReadyToBootEvent, nullptr, &mSetupData.ReadyToBootEvent);
  (void)gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExitBootServicesEvent, nullptr,
                           &mExitBootServicesGroupGuid, &mSetupData.ExitBootServicesEvent);
  return EFI_SUCCESS;
}
