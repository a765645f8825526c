// Globals every driver reaches the firmware through, their set-up at the entry point, and
// the event, configuration table and variable helpers of UefiLib.
#pragma once

#include "common/uefi/system_table.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Called first by every entry point: records the tables and forgets any protocol or HOB
// list the library cached from an earlier load of a driver.
VOID InitializeDriverLibrary(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Creates an EVT_NOTIFY_SIGNAL event, registers it for installations of ProtocolGuid and
// signals it once, so the notification also sees protocols installed before now.
// Returns the event, or NULL when it cannot be created or registered (nothing is left
// behind then). Registration receives the key for LocateHandle(ByRegisterNotify).
EFI_EVENT EfiCreateProtocolNotifyEvent(IN CONST EFI_GUID *ProtocolGuid, IN EFI_TPL NotifyTpl,
                                       IN EFI_EVENT_NOTIFY NotifyFunction, IN VOID *NotifyContext OPTIONAL,
                                       OUT VOID **Registration);

// An event in the ready-to-boot group. A NULL NotifyFunction gets one that does nothing.
[[nodiscard]] EFI_STATUS EfiCreateEventReadyToBootEx(IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                                     IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *ReadyToBootEvent);

// Signals every event of EventGroup (through a short-lived member event).
[[nodiscard]] EFI_STATUS EfiEventGroupSignal(IN CONST EFI_GUID *EventGroup);

// The configuration table registered under TableGuid: EFI_SUCCESS, or EFI_NOT_FOUND with
// *Table set to NULL.
[[nodiscard]] EFI_STATUS EfiGetSystemConfigurationTable(IN CONST EFI_GUID *TableGuid, OUT VOID **Table);

// Reads a whole variable into a pool copy that the caller frees. On failure *Value is
// NULL and *Size (if given) is 0, and the GetVariable status is returned.
[[nodiscard]] EFI_STATUS GetVariable2(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT VOID **Value,
                                      OUT UINTN *Size OPTIONAL);
// The same, also returning the variable's attributes.
[[nodiscard]] EFI_STATUS GetVariable3(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT VOID **Value,
                                      OUT UINTN *Size OPTIONAL, OUT UINT32 *Attributes OPTIONAL);
// GetVariable2 for EFI_GLOBAL_VARIABLE.
[[nodiscard]] EFI_STATUS GetEfiGlobalVariable2(IN CONST CHAR16 *Name, OUT VOID **Value, OUT UINTN *Size OPTIONAL);
