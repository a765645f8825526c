// Memory copy, fill and compare (BaseMemoryLib).
#pragma once

#include "common/uefi/base.h"

// Copies Length bytes; the regions may overlap. Returns Destination.
VOID *CopyMem(OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Length);

// Fills Length bytes with Value. Returns Buffer.
VOID *SetMem(OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);

// Fills Length bytes (a multiple of 2) with the 16-bit Value. Returns Buffer.
VOID *SetMem16(OUT VOID *Buffer, IN UINTN Length, IN UINT16 Value);

// Zero-fills Length bytes. Returns Buffer.
VOID *ZeroMem(OUT VOID *Buffer, IN UINTN Length);

// 0 when equal, else the difference of the first differing bytes (Destination - Source).
INTN CompareMem(IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);

// TRUE when every byte of the buffer is zero.
BOOLEAN IsZeroBuffer(IN CONST VOID *Buffer, IN UINTN Length);

BOOLEAN CompareGuid(IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2);
EFI_GUID *CopyGuid(OUT EFI_GUID *DestinationGuid, IN CONST EFI_GUID *SourceGuid);
