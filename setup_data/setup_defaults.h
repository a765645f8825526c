// Board default values for the five setup variables: the records, the merge of several
// default tables into one list per variable, and its publication through dynamic PCDs.
#pragma once

#include "common/uefi/base.h"

#pragma pack(push, 1)
// One field default; the published unit, whose layout the PCD readers rely on.
struct SETUP_DEFAULT_ITEM {
  UINT64 Width;   // bytes of the field: 1, 2 or 4
  UINT64 Offset;  // byte offset of the field in the variable's data
  UINT64 Value;   // the field's value in its low Width bytes
};
#pragma pack(pop)
static_assert(sizeof(SETUP_DEFAULT_ITEM) == 24);
static_assert(offsetof(SETUP_DEFAULT_ITEM, Width) == 0);
static_assert(offsetof(SETUP_DEFAULT_ITEM, Offset) == 8);
static_assert(offsetof(SETUP_DEFAULT_ITEM, Value) == 16);

// The defaults for one variable. In a static table everything it points to is static; in
// a merged list everything it points to is pool memory owned by the list.
struct SETUP_DEFAULT_LIST {
  CONST CHAR16 *VariableName;
  CONST EFI_GUID *VendorGuid;
  UINT64 VariableSize;              // carried along for the readers
  CONST SETUP_DEFAULT_ITEM *Items;  // null when the entry has no items
  UINT64 ItemCount;                 // 0 when Items is null
};

// Merges a static default table into the caller's list (empty: null and 0). Later values
// replace earlier ones of the same (Width, Offset) of the same variable; new keys follow
// the old ones. An allocation failure stops the merge, leaving a list that is safe to
// publish and free.
VOID MergeSetupDefaults(IN OUT SETUP_DEFAULT_LIST **List, IN OUT UINTN *Count, IN CONST SETUP_DEFAULT_LIST *Table,
                        IN UINTN TableCount);

// Hands each list entry with items to the PCD readers: a pool copy of its items behind the
// variable's address token, the number of items behind its count token. The copies belong
// to the readers from then on.
[[nodiscard]] EFI_STATUS PublishSetupDefaults(IN CONST SETUP_DEFAULT_LIST *List, IN UINTN Count);

// Releases everything the list owns and leaves it empty.
VOID FreeSetupDefaults(IN OUT SETUP_DEFAULT_LIST **List, IN OUT UINTN *Count);

// The publication token pair of a variable name; FALSE for names that are not published.
BOOLEAN GetSetupDefaultTokens(IN CONST CHAR16 *VariableName, OUT UINTN *ItemsToken, OUT UINTN *CountToken);
