/*
 * Checks an in-place sort that works on raw elements of a given size through a caller's compare
 * function. Results for random and patterned numbers are compared with std::sort, and records show
 * that whole elements move. Other tests cover refused arguments, a failed allocation and a compare
 * function without any order. The sort allocates memory while it works, so each test creates its
 * fake boot services before the first call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "common/lib/sort_lib.h"
#include "tests/lib/fake_boot_services.h"

namespace {

// Compares instead of subtracting, because an unsigned 32-bit difference wraps: 1 - 2 would give
// 0xFFFFFFFF, a large positive number once widened.
INTN EFIAPI CompareUint32(const VOID *a, const VOID *b) {
  uint32_t x = *static_cast<const uint32_t *>(a);
  uint32_t y = *static_cast<const uint32_t *>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// A record whose key is not its first byte, to catch element-size mistakes.
struct Record {
  // With the usual two-byte alignment of the key, a filler byte follows these three, so the key is
  // at offset 4 and a record takes 8 bytes.
  uint8_t pad[3];
  uint16_t key;
  uint8_t tag;
};

INTN EFIAPI CompareRecord(const VOID *a, const VOID *b) {
  // Both 16-bit keys are widened to INTN first, so the difference cannot overflow and its sign is
  // right.
  return static_cast<INTN>(static_cast<const Record *>(a)->key) - static_cast<const Record *>(b)->key;
}

// Says "less" half the time at random: no order at all.
INTN EFIAPI CompareChaotic(const VOID *, const VOID *) {
  // The generator keeps its state between calls, so even the same pair can get a different answer
  // each time.
  static std::mt19937 random(7);
  return static_cast<INTN>(random() % 3) - 1;
}

TEST(PerformQuickSort, MatchesStdSort) {
  FakeBootServices boot;
  // A fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 random(1);
  for (size_t count : {2, 3, 7, 16, 100, 1000, 4097}) {
    for (uint32_t range : {2u, 10u, 1000000u}) {  // many equal keys, some, few
      std::vector<uint32_t> values(count);
      for (auto &v : values) v = random() % range;
      std::vector<uint32_t> expected = values;
      std::sort(expected.begin(), expected.end());
      PerformQuickSort(values.data(), values.size(), sizeof(uint32_t), CompareUint32);
      EXPECT_EQ(values, expected) << count << " elements below " << range;
    }
  }
  // Presorted, reversed and all-equal inputs.
  std::vector<uint32_t> sorted(5000), reversed(5000), equal(5000, 9);
  // One list runs from 0 to 4999, the other from 5000 down to 1.
  for (uint32_t i = 0; i < 5000; ++i) sorted[i] = i, reversed[i] = 5000 - i;
  for (auto *values : {&sorted, &reversed, &equal}) {
    std::vector<uint32_t> expected = *values;
    std::sort(expected.begin(), expected.end());
    PerformQuickSort(values->data(), values->size(), sizeof(uint32_t), CompareUint32);
    EXPECT_EQ(*values, expected);
  }
}

TEST(PerformQuickSort, OddElementSizeKeepsRecordsWhole) {
  FakeBootServices boot;
  std::vector<Record> records;
  // Keys are scattered: i = 1, 2, 3 gives 37, 74, 10. They repeat after 101 records, so there are
  // equal keys too. The tag is derived from the key, for example 37 ^ 0x5A = 0x7F.
  for (uint16_t i = 0; i < 300; ++i)
    records.push_back({{1, 2, 3}, static_cast<uint16_t>((i * 37) % 101), static_cast<uint8_t>((i * 37) % 101 ^ 0x5A)});
  PerformQuickSort(records.data(), records.size(), sizeof(Record), CompareRecord);
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(records[i - 1].key, records[i].key);
    }
    // A tag that no longer fits its key would mean that an element was moved only in part.
    EXPECT_EQ(records[i].tag, static_cast<uint8_t>(records[i].key ^ 0x5A));
    EXPECT_EQ(records[i].pad[2], 3);
  }
}

TEST(PerformQuickSort, TrivialAndRefusedInputsLeaveTheBuffer) {
  FakeBootServices boot;
  uint32_t one[1] = {5};
  PerformQuickSort(one, 1, sizeof(uint32_t), CompareUint32);
  PerformQuickSort(one, 0, sizeof(uint32_t), CompareUint32);
  PerformQuickSort(nullptr, 0, sizeof(uint32_t), CompareUint32);
  EXPECT_EQ(one[0], 5u);

  // Descending order, so a call that sorted anything in spite of the refusal would show.
  uint32_t values[4] = {4, 3, 2, 1};
  PerformQuickSort(values, 4, sizeof(uint32_t), nullptr);
  PerformQuickSort(values, 4, 0, CompareUint32);
  PerformQuickSort(values, MAX_UINTN / 2, 4, CompareUint32);  // Count * ElementSize overflows
  // The arguments are valid this time; without its working memory the sort must return with the
  // elements as they were.
  boot.FailAllocations(true);
  PerformQuickSort(values, 4, sizeof(uint32_t), CompareUint32);
  EXPECT_EQ((std::vector<uint32_t>(values, values + 4)), (std::vector<uint32_t>{4, 3, 2, 1}));
  boot.FailAllocations(false);
  // The same call now sorts, so the failed allocation alone had stopped it.
  PerformQuickSort(values, 4, sizeof(uint32_t), CompareUint32);
  EXPECT_EQ((std::vector<uint32_t>(values, values + 4)), (std::vector<uint32_t>{1, 2, 3, 4}));
}

// A compare function that is no order must not make the sort touch memory outside the
// buffer (the sanitizer build checks that) or lose elements.
TEST(PerformQuickSort, InconsistentCompareStaysInBounds) {
  FakeBootServices boot;
  std::vector<uint32_t> values(2000);
  for (uint32_t i = 0; i < values.size(); ++i) values[i] = i;
  PerformQuickSort(values.data(), values.size(), sizeof(uint32_t), CompareChaotic);
  // The order left by the chaotic compare is of no interest. After a proper sort each value must
  // equal its index, which fails if an element was lost or duplicated.
  std::sort(values.begin(), values.end());
  for (uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i);
}

}  // namespace
