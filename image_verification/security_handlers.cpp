// The security handler table, its dispatch, the Security and Security2 protocol functions
// and the platform load policy handler.
#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "image_verification/image_load_policy_protocol.h"
#include "image_verification/image_verification_dxe.h"

namespace {

// Keeps a table of handlers and runs the fitting ones over a file, stopping at the first error.
// Both protocol functions end in RunSecurityHandlers, which picks entries by operation mask and by
// whether an image buffer came along. Entries that measure stay behind all others, so a file is
// measured only after the earlier handlers let it through. The table and the chain of running
// dispatches live in mImageVerification, which lets a handler add handlers or start another
// dispatch while one is running.
constexpr EFI_GUID mImageLoadPolicyProtocolGuid = IMAGE_LOAD_POLICY_PROTOCOL_GUID;

// The table grows by a fixed step; the old entries move to the new pool.
[[nodiscard]] EFI_STATUS GrowHandlerTable(SECURITY_HANDLER_TABLE &Table) {
  const UINT32 Capacity = Table.Capacity + SECURITY_HANDLER_TABLE_GROWTH;
  auto *Entries = static_cast<SECURITY_HANDLER_ENTRY *>(AllocateZeroPool(Capacity * sizeof(SECURITY_HANDLER_ENTRY)));
  // The table is untouched up to here, and AddSecurityHandler changes its counts only after growth
  // succeeds, so a failed call leaves the old table usable.
  if (Entries == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Table.Entries != nullptr) {
    CopyMem(Entries, Table.Entries, Table.Count * sizeof(SECURITY_HANDLER_ENTRY));
    FreePool(Table.Entries);
  }
  Table.Entries = Entries;
  Table.Capacity = Capacity;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS AddSecurityHandler(IN SECURITY_HANDLER Handler, IN UINT32 Operations) {
  SECURITY_HANDLER_TABLE &Table = mImageVerification.Handlers;
  if (Table.Count == Table.Capacity) {
    if (const EFI_STATUS Status = GrowHandlerTable(Table); EFI_ERROR(Status)) return Status;
  }
  UINT32 Position = Table.Count;
  // An entry with the measure bit goes last, even if it has other bits too. Any other entry goes
  // in front of the measuring ones: with Count 3 and MeasureCount 1, Position is 2 and the entry
  // at 2 moves to 3.
  if ((Operations & SECURITY_OP_MEASURE_IMAGE) != 0) {
    Table.MeasureCount++;
  } else {
    Position = Table.Count - Table.MeasureCount;
    for (UINT32 Index = Table.Count; Index > Position; Index--) Table.Entries[Index] = Table.Entries[Index - 1];
  }
  Table.Entries[Position] = {.Operations = Operations, .Handler = Handler};
  Table.Count++;
  // A dispatch in progress keeps its place on the entry it is running.
  for (SECURITY_DISPATCH *Dispatch = Table.Dispatch; Dispatch != nullptr; Dispatch = Dispatch->Outer)
    if (Position <= Dispatch->Index) Dispatch->Index++;
  return EFI_SUCCESS;
}

EFI_STATUS RunSecurityHandlers(IN UINT32 Operation, IN UINT32 AuthenticationStatus,
                               IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL, IN VOID *FileBuffer OPTIONAL,
                               IN UINTN FileSize, IN BOOLEAN BootPolicy) {
  if (File == nullptr && FileBuffer == nullptr) return EFI_INVALID_PARAMETER;
  SECURITY_HANDLER_TABLE &Table = mImageVerification.Handlers;
  const UINT32 Eligible = FileBuffer != nullptr ? SECURITY_OPS_WITH_IMAGE : SECURITY_OPS_WITHOUT_IMAGE;
  // This record sits on the stack and is linked in so that AddSecurityHandler can shift Index. If
  // entry 2 is running and a new one lands at 2, the running one moves to 3 and Index follows, so
  // the loop goes on at 4 instead of running the same handler twice. This dispatch does not run
  // the new entry.
  SECURITY_DISPATCH Dispatch = {.Index = 0, .Outer = Table.Dispatch};
  Table.Dispatch = &Dispatch;
  EFI_STATUS Status = EFI_SUCCESS;
  // Count and Entries are read afresh on every step: a handler may register another one.
  for (; Dispatch.Index < Table.Count; Dispatch.Index++) {
    // Taken as a copy, so that nothing here points into the pool GrowHandlerTable may free while
    // the handler runs.
    const SECURITY_HANDLER_ENTRY Entry = Table.Entries[Dispatch.Index];
    if ((Entry.Operations & Eligible) == 0 || (Entry.Operations & Operation) == 0) continue;
    Status = Entry.Handler(AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy);
    if (EFI_ERROR(Status)) break;
  }
  // Errors break out of the loop instead of returning, because the record must be unlinked first:
  // Table.Dispatch would otherwise point into a dead stack frame.
  Table.Dispatch = Dispatch.Outer;
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConnectPolicyHandler(IN UINT32 AuthenticationStatus, IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL,
                                       IN VOID *FileBuffer OPTIONAL, IN UINTN FileSize, IN BOOLEAN BootPolicy) {
  if (File == nullptr) return EFI_SUCCESS;
  auto *&Policy = reinterpret_cast<IMAGE_LOAD_POLICY_PROTOCOL *&>(mImageVerification.ImageLoadPolicy);
  if (Policy == nullptr) {
    VOID *Interface = nullptr;
    // A failed look-up is not remembered, so a protocol installed later is still found by the next
    // call.
    if (EFI_ERROR(gBS->LocateProtocol(&mImageLoadPolicyProtocolGuid, nullptr, &Interface)) || Interface == nullptr)
      return EFI_SUCCESS;
    Policy = static_cast<IMAGE_LOAD_POLICY_PROTOCOL *>(Interface);
  }
  UINT32 Verdict = 0;
  // Only EFI_SUCCESS together with the deny verdict refuses the file. A warning status does not
  // count as an answer.
  if (Policy->GetImagePolicy(Policy, File, &Verdict) == EFI_SUCCESS && Verdict == IMAGE_LOAD_POLICY_DENY)
    return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileAuthenticationState(IN CONST EFI_SECURITY_ARCH_PROTOCOL *This, IN UINT32 AuthenticationStatus,
                                          IN CONST EFI_DEVICE_PATH_PROTOCOL *File) {
  // With no buffer, only entries in SECURITY_OPS_WITHOUT_IMAGE can run, and a null File gives
  // EFI_INVALID_PARAMETER.
  return RunSecurityHandlers(SECURITY_OP_AUTHENTICATION_STATE, AuthenticationStatus, File, nullptr, 0, FALSE);
}

EFI_STATUS EFIAPI FileAuthentication(IN CONST EFI_SECURITY2_ARCH_PROTOCOL *This,
                                     IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL, IN VOID *FileBuffer OPTIONAL,
                                     IN UINTN FileSize, IN BOOLEAN BootPolicy) {
  // An image without a path counts as non-firmware. Deferral is decided before the table is run,
  // so an error here means that this call runs no handler on the image.
  if (FileBuffer != nullptr && (File == nullptr || ClassifyImageOrigin(File) != ORIGIN_FIRMWARE)) {
    if (const EFI_STATUS Status = DeferNonFirmwareImage(File, BootPolicy); EFI_ERROR(Status)) return Status;
  }
  return RunSecurityHandlers(
      SECURITY_OP_VERIFY_IMAGE | SECURITY_OP_DEFER_IMAGE_LOAD | SECURITY_OP_MEASURE_IMAGE | SECURITY_OP_CONNECT_POLICY,
      0, File, FileBuffer, FileSize, BootPolicy);
}
