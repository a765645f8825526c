/*
 * Checks how Setup and SetupVolatileData are read, changed and written back, against a simulated
 * variable store. A test puts raw bytes into the store, runs an update with a callback that edits
 * the record in memory, and then compares the stored bytes, the attributes and the number of
 * writes in setCalls_. The paired update reads both variables before it writes either, and writes
 * SetupVolatileData before Setup. A missing variable, an oversized one, a failed allocation or a
 * callback that declines must therefore leave the store as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/lib/uefi_lib.h"
#include "common/setup_variables.h"
#include "sim/core/platform.h"
#include "sim/runtime/variable_store.h"
#include "tests/support/platform_with_variables.h"

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

class SetupVariables : public dxe_test::PlatformWithVariables {
 protected:
  // Goes straight to the store and not through the services under test, so preparing a variable
  // does not raise setCalls_.
  void Put(const char16_t *name, UINT32 attributes, const std::vector<uint8_t> &data) {
    store_.Put(name, gSetupVariableGuid, attributes, data);
  }
  // Returns null when the variable does not exist, which the tests use to show that an update
  // created nothing.
  const sim::Variable *Find(const char16_t *name) { return store_.Find(name, gSetupVariableGuid); }

  // The generator gives the same bytes for the same seed on every run, so a failure can be
  // repeated. Different seeds keep the two records from matching if one were written in place of
  // the other.
  static std::vector<uint8_t> Random(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto &b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
  }
};

// An update callback that changes a single byte. Returning TRUE lets the write go ahead.
BOOLEAN EFIAPI ClearEraseRequest(VOID *data, UINTN size, VOID *) {
  EXPECT_EQ(size, sizeof(SETUP_DATA));
  static_cast<SETUP_DATA *>(data)->DiskEraseRequest = 0;
  return TRUE;
}

// Returning FALSE ends the update with EFI_ABORTED before the write.
BOOLEAN EFIAPI Decline(VOID *, UINTN, VOID *) {
  return FALSE;
}

// Fills every field the two records name with a marker value.
BOOLEAN EFIAPI FillRecords(SETUP_VOLATILE_DATA *volatileData, SETUP_DATA *setup, VOID *) {
  // The two bytes of the 16-bit markers differ, so a wrong byte order or a field shifted by one is
  // visible in the stored data.
  volatileData->BoardId = 0x1234;
  volatileData->PcdToken200 = 3;
  volatileData->PcdToken242 = 0x42;
  volatileData->PcdToken24 = 0x24;
  volatileData->HostBridgeCapability = 1;
  volatileData->FixedValue = SETUP_VOLATILE_FIXED_VALUE;
  volatileData->PcdToken181 = TRUE;
  volatileData->PcdToken85 = 0x85;
  setup->PcdToken25 = 0x2525;
  setup->PcdToken309 = 0x3093;
  setup->PcdToken224 = TRUE;
  setup->PcdToken310 = 0x10;
  setup->PcdToken117 = 0x17;
  setup->PcdToken260 = 0x60;
  setup->BoardId = 0x1234;
  setup->PcdToken267 = TRUE;
  setup->PcdToken276 = 0x76;
  return TRUE;
}

struct Field {
  size_t offset, width;
};
// Every named field, by record.
const Field kSetupFields[] = {{0x755, 1}, {0x756, 1}, {0x8E9, 2}, {0x8EB, 2}, {0x8ED, 1}, {0x8EE, 1},
                              {0x8EF, 1}, {0x8F0, 1}, {0x8F1, 2}, {0x8F3, 1}, {0x8F4, 1}};
// The offsets are written out and not taken from the structure, so a change of its layout is
// noticed.
const Field kVolatileFields[] = {{0, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {0x4D, 1}, {0xAB, 1}};

template <size_t N>
bool IsFieldByte(const Field (&fields)[N], size_t offset) {
  for (const Field &f : fields)
    if (offset >= f.offset && offset < f.offset + f.width) return true;
  return false;
}

// Every byte no field names comes back as it was; the fields hold what the writer put.
TEST_F(SetupVariables, PairedRefreshKeepsEveryOtherByte) {
  const std::vector<uint8_t> setup = Random(SETUP_DATA_SIZE, 1);
  const std::vector<uint8_t> volatileData = Random(SETUP_VOLATILE_DATA_SIZE, 2);
  Put(u"Setup", kNvBsRt, setup);
  Put(u"SetupVolatileData", kBs, volatileData);

  ASSERT_EQ(UpdateSetupRecords(FillRecords, nullptr), EFI_SUCCESS);

  const sim::Variable *storedSetup = Find(u"Setup");
  const sim::Variable *storedVolatile = Find(u"SetupVolatileData");
  // The sizes are asserted first because the loops below index up to the full record size.
  ASSERT_EQ(storedSetup->data.size(), SETUP_DATA_SIZE);
  ASSERT_EQ(storedVolatile->data.size(), SETUP_VOLATILE_DATA_SIZE);
  EXPECT_EQ(storedSetup->attributes, kNvBsRt);
  EXPECT_EQ(storedVolatile->attributes, kBs);
  for (size_t i = 0; i < SETUP_DATA_SIZE; ++i) {
    // DiskEraseMode and DiskEraseRequest are named but this writer leaves them.
    if (IsFieldByte(kSetupFields, i) && i != 0x755 && i != 0x756) continue;
    ASSERT_EQ(storedSetup->data[i], setup[i]) << "Setup byte " << i;
  }
  for (size_t i = 0; i < SETUP_VOLATILE_DATA_SIZE; ++i) {
    if (IsFieldByte(kVolatileFields, i)) continue;
    ASSERT_EQ(storedVolatile->data[i], volatileData[i]) << "SetupVolatileData byte " << i;
  }
  // Little-endian, at the listed offsets.
  EXPECT_EQ(storedSetup->data[0x8F1], 0x34);
  EXPECT_EQ(storedSetup->data[0x8F2], 0x12);
  EXPECT_EQ(storedSetup->data[0x8F4], 0x76);
  EXPECT_EQ(storedVolatile->data[0], 0x34);
  EXPECT_EQ(storedVolatile->data[6], 5);
  EXPECT_EQ(storedVolatile->data[0xAB], 0x85);
}

// Setup goes back with the attributes it was read with, whatever they are.
TEST_F(SetupVariables, SetupKeepsTheAttributesRead) {
  for (UINT32 attributes : {kNvBsRt, EFI_VARIABLE_NON_VOLATILE | kBs, kBs}) {
    std::vector<uint8_t> setup(SETUP_DATA_SIZE, 0);
    // Bytes 0x756 is DiskEraseRequest. It starts at 1 and must end at 0, which proves that a write
    // took place and the attributes were not merely left alone.
    setup[0x756] = 1;
    // Emptied for each set of attributes, so what is found afterwards comes from this round.
    store_.Clear();
    Put(u"Setup", attributes, setup);
    ASSERT_EQ(UpdateSetupVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, SETUP_DATA_SIZE, SETUP_KEEP_ATTRIBUTES,
                                  ClearEraseRequest, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(Find(u"Setup")->attributes, attributes);
    EXPECT_EQ(Find(u"Setup")->data[0x756], 0);
  }
}

// A shorter stored copy is written back at full size, zero past its old length.
TEST_F(SetupVariables, ShortStoredCopyIsWrittenAtFullSize) {
  // The 1000 bytes end before the first named field at 0x755, so every field lies in the part that
  // the stored copy does not cover.
  const std::vector<uint8_t> shortSetup(1000, 0x77);
  Put(u"Setup", kNvBsRt, shortSetup);
  Put(u"SetupVolatileData", kBs, std::vector<uint8_t>(10, 0x66));

  ASSERT_EQ(UpdateSetupRecords(FillRecords, nullptr), EFI_SUCCESS);
  const std::vector<uint8_t> &setup = Find(u"Setup")->data;
  ASSERT_EQ(setup.size(), SETUP_DATA_SIZE);
  for (size_t i = 0; i < SETUP_DATA_SIZE; ++i) {
    if (IsFieldByte(kSetupFields, i) && i != 0x755 && i != 0x756) continue;
    ASSERT_EQ(setup[i], i < 1000 ? 0x77 : 0) << i;
  }
  const std::vector<uint8_t> &volatileData = Find(u"SetupVolatileData")->data;
  ASSERT_EQ(volatileData.size(), SETUP_VOLATILE_DATA_SIZE);
  // Bytes 0 to 6 are overwritten by fields and the stored copy has ten bytes, so byte 7 shows that
  // old content is kept and byte 10 that the rest is zero.
  EXPECT_EQ(volatileData[7], 0x66);
  EXPECT_EQ(volatileData[10], 0);
  EXPECT_EQ(volatileData[SETUP_VOLATILE_DATA_SIZE - 1], 0);
}

// Whatever stops a refresh before its writes, nothing is written and no variable appears.
TEST_F(SetupVariables, NothingIsWrittenWhenAReadFails) {
  struct Case {
    const char *what;
    bool haveSetup, haveVolatile;
    size_t setupSize;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"Setup missing", false, true, SETUP_DATA_SIZE, EFI_NOT_FOUND},
      {"SetupVolatileData missing", true, false, SETUP_DATA_SIZE, EFI_NOT_FOUND},
      {"both missing", false, false, SETUP_DATA_SIZE, EFI_NOT_FOUND},
      // Larger than the record: GetVariable says EFI_BUFFER_TOO_SMALL and it is left alone.
      {"Setup larger than the record", true, true, SETUP_DATA_SIZE + 1, EFI_BUFFER_TOO_SMALL},
  };
  for (const Case &c : cases) {
    store_.Clear();
    // Reset for each case, so the count covers this one update.
    setCalls_ = 0;
    if (c.haveSetup) Put(u"Setup", kNvBsRt, std::vector<uint8_t>(c.setupSize, 0xEE));
    if (c.haveVolatile) Put(u"SetupVolatileData", kBs, std::vector<uint8_t>(SETUP_VOLATILE_DATA_SIZE, 0xDD));
    EXPECT_EQ(UpdateSetupRecords(FillRecords, nullptr), c.expected) << c.what;
    EXPECT_EQ(setCalls_, 0) << c.what;
    // Compares existence before and after: a variable that was missing must not appear, and one
    // that was present must not be deleted.
    EXPECT_EQ(Find(u"Setup") != nullptr, c.haveSetup) << c.what;
    EXPECT_EQ(Find(u"SetupVolatileData") != nullptr, c.haveVolatile) << c.what;
    if (c.haveSetup) {
      EXPECT_EQ(Find(u"Setup")->data, std::vector<uint8_t>(c.setupSize, 0xEE)) << c.what;
    }
  }

  // The update of a single variable follows the same rule: a failed read ends it without a write.
  setCalls_ = 0;
  store_.Clear();
  EXPECT_EQ(UpdateSetupVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, SETUP_DATA_SIZE, SETUP_KEEP_ATTRIBUTES,
                                ClearEraseRequest, nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(setCalls_, 0);
  EXPECT_EQ(Find(u"Setup"), nullptr);
}

// A failed SetupVolatileData write means Setup is not written either.
TEST_F(SetupVariables, FailedVolatileWriteSkipsSetup) {
  const std::vector<uint8_t> setup = Random(SETUP_DATA_SIZE, 3);
  Put(u"Setup", kNvBsRt, setup);
  // Stored with other attributes: the store refuses a write with BOOTSERVICE_ACCESS alone.
  Put(u"SetupVolatileData", kBs | EFI_VARIABLE_RUNTIME_ACCESS, std::vector<uint8_t>(SETUP_VOLATILE_DATA_SIZE, 1));
  EXPECT_TRUE(EFI_ERROR(UpdateSetupRecords(FillRecords, nullptr)));
  // The refused write is counted, so 1 means that SetupVolatileData was tried and Setup was not.
  EXPECT_EQ(setCalls_, 1);
  EXPECT_EQ(Find(u"Setup")->data, setup);

  // Replaces the variable with one of the accepted attributes, so the failure below can come from
  // the injected fault alone.
  store_.Erase(u"SetupVolatileData", gSetupVariableGuid);
  Put(u"SetupVolatileData", kBs, std::vector<uint8_t>(SETUP_VOLATILE_DATA_SIZE, 1));
  store_.InjectSetFault({EFI_DEVICE_ERROR, 0, false, std::u16string(u"SetupVolatileData")});
  setCalls_ = 0;
  EXPECT_EQ(UpdateSetupRecords(FillRecords, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(setCalls_, 1);
  EXPECT_EQ(Find(u"Setup")->data, setup);

  // Without the fault the same refresh writes both, SetupVolatileData first.
  setCalls_ = 0;
  // The fault was used up by the call above and needs no clearing. Both variables are still in the
  // store, because the failed refresh changed neither.
  EXPECT_EQ(UpdateSetupRecords(FillRecords, nullptr), EFI_SUCCESS);
  EXPECT_EQ(setCalls_, 2);
}

TEST_F(SetupVariables, DeclinedUpdateOrNoPoolWritesNothing) {
  Put(u"Setup", kNvBsRt, std::vector<uint8_t>(SETUP_DATA_SIZE, 1));
  Put(u"SetupVolatileData", kBs, std::vector<uint8_t>(SETUP_VOLATILE_DATA_SIZE, 1));
  EXPECT_EQ(UpdateSetupVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, SETUP_DATA_SIZE, SETUP_KEEP_ATTRIBUTES,
                                Decline, nullptr),
            EFI_ABORTED);
  // The refresh makes at least two allocations before its first write. Failing either one must
  // give the same result, including the second, when the first is already held.
  for (uint64_t nth : {1, 2}) {
    platform_.Memory().FailNth(nth);
    EXPECT_EQ(UpdateSetupRecords(FillRecords, nullptr), EFI_OUT_OF_RESOURCES) << nth;
  }
  platform_.Memory().FailNth(1);
  EXPECT_EQ(UpdateSetupVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, SETUP_DATA_SIZE, SETUP_KEEP_ATTRIBUTES,
                                ClearEraseRequest, nullptr),
            EFI_OUT_OF_RESOURCES);
  // The counter is not reset in this test, so this one check covers all four updates above.
  EXPECT_EQ(setCalls_, 0);
}

// The plain read zero-fills, reports the attributes, and a write never deletes.
TEST_F(SetupVariables, ReadAndWriteHelpers) {
  std::vector<uint8_t> stored(100, 0x11);
  stored[0] = 0x22;
  Put(u"Setup", kNvBsRt, stored);
  SETUP_DATA setup;
  // Filled with 0xCC, so the zero found past the stored 100 bytes must come from the read and not
  // from the buffer's earlier content.
  std::memset(&setup, 0xCC, sizeof(setup));
  UINT32 attributes = 0;
  ASSERT_EQ(ReadSetupData(&setup, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(setup.Reserved0[0], 0x22);
  EXPECT_EQ(setup.DiskEraseRequest, 0);  // past the stored copy

  EXPECT_EQ(WriteSetupData(&setup, 0), EFI_INVALID_PARAMETER);  // attributes 0 would delete it
  EXPECT_NE(Find(u"Setup"), nullptr);
  setup.DiskEraseMode = DISK_ERASE_MODE_REAL;
  // Writes with the attributes the read returned. The stored copy grows from 100 bytes to the full
  // record, and the changed DiskEraseMode lands at 0x755.
  ASSERT_EQ(WriteSetupData(&setup, attributes), EFI_SUCCESS);
  EXPECT_EQ(Find(u"Setup")->data.size(), SETUP_DATA_SIZE);
  EXPECT_EQ(Find(u"Setup")->data[0x755], 1);

  SETUP_VOLATILE_DATA volatileData;
  // The attributes pointer may be null. The buffer starts uninitialized and is all zero after the
  // failed read, so a caller that ignores the status sees no leftover memory.
  EXPECT_EQ(ReadSetupVolatileData(&volatileData, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(std::all_of(reinterpret_cast<uint8_t *>(&volatileData),
                          reinterpret_cast<uint8_t *>(&volatileData) + sizeof(volatileData),
                          [](uint8_t b) { return b == 0; }));
}

TEST(SetupVariableTable, NamesGuidsAndSizes) {
  EXPECT_EQ(std::u16string(gSetupVariableTable[SetupVariableSetup].Name), u"Setup");
  EXPECT_EQ(gSetupVariableTable[SetupVariablePch].Size, 1740u);
  EXPECT_EQ(gSetupVariableTable[SetupVariableMe].Guid.Data1, 0x5432122Du);
  EXPECT_EQ(gSetupVariableTable[SetupVariableCpu].Guid.Data4[7], 0x32);
  // The table and the separate GUID constants describe the same variables and must agree, or code
  // using one would miss a variable stored through the other.
  EXPECT_TRUE(gSetupVariableTable[SetupVariableSetup].Guid == gSetupVariableGuid);
  EXPECT_TRUE(gSetupVariableTable[SetupVariableSa].Guid == gSaSetupVariableGuid);
}

}  // namespace
