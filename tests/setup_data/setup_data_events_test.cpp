// The ready-to-boot rule for the unit information HOB, and the board record append.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>

#include "tests/setup_data/setup_data_fixture.h"

namespace setup_data_test {
namespace {

constexpr EFI_GUID kUnitInformationHob = {0x9b2071d4, 0xb054, 0x4e0c, {0x8d, 0x09, 0x11, 0xcf, 0x8b, 0x9f, 0x03, 0x23}};
constexpr size_t kFullHob = 624;  // both units with both flags inside

struct UnitFlags {
  uint8_t a, b;
};
struct HobCase {
  const char *what;
  uint8_t token200;
  std::optional<size_t> hobSize;  // data bytes; none: no HOB
  UnitFlags unit0, unit1;
  bool sets470;
};

TEST(SetupDataReadyToBoot, UnitInformationRule) {
  const HobCase cases[] = {
      {"unit 1 active, selector 4", 4, kFullHob, {1, 1}, {1, 0}, true},
      {"unit 1 active, selector 1", 1, kFullHob, {1, 1}, {1, 0}, false},
      {"both inactive, selector 4", 4, kFullHob, {1, 1}, {0, 0}, false},
      {"unit 0 active, selector 2", 2, kFullHob, {7, 0}, {0, 1}, true},
      {"unit 0 active, selector 3", 3, kFullHob, {1, 0}, {0, 0}, true},
      {"unit 0 active, selector 5", 5, kFullHob, {1, 0}, {0, 0}, false},
      {"unit 0 active, selector 0", 0, kFullHob, {1, 0}, {1, 0}, false},
      {"no HOB", 4, std::nullopt, {1, 0}, {1, 0}, false},
      // A short HOB: a unit whose flags are not both inside it counts as inactive.
      {"unit 1 flag B beyond the data", 4, 616, {0, 0}, {1, 0}, false},
      {"unit 0 inside a HOB too short for unit 1", 4, 304, {1, 0}, {1, 0}, true},
      {"unit 0 flag B beyond the data", 4, 296, {1, 0}, {0, 0}, false},
  };
  for (const HobCase &c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    SetupDataMachine m(board);
    m.Machine().Pcds().Define(200, sim::PcdType::U8, c.token200);
    m.Machine().Pcds().SetSku(board.sku);
    if (c.hobSize) {
      std::vector<uint8_t> data(*c.hobSize, 0xEE);
      const std::pair<size_t, uint8_t> flags[] = {
          {238, c.unit0.a}, {302, c.unit0.b}, {553, c.unit1.a}, {617, c.unit1.b}};
      for (const auto &[offset, value] : flags)
        if (offset < data.size()) data[offset] = value;
      // The bytes just past a short HOB would make the unit look active if read.
      if (data.size() == 616) data[553] = 1;
      m.Machine().Hobs().AddGuid(kUnitInformationHob, data);
    }
    m.Boot();
    // Signalled twice: the handler runs once, and never writes FALSE.
    m.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    m.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    m.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
    EXPECT_EQ(m.WriteCount(470), c.sets470 ? 1u : 0u);
    if (c.sets470) {
      EXPECT_EQ(m.Token(470), 1u);
    }
  }
}

// Unit 0's flag B is byte 302 of the data: a HOB whose data ends exactly there still holds
// it, one byte shorter does not (the padding after it reads as an active unit).
TEST(SetupDataReadyToBoot, HobDataEndingAtFlagB) {
  const struct Case {
    size_t size;
    UnitFlags unit0;
    bool sets470;
  } cases[] = {{303, {1, 0}, true}, {303, {1, 1}, false}, {302, {1, 0}, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, flag B " << int(c.unit0.b));
    SetupDataMachine m(Board{});
    m.Machine().Pcds().Define(PCD_UNIT_SELECTOR.Token, sim::PcdType::U8, 4);
    std::vector<uint8_t> data(c.size, 0);
    data[238] = c.unit0.a;
    if (c.size > 302) data[302] = c.unit0.b;
    m.Machine().Hobs().AddGuidUnpadded(kUnitInformationHob, data);
    m.Boot();
    m.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    EXPECT_EQ(m.WriteCount(PCD_UNIT_ACTIVE.Token), c.sets470 ? 1u : 0u);
  }
}

// Another module's board handlers, installed before the driver loads.
void InstallBoardNotify(sim::Boot &boot, const BOARD_NOTIFY_PROTOCOL &table) {
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(boot.Platform().InstallProtocolInterface(&handle, &SetupDataMachine::kBoardNotifyGuid, EFI_NATIVE_INTERFACE,
                                                     const_cast<BOARD_NOTIFY_PROTOCOL *>(&table)),
            EFI_SUCCESS);
}

int gSlotCalls[3];
template <int Slot>
EFI_STATUS EFIAPI CountSlot(VOID) {
  ++gSlotCalls[Slot];
  return EFI_SUCCESS;
}

// PCI enumeration runs slot 0, ready-to-boot slot 1, exit-boot-services slot 2: each event its
// own slot, once.
TEST(SetupDataReadyToBoot, EachEventRunsItsOwnSlot) {
  static constexpr BOARD_NOTIFY_PROTOCOL kTable = {CountSlot<0>, CountSlot<1>, CountSlot<2>};
  Board board;
  board.sku = 0;
  SetupDataMachine m(board);
  std::fill(std::begin(gSlotCalls), std::end(gSlotCalls), 0);
  m.PowerOnAndLoad([](sim::Boot &boot) { InstallBoardNotify(boot, kTable); });
  const struct Step {
    std::function<void()> signal;
    int calls[3];
  } steps[] = {
      {[&] { m.InstallPciEnumerationComplete(); }, {1, 0, 0}},
      {[&] { m.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT); }, {1, 1, 0}},
      {[&] { m.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES); }, {1, 1, 1}},
      {[&] { m.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES); }, {1, 1, 1}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    steps[i].signal();
    for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(gSlotCalls[slot], steps[i].calls[slot]) << "slot " << slot;
  }
}

TEST(SetupDataReadyToBoot, RunsOnceEvenBeforePciEnumeration) {
  SetupDataMachine m(Board{});
  std::vector<uint8_t> data(kFullHob, 0);
  data[238] = 1;
  m.Machine().Hobs().AddGuid(kUnitInformationHob, data);
  sim::Boot &boot = m.PowerOnAndLoad();
  const size_t events = boot.Platform().EventCount();
  for (int i = 0; i < 3; ++i) m.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(m.WriteCount(470), 1u);
  EXPECT_FALSE(m.Written(458));  // slot 0 waits for PCI enumeration
  // Both one-shot events are closed by their first signal; the PCI notification stays.
  for (int i = 0; i < 2; ++i) m.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(boot.Platform().EventCount(), events - 2);
}

TEST(SetupDataReadyToBoot, RegisterBoardNotifyRefusesANullTable) {
  EXPECT_EQ(RegisterBoardNotify(nullptr), EFI_INVALID_PARAMETER);
}

int gReadyToBootCalls = 0;
EFI_STATUS EFIAPI CountReadyToBoot(VOID) {
  ++gReadyToBootCalls;
  return EFI_DEVICE_ERROR;  // a slot's status is ignored
}

TEST(SetupDataReadyToBoot, NullSlotsAreSkipped) {
  // Another module's table with only slot 1; SKU 0 installs none of the driver's own.
  static constexpr BOARD_NOTIFY_PROTOCOL kTable = {nullptr, CountReadyToBoot, nullptr};
  Board board;
  board.sku = 0;
  SetupDataMachine m(board);
  gReadyToBootCalls = 0;
  m.PowerOnAndLoad([](sim::Boot &boot) { InstallBoardNotify(boot, kTable); });
  m.InstallPciEnumerationComplete();
  m.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  m.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  m.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(gReadyToBootCalls, 1);
  EXPECT_TRUE(m.CurrentBoot().Pcds().Writes().empty());
}

BOARD_RECORD Record(UINT32 skip, uint8_t tag) {
  BOARD_RECORD r{};
  r.Skip = skip;
  r.Payload[0] = tag;
  r.Payload[15] = static_cast<uint8_t>(~tag);
  return r;
}

struct AppendCase {
  const char *what;
  UINT32 start;
  std::vector<BOARD_RECORD> table;
  std::optional<UINTN> size;  // default: the table's size
  EFI_STATUS status;
  std::vector<uint8_t> slotTags;  // Payload[0] of every used slot after the call
};

TEST(SetupDataBoardRecords, Append) {
  const AppendCase cases[] = {
      {"three records", 0, {Record(0, 1), Record(0, 2), Record(0, 3)}, {}, EFI_SUCCESS, {1, 2, 3}},
      {"a skipped record is neither copied nor counted",
       0,
       {Record(0, 1), Record(7, 2), Record(0, 3)},
       {},
       EFI_SUCCESS,
       {1, 3}},
      {"fills the array up",
       5,
       {Record(0, 1), Record(0, 2), Record(0, 3)},
       {},
       EFI_SUCCESS,
       {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 1, 2, 3}},
      {"one too many",
       6,
       {Record(0, 1), Record(0, 2), Record(0, 3)},
       {},
       EFI_INVALID_PARAMETER,
       {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
      {"array already full",
       8,
       {Record(0, 1)},
       {},
       EFI_INVALID_PARAMETER,
       {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}},
      {"size 0", 0, {Record(0, 1)}, 0, EFI_INVALID_PARAMETER, {}},
      {"a partial record at the end is not read",
       0,
       {Record(0, 1), Record(0, 2), Record(0, 3)},
       59,
       EFI_SUCCESS,
       {1, 2}},
      {"a size far beyond the slots", 0, {Record(0, 1)}, MAX_UINTN, EFI_INVALID_PARAMETER, {}},
  };
  for (const AppendCase &c : cases) {
    SCOPED_TRACE(c.what);
    BOARD_RECORD slots[BOARD_RECORD_SLOTS];
    for (UINT32 i = 0; i < BOARD_RECORD_SLOTS; ++i) slots[i] = Record(0, static_cast<uint8_t>(0xA0 + i));
    UINT32 count = c.start;
    const UINTN size = c.size.value_or(c.table.size() * sizeof(BOARD_RECORD));
    EXPECT_EQ(AppendBoardRecords(slots, &count, c.table.data(), size), c.status);
    ASSERT_EQ(count, c.slotTags.size());
    for (UINT32 i = 0; i < count; ++i) {
      EXPECT_EQ(slots[i].Payload[0], c.slotTags[i]) << i;
      EXPECT_EQ(slots[i].Payload[15], static_cast<uint8_t>(~c.slotTags[i])) << i;
      EXPECT_EQ(slots[i].Skip, 0u);
    }
  }
  UINT32 count = 0;
  BOARD_RECORD slots[BOARD_RECORD_SLOTS];
  EXPECT_EQ(AppendBoardRecords(slots, &count, nullptr, 20), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AppendBoardRecords(slots, nullptr, slots, 20), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace setup_data_test
