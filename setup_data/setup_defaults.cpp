#include "setup_data/setup_defaults.h"

#include "common/lib/base_lib.h"
#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/pcd_lib.h"
#include "setup_data/setup_data_pcds.h"

namespace {

// Bytes of Count items, FALSE if that does not fit in a UINTN.
BOOLEAN ItemBytes(UINT64 Count, UINTN *Bytes) {
  if (Count > MAX_UINTN / sizeof(SETUP_DEFAULT_ITEM)) return FALSE;
  *Bytes = static_cast<UINTN>(Count) * sizeof(SETUP_DEFAULT_ITEM);
  return TRUE;
}

BOOLEAN HasItems(CONST SETUP_DEFAULT_LIST &Entry) {
  return Entry.Items != nullptr && Entry.ItemCount != 0;
}

// Same name and same vendor GUID. Entries whose copies failed never match.
BOOLEAN SameVariable(CONST SETUP_DEFAULT_LIST &A, CONST SETUP_DEFAULT_LIST &B) {
  if (A.VariableName == nullptr || B.VariableName == nullptr || A.VendorGuid == nullptr || B.VendorGuid == nullptr)
    return FALSE;
  return StrCmp(A.VariableName, B.VariableName) == 0 && CompareGuid(A.VendorGuid, B.VendorGuid);
}

// Pool copy of an item array; null on failure or for an empty array.
SETUP_DEFAULT_ITEM *CopyItems(CONST SETUP_DEFAULT_ITEM *Items, UINT64 Count) {
  UINTN Bytes;
  if (Items == nullptr || Count == 0 || !ItemBytes(Count, &Bytes)) return nullptr;
  return static_cast<SETUP_DEFAULT_ITEM *>(AllocateCopyPool(Bytes, Items));
}

VOID FreeEntry(SETUP_DEFAULT_LIST *Entry) {
  FreePool(const_cast<CHAR16 *>(Entry->VariableName));
  FreePool(const_cast<EFI_GUID *>(Entry->VendorGuid));
  FreePool(const_cast<SETUP_DEFAULT_ITEM *>(Entry->Items));
  ZeroMem(Entry, sizeof(*Entry));
}

// Fills *Copy with pool copies of the static entry's name, GUID and items. On failure
// nothing stays allocated and *Copy is zero.
BOOLEAN CopyEntry(OUT SETUP_DEFAULT_LIST *Copy, IN CONST SETUP_DEFAULT_LIST &Source) {
  ZeroMem(Copy, sizeof(*Copy));
  if (Source.VariableName == nullptr || Source.VendorGuid == nullptr) return FALSE;
  Copy->VariableSize = Source.VariableSize;
  Copy->VariableName = static_cast<CHAR16 *>(AllocateCopyPool(StrSize(Source.VariableName), Source.VariableName));
  Copy->VendorGuid = static_cast<EFI_GUID *>(AllocateCopyPool(sizeof(EFI_GUID), Source.VendorGuid));
  if (Copy->VariableName == nullptr || Copy->VendorGuid == nullptr) {
    FreeEntry(Copy);
    return FALSE;
  }
  if (HasItems(Source)) {
    Copy->Items = CopyItems(Source.Items, Source.ItemCount);
    if (Copy->Items == nullptr) {
      FreeEntry(Copy);
      return FALSE;
    }
    Copy->ItemCount = Source.ItemCount;
  }
  return TRUE;
}

// The first merge: the list becomes a copy of the whole table, entries without items
// included. The list keeps the entries copied before a failure.
VOID CopyTable(SETUP_DEFAULT_LIST **List, UINTN *Count, CONST SETUP_DEFAULT_LIST *Table, UINTN TableCount) {
  if (TableCount == 0 || TableCount > MAX_UINTN / sizeof(SETUP_DEFAULT_LIST)) return;
  auto *Entries = static_cast<SETUP_DEFAULT_LIST *>(AllocateZeroPool(TableCount * sizeof(SETUP_DEFAULT_LIST)));
  if (Entries == nullptr) return;
  UINTN Copied = 0;
  while (Copied < TableCount && CopyEntry(&Entries[Copied], Table[Copied])) ++Copied;
  if (Copied == 0) {
    FreePool(Entries);
    return;
  }
  *List = Entries;
  *Count = Copied;
}

// Merges a table entry's items into an existing entry with items: values of known keys
// are replaced, new keys appended in table order. FALSE when an allocation failed; a
// failed growth leaves the entry without items.
BOOLEAN MergeItems(SETUP_DEFAULT_LIST *Entry, CONST SETUP_DEFAULT_LIST &Source) {
  const UINT64 OldCount = Entry->ItemCount;
  UINTN OldBytes, NewBytes;
  if (Source.ItemCount > MAX_UINT64 - OldCount || !ItemBytes(OldCount, &OldBytes) ||
      !ItemBytes(OldCount + Source.ItemCount, &NewBytes))
    return FALSE;
  auto *Items = static_cast<SETUP_DEFAULT_ITEM *>(
      ReallocatePool(OldBytes, NewBytes, const_cast<SETUP_DEFAULT_ITEM *>(Entry->Items)));
  if (Items == nullptr) {
    FreePool(const_cast<SETUP_DEFAULT_ITEM *>(Entry->Items));
    Entry->Items = nullptr;
    Entry->ItemCount = 0;
    return FALSE;
  }
  UINT64 Appended = 0;
  for (UINT64 T = 0; T < Source.ItemCount; ++T) {
    CONST SETUP_DEFAULT_ITEM &New = Source.Items[T];
    BOOLEAN Matched = FALSE;
    for (UINT64 I = 0; I < OldCount; ++I) {
      if (Items[I].Width == New.Width && Items[I].Offset == New.Offset) {
        Items[I].Value = New.Value;
        Matched = TRUE;
      }
    }
    if (!Matched) Items[OldCount + Appended++] = New;
  }
  const UINT64 Final = OldCount + Appended;
  Entry->Items = Items;
  Entry->ItemCount = Final;
  if (Final == OldCount + Source.ItemCount) return TRUE;
  // Give back the unused tail; if that allocation fails the larger array is just as good.
  auto *Shrunk = static_cast<SETUP_DEFAULT_ITEM *>(ReallocatePool(NewBytes, Final * sizeof(SETUP_DEFAULT_ITEM), Items));
  if (Shrunk != nullptr) Entry->Items = Shrunk;
  return TRUE;
}

// Appends a copy of a static entry to the list. FALSE when an allocation failed; the list
// then holds what it held before.
BOOLEAN AppendEntry(SETUP_DEFAULT_LIST **List, UINTN *Count, CONST SETUP_DEFAULT_LIST &Source) {
  if (*Count >= MAX_UINTN / sizeof(SETUP_DEFAULT_LIST) - 1) return FALSE;
  SETUP_DEFAULT_LIST Copy;
  if (!CopyEntry(&Copy, Source)) return FALSE;
  auto *Grown = static_cast<SETUP_DEFAULT_LIST *>(
      ReallocatePool(*Count * sizeof(SETUP_DEFAULT_LIST), (*Count + 1) * sizeof(SETUP_DEFAULT_LIST), *List));
  if (Grown == nullptr) {
    FreeEntry(&Copy);
    return FALSE;
  }
  Grown[*Count] = Copy;
  *List = Grown;
  *Count += 1;
  return TRUE;
}

}  // namespace

