// The defaults merge, publication and release on a bare platform: pool with failure
// injection and the PCD database.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "common/lib/uefi_lib.h"
#include "common/setup_variables.h"
#include "setup_data/setup_defaults.h"
#include "sim/core/platform.h"
#include "sim/pcd/pcd_database.h"
#include "tests/support/print.h"

namespace {

constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
constexpr EFI_GUID kPchGuid = PCH_SETUP_VARIABLE_GUID;
constexpr EFI_GUID kMeGuid = ME_SETUP_VARIABLE_GUID;
constexpr EFI_GUID kSaGuid = SA_SETUP_VARIABLE_GUID;
// Matches none of the setup variables' GUIDs, so it can separate lookup by name alone from lookup
// by name and GUID.
constexpr EFI_GUID kOtherGuid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

constexpr SETUP_DEFAULT_ITEM kSetupFirst[] = {{1, 0x100, 1}};
// Shares the key {1, 0x100} with kSetupFirst and adds {2, 0x200}, so a single merge has to both
// replace and append.
constexpr SETUP_DEFAULT_ITEM kSetupLater[] = {{1, 0x100, 5}, {2, 0x200, 7}};
constexpr SETUP_DEFAULT_ITEM kSetupWider[] = {{2, 0x100, 9}};
constexpr SETUP_DEFAULT_ITEM kSa[] = {{4, 0x40, 0x11223344}, {1, 0x44, 2}};
constexpr SETUP_DEFAULT_ITEM kPch[] = {{1, 0x10, 3}, {2, 0x12, 0x300}};
constexpr SETUP_DEFAULT_ITEM kPchOther[] = {{1, 0x10, 4}, {1, 0x20, 6}};
// Not a valid board array (a key twice); shows what an item is compared with.
constexpr SETUP_DEFAULT_ITEM kSetupRepeated[] = {{1, 0x300, 1}, {1, 0x300, 2}};

// Takes the address of the GUID, so the argument must be a named object. For the constexpr tables,
// that object and the items array also need static storage.
#define ENTRY(name, guid, size, items) \
  { name, &guid, size, items, ARRAY_SIZE(items) }
// A listed variable without items: a null pointer together with a count of zero, the pair that
// Contents expects from an empty entry.
#define EMPTY(name, guid, size) \
  { name, &guid, size, nullptr, 0 }

constexpr SETUP_DEFAULT_LIST kFirst[] = {ENTRY(u"Setup", kSetupGuid, 2722, kSetupFirst),
                                         EMPTY(u"MeSetup", kMeGuid, 53)};
constexpr SETUP_DEFAULT_LIST kLater[] = {ENTRY(u"Setup", kSetupGuid, 2722, kSetupLater)};
constexpr SETUP_DEFAULT_LIST kWider[] = {ENTRY(u"Setup", kSetupGuid, 2722, kSetupWider)};
constexpr SETUP_DEFAULT_LIST kEmptySa[] = {EMPTY(u"Setup", kSetupGuid, 2722), EMPTY(u"SaSetup", kSaGuid, 1089)};
constexpr SETUP_DEFAULT_LIST kSaItems[] = {ENTRY(u"SaSetup", kSaGuid, 1089, kSa)};
constexpr SETUP_DEFAULT_LIST kPchAndEmptyMe[] = {ENTRY(u"PchSetup", kPchGuid, 1740, kPch),
                                                 EMPTY(u"MeSetup", kMeGuid, 53)};
constexpr SETUP_DEFAULT_LIST kTwoPch[] = {ENTRY(u"PchSetup", kPchGuid, 1740, kPch),
                                          ENTRY(u"PchSetup", kPchGuid, 1740, kPchOther)};
constexpr SETUP_DEFAULT_LIST kRepeated[] = {ENTRY(u"Setup", kSetupGuid, 2722, kSetupRepeated)};
constexpr SETUP_DEFAULT_LIST kSetupOtherGuid[] = {ENTRY(u"Setup", kOtherGuid, 2722, kSetupLater)};

struct Table {
  const SETUP_DEFAULT_LIST *entries;
  UINTN count;
};
#define TABLE(t)     \
  Table {            \
    t, ARRAY_SIZE(t) \
  }

// A copy of one list entry for comparison, field by field and in order. The GUID is not kept, so
// two variables of the same name show up as two entries with equal names.
struct Entry {
  std::u16string name;
  std::vector<SETUP_DEFAULT_ITEM> items;
  bool operator==(const Entry &o) const {
    if (name != o.name || items.size() != o.items.size()) return false;
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i].Width != o.items[i].Width || items[i].Offset != o.items[i].Offset ||
          items[i].Value != o.items[i].Value)
        return false;
    return true;
  }
};

