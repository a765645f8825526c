// SetupDataDxe booted on the simulated platform: what each SKU and board publishes after
// PCI enumeration, and how the driver's events are dispatched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "setup_data/boards/board_defaults.h"
#include "sim/devices/pci/pci_model.h"
#include "tests/setup_data/setup_data_fixture.h"
#include "tests/support/print.h"

namespace setup_data_test {
namespace {

// Keeps a default table together with its length, because an array passed by pointer loses it and
// tables of different lengths have to share one vector.
struct TableRef {
  const SETUP_DEFAULT_LIST *entries;
  size_t count;
};
// The argument must be the array itself, not a pointer to it, since ARRAY_SIZE takes the length
// from the array type.
#define T(t)         \
  TableRef {         \
    t, ARRAY_SIZE(t) \
  }

// Ties a variable name to the PCD token that receives the items pointer and the token that
// receives the number of items.
struct Variable {
  const char16_t *name;
  UINTN itemsToken;
  UINTN countToken;
};
const Variable kVariables[] = {{u"Setup", 448, 457},
                               {u"SaSetup", 423, 437},
                               {u"CpuSetup", 449, 430},
                               {u"PchSetup", 425, 431},
                               {u"MeSetup", 450, 452}};

// What the readers should see: per variable, the first table's items in order, then each
// later table's new keys; a later value wins for a key it shares.
std::vector<SETUP_DEFAULT_ITEM> ExpectedItems(const std::vector<TableRef> &tables, const std::u16string &name) {
  // A second, simple model of the merge, kept in table order so that the result can be compared
  // with the published array position by position. Entries without items add nothing, so a
  // variable that is listed but empty gives the same empty result as one that is not listed.
  std::vector<SETUP_DEFAULT_ITEM> items;
  for (const TableRef &t : tables) {
    for (size_t e = 0; e < t.count; ++e) {
      if (t.entries[e].VariableName != name) continue;
      for (UINT64 i = 0; i < t.entries[e].ItemCount; ++i) {
        const SETUP_DEFAULT_ITEM &item = t.entries[e].Items[i];
        auto same = std::find_if(items.begin(), items.end(), [&](const SETUP_DEFAULT_ITEM &o) {
          // Width is part of the key: a 1-byte and a 2-byte item at the same offset are two items,
          // and neither replaces the other.
          return o.Width == item.Width && o.Offset == item.Offset;
        });
        if (same != items.end()) {
          // The value is replaced in place, so the item keeps the position it got from the earlier
          // table. With {1, 0x100, 1} followed by {1, 0x100, 5}, the item stays where it was and
          // ends with value 5.
          same->Value = item.Value;
        } else {
          items.push_back(item);
        }
      }
    }
  }
  return items;
}

std::string Describe(const std::vector<SETUP_DEFAULT_ITEM> &items) {
  // Comparing the text form makes a mismatch print both lists, and the order of items counts in
  // the comparison.
  return dxe_test::DescribeItems(items.data(), items.size());
}

const BOARD_RECORD *RecordsOf(UINTN sku) {
  // Every value other than 1 and 2 falls through to the SKU 3 records, so callers must pass a
  // supported SKU.
  return sku == 1 ? gSku1BoardRecords : sku == 2 ? gSku2BoardRecords : gSku3BoardRecords;
}

void Put(std::vector<uint8_t> &bytes, size_t offset, uint64_t value, size_t width) {
  // Stores the low byte first and cuts the value to width bytes: 0x1234 with width 2 becomes 0x34,
  // 0x12. The caller must make sure that offset + width lies inside the vector.
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Mirrored(UINTN token, const Board &board) {
  return MirroredValue(token, board);
}

// The Setup bytes after the refresh, from the bytes it held before.
std::vector<uint8_t> ExpectedSetup(const Board &board, std::vector<uint8_t> bytes = Pattern(SETUP_DATA_SIZE, 3)) {
  // Each row is the byte offset in Setup, then the source token and the field width. The offsets
  // repeat the record layout by hand, so a shifted field in the structure shows up as a mismatch
  // here.
  const std::pair<size_t, std::pair<UINTN, size_t>> fields[] = {
      {0x8E9, {25, 2}},  {0x8EB, {309, 2}}, {0x8ED, {224, 1}}, {0x8EE, {310, 1}}, {0x8EF, {117, 1}},
      {0x8F0, {260, 1}}, {0x8F1, {10, 2}},  {0x8F3, {267, 1}}, {0x8F4, {276, 1}}};
  // A field whose token is missing keeps the bytes passed in, which is how a skipped refresh is
  // told from one that wrote zero.
  for (const auto &[offset, source] : fields)
    if (!board.missingTokens.count(source.first)) Put(bytes, offset, Mirrored(source.first, board), source.second);
  return bytes;
}

std::vector<uint8_t> ExpectedVolatile(const Board &board) {
  // Starts from the pattern the untouched-variable checks also expect, so bytes outside the fields
  // set below must survive the refresh. Unlike ExpectedSetup, this does not look at missingTokens.
  std::vector<uint8_t> bytes = Pattern(SETUP_VOLATILE_DATA_SIZE, 11);
  Put(bytes, 0, board.boardId, 2);
  Put(bytes, 2, Mirrored(200, board), 1);
  Put(bytes, 3, Mirrored(242, board), 1);
  Put(bytes, 4, Mirrored(24, board), 1);
  // The byte is the inverse of bit 23: a host bridge value of 1 << 23 gives 0, and a value with
  // that bit clear gives 1.
  bytes[5] = (board.hostBridgeE4 & (1u << 23)) == 0 ? 1 : 0;
  bytes[6] = 5;
  Put(bytes, 0x4D, Mirrored(181, board), 1);
  Put(bytes, 0xAB, Mirrored(85, board), 1);
  return bytes;
}

// One board and what it should publish. The order of tables is the merge order and matters,
// because a later table overrides keys of an earlier one.
struct ScenarioCase {
  const char *what;
  Board board;
  std::vector<TableRef> tables;
  bool rootPortPresent;
};

// Sets what the table selection depends on and leaves the remaining Board members at their
// defaults; cases that need other root port or host bridge values change them afterwards.
Board Make(UINTN sku, uint16_t boardId, uint16_t pchDeviceId, uint8_t revision, uint32_t cpuid, bool device20 = true) {
  Board b;
  b.sku = sku;
  b.boardId = boardId;
  b.pchDeviceId = pchDeviceId;
  b.pchRevision = revision;
  b.cpuid1Eax = cpuid;
  b.device20 = device20;
  return b;
}

constexpr uint16_t kSeries1 = 0x4391, kSeries2 = 0xA09F, kOtherPch = 0x7A84;
// A CPUID signature that selects no CPU table in these cases. The low four bits of a signature are
// the stepping, so 0x806C0, 0x806C1 and 0x806C2 are steppings 0, 1 and 2 of one model.
constexpr uint32_t kOtherCpu = 0x000906A3;

std::vector<ScenarioCase> Cases() {
  Board rootPortAbsent = Make(3, 7, kSeries1, 0x30, kOtherCpu);
  rootPortAbsent.rootPortVendor = 0xFFFF;
  Board rootPortBitClear = Make(2, 5, kSeries2, 0x31, kOtherCpu);
  // 0xFFBF is all ones except bit 6 (0x40), so this root port answers with a valid vendor but must
  // still be reported as absent.
  rootPortBitClear.rootPort5A = 0xFFBF;
  rootPortBitClear.hostBridgeE4 = 1u << 23;
  // For series 2 the stepping code in a case name is not the raw revision passed to Make: revision
  // 0x20 is code 0x10, 0x11 is 0x01 and 0x00 is 0xF0, while 0x05 stays 0x05. The SKU 3 cases on
  // series 1 compare the revision itself with 0x20. In the SKU 1 and 2 rows the device 0:20.3
  // table appears with codes 0x00 and 0xF0 alone, so a changed revision can add or drop that table
  // too.
  return {
      {"SKU 1 board 2, other CPU, stepping code 0x00: tables 3, 4 and 9",
       Make(1, 2, kSeries2, 0x10, kOtherCpu),
       {T(gSku1DefaultsPchBelow10), T(gSku1DefaultsPchBelow20), T(gSku1DefaultsDevice20)},
       true},
      {"SKU 1 board 2 without device 0:20.3: tables 3 and 4",
       Make(1, 2, kSeries2, 0x10, kOtherCpu, false),
       {T(gSku1DefaultsPchBelow10), T(gSku1DefaultsPchBelow20)},
       true},
      {"SKU 1 board 1, stepping code 0x05, CPU 0x806C0 stepping 0",
       Make(1, 1, kSeries2, 0x05, 0x000806C0),
       {T(gSku1DefaultsBoard1), T(gSku1DefaultsPchBelow10), T(gSku1DefaultsPchBelow20), T(gSku1DefaultsCpuStepping0)},
       true},
      {"SKU 1 board 2, CPU 0x806C0 stepping 0: not the table for other boards",
       Make(1, 2, kSeries2, 0x31, 0x000806C0),
       {T(gSku1DefaultsCpuStepping0)},
       true},
      {"SKU 1 board 3, stepping code 0xF0, CPU stepping 1",
       Make(1, 3, kSeries2, 0x00, 0x000806C1),
       {T(gSku1DefaultsBoard3), T(gSku1DefaultsPchSteppingF0), T(gSku1DefaultsCpuStepping1), T(gSku1DefaultsDevice20)},
       true},
      {"SKU 1 board 13 on series 1 with CPU 0x806D0: the board table only",
       Make(1, 13, kSeries1, 0x00, 0x000806D0),
       {T(gSku1DefaultsBoard3)},
       true},
      {"SKU 1 board 4, stepping code 0x11, CPU 0x806C0 stepping 0 on another board",
       Make(1, 4, kSeries2, 0x21, 0x000806C0),
       {T(gSku1DefaultsBoard4), T(gSku1DefaultsPchBelow20), T(gSku1DefaultsCpuStepping0),
        T(gSku1DefaultsCpuStepping0OtherBoard)},
       true},
      {"SKU 1 board 15, CPU stepping 2, unknown PCH: no root port",
       Make(1, 15, kOtherPch, 0x00, 0x000806C2),
       {T(gSku1DefaultsBoard15), T(gSku1DefaultsCpuStepping2)},
       false},
      {"SKU 1 board 16", Make(1, 16, kSeries2, 0x31, kOtherCpu), {T(gSku1DefaultsBoard16)}, true},
      {"SKU 1 board 23", Make(1, 23, kSeries2, 0x31, kOtherCpu), {T(gSku1DefaultsBoard23)}, true},
      {"SKU 2 board 12, stepping code 0xF0",
       Make(2, 12, kSeries2, 0x00, kOtherCpu),
       {T(gSku2DefaultsBoard12), T(gSku2DefaultsPchSteppingF0), T(gSku2DefaultsDevice20)},
       true},
      {"SKU 2 board 6, stepping code 0x05, CPU 0x806C0 stepping 0",
       Make(2, 6, kSeries2, 0x05, 0x000806C0),
       {T(gSku2DefaultsBoard5), T(gSku2DefaultsPchBelow10), T(gSku2DefaultsCpuStepping0)},
       true},
      {"SKU 2 board 14, stepping code 0x01 and device 0:20.3: no device table",
       Make(2, 14, kSeries2, 0x11, kOtherCpu),
       {T(gSku2DefaultsBoard5), T(gSku2DefaultsPchBelow10)},
       true},
      {"SKU 2 board 5, stepping code 0x10 is not below 0x10",
       Make(2, 5, kSeries2, 0x20, kOtherCpu),
       {T(gSku2DefaultsBoard5)},
       true},
      {"SKU 2 board 7, stepping code 0xF1 is below neither 0x10 nor 0x20",
       Make(2, 7, kSeries2, 0x01, kOtherCpu),
       {T(gSku2DefaultsBoard5)},
       true},
      {"SKU 2 board 5, root port without bit 6, host bridge bit 23 set",
       rootPortBitClear,
       {T(gSku2DefaultsBoard5)},
       false},
      {"SKU 3 on series 1 below stepping 0x20",
       Make(3, 7, kSeries1, 0x10, kOtherCpu),
       {T(gSku3DefaultsCommon), T(gSku3DefaultsPchBelow20)},
       true},
      {"SKU 3 on series 1 with revision 0xF0: not below 0x20",
       Make(3, 7, kSeries1, 0xF0, kOtherCpu),
       {T(gSku3DefaultsCommon)},
       true},
      {"SKU 3 on series 2 with revision 0x00: the common table only",
       Make(3, 7, kSeries2, 0x00, kOtherCpu),
       {T(gSku3DefaultsCommon)},
       true},
      {"SKU 3, root port vendor 0xFFFF", rootPortAbsent, {T(gSku3DefaultsCommon)}, false},
  };
}

TEST(SetupDataScenario, PublishesWhatTheBoardSelects) {
  for (const ScenarioCase &c : Cases()) {
    SCOPED_TRACE(c.what);
    // Every case gets its own machine, so tokens written and variables changed by one board cannot
    // satisfy the checks of the next.
    SetupDataMachine m(c.board);
    sim::Boot &boot = m.Boot();

    // Default lists, as the readers of each token pair see them.
    for (const Variable &v : kVariables) {
      SCOPED_TRACE(dxe_test::Narrow(v.name));
      const auto expected = ExpectedItems(c.tables, v.name);
      const auto published = m.Published(v.itemsToken, v.countToken);
      // No items means neither token of the pair is written: a reader is not handed an empty array
      // or a count of zero.
      if (expected.empty()) {
        EXPECT_FALSE(published.has_value());
        EXPECT_FALSE(m.Written(v.countToken));
      } else {
        ASSERT_TRUE(published.has_value());
        EXPECT_EQ(Describe(*published), Describe(expected));
      }
    }

    // Board records: the SKU's three records in its own array of the module state.
    const UINTN sku = c.board.sku;
    const auto *records = reinterpret_cast<const BOARD_RECORD *>(m.Token(475));
    // The mSetupData linked into this test is the driver's own state only when the driver does not
    // come from an image, so the address is compared just then. The content check below holds in
    // both cases.
    if (!efi_test::DriversFromImages()) {
      // SKU numbers start at 1 and the array at 0, so SKU 3 uses row 2.
      EXPECT_EQ(records, &mSetupData.BoardRecords[sku - 1][0]);
    }
    EXPECT_EQ(m.Token(424), 3u);
    // Stops before memcmp reads through a null pointer.
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(std::memcmp(records, RecordsOf(sku), 3 * sizeof(BOARD_RECORD)), 0);

    // Board facts.
    EXPECT_EQ(m.Token(462), c.rootPortPresent ? 1u : 0u);
    EXPECT_EQ(m.Token(458), 9u);
    EXPECT_EQ(m.Written(473), sku == 3);
    // Token 473 is read only where it should have been written; for the other SKUs the missing
    // write is the whole expectation.
    if (sku == 3) {
      EXPECT_EQ(m.Token(473), 17u);
    }
    EXPECT_EQ(m.Token(420), reinterpret_cast<uint64_t>(boot.Pcds().GetPointer(1)));
    // The token carries a function address as an integer. The cast must match the driver's
    // signature, including EFIAPI, or the call would pass its argument by the wrong convention.
    auto getBoardId = reinterpret_cast<EFI_STATUS(EFIAPI *)(UINT16 *)>(m.Token(441));
    UINT16 boardId = 0;
    // Both statuses start with a value the checks below reject, so a call that did not happen
    // cannot pass for one that returned the right result.
    EFI_STATUS status = EFI_NOT_STARTED;
    EFI_STATUS nullStatus = EFI_SUCCESS;
    EXPECT_TRUE(boot.Run([&] {
      status = getBoardId(&boardId);
      nullStatus = getBoardId(nullptr);
    }));
    EXPECT_EQ(nullStatus, EFI_INVALID_PARAMETER);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(boardId, c.board.boardId);

    // The two variables: the listed fields refreshed, every other byte as it was.
    EXPECT_EQ(m.VariableBytes(u"Setup"), ExpectedSetup(c.board));
    EXPECT_EQ(m.VariableAttributes(u"Setup"), kSetupAttributes);
    EXPECT_EQ(m.VariableBytes(u"SetupVolatileData"), ExpectedVolatile(c.board));
    EXPECT_EQ(m.VariableAttributes(u"SetupVolatileData"), EFI_VARIABLE_BOOTSERVICE_ACCESS);

    // Only the published arrays outlive the handler: their readers own them.
    for (const sim::PoolBlock &leak : boot.Leaks()) {
      bool published = false;
      for (const Variable &v : kVariables)
        published |= m.Written(v.itemsToken) && m.Token(v.itemsToken) == reinterpret_cast<uint64_t>(leak.address);
      EXPECT_TRUE(published) << boot.LeakReport();
    }
  }
}

// Uses literal offsets and values for one board on both sides of the 0x20 revision limit. They do
// not pass through ExpectedItems, so they also catch an error that the model and the driver would
// share.
TEST(SetupDataScenario, TellingRowsOfSku3) {
  SetupDataMachine early(Make(3, 7, kSeries1, 0x10, kOtherCpu));
  early.Boot();
  const auto cpu = early.Published(449, 430);
  ASSERT_TRUE(cpu.has_value());
  ASSERT_EQ(cpu->size(), 1u);
  EXPECT_EQ((*cpu)[0].Width, 1u);
  EXPECT_EQ((*cpu)[0].Offset, 304u);
  EXPECT_EQ((*cpu)[0].Value, 0u);
  const auto pch = early.Published(425, 431);
  ASSERT_TRUE(pch.has_value());
  EXPECT_EQ(pch->size(), 18u);  // the stepping table overrides, it adds no keys
  for (const auto &item : *pch)
    if (item.Offset == 1706 || item.Offset == 1707) {
      EXPECT_EQ(item.Value, 0u) << item.Offset;
    }

  // Revision 0x20 is the first one not below the limit, so the stepping table is not merged and
  // the two offsets keep the nonzero values of the common table.
  SetupDataMachine later(Make(3, 7, kSeries1, 0x20, kOtherCpu));
  later.Boot();
  const auto laterPch = later.Published(425, 431);
  ASSERT_TRUE(laterPch.has_value());
  for (const auto &item : *laterPch)
    if (item.Offset == 1706 || item.Offset == 1707) {
      EXPECT_NE(item.Value, 0u) << item.Offset;
    }
}

TEST(SetupDataScenario, RootPortVendorAllOnesIsNotReadFurther) {
  Board board = Make(1, 2, kSeries2, 0x10, kOtherCpu);
  board.rootPortVendor = 0xFFFF;
  SetupDataMachine m(board);
  m.Boot();
  EXPECT_EQ(m.Token(462), 0u);
  // These two reads show that the driver got as far as the vendor ID. Without them, the missing
  // read of 0x5A could just as well come from an earlier exit.
  EXPECT_TRUE(m.Pci().WasRead(sim::PciModel::SidebandAddress(0x80, 0)));
  EXPECT_TRUE(m.Pci().WasRead(sim::PciModel::ConfigAddress(28, board.rootPortFunction, 0)));
  EXPECT_FALSE(m.Pci().WasRead(sim::PciModel::ConfigAddress(28, board.rootPortFunction, 0x5A)));
}

TEST(SetupDataScenario, UnsupportedSkuInstallsNothingAndWritesNothing) {
  // The values directly below and above the supported range of 1 to 3. The board otherwise has a
  // PCH and CPU that select tables for SKU 1, so the SKU alone must stop the driver.
  for (UINTN sku : {0u, 4u}) {
    SCOPED_TRACE(sku);
    Board board = Make(sku, 1, kSeries2, 0x10, 0x000806C0);
    SetupDataMachine m(board);
    sim::Boot &boot = m.Boot();
    EXPECT_EQ(boot.Platform().FindProtocol(SetupDataMachine::kBoardNotifyGuid), nullptr);
    // An event registered in spite of the unsupported SKU would fire on these signals and leave a
    // write behind.
    m.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    m.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
    EXPECT_TRUE(boot.Pcds().Writes().empty());
    EXPECT_EQ(m.VariableBytes(u"Setup"), Pattern(SETUP_DATA_SIZE, 3));
    EXPECT_EQ(m.VariableBytes(u"SetupVolatileData"), Pattern(SETUP_VOLATILE_DATA_SIZE, 11));
  }
}

TEST(SetupDataScenario, MissingPcdProtocolsChangeNothing) {
  const EFI_GUID pcd = PCD_PROTOCOL_GUID, info = EFI_GET_PCD_INFO_PROTOCOL_GUID;
  for (const EFI_GUID *missing : {&pcd, &info}) {
    SetupDataMachine m(Make(2, 5, kSeries2, 0x00, kOtherCpu));
    // The callback runs after power-on and before the driver is loaded, so the driver meets a
    // platform where the protocol is already gone. Each of the two protocols is removed alone,
    // which shows that both are needed.
    sim::Boot &boot = m.PowerOnAndLoad([&](sim::Boot &b) {
      for (EFI_HANDLE h : b.Platform().HandlesWith(*missing))
        EXPECT_EQ(b.Platform().UninstallProtocolInterface(h, missing, b.Platform().ProtocolOn(h, *missing)),
                  EFI_SUCCESS);
    });
    // PowerOnAndLoad stops short of PCI enumeration, so the test signals it by hand; otherwise the
    // empty write list would prove nothing about the handler.
    m.InstallPciEnumerationComplete();
    m.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    EXPECT_TRUE(boot.Pcds().Writes().empty());
    EXPECT_EQ(m.VariableBytes(u"Setup"), Pattern(SETUP_DATA_SIZE, 3));
    EXPECT_EQ(m.VariableBytes(u"SetupVolatileData"), Pattern(SETUP_VOLATILE_DATA_SIZE, 11));
  }
}

TEST(SetupDataScenario, MissingPcdTokensAreNotMirrored) {
  Board board = Make(1, 2, kSeries2, 0x31, kOtherCpu);
  // Token 25 feeds the Setup field at 0x8E9, and token 1 holds the pointer that is handed on
  // through token 420.
  board.missingTokens = {25, 1};
  SetupDataMachine m(board);
  m.Boot();
  // The field of the missing token keeps its bytes; the others are refreshed.
  EXPECT_EQ(m.VariableBytes(u"Setup"), ExpectedSetup(board));
  // Shows that the missing token makes a difference to the bytes, so the comparison above cannot
  // pass with the field refreshed.
  EXPECT_NE(m.VariableBytes(u"Setup"), ExpectedSetup(Make(1, 2, kSeries2, 0x31, kOtherCpu)));
  // No pointer to hand on.
  EXPECT_FALSE(m.Written(420));
  EXPECT_EQ(m.Token(458), 9u);
}

// Each row sets one of these flags. They are applied to the variable store before boot, so the
// handler meets the problem on its first run.
struct VariableFaultCase {
  const char *what;
  bool dropVolatile;
  bool dropSetup;
  bool failVolatileWrite;
  bool setupShorter;
};

TEST(SetupDataScenario, VariableProblems) {
  const VariableFaultCase cases[] = {
      {"SetupVolatileData missing", true, false, false, false},
      {"Setup missing", false, true, false, false},
      {"SetupVolatileData write fails", false, false, true, false},
      {"Setup stored shorter is written whole", false, false, false, true},
  };
  for (const VariableFaultCase &c : cases) {
    SCOPED_TRACE(c.what);
    Board board = Make(2, 12, kSeries2, 0x31, kOtherCpu);
    SetupDataMachine m(board);
    sim::VariableStore &vars = m.Machine().Variables();
    if (c.dropVolatile) vars.Erase(u"SetupVolatileData", SetupDataMachine::kSetupGuid);
    if (c.dropSetup) vars.Erase(u"Setup", SetupDataMachine::kSetupGuid);
    if (c.setupShorter) vars.Put(u"Setup", SetupDataMachine::kSetupGuid, kSetupAttributes, Pattern(0x900, 3));
    if (c.failVolatileWrite) vars.InjectSetFault({EFI_DEVICE_ERROR, 0, true, u"SetupVolatileData"});
    m.Boot();

    // The rest of the handler still ran.
    EXPECT_EQ(m.Token(458), 9u);
    if (c.setupShorter) {
      // The stored 0x900 bytes already cover the last refreshed field at 0x8F4. The write extends
      // the variable to SETUP_DATA_SIZE, and the bytes from 0x900 on become zero.
      std::vector<uint8_t> before = Pattern(0x900, 3);
      before.resize(SETUP_DATA_SIZE, 0);
      EXPECT_EQ(m.VariableBytes(u"Setup"), ExpectedSetup(board, before));
      continue;
    }
    // The two variables are refreshed as a pair: when either is missing or the SetupVolatileData
    // write fails, the other one keeps its old bytes too. A variable that was dropped must not be
    // created, which reads here as an empty vector.
    EXPECT_EQ(m.VariableBytes(u"Setup"), c.dropSetup ? std::vector<uint8_t>{} : Pattern(SETUP_DATA_SIZE, 3));
    EXPECT_EQ(m.VariableBytes(u"SetupVolatileData"),
              c.dropVolatile ? std::vector<uint8_t>{} : Pattern(SETUP_VOLATILE_DATA_SIZE, 11));
  }
}

TEST(SetupDataScenario, PciEnumerationCompleteBeforeTheDriverRunsSlot0FromTheEntry) {
  SetupDataMachine m(Make(1, 3, kSeries2, 0x00, kOtherCpu));
  m.PowerOnAndLoad([&](sim::Boot &boot) {
    // A null handle asks for a new one. The protocol is in place before the driver loads, so its
    // installation cannot notify the driver and the entry point has to find it.
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(boot.Platform().InstallProtocolInterface(&handle, &SetupDataMachine::kPciEnumerationCompleteGuid,
                                                       EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
  });
  EXPECT_EQ(m.WriteCount(458), 1u);
  EXPECT_TRUE(m.Written(448));

  // The notification stays armed: a later installation runs the handler again, with new arrays.
  const uint64_t firstSetupItems = m.Token(448);
  m.InstallPciEnumerationComplete();
  EXPECT_EQ(m.WriteCount(458), 2u);
  // The first array is still allocated because its readers own it, so a new allocation cannot have
  // the same address.
  EXPECT_NE(m.Token(448), firstSetupItems);
  EXPECT_EQ(m.Token(424), 3u);
}

TEST(SetupDataScenario, NothingRunsBeforePciEnumerationCompletes) {
  SetupDataMachine m(Make(1, 3, kSeries2, 0x00, kOtherCpu));
  sim::Boot &boot = m.PowerOnAndLoad();
  // The entry point has run and installed its protocol, which shows that the missing writes below
  // come from waiting and not from a driver that failed to load.
  EXPECT_NE(boot.Platform().FindProtocol(SetupDataMachine::kBoardNotifyGuid), nullptr);
  EXPECT_FALSE(m.Written(458));
  EXPECT_EQ(m.VariableBytes(u"Setup"), Pattern(SETUP_DATA_SIZE, 3));
}

}  // namespace
}  // namespace setup_data_test
