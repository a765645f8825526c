// The board default tables as built: the shape of every table (which variables, in which
// order, how many items), the arrays that boards share, and that every item addresses a
// field inside its variable. The scenario tests derive their expectations from these same
// tables, so a miscounted or misplaced entry would only show here.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "setup_data/boards/board_defaults.h"
#include "tests/support/print.h"

namespace {

// Each table is paired in kTables with a hand-written text of its shape, and that one list drives
// the checks. The first test renders a table through ShapeOf and compares the texts, the second
// walks its items against gSetupVariableTable, and the third compares item arrays by address and
// then by content. A table without a row in kTables is passed over by all of these loops, so a new
// table needs a row of its own. The tests only read the constant tables and share no changing
// state, so their order doesn't matter.
struct TableShape {
  const char *what;
  const SETUP_DEFAULT_LIST *entries;
  size_t count;
  // "Name Items" per entry in table order; 0 items is an entry without items.
  const char *shape;
};
// The count has to be taken here, while the name still denotes an array; the entries field keeps
// only a pointer, from which ARRAY_SIZE could not work.
#define SHAPE(what, table, shape)         \
  TableShape {                            \
    what, table, ARRAY_SIZE(table), shape \
  }

// Entry order is part of the expected text: SKU 2 table 1b has SaSetup last, while table 1a has it
// second. Entries with 0 items must be listed too.
const TableShape kTables[] = {
    SHAPE("SKU 1 table 1a", gSku1DefaultsBoard1, "Setup 3, SaSetup 0, CpuSetup 0, PchSetup 0, MeSetup 0"),
    SHAPE("SKU 1 table 1b", gSku1DefaultsBoard3, "Setup 3, SaSetup 6, CpuSetup 0, PchSetup 12, MeSetup 0"),
    SHAPE("SKU 1 table 1c", gSku1DefaultsBoard4, "Setup 3, SaSetup 8, PchSetup 12, MeSetup 0"),
    SHAPE("SKU 1 table 1d", gSku1DefaultsBoard15, "Setup 17, SaSetup 7, CpuSetup 1, PchSetup 32, MeSetup 0"),
    SHAPE("SKU 1 table 1e", gSku1DefaultsBoard16, "Setup 3, SaSetup 7, CpuSetup 0, PchSetup 12, MeSetup 0"),
    SHAPE("SKU 1 table 1f", gSku1DefaultsBoard23, "Setup 3, SaSetup 8, PchSetup 12, MeSetup 0"),
    SHAPE("SKU 1 table 2", gSku1DefaultsPchSteppingF0, "PchSetup 24, MeSetup 0"),
    SHAPE("SKU 1 table 3", gSku1DefaultsPchBelow10, "PchSetup 12"),
    SHAPE("SKU 1 table 4", gSku1DefaultsPchBelow20, "PchSetup 2"),
    SHAPE("SKU 1 table 5", gSku1DefaultsCpuStepping0, "SaSetup 4"),
    SHAPE("SKU 1 table 6", gSku1DefaultsCpuStepping1, "Setup 1"),
    SHAPE("SKU 1 table 7", gSku1DefaultsCpuStepping2, "Setup 6"),
    SHAPE("SKU 1 table 8", gSku1DefaultsCpuStepping0OtherBoard, "SaSetup 1"),
    SHAPE("SKU 1 table 9", gSku1DefaultsDevice20, "PchSetup 4"),
    SHAPE("SKU 2 table 1a", gSku2DefaultsBoard5, "Setup 8, SaSetup 6, PchSetup 12, MeSetup 0"),
    SHAPE("SKU 2 table 1b", gSku2DefaultsBoard12, "Setup 8, PchSetup 12, MeSetup 0, SaSetup 8"),
    SHAPE("SKU 2 table 2", gSku2DefaultsPchSteppingF0, "PchSetup 24, MeSetup 0"),
    SHAPE("SKU 2 table 3", gSku2DefaultsPchBelow10, "PchSetup 12"),
    SHAPE("SKU 2 table 4", gSku2DefaultsCpuStepping0, "SaSetup 4"),
    SHAPE("SKU 2 table 5", gSku2DefaultsDevice20, "PchSetup 4"),
    SHAPE("SKU 3 table 1", gSku3DefaultsCommon, "Setup 51, SaSetup 10, CpuSetup 1, PchSetup 18, MeSetup 0"),
    SHAPE("SKU 3 table 2", gSku3DefaultsPchBelow20, "PchSetup 2"),
};

// The separator goes in front of every entry but the first, so a table with 24 and 0 items gives
// "PchSetup 24, MeSetup 0" with no trailing comma.
std::string ShapeOf(const TableShape &t) {
  std::string s;
  for (size_t e = 0; e < t.count; ++e) {
    const SETUP_DEFAULT_LIST &entry = t.entries[e];
    if (!s.empty()) s += ", ";
    s += dxe_test::Narrow(entry.VariableName);
    s += " " + std::to_string(entry.ItemCount);
  }
  return s;
}

// A mismatch prints both texts and the loop goes on, so one run reports every table that differs.
TEST(BoardTables, EveryTableHasItsEntriesAndItemCounts) {
  for (const TableShape &t : kTables) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(ShapeOf(t), t.shape);
  }
}

