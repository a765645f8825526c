/*
 * Checks the byte layout of the capsules that the simulator's builder makes, from well-formed FMP,
 * wrapper and flash image capsules to deliberately broken ones. A test builds a byte vector and
 * reads fields back at offsets worked out by hand from the header sizes, so an error in the
 * builder's own arithmetic shows up. Offsets inside an FMP capsule count from the FMP header,
 * which follows the 32-byte capsule header.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sim/capsule_builder/capsule_builder.h"

namespace {
constexpr EFI_GUID kType = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

// Copies the value out with memcpy because fields need not be aligned for T: the second item below
// starts at byte 126, which is not a multiple of 4. The offset must leave room for a whole T.
template <typename T>
T At(const std::vector<uint8_t> &b, size_t offset) {
  T v;
  EXPECT_LE(offset + sizeof(T), b.size());
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}
}  // namespace

TEST(CapsuleBuilder, FmpCapsuleLayoutIsByteExact) {
  sim::FmpPayload v1{
      .headerVersion = 1, .imageTypeId = kType, .imageIndex = 3, .image = {1, 2, 3, 4}, .vendorCode = {9, 9}};
  // A version 3 item carries two more 64-bit fields, which take its header from 32 to 48 bytes.
  sim::FmpPayload v3{.headerVersion = 3,
                     .imageTypeId = kType,
                     .imageIndex = 1,
                     .image = {7, 7, 7},
                     .hardwareInstance = 5,
                     .imageCapsuleSupport = 1};
  std::vector<uint8_t> c = sim::FmpCapsuleBuilder()
                               .AddDriver(sim::BuildDriverImage(3, 24))
                               .AddPayload(v1)
                               .AddPayload(v3)
                               .SetFlags(CAPSULE_FLAGS_PERSIST_ACROSS_RESET)
                               .Build();
  // Capsule header 32, FMP header 8 + 3 offsets, driver 24, v1 item 32+4+2, v3 item 48+3.
  ASSERT_EQ(c.size(), 32u + 32 + 24 + 38 + 51);
  EXPECT_EQ(std::memcmp(c.data(), &sim::capsule_guids::kFmpCapsule, 16), 0);
  EXPECT_EQ(At<uint32_t>(c, 16), 32u);
  EXPECT_EQ(At<uint32_t>(c, 20), CAPSULE_FLAGS_PERSIST_ACROSS_RESET);
  EXPECT_EQ(At<uint32_t>(c, 24), c.size());
  EXPECT_EQ(At<uint32_t>(c, 28), 0u);  // header padding
  // The item offsets in the list count from here, not from the start of the capsule.
  const size_t f = 32;
  EXPECT_EQ(At<uint32_t>(c, f), 1u);
  // Two 16-bit counts, one driver and two payloads; the offset list holds the driver first.
  EXPECT_EQ(At<uint16_t>(c, f + 4), 1u);
  EXPECT_EQ(At<uint16_t>(c, f + 6), 2u);
  // The first item follows the 8-byte header and three 8-byte offsets, at 32. The 24-byte driver
  // moves the next to 56, and the 38-byte version 1 item moves the last to 94.
  EXPECT_EQ(At<uint64_t>(c, f + 8), 32u);
  EXPECT_EQ(At<uint64_t>(c, f + 16), 56u);
  EXPECT_EQ(At<uint64_t>(c, f + 24), 94u);
  EXPECT_EQ(std::memcmp(c.data() + f + 32, sim::kDriverImageMagic, 8), 0);
  EXPECT_EQ(At<uint32_t>(c, f + 40), 3u);  // driver id
  const size_t i1 = f + 56;
  EXPECT_EQ(At<uint32_t>(c, i1), 1u);
  EXPECT_EQ(std::memcmp(c.data() + i1 + 4, &kType, 16), 0);
  // The image index is a single byte; the image size comes at 24, after three more bytes.
  EXPECT_EQ(c[i1 + 20], 3);
  EXPECT_EQ(At<uint32_t>(c, i1 + 24), 4u);
  EXPECT_EQ(At<uint32_t>(c, i1 + 28), 2u);
  // The vendor code follows the image directly, with no padding in between.
  EXPECT_EQ(std::vector<uint8_t>(c.begin() + i1 + 32, c.begin() + i1 + 38), (std::vector<uint8_t>{1, 2, 3, 4, 9, 9}));
  const size_t i2 = f + 94;
  EXPECT_EQ(At<uint32_t>(c, i2), 3u);
  EXPECT_EQ(At<uint32_t>(c, i2 + 24), 3u);
  EXPECT_EQ(At<uint32_t>(c, i2 + 28), 0u);
  // The hardware instance and the capsule support field sit at 32 and 40, so the image starts at
  // 48.
  EXPECT_EQ(At<uint64_t>(c, i2 + 32), 5u);
  EXPECT_EQ(At<uint64_t>(c, i2 + 40), 1u);
  EXPECT_EQ(c[i2 + 48], 7);
}

// The version field stays 1 while the header grows from 32 to 40 bytes. The 8 extra bytes are zero
// and the image moves to 40.
TEST(CapsuleBuilder, VersionOneHeaderPaddedToFortyBytes) {
  sim::FmpPayload p{.headerVersion = 1, .headerBytes = 40, .image = {0xAB}};
  std::vector<uint8_t> item = sim::BuildPayloadItem(p);
  ASSERT_EQ(item.size(), 41u);
  EXPECT_EQ(At<uint32_t>(item, 0), 1u);
  EXPECT_EQ(At<uint64_t>(item, 32), 0u);
  EXPECT_EQ(item[40], 0xAB);
}

TEST(CapsuleBuilder, WrapperPlainAndFlashImageCapsules) {
  std::vector<uint8_t> inner = sim::FmpCapsuleBuilder().AddPayload({.image = {1}}).Build();
  // A wrapper carries a whole capsule as its body. Its header is the plain 28 bytes, without the
  // padding to 32 that the FMP capsule has.
  std::vector<uint8_t> w = sim::BuildWrapperCapsule(sim::capsule_guids::kWrappers[3], inner);
  ASSERT_EQ(w.size(), 28 + inner.size());
  EXPECT_EQ(std::memcmp(w.data(), &sim::capsule_guids::kWrappers[3], 16), 0);
  EXPECT_EQ(At<uint32_t>(w, 16), 28u);
  EXPECT_EQ(At<uint32_t>(w, 24), w.size());
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + 28, w.end()), inner);

  std::vector<uint8_t> flash = sim::BuildFlashImageCapsule(std::vector<uint8_t>(100, 0xF1), 1);
  EXPECT_EQ(std::memcmp(flash.data(), &sim::capsule_guids::kFlashImages[1], 16), 0);
  // 28 header bytes plus 100 image bytes.
  EXPECT_EQ(At<uint32_t>(flash, 24), 128u);
}

TEST(CapsuleBuilder, MalformedVariants) {
  sim::FmpPayload p{.image = {1, 2, 3}};
  struct Case {
    const char *label;
    sim::FmpCapsuleBuilder builder;
    size_t offset;
    uint64_t value;
    size_t width;
  };
  // Each row plants one false field and says where to find it. In the last row the size field lies
  // at 32 for the capsule header, 16 for the FMP header with one offset, and 24 into the item. The
  // zero items row reads both 16-bit counts as one 4-byte value.
  Case cases[] = {
      {"HeaderSize beyond the capsule", sim::FmpCapsuleBuilder().AddPayload(p).SetHeaderSizeField(0x1000), 16, 0x1000,
       4},
      {"CapsuleImageSize lies", sim::FmpCapsuleBuilder().AddPayload(p).SetCapsuleImageSizeField(0x7FFFFFFF), 24,
       0x7FFFFFFF, 4},
      {"zero items", sim::FmpCapsuleBuilder(), 32 + 4, 0, 4},
      {"counts beyond the list", sim::FmpCapsuleBuilder().AddPayload(p).SetItemCountFields(0, 500), 32 + 6, 500, 2},
      {"equal offsets", sim::FmpCapsuleBuilder().AddPayload(p).AddPayload(p).SetOffsetList({0x20, 0x20}), 32 + 16, 0x20,
       8},
      {"image size overruns the item", sim::FmpCapsuleBuilder().AddPayload({.image = {1}, .imageSizeField = 0x10000}),
       32 + 16 + 24, 0x10000, 4},
  };
  for (auto &c : cases) {
    std::vector<uint8_t> b = c.builder.Build();
    // Cleared first, because a narrow field fills only the low bytes of v on a little-endian host.
    uint64_t v = 0;
    ASSERT_LE(c.offset + c.width, b.size()) << c.label;
    std::memcpy(&v, b.data() + c.offset, c.width);
    EXPECT_EQ(v, c.value) << c.label;
  }
  // The cut comes after the size field is set, so 40 bytes remain while the header still claims
  // 91.
  std::vector<uint8_t> cut = sim::FmpCapsuleBuilder().AddPayload(p).TruncateTo(40).Build();
  EXPECT_EQ(cut.size(), 40u);
  EXPECT_EQ(At<uint32_t>(cut, 24), 32u + 16 + 40 + 3);  // still claims the whole capsule
}
