/*
 * Reads and writes setup variables as whole fixed-size records, so bytes that a caller leaves
 * alone go back as they came. ReadSetupVariable and WriteSetupVariable make the runtime service
 * calls, and the typed Setup and SetupVolatileData functions supply name, GUID and size.
 * UpdateSetupVariable puts a callback between one read and one write, and UpdateSetupRecords does
 * so for both records together. In these two, nothing is written unless the reads succeed and the
 * callback agrees.
 */
#include "common/setup_variables.h"

#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/system_table.h"

// The extern declarations in the header give these external linkage; without them a constexpr at
// namespace scope would be private to this file.
constexpr EFI_GUID gSetupVariableGuid = SETUP_VARIABLE_GUID;
constexpr EFI_GUID gSaSetupVariableGuid = SA_SETUP_VARIABLE_GUID;
constexpr EFI_GUID gCpuSetupVariableGuid = CPU_SETUP_VARIABLE_GUID;
constexpr EFI_GUID gPchSetupVariableGuid = PCH_SETUP_VARIABLE_GUID;
constexpr EFI_GUID gMeSetupVariableGuid = ME_SETUP_VARIABLE_GUID;

EFI_STATUS ReadSetupVariable(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, IN UINTN FullSize, OUT VOID *Buffer,
                             OUT UINT32 *Attributes OPTIONAL) {
  if (Name == nullptr || Guid == nullptr || Buffer == nullptr || FullSize == 0) return EFI_INVALID_PARAMETER;
  // Clearing comes before the gRT check, so once the arguments are accepted, each failure return
  // leaves zeros in Buffer. With FullSize 177 and 170 bytes stored, the read succeeds and the last
  // 7 bytes stay zero.
  ZeroMem(Buffer, FullSize);
  if (gRT == nullptr) return EFI_NOT_READY;
  UINT32 ReadAttributes = 0;
  UINTN DataSize = FullSize;
  // A stored copy larger than FullSize fails here with EFI_BUFFER_TOO_SMALL: such a
  // record is not ours to shorten, so the caller writes nothing.
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), Guid, &ReadAttributes, &DataSize, Buffer);
  if (EFI_ERROR(Status)) {
    // Whatever a failed read left behind is not the record.
    ZeroMem(Buffer, FullSize);
    return Status;
  }
  if (Attributes != nullptr) *Attributes = ReadAttributes;
  return EFI_SUCCESS;
}

EFI_STATUS WriteSetupVariable(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, IN UINT32 Attributes, IN UINTN FullSize,
                              IN CONST VOID *Buffer) {
  if (Name == nullptr || Guid == nullptr || Buffer == nullptr || FullSize == 0) return EFI_INVALID_PARAMETER;
  // Attributes 0 would delete the variable.
  if (Attributes == 0) return EFI_INVALID_PARAMETER;
  if (gRT == nullptr) return EFI_NOT_READY;
  // SetVariable takes non-const pointers although name and data are inputs, hence the casts.
  return gRT->SetVariable(const_cast<CHAR16 *>(Name), Guid, Attributes, FullSize, const_cast<VOID *>(Buffer));
}

EFI_STATUS UpdateSetupVariable(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, IN UINTN FullSize,
                               IN UINT32 AttributesOverride, IN SETUP_VARIABLE_UPDATE Update,
                               IN VOID *Context OPTIONAL) {
  if (Update == nullptr || FullSize == 0) return EFI_INVALID_PARAMETER;
  VOID *Record = AllocatePool(FullSize);
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Attributes = 0;
  // Name and Guid are not checked before this call; ReadSetupVariable rejects null ones, and its
  // status still passes through the FreePool below.
  EFI_STATUS Status = ReadSetupVariable(Name, Guid, FullSize, Record, &Attributes);
  if (!EFI_ERROR(Status)) {
    if (Update(Record, FullSize, Context)) {
      // Zero can mean "keep" because it is no usable attribute value for a write. A record read
      // with attributes 7 goes back with 7 unless the override is nonzero.
      UINT32 WriteAttributes = AttributesOverride != SETUP_KEEP_ATTRIBUTES ? AttributesOverride : Attributes;
      Status = WriteSetupVariable(Name, Guid, WriteAttributes, FullSize, Record);
    } else {
      Status = EFI_ABORTED;
    }
  }
  FreePool(Record);
  return Status;
}

EFI_STATUS ReadSetupData(OUT SETUP_DATA *Setup, OUT UINT32 *Attributes OPTIONAL) {
  return ReadSetupVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, sizeof(SETUP_DATA), Setup, Attributes);
}

// Pass the Attributes that ReadSetupData returned; 0 is refused.
EFI_STATUS WriteSetupData(IN CONST SETUP_DATA *Setup, IN UINT32 Attributes) {
  return WriteSetupVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, Attributes, sizeof(SETUP_DATA), Setup);
}

EFI_STATUS ReadSetupVolatileData(OUT SETUP_VOLATILE_DATA *VolatileData, OUT UINT32 *Attributes OPTIONAL) {
  return ReadSetupVariable(SETUP_VOLATILE_DATA_VARIABLE_NAME, &gSetupVariableGuid, sizeof(SETUP_VOLATILE_DATA),
                           VolatileData, Attributes);
}

EFI_STATUS WriteSetupVolatileData(IN CONST SETUP_VOLATILE_DATA *VolatileData) {
  return WriteSetupVariable(SETUP_VOLATILE_DATA_VARIABLE_NAME, &gSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                            sizeof(SETUP_VOLATILE_DATA), VolatileData);
}

EFI_STATUS UpdateSetupRecords(IN SETUP_RECORDS_UPDATE Update, IN VOID *Context OPTIONAL) {
  if (Update == nullptr) return EFI_INVALID_PARAMETER;
  // Pool rather than stack: together the records are close to 3 KiB.
  auto *VolatileData = static_cast<SETUP_VOLATILE_DATA *>(AllocatePool(sizeof(SETUP_VOLATILE_DATA)));
  auto *Setup = static_cast<SETUP_DATA *>(AllocatePool(sizeof(SETUP_DATA)));
  // Stands as the result when either allocation fails and the block below is skipped.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  UINT32 SetupAttributes = 0;
  if (VolatileData != nullptr && Setup != nullptr) {
    // Each step runs only while Status is still a success, so the first failure falls through to
    // the frees and is what the caller gets.
    Status = ReadSetupVolatileData(VolatileData, nullptr);
    if (!EFI_ERROR(Status)) Status = ReadSetupData(Setup, &SetupAttributes);
    if (!EFI_ERROR(Status)) Status = Update(VolatileData, Setup, Context) ? EFI_SUCCESS : EFI_ABORTED;
    if (!EFI_ERROR(Status)) Status = WriteSetupVolatileData(VolatileData);
    // The two writes are separate calls: if this one fails, the new SetupVolatileData is already
    // stored and stays.
    if (!EFI_ERROR(Status)) Status = WriteSetupData(Setup, SetupAttributes);
  }
  FreePool(Setup);
  FreePool(VolatileData);
  return Status;
}
