/*
 * Keeps the firmware table pointers in globals and wraps the event, configuration table and
 * variable services reached through them. InitializeDriverLibrary has to run before the helpers,
 * since each depends on gBS, gST or gRT and gives up with nullptr, EFI_NOT_READY or EFI_NOT_FOUND
 * while that pointer is null. GetVariable2 and GetEfiGlobalVariable2 are thin calls into
 * GetVariable3, which sizes, allocates and reads in a loop and hands the pool buffer to the
 * caller.
 */
#include "common/lib/uefi_lib.h"

#include "common/lib/base_memory.h"
#include "common/lib/library_state.h"
#include "common/lib/memory_allocation.h"

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
LIBRARY_STATE mLibraryState;

namespace {

constexpr EFI_GUID kReadyToBootGroup = EFI_EVENT_GROUP_READY_TO_BOOT;
constexpr EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE;

// A variable that keeps growing between the size query and the read is given up on
// after this many tries.
constexpr UINTN kVariableReadTries = 4;

VOID EFIAPI InternalEmptyNotify(IN EFI_EVENT Event, IN VOID *Context) {}

}  // namespace

VOID InitializeDriverLibrary(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  gRT = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  // Reset even when SystemTable is null, so such a call leaves null globals and no state from
  // before.
  mLibraryState = LIBRARY_STATE{};
}

EFI_EVENT EfiCreateProtocolNotifyEvent(IN CONST EFI_GUID *ProtocolGuid, IN EFI_TPL NotifyTpl,
                                       IN EFI_EVENT_NOTIFY NotifyFunction, IN VOID *NotifyContext OPTIONAL,
                                       OUT VOID **Registration) {
  if (gBS == nullptr || ProtocolGuid == nullptr || NotifyFunction == nullptr) return nullptr;
  VOID *LocalRegistration = nullptr;
  // RegisterProtocolNotify needs a place for its key, and the failure path below writes through
  // the pointer too, so a caller that passes null gets this local.
  if (Registration == nullptr) Registration = &LocalRegistration;
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event))) {
    return nullptr;
  }
  // The event already exists here, so a failed registration has to close it or it would leak.
  if (EFI_ERROR(gBS->RegisterProtocolNotify(ProtocolGuid, Event, Registration))) {
    (void)gBS->CloseEvent(Event);
    *Registration = nullptr;
    return nullptr;
  }
  // The first signal lets the notification pick up instances installed before now.
  (void)gBS->SignalEvent(Event);
  return Event;
}

EFI_STATUS EfiCreateEventReadyToBootEx(IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                       IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *ReadyToBootEvent) {
  if (ReadyToBootEvent == nullptr) return EFI_INVALID_PARAMETER;
  if (gBS == nullptr) return EFI_NOT_READY;
  // An EVT_NOTIFY_SIGNAL event must have a notify function, so a caller that only wants an event
  // to wait on or check still needs the empty one.
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl,
                            NotifyFunction != nullptr ? NotifyFunction : InternalEmptyNotify, NotifyContext,
                            &kReadyToBootGroup, ReadyToBootEvent);
}

EFI_STATUS EfiEventGroupSignal(IN CONST EFI_GUID *EventGroup) {
  if (EventGroup == nullptr) return EFI_INVALID_PARAMETER;
  if (gBS == nullptr) return EFI_NOT_READY;
  EFI_EVENT Event = nullptr;
  // Signalling one member of a group signals all of its members, so joining with a temporary event
  // is enough to reach the others.
  EFI_STATUS Status =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InternalEmptyNotify, nullptr, EventGroup, &Event);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->SignalEvent(Event);
  (void)gBS->CloseEvent(Event);
  return Status;
}

EFI_STATUS EfiGetSystemConfigurationTable(IN CONST EFI_GUID *TableGuid, OUT VOID **Table) {
  if (TableGuid == nullptr || Table == nullptr) return EFI_INVALID_PARAMETER;
  *Table = nullptr;
  if (gST == nullptr || gST->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
    if (gST->ConfigurationTable[Index].VendorGuid == *TableGuid) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS GetVariable3(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT VOID **Value, OUT UINTN *Size OPTIONAL,
                        OUT UINT32 *Attributes OPTIONAL) {
  if (Name == nullptr || Guid == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  *Value = nullptr;
  if (Size != nullptr) *Size = 0;
  if (gRT == nullptr) return EFI_NOT_READY;
  auto *VariableName = const_cast<CHAR16 *>(Name);
  UINTN DataSize = 0;
  // Size 0 without a buffer makes this a size query: a variable that holds data answers
  // EFI_BUFFER_TOO_SMALL and puts its length in DataSize. Any other status skips the loop.
  EFI_STATUS Status = gRT->GetVariable(VariableName, Guid, nullptr, &DataSize, nullptr);
  for (UINTN Try = 0; Try < kVariableReadTries && Status == EFI_BUFFER_TOO_SMALL; ++Try) {
    VOID *Buffer = AllocateZeroPool(DataSize);
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    UINT32 Attr = 0;
    // GetVariable overwrites the size it is given. If the query said 10 and the variable has since
    // grown to 16, the read fails with 16 in ReadSize, the 10-byte buffer is freed and the next
    // try allocates 16.
    UINTN ReadSize = DataSize;
    Status = gRT->GetVariable(VariableName, Guid, &Attr, &ReadSize, Buffer);
    if (!EFI_ERROR(Status)) {
      *Value = Buffer;
      if (Size != nullptr) *Size = ReadSize;
      // Set on success alone: after a failed read the caller's Attributes keeps what it held,
      // while Value and Size have been cleared.
      if (Attributes != nullptr) *Attributes = Attr;
      return EFI_SUCCESS;
    }
    FreePool(Buffer);
    DataSize = ReadSize;  // the size it has grown to, when BUFFER_TOO_SMALL again
  }
  // A store that reports success for an empty read has no variable to hand over.
  return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
}

EFI_STATUS GetVariable2(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT VOID **Value, OUT UINTN *Size OPTIONAL) {
  return GetVariable3(Name, Guid, Value, Size, nullptr);
}

EFI_STATUS GetEfiGlobalVariable2(IN CONST CHAR16 *Name, OUT VOID **Value, OUT UINTN *Size OPTIONAL) {
  return GetVariable3(Name, &kGlobalVariableGuid, Value, Size, nullptr);
}