TEST(BoardTables, EveryItemAddressesAFieldOfItsVariable) {
  for (const TableShape &t : kTables) {
    SCOPED_TRACE(t.what);
    // Starts empty for each table: a variable may recur in other tables but not within one.
    std::set<std::u16string> variables;
    for (size_t e = 0; e < t.count; ++e) {
      const SETUP_DEFAULT_LIST &entry = t.entries[e];
      const std::u16string name = entry.VariableName;
      EXPECT_TRUE(variables.insert(name).second) << "two entries for one variable";
      const SETUP_VARIABLE_INFO *info = nullptr;
      for (const SETUP_VARIABLE_INFO &v : gSetupVariableTable)
        if (name == v.Name) info = &v;
      // Fatal, unlike the other checks, because info is dereferenced from here on.
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(std::memcmp(entry.VendorGuid, &info->Guid, sizeof(EFI_GUID)), 0);
      EXPECT_EQ(entry.VariableSize, info->Size);
      // Holds in both directions: an entry without items has a null pointer, and one with items
      // has an array.
      EXPECT_EQ(entry.Items == nullptr, entry.ItemCount == 0);

      // The key is the pair, so a 1-byte and a 2-byte item at the same offset count as different
      // keys.
      std::set<std::pair<UINT64, UINT64>> keys;
      for (UINT64 i = 0; i < entry.ItemCount; ++i) {
        const SETUP_DEFAULT_ITEM &item = entry.Items[i];
        SCOPED_TRACE(testing::Message() << "item " << i << " (" << item.Width << ", " << item.Offset << ")");
        EXPECT_TRUE(item.Width == 1 || item.Width == 2 || item.Width == 4);
        // An item may end exactly at the variable's end: in a 12-byte variable, width 2 fits at
        // offset 10 but not at 11.
        EXPECT_LE(item.Offset + item.Width, info->Size);
        // For width 1 the shift is 8 bits, so 0xFF passes and 0x100 fails.
        EXPECT_EQ(item.Value >> (8 * item.Width), 0u) << "value wider than its field";
        EXPECT_TRUE(keys.insert({item.Width, item.Offset}).second) << "key occurs twice";
      }
    }
  }
}

TEST(BoardTables, SharedItemArraysAreSharedAndNoOtherTwoAreAlike) {
  const auto items = [](const SETUP_DEFAULT_LIST *table, size_t count, const char16_t *name) {
    for (size_t e = 0; e < count; ++e)
      if (std::u16string(table[e].VariableName) == name) return table[e].Items;
    // The cast gives both returns the same pointer type, which the lambda's deduced return type
    // requires.
    return static_cast<const SETUP_DEFAULT_ITEM *>(nullptr);
  };
#define ITEMS(table, name) items(table, ARRAY_SIZE(table), name)
  // Pointers are compared, not contents, so a separate copy with equal items fails here.
  for (const SETUP_DEFAULT_ITEM *shared :
       {ITEMS(gSku1DefaultsBoard3, u"Setup"), ITEMS(gSku1DefaultsBoard4, u"Setup"),
        ITEMS(gSku1DefaultsBoard16, u"Setup"), ITEMS(gSku1DefaultsBoard23, u"Setup")})
    EXPECT_EQ(shared, ITEMS(gSku1DefaultsBoard1, u"Setup"));
  for (const SETUP_DEFAULT_ITEM *shared :
       {ITEMS(gSku1DefaultsBoard4, u"PchSetup"), ITEMS(gSku1DefaultsBoard16, u"PchSetup"),
        ITEMS(gSku1DefaultsBoard23, u"PchSetup")})
    EXPECT_EQ(shared, ITEMS(gSku1DefaultsBoard3, u"PchSetup"));
  EXPECT_EQ(ITEMS(gSku2DefaultsBoard5, u"Setup"), ITEMS(gSku2DefaultsBoard12, u"Setup"));
  EXPECT_EQ(ITEMS(gSku2DefaultsBoard5, u"PchSetup"), ITEMS(gSku2DefaultsBoard12, u"PchSetup"));
#undef ITEMS

  // Distinct arrays of the same length differ in content, so that merging the wrong table
  // shows in the published values.
  std::map<const SETUP_DEFAULT_ITEM *, UINT64> arrays;
  // Keyed by address, so an array that several tables share is entered once and never compared
  // with itself.
  for (const TableShape &t : kTables)
    for (size_t e = 0; e < t.count; ++e)
      if (t.entries[e].Items != nullptr) arrays[t.entries[e].Items] = t.entries[e].ItemCount;
  // The inner loop starts after a, so each pair is looked at once.
  for (auto a = arrays.begin(); a != arrays.end(); ++a)
    for (auto b = std::next(a); b != arrays.end(); ++b)
      if (a->second == b->second) {
        EXPECT_NE(std::memcmp(a->first, b->first, a->second * sizeof(SETUP_DEFAULT_ITEM)), 0)
            << "two item arrays of " << a->second << " items are alike";
      }
}

}  // namespace
