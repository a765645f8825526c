// ProcessCapsules end to end for capsules handed over in memory and the backup file.
#include <gtest/gtest.h>

#include <cstring>

#include "common/uefi/hob.h"
#include "tests/capsule_update/capsule_fixture.h"

namespace capsule_test {
namespace {

const EFI_GUID kTypeA = sim::TestGuid(0xA1);
const EFI_GUID kTypeB = sim::TestGuid(0xB1);
const EFI_GUID kVendorCapsule = sim::TestGuid(0xC0FE);
constexpr EFI_GUID kFmpCapsuleGuid = EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID;

TEST(MemoryCapsules, NothingToDoOnlyWritesCapsuleMax) {
  CapsuleMachine m;
  RunOutcome run = m.Run();
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(run.entryStatus, EFI_SUCCESS);
  EXPECT_EQ(run.status, EFI_SUCCESS);
  EXPECT_FALSE(run.reset.has_value());
  EXPECT_EQ(run.leaks, "");
  auto max = m.Variable(u"CapsuleMax", kCapsuleReportGuid);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(max->data()), max->size() / 2), u"Capsule0064");
  // Written afresh by every run: it must not survive a reset.
  EXPECT_EQ(m.machine.Variables().Find(u"CapsuleMax", kCapsuleReportGuid)->attributes,
            static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
  EXPECT_FALSE(m.Variable(u"CapsuleLast", kCapsuleReportGuid).has_value());
  EXPECT_TRUE(m.Records().empty());
}

// Three HOBs, two of them FMP capsules: all handled in HOB order, then one cold reset
// before the disk step could consume OsIndications.
TEST(MemoryCapsules, ThreeHobsTwoFmpCapsulesOneColdReset) {
  CapsuleMachine m;
  auto fmpA = m.AddFmp("fmpA", kTypeA);
  auto fmpB = m.AddFmp("fmpB", kTypeB);
  auto handler = std::make_shared<sim::CapsuleHandler>(kVendorCapsule);
  m.machine.AddDevice(handler);
  m.SetOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);

  std::vector<std::string> order;
  fmpA->SetEnterHook([&](const sim::SetImageRecord &) {
    order.push_back("A");
    EXPECT_TRUE(handler->Calls().empty());  // the vendor capsule lies behind it
  });
  fmpB->SetEnterHook([&](const sim::SetImageRecord &) {
    order.push_back("B");
    EXPECT_EQ(handler->Calls().size(), 1u);
  });

  sim::FmpPayload a = Payload(kTypeA, 2, 0, 96, 0x11);
  sim::FmpPayload b = Payload(kTypeB, 2, 0, 80, 0x22);
  m.AddHobCapsule(FmpCapsule({a}));
  std::vector<uint8_t> body = Pattern(40, 0x33);
  m.AddHobCapsule(sim::BuildPlainCapsule(kVendorCapsule, body));
  m.AddHobCapsule(FmpCapsule({b}));

  RunOutcome run = m.Run();
  EXPECT_FALSE(run.returned);
  ASSERT_TRUE(run.reset.has_value());
  EXPECT_EQ(run.reset->type, EfiResetCold);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(fmpA->Records().size(), 1u);
  EXPECT_EQ(fmpA->Records()[0].image, ExpectedImage(a));
  ASSERT_EQ(fmpB->Records().size(), 1u);
  EXPECT_EQ(fmpB->Records()[0].image, ExpectedImage(b));

  auto records = m.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, u"Capsule0000");
  EXPECT_EQ(records[0].imageTypeId, kTypeA);
  EXPECT_EQ(records[1].name, u"Capsule0001");
  EXPECT_EQ(records[1].imageTypeId, kTypeB);
  EXPECT_EQ(records[1].status, EFI_SUCCESS);
  EXPECT_EQ(records[1].fileName, u"");

  EXPECT_EQ(m.OsIndications(), EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);  // disk step never ran
  EXPECT_FALSE(m.BackupExists());
}

TEST(MemoryCapsules, NonFmpCapsulesOnlyGoToTheirProtocolWithoutReset) {
  CapsuleMachine m;
  auto handler = std::make_shared<sim::CapsuleHandler>(kVendorCapsule, EFI_DEVICE_ERROR);
  m.machine.AddDevice(handler);
  std::vector<uint8_t> capsule = sim::BuildPlainCapsule(kVendorCapsule, Pattern(100, 1));
  m.AddHobCapsule(capsule);
  // Nobody is installed under this one: it has no effect at all.
  m.AddHobCapsule(sim::BuildPlainCapsule(sim::TestGuid(0xDEAD), Pattern(10, 2)));

  RunOutcome run = m.Run();
  ASSERT_TRUE(run.returned);
  EXPECT_FALSE(run.reset.has_value());
  EXPECT_EQ(run.leaks, "");
  ASSERT_EQ(handler->Calls().size(), 1u);
  EXPECT_EQ(handler->Calls()[0].size, capsule.size());
  EXPECT_EQ(handler->Calls()[0].bytes, capsule);
  EXPECT_TRUE(m.Records().empty());
  EXPECT_FALSE(m.BackupExists());
  EXPECT_EQ(m.esp->Calls(sim::FsOp::Write), 0u);
}

