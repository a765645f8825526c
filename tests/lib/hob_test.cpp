/*
 * Builds HOB lists in memory and checks how the library searches them by type and by GUID.
 * FakeBootServices publishes a list as a configuration table for the lookups that start from the
 * system table, while the malformed-length test passes the list start directly and needs none. A
 * list must be complete before its address is published, because adding to it may move the
 * storage.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/lib/hob_lib.h"
#include "tests/lib/fake_boot_services.h"

namespace {

constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID kWanted = {0x992c52c8, 0xbc01, 0x4ecd, {0x20, 0xbf, 0xf9, 0x57, 0x16, 0x0e, 0x9e, 0xf7}};
constexpr EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// A hand-built HOB list, 8-byte aligned as the earlier phase lays it out.
class HobList {
 public:
  // Returns an offset, not a pointer, because a later Add may reallocate the vector; At turns it
  // into an address once the list is built.
  size_t Add(uint16_t type, uint16_t length, const void *body = nullptr, size_t bodySize = 0) {
    size_t offset = bytes_.size();
    // Reserves at least 8 bytes so the header fits even when the declared length is 0, 4 or 7.
    bytes_.resize(offset + (length < 8 ? 8 : length), 0);
    EFI_HOB_GENERIC_HEADER header{type, length, 0};
    std::memcpy(&bytes_[offset], &header, sizeof(header));
    if (body != nullptr) std::memcpy(&bytes_[offset + 8], body, bodySize);
    return offset;
  }
  size_t AddGuid(const EFI_GUID &name, uint8_t fill, uint16_t dataSize) {
    std::vector<uint8_t> body(16 + dataSize, fill);
    std::memcpy(body.data(), &name, 16);
    // 8 header bytes plus the 16-byte name make 24, so 16 bytes of data give a HOB of length 40.
    return Add(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(24 + dataSize), body.data(), body.size());
  }
  void *At(size_t offset) { return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(Data()) + offset); }
  uint64_t *Data() { return reinterpret_cast<uint64_t *>(bytes_.data()); }

 private:
  std::vector<uint8_t> bytes_;
};

TEST(HobLib, FindsHobsByTypeAndGuid) {
  HobList list;
  list.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  size_t other = list.AddGuid(kOther, 0x11, 8);
  size_t firstWanted = list.AddGuid(kWanted, 0x22, 16);
  size_t fv = list.Add(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2));
  size_t secondWanted = list.AddGuid(kWanted, 0x33, 0);
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  list.AddGuid(kWanted, 0x44, 8);  // past the end: never seen

  FakeBootServices boot;
  boot.AddConfigurationTable(kHobListGuid, list.Data());
  EXPECT_EQ(GetHobList(), list.Data());

  void *hob = GetFirstGuidHob(&kWanted);
  ASSERT_EQ(hob, list.At(firstWanted));
  EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(hob), 16);
  EXPECT_EQ(*static_cast<uint8_t *>(GET_GUID_HOB_DATA(hob)), 0x22);
  // The search includes the HOB it starts from, so it must step past the last match or it would
  // find that one again.
  hob = GetNextGuidHob(&kWanted, GET_NEXT_HOB(hob));
  ASSERT_EQ(hob, list.At(secondWanted));
  EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(hob), 0);
  EXPECT_EQ(GetNextGuidHob(&kWanted, GET_NEXT_HOB(hob)), nullptr);

  EXPECT_EQ(GetFirstGuidHob(&kOther), list.At(other));
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_FV2), list.At(fv));
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_UEFI_CAPSULE), nullptr);
}

// A HOB shorter than its header ends the walk, so a zero length cannot loop forever, and a
// GUID HOB too short to hold its name is never handed out.
TEST(HobLib, MalformedLengthsEndTheWalk) {
  for (uint16_t badLength : {0, 4, 7}) {
    HobList list;
    list.AddGuid(kOther, 0, 0);
    // A GUID HOB needs 24 bytes before any data, and this one declares 16.
    list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16);  // GUID HOB with no room for a name
    list.Add(EFI_HOB_TYPE_FV, badLength);
    list.AddGuid(kWanted, 0, 4);
    list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
    // The wanted HOB lies behind the bad one, so null shows that the walk stopped there.
    EXPECT_EQ(GetNextGuidHob(&kWanted, list.Data()), nullptr) << badLength;
    EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_FV, list.Data()), nullptr) << badLength;
    // Offset 24 is the short GUID HOB, since the one before it holds no data. Its data size must
    // come out as 0, not as 16 - 24 wrapped around.
    EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(list.At(24)), 0);
  }
}

TEST(HobLib, NoHobListTable) {
  FakeBootServices boot;
  EXPECT_EQ(GetHobList(), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&kWanted), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), nullptr);
  // A null start is accepted and finds nothing.
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_HANDOFF, nullptr), nullptr);
}

// The list is looked up once per driver load; a new load looks again.
TEST(HobLib, CacheIsResetByAFreshLoad) {
  HobList first, second;
  first.AddGuid(kWanted, 1, 0);
  first.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  second.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  {
    // The inner scope ends this load before the next begins, since the two fakes share one active
    // pointer.
    FakeBootServices boot;
    boot.AddConfigurationTable(kHobListGuid, first.Data());
    EXPECT_NE(GetFirstGuidHob(&kWanted), nullptr);
  }
  FakeBootServices boot;
  boot.AddConfigurationTable(kHobListGuid, second.Data());
  // A cached pointer to the first list would still find the wanted HOB here.
  EXPECT_EQ(GetFirstGuidHob(&kWanted), nullptr);
}

}  // namespace
