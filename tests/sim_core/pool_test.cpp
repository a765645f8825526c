// Pool and pages: parameter rules, fault injection, statistics and the freed-memory scan.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/core/pool.h"

namespace {

using sim::Pool;

// Three kinds of fault are set in turn. The ordinal fault is spent after one refusal, while the
// type fault refuses two requests in a row before ClearFaults is called.
TEST(PoolTest, InjectedFaultsHitTheChosenAllocations) {
  Pool pool;
  VOID *a = nullptr, *b = nullptr, *c = nullptr;
  // Nothing has been allocated yet, so the second allocation is the one for b.
  pool.FailNth(2);
  EXPECT_EQ(pool.AllocatePool(EfiBootServicesData, 16, &a), EFI_SUCCESS);
  EXPECT_EQ(pool.AllocatePool(EfiBootServicesData, 16, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(pool.AllocatePool(EfiBootServicesData, 16, &b), EFI_SUCCESS);  // once only

  // The type rule has to cover pool and page requests alike, so both are tried under one setting.
  pool.FailType(EfiRuntimeServicesData);
  EXPECT_EQ(pool.AllocatePool(EfiRuntimeServicesData, 8, &c), EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS pages = 0;
  EXPECT_EQ(pool.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &pages), EFI_OUT_OF_RESOURCES);
  pool.ClearFaults();
  // The threshold is inclusive: 4095 bytes pass and 4096 are refused. The second argument replaces
  // the usual EFI_OUT_OF_RESOURCES status.
  pool.FailSizeAtLeast(4096, EFI_DEVICE_ERROR);
  EXPECT_EQ(pool.AllocatePool(EfiBootServicesData, 4095, &c), EFI_SUCCESS);
  VOID *big = nullptr;
  EXPECT_EQ(pool.AllocatePool(EfiBootServicesData, 4096, &big), EFI_DEVICE_ERROR);
  // One refusal by number, two by type and one by size make 4.
  EXPECT_EQ(pool.FailedAllocations(), 4u);
  pool.ClearFaults();

  // Only the three successful blocks are freed; big is left out because its allocation was
  // refused.
  for (VOID *p : {a, b, c}) EXPECT_EQ(pool.FreePool(p), EFI_SUCCESS);
  EXPECT_TRUE(pool.Live().empty());
}

TEST(PoolTest, ParameterRulesAndInvalidFrees) {
  Pool pool;
  VOID *p = nullptr;
  EXPECT_EQ(pool.AllocatePool(EfiConventionalMemory, 8, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pool.AllocatePool(EfiMaxMemoryType, 8, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pool.AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pool.AllocatePool(EfiRuntimeServicesData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(pool.FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(pool.FreePool(p), EFI_INVALID_PARAMETER);  // double free
  int local = 0;
  EXPECT_EQ(pool.FreePool(&local), EFI_INVALID_PARAMETER);
  // Counts the double free and the stack address. It is read before the page checks, which provoke
  // another refused FreePool.
  EXPECT_EQ(pool.InvalidFrees(), 2u);

  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(pool.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % Pool::kPageSize, 0u);
  // A refused free must leave the pages allocated, or the matching free with 2 pages below would
  // fail.
  EXPECT_EQ(pool.FreePages(pages, 1), EFI_NOT_FOUND);  // not the size allocated
  EXPECT_EQ(pool.FreePool(reinterpret_cast<VOID *>(pages)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pool.FreePages(pages, 2), EFI_SUCCESS);
  // The variable still holds the address just freed, and even that one is not granted on request.
  EXPECT_EQ(pool.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &pages), EFI_NOT_FOUND);
}

TEST(PoolTest, CountsBytesAndKeepsFreedContentForTheScan) {
  Pool pool;
  VOID *a = nullptr, *b = nullptr;
  ASSERT_EQ(pool.AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(a)[0], Pool::kFillByte);  // not zeroed for the caller
  ASSERT_EQ(pool.AllocatePool(EfiBootServicesData, 50, &b), EFI_SUCCESS);
  // The counter adds the sizes asked for, 100 + 50, with no rounding or header.
  EXPECT_EQ(pool.CurrentBytes(), 150u);
  std::memcpy(a, "hunter2-secret", 14);
  ASSERT_EQ(pool.FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(pool.CurrentBytes(), 50u);
  EXPECT_EQ(pool.PeakBytes(), 150u);
  EXPECT_TRUE(pool.Contains("hunter2-secret", 14));  // freed without a wipe
  std::memcpy(b, "other-secret", 12);
  // The wipe has to come before FreePool, because the scan sees the content as it was when freed.
  std::memset(b, 0, 12);
  ASSERT_EQ(pool.FreePool(b), EFI_SUCCESS);
  EXPECT_FALSE(pool.Contains("other-secret", 12));
  ASSERT_EQ(pool.Live().size(), 0u);
}

// A freed block larger than the archive takes is not copied: only the secrets watched
// for are looked for in it as it goes.
TEST(PoolTest, LargeFreedBlocksAreScannedForWatchedSecretsOnly) {
  Pool pool;
  // Must be set before the free, as the large block is searched only while it is being released.
  pool.WatchFor("watched-secret", 14);
  VOID *big = nullptr;
  ASSERT_EQ(pool.AllocatePool(EfiBootServicesData, Pool::kArchiveBlockMax + 1, &big), EFI_SUCCESS);
  std::memcpy(static_cast<uint8_t *>(big) + 100, "watched-secret", 14);
  // The 16 bytes end at kArchiveBlockMax - 4, so the text lies wholly inside the block and goes
  // unfound only because nobody watched for it.
  std::memcpy(static_cast<uint8_t *>(big) + Pool::kArchiveBlockMax - 20, "unwatched-secret", 16);
  ASSERT_EQ(pool.FreePool(big), EFI_SUCCESS);
  EXPECT_TRUE(pool.Contains("watched-secret", 14));
  EXPECT_FALSE(pool.Contains("unwatched-secret", 16));
  EXPECT_FALSE(pool.ArchiveTruncated());
}

}  // namespace