// Lets a failed comparison print names and items. It has to stay in the namespace of Entry for the
// test framework to find it.
std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << dxe_test::Narrow(e.name) << "{" << dxe_test::DescribeItems(e.items.data(), e.items.size()) << "}";
}

const std::u16string kSetup = u"Setup", kMe = u"MeSetup", kSaName = u"SaSetup", kPchName = u"PchSetup";

class SetupDefaultsTest : public ::testing::Test {
 protected:
  // Pairs of items token and count token, in the order Setup, SaSetup, CpuSetup, PchSetup,
  // MeSetup.
  static constexpr UINTN kTokens[] = {448, 457, 423, 437, 449, 430, 425, 431, 450, 452};
  // Added to the token number, this gives each token its own start value, such as 0xDEAD01C0 for
  // token 448. A token still holding it was not written, and the value cannot be mistaken for a
  // count used here.
  static constexpr uint64_t kUntouched = 0xDEAD0000;

  void SetUp() override {
    // The driver library gets the system table first, because the merge and publish functions work
    // through the services it provides.
    InitializeDriverLibrary(nullptr, platform_.SystemTable());
    for (UINTN token : kTokens) pcds_.Define(token, sim::PcdType::U64, kUntouched + token);
    pcds_.Activate();
    EFI_HANDLE handle = nullptr;
    constexpr EFI_GUID pcdGuid = PCD_PROTOCOL_GUID;
    ASSERT_EQ(platform_.InstallProtocolInterface(&handle, &pcdGuid, EFI_NATIVE_INTERFACE, sim::PcdDatabase::Protocol()),
              EFI_SUCCESS);
    // Counted after the protocol is installed, so that blocks the setup itself needed are not
    // taken for leaks by FreeAndCheck.
    baseline_ = platform_.Memory().Live().size();
  }
  void TearDown() override { pcds_.Deactivate(); }

  // The tables go into the same list one after another, as separate merges. This matters for the
  // failure cases, where one merge stops and the next still runs on what is left.
  void MergeAll(const std::vector<Table> &tables) {
    for (const Table &t : tables) MergeSetupDefaults(&list_, &count_, t.entries, t.count);
  }

  // The list as a reader sees it; also checks that it owns everything it points to.
  std::vector<Entry> Contents() {
    std::vector<Entry> out;
    for (UINTN e = 0; e < count_; ++e) {
      const SETUP_DEFAULT_LIST &entry = list_[e];
      // The source tables are constants outside the pool, so finding a live block here proves that
      // the name was copied and not just pointed to. The same holds for the GUID and the items.
      EXPECT_TRUE(platform_.Memory().BlockOf(entry.VariableName).has_value());
      EXPECT_TRUE(platform_.Memory().BlockOf(entry.VendorGuid).has_value());
      Entry got{entry.VariableName, {}};
      if (entry.Items != nullptr) {
        auto block = platform_.Memory().BlockOf(entry.Items);
        EXPECT_TRUE(block.has_value());
        if (block) {
          // Larger than needed is accepted: when shrinking the items fails, the merged items stay
          // in the bigger block.
          EXPECT_GE(block->size, entry.ItemCount * sizeof(SETUP_DEFAULT_ITEM));
        }
        got.items.assign(entry.Items, entry.Items + entry.ItemCount);
      } else {
        EXPECT_EQ(entry.ItemCount, 0u);
      }
      out.push_back(got);
    }
    return out;
  }

  // Releases the list and checks that nothing of it remains and no block was freed twice. Because
  // pointer and count are reset, the next case of a loop starts with an empty list. Published
  // copies are not part of the list and must be freed before this call.
  void FreeAndCheck() {
    FreeSetupDefaults(&list_, &count_);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(count_, 0u);
    EXPECT_EQ(platform_.Memory().Live().size(), baseline_);
    EXPECT_EQ(platform_.Memory().InvalidFrees(), 0u);
  }

  // The token must have been defined, since the result of Get is dereferenced without a check.
  uint64_t Token(UINTN token) { return *pcds_.Get(token); }

