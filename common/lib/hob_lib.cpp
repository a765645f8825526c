/*
 * Finds HOBs by type or by GUID name, walking the list published in the system table. The GUID
 * search is built on the type search, and both First forms start from the cached list head, so a
 * missing list simply yields null.
 */
#include "common/lib/hob_lib.h"

#include "common/lib/library_state.h"
#include "common/lib/uefi_lib.h"

namespace {
constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
}

VOID *GetHobList(VOID) {
  if (mLibraryState.HobList == nullptr) {
    VOID *Table = nullptr;
    // A failed lookup leaves the cache null, so the next call tries again.
    if (!EFI_ERROR(EfiGetSystemConfigurationTable(&kHobListGuid, &Table))) mLibraryState.HobList = Table;
  }
  return mLibraryState.HobList;
}

VOID *GetNextHob(IN UINT16 Type, IN CONST VOID *HobStart) {
  if (HobStart == nullptr) return nullptr;
  for (CONST VOID *Hob = HobStart; !END_OF_HOB_LIST(Hob); Hob = GET_NEXT_HOB(Hob)) {
    if (GET_HOB_TYPE(Hob) == Type) return const_cast<VOID *>(Hob);
  }
  return nullptr;
}

VOID *GetFirstHob(IN UINT16 Type) {
  return GetNextHob(Type, GetHobList());
}

VOID *GetNextGuidHob(IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart) {
  if (Guid == nullptr) return nullptr;
  for (VOID *Hob = GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, HobStart); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, GET_NEXT_HOB(Hob))) {
    // Checked before Name is read, which would otherwise reach past this HOB's end.
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GUID_TYPE)) continue;
    if (static_cast<EFI_HOB_GUID_TYPE *>(Hob)->Name == *Guid) return Hob;
  }
  return nullptr;
}

VOID *GetFirstGuidHob(IN CONST EFI_GUID *Guid) {
  return GetNextGuidHob(Guid, GetHobList());
}
