// Dynamic PCDs by token number through the PCD protocol, and the active SKU through the
// PCD information protocol (PcdLib). Both protocols are located on first use and cached
// once found. Without the PCD protocol every LibPcdGet* returns 0 (NULL, FALSE), every
// LibPcdSet*S returns EFI_NOT_FOUND and LibPcdGetSku returns 0; PcdProtocolPresent tells
// callers which case they are in.
#pragma once

#include "common/uefi/base.h"

BOOLEAN PcdProtocolPresent(VOID);

UINT8 LibPcdGet8(IN UINTN TokenNumber);
UINT16 LibPcdGet16(IN UINTN TokenNumber);
UINT32 LibPcdGet32(IN UINTN TokenNumber);
UINT64 LibPcdGet64(IN UINTN TokenNumber);
VOID *LibPcdGetPtr(IN UINTN TokenNumber);
BOOLEAN LibPcdGetBool(IN UINTN TokenNumber);
// Size in bytes of the token's current value; 0 without the protocol.
UINTN LibPcdGetSize(IN UINTN TokenNumber);

[[nodiscard]] EFI_STATUS LibPcdSet8S(IN UINTN TokenNumber, IN UINT8 Value);
[[nodiscard]] EFI_STATUS LibPcdSet16S(IN UINTN TokenNumber, IN UINT16 Value);
[[nodiscard]] EFI_STATUS LibPcdSet32S(IN UINTN TokenNumber, IN UINT32 Value);
[[nodiscard]] EFI_STATUS LibPcdSet64S(IN UINTN TokenNumber, IN UINT64 Value);
// *SizeOfBuffer in: bytes to set; out (on EFI_INVALID_PARAMETER from the database): the
// token's maximum size.
[[nodiscard]] EFI_STATUS LibPcdSetPtrS(IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN CONST VOID *Buffer);
[[nodiscard]] EFI_STATUS LibPcdSetBoolS(IN UINTN TokenNumber, IN BOOLEAN Value);

// The active SKU identifier; 0 (the default SKU) when the information protocol is missing.
UINTN LibPcdGetSku(VOID);
