// The parts of the verification that need no machine: time conversion, the signature list
// walk and the Authenticode region list.
#include <gtest/gtest.h>

#include <cstring>

#include "image_verification/image_hash.h"
#include "image_verification/signature_database.h"
#include "tests/secure_boot/fixtures.h"

namespace {

EFI_TIME Time(int year, int month, int day, int hour, int minute, int second) {
  EFI_TIME time = fixtures::Time(static_cast<uint16_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day));
  time.Hour = static_cast<uint8_t>(hour);
  time.Minute = static_cast<uint8_t>(minute);
  time.Second = static_cast<uint8_t>(second);
  return time;
}

TEST(EfiTimeToSeconds, ConvertsValidTimesAndRejectsTheRest) {
  struct Case {
    EFI_TIME time;
    EFI_STATUS status;
    UINT64 seconds;
  } const cases[] = {
      {Time(1970, 1, 1, 0, 0, 0), EFI_SUCCESS, 0},
      {Time(2000, 3, 1, 0, 0, 0), EFI_SUCCESS, 951868800},
      {Time(2023, 11, 14, 22, 13, 20), EFI_SUCCESS, 1700000000},
      {Time(2024, 12, 31, 23, 59, 60), EFI_SUCCESS, 1735689600},
      {Time(2024, 13, 1, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {Time(1969, 12, 31, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {Time(2024, 1, 0, 0, 0, 0), EFI_INVALID_PARAMETER, 0},
      {Time(2024, 1, 1, 24, 0, 0), EFI_INVALID_PARAMETER, 0},
  };
  for (const auto &c : cases) {
    UINT64 seconds = 99;
    EXPECT_EQ(EfiTimeToSeconds(&c.time, &seconds), c.status) << c.time.Year << "-" << int(c.time.Month);
    EXPECT_EQ(seconds, c.seconds);
  }
}

std::vector<uint8_t> List(uint32_t listSize, uint32_t headerSize, uint32_t entrySize, size_t bytes) {
  std::vector<uint8_t> list(bytes, 0);
  fixtures::Write32(list, 16, listSize);
  fixtures::Write32(list, 20, headerSize);
  fixtures::Write32(list, 24, entrySize);
  return list;
}

TEST(NextSignatureList, WalksWellFormedListsAndStopsAtTheFirstBrokenOne) {
  auto header = List(28 + 4 + 2 * 20, 4, 20, 28 + 4 + 2 * 20);
  auto data = fixtures::Concat({header, List(28 + 16, 0, 16, 28 + 16), List(28, 0, 0, 28), header});
  UINTN offset = 0;
  SIGNATURE_LIST_VIEW view;
  ASSERT_TRUE(NextSignatureList(data.data(), data.size(), &offset, &view));
  EXPECT_EQ(view.EntryCount, 2u);
  EXPECT_EQ(view.FirstEntry, data.data() + 32);
  ASSERT_TRUE(NextSignatureList(data.data(), data.size(), &offset, &view));
  EXPECT_EQ(view.Offset, header.size());
  EXPECT_EQ(view.EntryCount, 1u);
  EXPECT_FALSE(NextSignatureList(data.data(), data.size(), &offset, &view)) << "entry size 0 ends the walk";
  // A list header cut short by the end of the data.
  UINTN near = data.size() - 10;
  EXPECT_FALSE(NextSignatureList(data.data(), data.size(), &near, &view));
}

// A PE32+ image with a section per entry of rawSizes (0: no raw data), laid out in the file in
// table order or reversed, with a certificate table of certSize bytes at the end (0: none).
std::vector<uint8_t> SyntheticImage(const std::vector<uint32_t> &rawSizes, bool reversed, uint32_t certSize,
                                    uint16_t magic = 0x20B, uint16_t machine = 0x8664) {
  const uint32_t pe = 0x80, optional = 240, headers = 0x800;
  std::vector<uint8_t> image(headers, 0);
  image[0] = 'M';
  image[1] = 'Z';
  fixtures::Write32(image, 0x3C, pe);
  fixtures::Write32(image, pe, 0x4550);
  image[pe + 4] = static_cast<uint8_t>(machine);
  image[pe + 5] = static_cast<uint8_t>(machine >> 8);
  image[pe + 6] = static_cast<uint8_t>(rawSizes.size());
  image[pe + 20] = optional;
  image[pe + 24] = static_cast<uint8_t>(magic);
  image[pe + 25] = static_cast<uint8_t>(magic >> 8);
  fixtures::Write32(image, pe + 84, headers);
  fixtures::Write32(image, pe + 132, 16);
  uint32_t at = headers;
  std::vector<uint32_t> offsets(rawSizes.size());
  for (size_t k = 0; k < rawSizes.size(); ++k) {
    size_t i = reversed ? rawSizes.size() - 1 - k : k;
    offsets[i] = at;
    at += rawSizes[i];
  }
  for (size_t i = 0; i < rawSizes.size(); ++i) {
    size_t header = pe + 24 + optional + i * 40;
    fixtures::Write32(image, header + 16, rawSizes[i]);
    fixtures::Write32(image, header + 20, offsets[i]);
  }
  image.resize(at, 0xCC);
  if (certSize != 0) {
    fixtures::Write32(image, pe + 168, at);
    fixtures::Write32(image, pe + 172, certSize);
    image.resize(at + certSize, 0);
  }
  return image;
}

TEST(BuildImageHashRegions, HeadersSkipCheckSumAndCertificateEntrySectionsGoByFileOffset) {
  auto image = SyntheticImage({0x200, 0, 0x100}, true, 16);
  HASH_REGIONS regions;
  ASSERT_TRUE(BuildImageHashRegions(image.data(), image.size(), 0x80, &regions));
  ASSERT_EQ(regions.Count, 5u);
  EXPECT_EQ(regions.Address[0], image.data());
  EXPECT_EQ(regions.Length[0], 0x80u + 88);
  EXPECT_EQ(regions.Address[1], image.data() + 0x80 + 92);
  EXPECT_EQ(regions.Length[1], 168u - 92);
  EXPECT_EQ(regions.Address[2], image.data() + 0x80 + 176);
  // Reversed layout: the third section comes first in the file; the empty one is skipped.
  EXPECT_EQ(regions.Address[3], image.data() + 0x800);
  EXPECT_EQ(regions.Length[3], 0x100u);
  EXPECT_EQ(regions.Length[4], 0x200u);
}

TEST(BuildImageHashRegions, AtMost27Regions) {
  // Signed: three header regions, so 24 sections fit and 25 do not.
  for (size_t count : {24u, 25u}) {
    auto image = SyntheticImage(std::vector<uint32_t>(count, 16), false, 16);
    HASH_REGIONS regions;
    EXPECT_EQ(BuildImageHashRegions(image.data(), image.size(), 0x80, &regions), count == 24) << count;
  }
}

TEST(BuildImageHashRegions, RefusesLayoutsItCannotTrust) {
  HASH_REGIONS regions;
  auto unknownMagic = SyntheticImage({0x100}, false, 0, 0x30B);
  EXPECT_FALSE(BuildImageHashRegions(unknownMagic.data(), unknownMagic.size(), 0x80, &regions));
  // IA-64 under the PE32 magic uses PE32+ offsets: the same regions as PE32+.
  auto ia64 = SyntheticImage({0x100}, false, 16, 0x10B, 0x0200);
  ASSERT_TRUE(BuildImageHashRegions(ia64.data(), ia64.size(), 0x80, &regions));
  EXPECT_EQ(regions.Address[2], ia64.data() + 0x80 + 176);
  // A certificate table overlapping the sections.
  auto overlap = SyntheticImage({0x100}, false, 16);
  fixtures::Write32(overlap, 0x80 + 172, 0x200);
  EXPECT_FALSE(BuildImageHashRegions(overlap.data(), overlap.size(), 0x80, &regions));
  // A section beyond the file.
  auto beyond = SyntheticImage({0x100}, false, 0);
  beyond.resize(beyond.size() - 1);
  EXPECT_FALSE(BuildImageHashRegions(beyond.data(), beyond.size(), 0x80, &regions));
}

}  // namespace
