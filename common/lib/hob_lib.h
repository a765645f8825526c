// Access to the HOB list handed over by the earlier boot phase (HobLib). A walk ends at
// the end-of-list HOB or at any HOB shorter than its 8-byte header, so a corrupt list
// with a zero length cannot hold it in place.
#pragma once

#include "common/uefi/hob.h"

#define GET_HOB_TYPE(Hob) (((CONST EFI_HOB_GENERIC_HEADER *)(Hob))->HobType)
#define GET_HOB_LENGTH(Hob) (((CONST EFI_HOB_GENERIC_HEADER *)(Hob))->HobLength)
#define GET_NEXT_HOB(Hob) ((VOID *)((CONST UINT8 *)(Hob) + GET_HOB_LENGTH(Hob)))
#define END_OF_HOB_LIST(Hob) \
  (GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST || GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GENERIC_HEADER))
#define GET_GUID_HOB_DATA(GuidHob) ((VOID *)((CONST UINT8 *)(GuidHob) + sizeof(EFI_HOB_GUID_TYPE)))
// 0 for a GUID HOB too short to hold its name.
#define GET_GUID_HOB_DATA_SIZE(GuidHob)                         \
  ((UINT16)(GET_HOB_LENGTH(GuidHob) < sizeof(EFI_HOB_GUID_TYPE) \
                ? 0                                             \
                : GET_HOB_LENGTH(GuidHob) - sizeof(EFI_HOB_GUID_TYPE)))

// The start of the HOB list, from the EFI_HOB_LIST_GUID configuration table; NULL when
// the system table has none. Looked up once per driver load.
VOID *GetHobList(VOID);

// The first HOB of Type at or after HobStart, or NULL.
VOID *GetNextHob(IN UINT16 Type, IN CONST VOID *HobStart);
VOID *GetFirstHob(IN UINT16 Type);

// The first GUID extension HOB named Guid at or after HobStart, or NULL. GUID HOBs too
// short to hold a name are passed over.
VOID *GetNextGuidHob(IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart);
VOID *GetFirstGuidHob(IN CONST EFI_GUID *Guid);