// One level of wrapping is removed; the backup and the record describe the inner FMP
// capsule. A wrapper inside a wrapper is refused.
TEST(MemoryCapsules, WrapperCapsuleIsUnwrappedOnce) {
  for (unsigned wrapper = 0; wrapper < 6; wrapper++) {
    SCOPED_TRACE(wrapper);
    CapsuleMachine m;
    auto fmp = m.AddFmp("fmp", kTypeA);
    sim::FmpPayload payload = Payload(kTypeA);
    std::vector<uint8_t> inner = FmpCapsule({payload});
    std::vector<uint8_t> backup;
    fmp->SetEnterHook(
        [&](const sim::SetImageRecord &) { backup = m.esp->ReadFile(u"\\CapUptBkTemp").value_or(backup); });
    m.AddHobCapsule(sim::BuildWrapperCapsule(sim::capsule_guids::kWrappers[wrapper], inner, 0, 32));

    RunOutcome run = m.Run();
    ASSERT_TRUE(run.reset.has_value());
    EXPECT_EQ(run.reset->type, EfiResetCold);
    ASSERT_EQ(fmp->Records().size(), 1u);
    EXPECT_EQ(fmp->Records()[0].image, ExpectedImage(payload));
    EXPECT_EQ(backup, inner);
    auto records = m.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].capsuleGuid, kFmpCapsuleGuid);
    EXPECT_FALSE(m.BackupExists());
  }

  CapsuleMachine m;
  auto fmp = m.AddFmp("fmp", kTypeA);
  std::vector<uint8_t> inner =
      sim::BuildWrapperCapsule(sim::capsule_guids::kWrappers[1], FmpCapsule({Payload(kTypeA)}));
  m.AddHobCapsule(sim::BuildWrapperCapsule(sim::capsule_guids::kWrappers[0], inner));
  RunOutcome run = m.Run();
  EXPECT_TRUE(run.returned);
  EXPECT_TRUE(fmp->Records().empty());
  EXPECT_TRUE(m.Records().empty());
}

// A HOB that does not give the capsule's length: the capsule's own size is taken.
TEST(MemoryCapsules, HobWithoutLengthUsesCapsuleImageSize) {
  CapsuleMachine m;
  auto fmp = m.AddFmp("fmp", kTypeA);
  m.AddHobCapsuleWithLength(FmpCapsule({Payload(kTypeA)}), 0);
  RunOutcome run = m.Run();
  ASSERT_TRUE(run.reset.has_value());
  EXPECT_EQ(fmp->Records().size(), 1u);
}

// A backup left by an update cut short is applied as a file capsule (no new backup),
// deleted, and followed by a cold reset.
TEST(MemoryCapsules, BackupFileIsAppliedAgain) {
  CapsuleMachine m;
  auto fmp = m.AddFmp("fmp", kTypeA);
  sim::FmpPayload payload = Payload(kTypeA);
  m.esp->AddFile(u"\\CapUptBkTemp", FmpCapsule({payload}));
  RunOutcome run = m.Run();
  ASSERT_TRUE(run.reset.has_value());
  EXPECT_EQ(run.reset->type, EfiResetCold);
  ASSERT_EQ(fmp->Records().size(), 1u);
  EXPECT_EQ(fmp->Records()[0].image, ExpectedImage(payload));
  EXPECT_EQ(m.esp->Calls(sim::FsOp::Write), 0u);
  EXPECT_FALSE(m.BackupExists());
  auto records = m.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fileName, u"");
}

