/*
 * Checks a builder that lays out a HOB list, the chain of records with which early firmware hands
 * its findings to the DXE phase. The lists are read back without the builder's help: Walk follows
 * the header lengths and notes offsets, and At copies a record out at such an offset. Further
 * tests cover copying and moving a finished list, whose first record holds addresses within its
 * own buffer, and lists that are malformed on purpose.
 */
#include "sim/hob/hob_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim {
namespace {

constexpr EFI_GUID kA = {0xAAAAAAAA, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kB = {0xBBBBBBBB, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};

// Holds an offset, not a pointer, so that a position can be checked against the list's size and
// end address.
struct Hob {
  UINT16 type;
  UINT16 length;
  size_t offset;
};

// A reader of our own, independent of the builder: walks headers until the end HOB.
std::vector<Hob> Walk(const HobList &list) {
  std::vector<Hob> hobs;
  const auto bytes = list.Bytes();
  size_t at = 0;
  // Stops when no whole header fits, so a list without an end record is not read past its buffer.
  while (at + sizeof(EFI_HOB_GENERIC_HEADER) <= bytes.size()) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    hobs.push_back({header.HobType, header.HobLength, at});
    // The end record is already in the result at this point. A length of 0 would keep the walk on
    // the same spot forever.
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength == 0) break;
    at += header.HobLength;
  }
  return hobs;
}

// Copies the bytes out because a record's fields need not be aligned for T. There is no bounds
// check: offset plus the size of T must lie within the list.
template <typename T>
T At(const HobList &list, size_t offset) {
  T value;
  std::memcpy(&value, list.Bytes().data() + offset, sizeof value);
  return value;
}

TEST(HobListBuilder, LaysOutEveryKindOfHob) {
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  const uint8_t capsule[32] = {};
  HobList list = HobListBuilder()
                     .SetBootMode(0x20)
                     .AddGuid(kA, payload)
                     .AddCapsule(capsule, sizeof capsule)
                     .AddFv(0x1000, 0x2000)
                     .AddFv2(0x3000, 0x4000, kA, kB)
                     .AddFv3(0x5000, 0x6000, 0x11, TRUE, kB, kA)
                     .Build();

  ASSERT_EQ(reinterpret_cast<uintptr_t>(list.Data()) % 8, 0u);
  const std::vector<Hob> hobs = Walk(list);
  // Lengths are rounded up to a multiple of 8: the GUID record is 24 + 5 = 29 bytes, stored as 32,
  // and the FV3 record is 61, stored as 64.
  const std::vector<std::pair<UINT16, UINT16>> expected = {
      {EFI_HOB_TYPE_HANDOFF, 56},       {EFI_HOB_TYPE_GUID_EXTENSION, 32},
      {EFI_HOB_TYPE_UEFI_CAPSULE, 24},  {EFI_HOB_TYPE_FV, 24},
      {EFI_HOB_TYPE_FV2, 56},           {EFI_HOB_TYPE_FV3, 64},
      {EFI_HOB_TYPE_END_OF_HOB_LIST, 8}};
  ASSERT_EQ(hobs.size(), expected.size());
  size_t total = 0;
  for (size_t i = 0; i < hobs.size(); ++i) {
    EXPECT_EQ(hobs[i].type, expected[i].first) << i;
    EXPECT_EQ(hobs[i].length, expected[i].second) << i;
    EXPECT_EQ(hobs[i].length % 8, 0) << i;
    total += hobs[i].length;
  }
  // The lengths add up to the whole buffer, so nothing follows the end record.
  EXPECT_EQ(total, list.Size());

  auto phit = At<EFI_HOB_HANDOFF_INFO_TABLE>(list, 0);
  EXPECT_EQ(phit.Version, 9u);
  EXPECT_EQ(phit.BootMode, 0x20u);
  EXPECT_EQ(phit.EfiEndOfHobList, reinterpret_cast<uintptr_t>(list.Data()) + hobs.back().offset);

  auto guid = At<EFI_HOB_GUID_TYPE>(list, hobs[1].offset);
  EXPECT_EQ(guid.Name, kA);
  const uint8_t *data = list.Bytes().data() + hobs[1].offset + sizeof(EFI_HOB_GUID_TYPE);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));  // zero padded

  auto cap = At<EFI_HOB_UEFI_CAPSULE>(list, hobs[2].offset);
  // The record holds only the address of the capsule, not its bytes, so the caller's array has to
  // outlive the list.
  EXPECT_EQ(cap.BaseAddress, reinterpret_cast<uintptr_t>(capsule));
  EXPECT_EQ(cap.Length, sizeof capsule);
  auto fv2 = At<EFI_HOB_FIRMWARE_VOLUME2>(list, hobs[4].offset);
  EXPECT_EQ(fv2.BaseAddress, 0x3000u);
  EXPECT_EQ(fv2.FvName, kA);
  EXPECT_EQ(fv2.FileName, kB);
  auto fv3 = At<EFI_HOB_FIRMWARE_VOLUME3>(list, hobs[5].offset);
  EXPECT_EQ(fv3.Length, 0x6000u);
  EXPECT_EQ(fv3.AuthenticationStatus, 0x11u);
  EXPECT_EQ(fv3.ExtractedFv, TRUE);
  // FV3's GUIDs lie unaligned in the packed record: copy them out before comparing.
  EFI_GUID fvName, fileName;
  std::memcpy(&fvName, reinterpret_cast<const uint8_t *>(&fv3) + offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName), 16);
  std::memcpy(&fileName, reinterpret_cast<const uint8_t *>(&fv3) + offsetof(EFI_HOB_FIRMWARE_VOLUME3, FileName), 16);
  EXPECT_EQ(fvName, kB);
  EXPECT_EQ(fileName, kA);
}