  sim::Platform platform_;
  sim::PcdDatabase pcds_;
  // TearDown does not release the list, so each test frees it itself.
  SETUP_DEFAULT_LIST *list_ = nullptr;
  UINTN count_ = 0;
  size_t baseline_ = 0;
};

struct MergeCase {
  const char *what;
  std::vector<Table> tables;
  std::vector<Entry> expected;
};

TEST_F(SetupDefaultsTest, MergeRules) {
  // Following the three-table case: kFirst gives {1, 0x100, 1}, kWider appends {2, 0x100, 9}
  // because the width differs, and kLater changes the first value to 5 and appends {2, 0x200, 7}.
  // In the last case the second PchSetup entry finds the one just appended by the same merge, and
  // neither its value 4 nor its key 0x20 reaches the list.
  const std::vector<MergeCase> cases = {
      {"first merge copies every entry, also those without items",
       {TABLE(kFirst)},
       {{kSetup, {{1, 0x100, 1}}}, {kMe, {}}}},
      {"a later value replaces the earlier one, new keys follow",
       {TABLE(kFirst), TABLE(kLater)},
       {{kSetup, {{1, 0x100, 5}, {2, 0x200, 7}}}, {kMe, {}}}},
      {"same offset with another width is another key",
       {TABLE(kFirst), TABLE(kWider)},
       {{kSetup, {{1, 0x100, 1}, {2, 0x100, 9}}}, {kMe, {}}}},
      {"an entry without items takes the later items unchanged",
       {TABLE(kEmptySa), TABLE(kSaItems)},
       {{kSetup, {}}, {kSaName, {{4, 0x40, 0x11223344}, {1, 0x44, 2}}}}},
      {"a later merge appends new variables with items only",
       {TABLE(kLater), TABLE(kPchAndEmptyMe)},
       {{kSetup, {{1, 0x100, 5}, {2, 0x200, 7}}}, {kPchName, {{1, 0x10, 3}, {2, 0x12, 0x300}}}}},
      {"same name under another GUID is another variable",
       {TABLE(kFirst), TABLE(kSetupOtherGuid)},
       {{kSetup, {{1, 0x100, 1}}}, {kMe, {}}, {kSetup, {{1, 0x100, 5}, {2, 0x200, 7}}}}},
      {"three tables: order is first table, then each table's new keys",
       {TABLE(kFirst), TABLE(kWider), TABLE(kLater)},
       {{kSetup, {{1, 0x100, 5}, {2, 0x100, 9}, {2, 0x200, 7}}}, {kMe, {}}}},
      {"table items are compared with the items held before the merge, not with those it appends",
       {TABLE(kFirst), TABLE(kRepeated)},
       {{kSetup, {{1, 0x100, 1}, {1, 0x300, 1}, {1, 0x300, 2}}}, {kMe, {}}}},
      {"an entry appended by this merge counts as in the list for the rest of it",
       {TABLE(kLater), TABLE(kTwoPch)},
       {{kSetup, {{1, 0x100, 5}, {2, 0x200, 7}}}, {kPchName, {{1, 0x10, 3}, {2, 0x12, 0x300}}}}},
  };
  for (const MergeCase &c : cases) {
    SCOPED_TRACE(c.what);
    MergeAll(c.tables);
    EXPECT_EQ(Contents(), c.expected);
    FreeAndCheck();
  }
}

// Each call leaves out one pointer while the others are valid. Publishing and freeing the list
// that is still null must work as well, since callers reach both after a merge that did nothing.
TEST_F(SetupDefaultsTest, NullArgumentsChangeNothing) {
  MergeSetupDefaults(&list_, &count_, nullptr, 1);
  MergeSetupDefaults(&list_, nullptr, kFirst, 2);
  MergeSetupDefaults(nullptr, &count_, kFirst, 2);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(count_, 0u);
  EXPECT_EQ(PublishSetupDefaults(list_, count_), EFI_SUCCESS);
  FreeAndCheck();
}

// Allocations of the cases below, in order: merging kFirst into an empty list takes the
// entry array, then name, GUID and items of Setup, then name and GUID of MeSetup. Merging
// kLater next grows the Setup items, then shrinks them to the keys actually appended.
// Merging kPchAndEmptyMe after kLater copies name, GUID and items of PchSetup, then grows
// the list.
struct FailureCase {
  const char *what;
  std::vector<Table> tables;
  // Counts from 1, starting at the FailNth call of the case and running on across all its merges.
  uint64_t failNth;
  std::vector<Entry> expected;
};

