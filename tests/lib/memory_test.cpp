/*
 * Checks the memory primitives, the pool helpers built on them and the buffer that wipes its
 * contents. The pool test runs under FakeBootServices, whose live-block count shows whether old
 * blocks were released and whose failure switch reaches the out-of-memory paths. The other tests
 * use stack memory and need no boot services.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/secret_buffer.h"
#include "tests/lib/fake_boot_services.h"

namespace {

TEST(BaseMemory, CopyMemHandlesOverlapBothWays) {
  char forward[] = "0123456789";
  // A plain front-to-back copy would read bytes it had already overwritten and give 0101010189.
  CopyMem(forward + 2, forward, 6);  // destination inside the source
  EXPECT_STREQ(forward, "0101234589");
  char backward[] = "0123456789";
  // The opposite overlap, where copying back to front would go wrong.
  CopyMem(backward, backward + 2, 6);
  EXPECT_STREQ(backward, "2345676789");
}

TEST(BaseMemory, FillAndCompare) {
  uint8_t buffer[7];
  SetMem(buffer, sizeof(buffer), 0xAB);
  EXPECT_FALSE(IsZeroBuffer(buffer, sizeof(buffer)));
  // The length counts bytes, so 6 fills three 16-bit values and leaves the seventh byte alone.
  SetMem16(buffer, 6, 0x1234);
  EXPECT_EQ(buffer[0], 0x34);
  EXPECT_EQ(buffer[1], 0x12);
  EXPECT_EQ(buffer[6], 0xAB);  // an odd tail byte is not written
  ZeroMem(buffer, sizeof(buffer));
  EXPECT_TRUE(IsZeroBuffer(buffer, sizeof(buffer)));
  // The result is the difference of the first unequal bytes, here -1, not just a sign.
  EXPECT_EQ(CompareMem("abc", "abd", 3), 'c' - 'd');
  EXPECT_EQ(CompareMem("abc", "abd", 2), 0);
  EXPECT_GT(CompareMem("\xff", "\x01", 1), 0);  // bytes compare unsigned
}

TEST(MemoryAllocation, PoolVariants) {
  FakeBootServices boot;
  const char text[] = "setup";
  auto *copy = static_cast<char *>(AllocateCopyPool(sizeof(text), text));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "setup");

  // Growing keeps the old bytes and zero-fills the rest; the old block is freed.
  auto *grown = static_cast<char *>(ReallocatePool(sizeof(text), 16, copy));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "setup");
  EXPECT_TRUE(IsZeroBuffer(grown + sizeof(text), 16 - sizeof(text)));
  EXPECT_EQ(boot.LiveBlocks(), 1u);

  // A failed reallocation keeps the old buffer.
  boot.FailAllocations(true);
  EXPECT_EQ(ReallocatePool(16, 32, grown), nullptr);
  EXPECT_STREQ(grown, "setup");
  EXPECT_EQ(AllocatePool(4), nullptr);
  EXPECT_EQ(AllocateZeroPool(4), nullptr);
  EXPECT_EQ(AllocateRuntimeCopyPool(4, text), nullptr);
  boot.FailAllocations(false);

  // Only the smaller of the two sizes may be copied, 3 bytes here, or the new block would
  // overflow.
  auto *shrunk = static_cast<char *>(ReallocatePool(16, 3, grown));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(std::string(shrunk, 3), "set");
  FreePool(shrunk);

  auto *zero = static_cast<uint8_t *>(AllocateRuntimeZeroPool(32));
  ASSERT_NE(zero, nullptr);
  EXPECT_TRUE(IsZeroBuffer(zero, 32));
  FreePool(zero);
  EXPECT_EQ(AllocateCopyPool(4, nullptr), nullptr);
  // Must not reach the boot service: the fake would count a free with no block live, and its
  // destructor would report it.
  FreePool(nullptr);
}

TEST(SecretBuffer, StartsZeroAndWipesOnDestruction) {
  // Storage owned by the test stays readable after the object is destroyed, so the wipe can be
  // observed.
  alignas(SecretBuffer<33, CHAR8>) unsigned char storage[sizeof(SecretBuffer<33, CHAR8>)];
  std::memset(storage, 0x5A, sizeof(storage));
  auto *password = new (storage) SecretBuffer<33, CHAR8>();
  EXPECT_TRUE(IsZeroBuffer(password->Data(), password->Size()));
  std::memcpy(password->Data(), "hunter2-hunter2-hunter2-hunter2!", 32);
  // Length is the capacity in elements, not the 32 characters just written.
  EXPECT_EQ(password->Length(), 33u);
  password->~SecretBuffer();
  EXPECT_TRUE(IsZeroBuffer(storage, sizeof(storage)));

  uint8_t raw[5] = {1, 2, 3, 4, 5};
  SecureZeroMem(raw, sizeof(raw));
  EXPECT_TRUE(IsZeroBuffer(raw, sizeof(raw)));
  static_assert(!std::is_copy_constructible_v<SecretBuffer<33>>);
  static_assert(!std::is_copy_assignable_v<SecretBuffer<33>>);
}

}  // namespace