BOOLEAN GetSetupDefaultTokens(IN CONST CHAR16 *VariableName, OUT UINTN *ItemsToken, OUT UINTN *CountToken) {
  if (VariableName == nullptr) return FALSE;
  for (CONST SETUP_DEFAULT_TOKENS &Tokens : gSetupDefaultTokens) {
    if (StrCmp(VariableName, Tokens.VariableName) == 0) {
      *ItemsToken = Tokens.ItemsToken;
      *CountToken = Tokens.CountToken;
      return TRUE;
    }
  }
  return FALSE;
}

VOID MergeSetupDefaults(IN OUT SETUP_DEFAULT_LIST **List, IN OUT UINTN *Count, IN CONST SETUP_DEFAULT_LIST *Table,
                        IN UINTN TableCount) {
  if (List == nullptr || Count == nullptr || Table == nullptr) return;

  if (*List == nullptr || *Count == 0) {
    FreePool(*List);  // an entry array without entries owns nothing else
    *List = nullptr;
    *Count = 0;
    CopyTable(List, Count, Table, TableCount);
    return;
  }

  for (UINTN E = 0; E < *Count; ++E) {
    SETUP_DEFAULT_LIST *Entry = &(*List)[E];
    for (UINTN T = 0; T < TableCount; ++T) {
      CONST SETUP_DEFAULT_LIST &Source = Table[T];
      if (!HasItems(Source) || !SameVariable(*Entry, Source)) continue;
      if (!HasItems(*Entry)) {
        SETUP_DEFAULT_ITEM *Items = CopyItems(Source.Items, Source.ItemCount);
        if (Items == nullptr) return;
        Entry->Items = Items;
        Entry->ItemCount = Source.ItemCount;
        continue;
      }
      if (!MergeItems(Entry, Source)) return;
    }
  }

  for (UINTN T = 0; T < TableCount; ++T) {
    CONST SETUP_DEFAULT_LIST &Source = Table[T];
    if (!HasItems(Source)) continue;
    BOOLEAN Known = FALSE;
    for (UINTN E = 0; E < *Count && !Known; ++E) Known = SameVariable((*List)[E], Source);
    if (Known) continue;
    if (!AppendEntry(List, Count, Source)) return;
  }
}

EFI_STATUS PublishSetupDefaults(IN CONST SETUP_DEFAULT_LIST *List, IN UINTN Count) {
  if (List == nullptr) return EFI_SUCCESS;
  for (UINTN E = 0; E < Count; ++E) {
    CONST SETUP_DEFAULT_LIST &Entry = List[E];
    UINTN ItemsToken, CountToken, Bytes;
    if (!HasItems(Entry) || !GetSetupDefaultTokens(Entry.VariableName, &ItemsToken, &CountToken)) continue;
    if (!ItemBytes(Entry.ItemCount, &Bytes)) return EFI_OUT_OF_RESOURCES;
    // Boot-services data the readers own from now on; this driver never frees it.
    VOID *Published = AllocateCopyPool(Bytes, Entry.Items);
    if (Published == nullptr) return EFI_OUT_OF_RESOURCES;
    (void)LibPcdSet64S(ItemsToken, static_cast<UINT64>(reinterpret_cast<UINTN>(Published)));
    (void)LibPcdSet64S(CountToken, Entry.ItemCount);
  }
  return EFI_SUCCESS;
}

VOID FreeSetupDefaults(IN OUT SETUP_DEFAULT_LIST **List, IN OUT UINTN *Count) {
  if (List == nullptr || Count == nullptr) return;
  if (*List != nullptr) {
    for (UINTN E = 0; E < *Count; ++E) FreeEntry(&(*List)[E]);
    FreePool(*List);
  }
  *List = nullptr;
  *Count = 0;
}
