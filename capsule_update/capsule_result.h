// Numbering of the capsule result records.
#pragma once

#include "common/uefi/base.h"
#include "common/uefi/capsule.h"

// Highest record index: the ring runs from Capsule0000 to Capsule0064.
#define CAPSULE_RESULT_MAX_INDEX 100u
// "Capsule" and four hexadecimal digits, stored without a NUL.
#define CAPSULE_RESULT_NAME_SIZE 22u

// Index of the record that follows the one CapsuleLast names, given the Size bytes that
// GetVariable returned for it: 0 for a value longer than a record name, for an index
// beyond the ring and after Capsule0064.
UINTN NextCapsuleResultIndex(IN CONST VOID *CapsuleLast, IN UINTN Size);

// One Capsule%4X record per payload item; ImageHeader lies inside the checked item.
VOID RecordCapsuleResult(IN CONST EFI_CAPSULE_HEADER *Capsule,
                         IN CONST EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER *ImageHeader, IN UINT16 PayloadIndex,
                         IN EFI_STATUS Status, IN CONST CHAR16 *FileName OPTIONAL);
// Writes CapsuleMax, the name of the ring's highest record.
VOID UpdateCapsuleMax(VOID);