TEST_F(SetupDefaultsTest, AllocationFailuresLeaveASafeList) {
  // For kFirst followed by kLater, allocations 1 to 6 build the two entries, 7 grows the Setup
  // items and 8 shrinks them, since one of the two new keys was already held. For kLater followed
  // by kPchAndEmptyMe, 1 to 4 build Setup, 5 to 7 copy name, GUID and items of PchSetup, and 8
  // grows the list. An insertion of one more allocation in the merge shifts these numbers.
  const std::vector<FailureCase> cases = {
      {"entry array", {TABLE(kFirst)}, 1, {}},
      {"first name copy", {TABLE(kFirst)}, 2, {}},
      {"first item copy", {TABLE(kFirst)}, 4, {}},
      {"second entry's name keeps the first entry", {TABLE(kFirst)}, 5, {{kSetup, {{1, 0x100, 1}}}}},
      {"growing the items leaves the entry without items",
       {TABLE(kFirst), TABLE(kLater)},
       7,
       {{kSetup, {}}, {kMe, {}}}},
      {"a failed shrink keeps the merged items",
       {TABLE(kFirst), TABLE(kLater)},
       8,
       {{kSetup, {{1, 0x100, 5}, {2, 0x200, 7}}}, {kMe, {}}}},
      {"copying an appended entry",
       {TABLE(kLater), TABLE(kPchAndEmptyMe)},
       7,
       {{kSetup, {{1, 0x100, 5}, {2, 0x200, 7}}}}},
      {"growing the list", {TABLE(kLater), TABLE(kPchAndEmptyMe)}, 8, {{kSetup, {{1, 0x100, 5}, {2, 0x200, 7}}}}},
      {"a failure stops one merge, the next one still runs",
       {TABLE(kLater), TABLE(kPchAndEmptyMe), TABLE(kSaItems)},
       8,
       {{kSetup, {{1, 0x100, 5}, {2, 0x200, 7}}}, {kSaName, {{4, 0x40, 0x11223344}, {1, 0x44, 2}}}}},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.what);
    platform_.Memory().FailNth(c.failNth);
    MergeAll(c.tables);
    // Cleared before publication, so a fault that the merge did not reach cannot strike there
    // instead.
    platform_.Memory().ClearFaults();
    EXPECT_EQ(Contents(), c.expected);
    // Publication and release stay safe whatever the merge left.
    EXPECT_EQ(PublishSetupDefaults(list_, count_), EFI_SUCCESS);
    std::vector<void *> published;
    // The items tokens of Setup, SaSetup and PchSetup, the variables that have items in these
    // cases. A token with its start value holds no pointer and must not be freed.
    for (UINTN token : {448u, 423u, 425u})
      if (Token(token) != kUntouched + token) published.push_back(reinterpret_cast<void *>(Token(token)));
    // The published arrays belong to the reader, a part this test plays. Left allocated, they
    // would break the block count in FreeAndCheck.
    for (void *p : published) platform_.Memory().FreePool(p);
    FreeAndCheck();
    // Puts the start values back, so a token written in this case does not look published in the
    // next.
    for (UINTN token : kTokens) pcds_.Define(token, sim::PcdType::U64, kUntouched + token);
  }
}

TEST_F(SetupDefaultsTest, PublishSetsOnlyTheTokensOfEntriesWithItems) {
  MergeAll({TABLE(kPchAndEmptyMe)});
  ASSERT_EQ(PublishSetupDefaults(list_, count_), EFI_SUCCESS);
  const auto *items = reinterpret_cast<const SETUP_DEFAULT_ITEM *>(Token(425));
  ASSERT_NE(items, list_[0].Items);  // the readers get their own copy
  ASSERT_EQ(Token(431), 2u);
  EXPECT_EQ(items[1].Width, 2u);
  EXPECT_EQ(items[1].Offset, 0x12u);
  EXPECT_EQ(items[1].Value, 0x300u);
  auto block = platform_.Memory().BlockOf(items);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, EfiBootServicesData);
  // Two items of 24 bytes each: the copy is exactly as long as the count says.
  EXPECT_EQ(block->size, 48u);
  for (UINTN token : kTokens)
    if (token != 425 && token != 431) {
      EXPECT_EQ(Token(token), kUntouched + token) << token;
    }
  FreeSetupDefaults(&list_, &count_);
  // The published copy outlives the list.
  EXPECT_EQ(items[0].Offset, 0x10u);
}