// A backup that can never be applied (empty or cut short while it was written, or not a
// capsule at all) is deleted instead of being read again at every boot.
TEST(MemoryCapsules, UnusableBackupIsDeleted) {
  std::vector<uint8_t> full = FmpCapsule({Payload(kTypeA, 2, 0, 4096)});
  struct Case {
    const char *name;
    std::vector<uint8_t> content;
    bool kept;
  };
  const Case cases[] = {
      {"partial", std::vector<uint8_t>(full.begin(), full.begin() + 4096), false},
      {"header only", std::vector<uint8_t>(full.begin(), full.begin() + 20), false},
      {"not fmp", sim::BuildPlainCapsule(kVendorCapsule, Pattern(16, 3)), false},
      {"empty", {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CapsuleMachine m;
    auto fmp = m.AddFmp("fmp", kTypeA);
    m.esp->AddFile(u"\\CapUptBkTemp", c.content);
    RunOutcome run = m.Run();
    EXPECT_TRUE(run.returned);
    EXPECT_EQ(run.leaks, "");
    EXPECT_TRUE(fmp->Records().empty());
    EXPECT_TRUE(m.Records().empty());
    EXPECT_EQ(m.BackupExists(), c.kept);
  }
}

// Without a HOB list the memory step does nothing at all: no capsule, no backup read, no
// reset; the disk step still runs.
TEST(MemoryCapsules, NoHobListNoBackupNoReset) {
  CapsuleMachine m;
  auto fmp = m.AddFmp("fmp", kTypeA);
  m.AddHobCapsule(FmpCapsule({Payload(kTypeA)}));
  m.esp->AddFile(u"\\CapUptBkTemp", FmpCapsule({Payload(kTypeA)}));
  m.beforeProcess = [](sim::Boot &boot) {
    constexpr EFI_GUID kHobList = EFI_HOB_LIST_GUID;
    ASSERT_EQ(boot.Platform().InstallConfigurationTable(&kHobList, nullptr), EFI_SUCCESS);
  };
  uint64_t readsBefore = m.esp->Calls(sim::FsOp::Read);
  RunOutcome run = m.Run();
  EXPECT_TRUE(run.returned);
  EXPECT_FALSE(run.reset.has_value());
  EXPECT_TRUE(fmp->Records().empty());
  EXPECT_TRUE(m.BackupExists());
  EXPECT_EQ(m.esp->Calls(sim::FsOp::Read), readsBefore);
  EXPECT_TRUE(m.Variable(u"CapsuleMax", kCapsuleReportGuid).has_value());
}

// The record's CapsuleProcessed is the platform's time while the record was built.
TEST(MemoryCapsules, RecordCarriesTheProcessedTime) {
  CapsuleMachine m;
  m.AddFmp("fmp", kTypeA);
  m.AddHobCapsule(FmpCapsule({Payload(kTypeA)}));
  EFI_TIME expected{};
  m.beforeProcess = [&expected](sim::Boot &boot) {
    boot.Platform().Stall(3'600'000'000ull);  // an hour in, so the time is not the start's
    ASSERT_EQ(boot.Platform().SystemTable()->RuntimeServices->GetTime(&expected, nullptr), EFI_SUCCESS);
  };
  RunOutcome run = m.Run();
  ASSERT_TRUE(run.reset.has_value());
  auto data = m.Variable(u"Capsule0000", kCapsuleReportGuid);
  ASSERT_TRUE(data.has_value());
  ASSERT_GE(data->size(), 40u);
  EFI_TIME recorded;
  std::memcpy(&recorded, data->data() + 24, sizeof recorded);
  EXPECT_EQ(std::memcmp(&recorded, &expected, sizeof recorded), 0);
  EXPECT_NE(expected.Hour, 0u);
}

// Where a payload's image starts: the item's size tells a header of its version's UEFI
// size from one of 40 bytes; an item padded at its end keeps the UEFI reading (byte 40 for
// versions the UEFI does not know). A start that leaves the image no exact or padded
// place refuses the capsule: nothing is handed on shifted, recorded or reset for.
TEST(PayloadLayout, ImageStartsWhereTheItemSizeSays) {
  struct Case {
    const char *name;
    uint32_t version;
    size_t headerBytes;
    size_t padding;                // bytes behind the image that no size field counts
    std::optional<size_t> offset;  // where SetImage's image starts; none: refused
  };
  const Case cases[] = {
      {"v1 at its UEFI size", 1, 32, 0, 32},
      {"v1 at 40", 1, 40, 0, 40},
      {"v3 at its UEFI size", 3, 48, 0, 48},
      {"v3 at 40", 3, 40, 0, 40},
      {"v2 at 40", 2, 40, 0, 40},
      {"v1 padded", 1, 32, 4, 32},
      {"v3 padded", 3, 48, 12, 48},
      {"v0 padded", 0, 40, 8, 40},
      {"v4 at 40", 4, 40, 0, 40},
      {"v3 between 40 and 48", 3, 44, 0, std::nullopt},
      {"v0 at 32", 0, 32, 0, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CapsuleMachine m;
    auto fmp = m.AddFmp("fmp", kTypeA);
    sim::FmpPayload payload = Payload(kTypeA, c.version, 0, 64);
    payload.headerBytes = c.headerBytes;
    payload.vendorCode = Pattern(c.padding, 0xE0);
    payload.vendorCodeSizeField = 0;
    std::vector<uint8_t> item = sim::BuildPayloadItem(payload);
    m.AddHobCapsule(FmpCapsule({payload}));
    RunOutcome run = m.Run();
    EXPECT_EQ(run.reset.has_value(), c.offset.has_value());
    if (!c.offset) {
      EXPECT_TRUE(fmp->Records().empty());
      EXPECT_TRUE(m.Records().empty());
      continue;
    }
    ASSERT_EQ(fmp->Records().size(), 1u);
    EXPECT_EQ(fmp->Records()[0].image, std::vector<uint8_t>(item.begin() + *c.offset, item.begin() + *c.offset + 64));
    EXPECT_FALSE(fmp->Records()[0].vendorCodePresent);
    ASSERT_EQ(m.Records().size(), 1u);
    EXPECT_EQ(m.Records()[0].status, EFI_SUCCESS);
  }
}

}  // namespace
}  // namespace capsule_test
