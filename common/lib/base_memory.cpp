/*
 * Copies, fills and compares raw memory byte by byte, with GUID helpers that run the same loops
 * over the size of a GUID. Pointers are not checked for null, and a Length of 0 touches no memory.
 */
#include "common/lib/base_memory.h"

VOID *CopyMem(OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Length) {
  auto *Dst = static_cast<UINT8 *>(Destination);
  auto *Src = static_cast<CONST UINT8 *>(Source);
  if (Length == 0 || Dst == Src) return Destination;
  // Copy backwards when the destination starts inside the source, so overlapping
  // bytes are read before they are overwritten.
  if (Dst > Src && Dst < Src + Length) {
    // Index stays one above the byte being copied, because an unsigned counter could not end a
    // loop that tests for >= 0.
    for (UINTN Index = Length; Index > 0; --Index) Dst[Index - 1] = Src[Index - 1];
  } else {
    for (UINTN Index = 0; Index < Length; ++Index) Dst[Index] = Src[Index];
  }
  return Destination;
}

VOID *SetMem(OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value) {
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; ++Index) Bytes[Index] = Value;
  return Buffer;
}

VOID *SetMem16(OUT VOID *Buffer, IN UINTN Length, IN UINT16 Value) {
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  // Byte stores: the buffer need not be 2-byte aligned.
  for (UINTN Index = 0; Index + 1 < Length; Index += 2) {
    // Low byte first, so 0x1234 is stored as 0x34, 0x12. The loop condition leaves an odd last
    // byte untouched.
    Bytes[Index] = static_cast<UINT8>(Value);
    Bytes[Index + 1] = static_cast<UINT8>(Value >> 8);
  }
  return Buffer;
}

VOID *ZeroMem(OUT VOID *Buffer, IN UINTN Length) {
  return SetMem(Buffer, Length, 0);
}

INTN CompareMem(IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length) {
  auto *A = static_cast<CONST UINT8 *>(DestinationBuffer);
  auto *B = static_cast<CONST UINT8 *>(SourceBuffer);
  for (UINTN Index = 0; Index < Length; ++Index) {
    // Bytes compare as unsigned values: 0x80 against 0x7F gives 1, not a negative number.
    if (A[Index] != B[Index]) return static_cast<INTN>(A[Index]) - static_cast<INTN>(B[Index]);
  }
  return 0;
}

BOOLEAN IsZeroBuffer(IN CONST VOID *Buffer, IN UINTN Length) {
  auto *Bytes = static_cast<CONST UINT8 *>(Buffer);
  // An empty buffer has no nonzero byte and gives TRUE.
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (Bytes[Index] != 0) return FALSE;
  }
  return TRUE;
}

BOOLEAN CompareGuid(IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2) {
  return CompareMem(Guid1, Guid2, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}

EFI_GUID *CopyGuid(OUT EFI_GUID *DestinationGuid, IN CONST EFI_GUID *SourceGuid) {
  CopyMem(DestinationGuid, SourceGuid, sizeof(EFI_GUID));
  return DestinationGuid;
}