TEST(HobListBuilder, CopiesOwnTheirBufferAndMovesKeepIt) {
  HobList list = HobListBuilder().AddFv(0x1000, 0x1000).Build();
  const void *address = list.Data();
  HobList moved = std::move(list);
  // A move hands over the same buffer, so the addresses inside the first record stay right. A copy
  // gets a new buffer and needs them rewritten.
  EXPECT_EQ(moved.Data(), address);

  HobList copy = moved;
  ASSERT_NE(copy.Data(), moved.Data());
  EXPECT_EQ(copy.Size(), moved.Size());
  // Each PHIT describes the buffer it lies in.
  auto phit = At<EFI_HOB_HANDOFF_INFO_TABLE>(copy, 0);
  EXPECT_EQ(phit.EfiMemoryBottom, reinterpret_cast<uintptr_t>(copy.Data()));
  // The end record is 8 bytes long, so it starts 8 before the end of the copy.
  EXPECT_EQ(phit.EfiEndOfHobList, reinterpret_cast<uintptr_t>(copy.Data()) + copy.Size() - 8);
}

TEST(HobListBuilder, MalformedListsForTests) {
  const uint8_t raw[] = {0x04, 0x00, 0x0C, 0x00, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};  // GUID HOB, bad length
  // Raw bytes go in as they are: 12 in and 12 out, with no padding to 8.
  HobList list = HobListBuilder().OmitHandoff().AddRaw(raw).OmitEnd().Build();
  ASSERT_EQ(list.Size(), sizeof raw);
  EXPECT_EQ(std::memcmp(list.Data(), raw, sizeof raw), 0);

  // The length field has 16 bits, so a payload of 0x10000 bytes cannot be described and must throw
  // rather than wrap.
  std::vector<uint8_t> huge(0x10000);
  EXPECT_THROW(HobListBuilder().AddGuid(kA, huge), std::length_error);
  // 0xFFF8 is the largest multiple of 8 that fits in 16 bits. With the 24-byte header taken off,
  // this payload fills it exactly; one byte more would round up to 0x10000.
  std::vector<uint8_t> largest(0xFFF8 - sizeof(EFI_HOB_GUID_TYPE));
  EXPECT_NO_THROW(HobListBuilder().AddGuid(kA, largest));
}

}  // namespace
}  // namespace sim
