// One capsule, wherever it came from, and the search for the FMP instances that take a
// payload.
#pragma once

#include "common/uefi/base.h"
#include "common/uefi/capsule.h"

// Handles one capsule that lies in AvailableSize readable bytes at Capsule (the file
// size for files and the backup, the HOB's Length or else the capsule's own size for
// capsule HOBs).
// FileName is the bare name of a capsule file, NULL for memory and backup capsules.
// Returns EFI_SUCCESS when the capsule was handled (FMP capsule applied, or a non-FMP
// capsule handed to its protocol); EFI_NOT_FOUND for a non-FMP capsule nobody takes;
// EFI_INVALID_PARAMETER for a malformed capsule and EFI_UNSUPPORTED for a wrapper inside a
// wrapper, both refused before anything is loaded, written, recorded or a reset requested.
[[nodiscard]] EFI_STATUS ProcessCapsule(IN CONST EFI_CAPSULE_HEADER *Capsule, IN UINTN AvailableSize,
                                        IN CONST CHAR16 *FileName OPTIONAL, IN BOOLEAN FromMemory);
// Next handle of FmpHandlesNow, from *SearchPosition on, whose first image descriptor
// matches ImageTypeId (and HardwareInstance when it is not 0); NULL when none is left.
// After a match *SearchPosition points behind it.
EFI_HANDLE FindFmpInstance(IN OUT UINTN *SearchPosition, IN CONST EFI_GUID *ImageTypeId, IN UINT64 HardwareInstance);