// Each variable's pair of tokens, the items pointer before the count, so that a reader woken
// by the count finds the items in place.
TEST_F(SetupDefaultsTest, PublishWritesEachPairItemsFirst) {
  // Hides the string kMe of the file scope inside this test. The arrays are static because the
  // constexpr table below stores their addresses.
  static constexpr SETUP_DEFAULT_ITEM kMe[] = {{1, 0x1, 1}, {1, 0x2, 2}, {1, 0x3, 3}, {1, 0x4, 4}, {1, 0x5, 5}};
  static constexpr SETUP_DEFAULT_ITEM kCpu[] = {{1, 0x30, 1}, {1, 0x31, 2}, {1, 0x32, 3}};
  static constexpr SETUP_DEFAULT_ITEM kPch4[] = {{1, 0x10, 3}, {2, 0x12, 0x300}, {1, 0x14, 1}, {1, 0x15, 1}};
  static constexpr EFI_GUID kCpuGuid = CPU_SETUP_VARIABLE_GUID;
  constexpr SETUP_DEFAULT_LIST table[] = {
      ENTRY(u"Setup", kSetupGuid, 2722, kSetupFirst),
      ENTRY(u"SaSetup", kSaGuid, 1089, kSa),
      ENTRY(u"CpuSetup", kCpuGuid, 586, kCpu),
      ENTRY(u"PchSetup", kPchGuid, 1740, kPch4),
      ENTRY(u"MeSetup", kMeGuid, 53, kMe),
  };
  MergeAll({TABLE(table)});
  // From here on the history holds just the writes of the publication, so they can be checked by
  // index.
  pcds_.ClearHistory();
  ASSERT_EQ(PublishSetupDefaults(list_, count_), EFI_SUCCESS);
  // The counts 1 to 5 all differ, so a count written to the token of another variable would be
  // noticed.
  const struct Pair {
    UINTN items, count;
    uint64_t itemCount;
  } expected[] = {{448, 457, 1}, {423, 437, 2}, {449, 430, 3}, {425, 431, 4}, {450, 452, 5}};
  const auto writes = pcds_.Writes();
  // Five variables with two writes each. The assertion also keeps the indexes 2 * i and 2 * i + 1
  // in range.
  ASSERT_EQ(writes.size(), 2 * std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(writes[2 * i].token, expected[i].items);
    ASSERT_EQ(writes[2 * i + 1].token, expected[i].count);
    EXPECT_EQ(writes[2 * i + 1].value, expected[i].itemCount);
    const auto *items = reinterpret_cast<const SETUP_DEFAULT_ITEM *>(writes[2 * i].value);
    // Looks at the last item, which shows that the copy reaches the full length and not just its
    // start.
    EXPECT_EQ(items[expected[i].itemCount - 1].Offset, list_[i].Items[expected[i].itemCount - 1].Offset);
    platform_.Memory().FreePool(reinterpret_cast<void *>(writes[2 * i].value));
  }
  FreeAndCheck();
}

TEST_F(SetupDefaultsTest, PublishSkipsUnknownNamesAndStopsAtAFailedAllocation) {
  constexpr SETUP_DEFAULT_LIST table[] = {ENTRY(u"OemSetup", kOtherGuid, 10, kSetupFirst),
                                          ENTRY(u"Setup", kOtherGuid, 2722, kSetupLater),
                                          ENTRY(u"PchSetup", kPchGuid, 1740, kPch)};
  MergeAll({TABLE(table)});
  // OemSetup is skipped without an allocation, so the first copy is that of Setup and the second,
  // which fails, is that of PchSetup.
  platform_.Memory().FailNth(2);
  EXPECT_EQ(PublishSetupDefaults(list_, count_), EFI_OUT_OF_RESOURCES);
  platform_.Memory().ClearFaults();
  // Setup is published whatever its GUID; PchSetup's copy failed and nothing after it ran.
  EXPECT_EQ(Token(457), 2u);
  EXPECT_EQ(Token(425), kUntouched + 425);
  EXPECT_EQ(Token(431), kUntouched + 431);
  // The reader's copy of Setup is freed by hand, because FreeSetupDefaults releases the list and
  // not what was published from it.
  platform_.Memory().FreePool(reinterpret_cast<void *>(Token(448)));
  FreeAndCheck();
}

}  // namespace
