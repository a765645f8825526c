/*
 * Forwards typed PCD reads and writes to the PCD protocol, with a fixed fallback result when it is
 * absent. Each getter and setter goes through CallPcd, which fetches the protocol from the cache
 * in mLibraryState and calls the chosen member. The SKU query uses a second protocol with its own
 * cache slot.
 */
#include "common/lib/pcd_lib.h"

#include "common/lib/library_state.h"
#include "common/lib/uefi_lib.h"

namespace {

constexpr EFI_GUID kPcdProtocolGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID kGetPcdInfoProtocolGuid = EFI_GET_PCD_INFO_PROTOCOL_GUID;

// Cache refers to the slot in mLibraryState itself, so assigning it here serves later calls too.
// Only success is stored: a protocol installed after a failed lookup is still found by the next
// call.
template <typename T>
T *LocateCached(T *&Cache, CONST EFI_GUID &Guid) {
  if (Cache == nullptr && gBS != nullptr) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface))) {
      Cache = static_cast<T *>(Interface);
    }
  }
  return Cache;
}

PCD_PROTOCOL *Pcd() {
  return LocateCached(mLibraryState.Pcd, kPcdProtocolGuid);
}

// Calls one PCD protocol member, or yields Missing when the protocol is not there.
template <typename Result, typename Member, typename... Args>
Result CallPcd(Result Missing, Member PCD_PROTOCOL::*Function, Args... Arguments) {
  PCD_PROTOCOL *Protocol = Pcd();
  return Protocol != nullptr ? (Protocol->*Function)(Arguments...) : Missing;
}

}  // namespace

BOOLEAN PcdProtocolPresent(VOID) {
  // Performs the lookup if needed, so a FALSE answer can become TRUE later.
  return Pcd() != nullptr ? TRUE : FALSE;
}

UINT8 LibPcdGet8(IN UINTN TokenNumber) {
  return CallPcd<UINT8>(0, &PCD_PROTOCOL::Get8, TokenNumber);
}
UINT16 LibPcdGet16(IN UINTN TokenNumber) {
  return CallPcd<UINT16>(0, &PCD_PROTOCOL::Get16, TokenNumber);
}
UINT32 LibPcdGet32(IN UINTN TokenNumber) {
  return CallPcd<UINT32>(0, &PCD_PROTOCOL::Get32, TokenNumber);
}
UINT64 LibPcdGet64(IN UINTN TokenNumber) {
  // Naming UINT64 matters: deduced from the plain 0, Result would be int and cut the value to 32
  // bits.
  return CallPcd<UINT64>(0, &PCD_PROTOCOL::Get64, TokenNumber);
}
VOID *LibPcdGetPtr(IN UINTN TokenNumber) {
  return CallPcd<VOID *>(nullptr, &PCD_PROTOCOL::GetPtr, TokenNumber);
}
BOOLEAN LibPcdGetBool(IN UINTN TokenNumber) {
  return CallPcd<BOOLEAN>(FALSE, &PCD_PROTOCOL::GetBool, TokenNumber);
}
UINTN LibPcdGetSize(IN UINTN TokenNumber) {
  return CallPcd<UINTN>(0, &PCD_PROTOCOL::GetSize, TokenNumber);
}

EFI_STATUS LibPcdSet8S(IN UINTN TokenNumber, IN UINT8 Value) {
  // EFI_NOT_FOUND stands in for the missing protocol; otherwise the protocol's own status is
  // returned unchanged.
  return CallPcd<EFI_STATUS>(EFI_NOT_FOUND, &PCD_PROTOCOL::Set8, TokenNumber, Value);
}
EFI_STATUS LibPcdSet16S(IN UINTN TokenNumber, IN UINT16 Value) {
  return CallPcd<EFI_STATUS>(EFI_NOT_FOUND, &PCD_PROTOCOL::Set16, TokenNumber, Value);
}
EFI_STATUS LibPcdSet32S(IN UINTN TokenNumber, IN UINT32 Value) {
  return CallPcd<EFI_STATUS>(EFI_NOT_FOUND, &PCD_PROTOCOL::Set32, TokenNumber, Value);
}
EFI_STATUS LibPcdSet64S(IN UINTN TokenNumber, IN UINT64 Value) {
  return CallPcd<EFI_STATUS>(EFI_NOT_FOUND, &PCD_PROTOCOL::Set64, TokenNumber, Value);
}
EFI_STATUS LibPcdSetPtrS(IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN CONST VOID *Buffer) {
  // Checked before the lookup, so bad arguments are reported even without the protocol. A null
  // Buffer passes with a size of 0 but is refused with a size of 4.
  if (SizeOfBuffer == nullptr || (*SizeOfBuffer != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  return CallPcd<EFI_STATUS>(EFI_NOT_FOUND, &PCD_PROTOCOL::SetPtr, TokenNumber, SizeOfBuffer,
                             const_cast<VOID *>(Buffer));
}
EFI_STATUS LibPcdSetBoolS(IN UINTN TokenNumber, IN BOOLEAN Value) {
  return CallPcd<EFI_STATUS>(EFI_NOT_FOUND, &PCD_PROTOCOL::SetBool, TokenNumber, Value);
}

UINTN LibPcdGetSku(VOID) {
  // Independent of the PCD protocol, so PcdProtocolPresent does not tell whether this lookup
  // succeeds.
  EFI_GET_PCD_INFO_PROTOCOL *Info = LocateCached(mLibraryState.PcdInfo, kGetPcdInfoProtocolGuid);
  return Info != nullptr ? Info->GetSku() : 0;
}
