// Capsule result records on a booted machine: the ring position and the record layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/capsule_disk/fixtures.h"
#include "tests/support/print.h"

namespace {

using namespace capsule_disk_test;

// Boots a fresh machine per case with a preset CapsuleLast and one capsule of three payloads, then
// checks which slots the three records take. The next slot is the last one plus one, and it wraps
// to 0 after 0x0064, which is 100. The names are hexadecimal: Capsule0063 is 99, so the records
// land in 100, 0 and 1. CapsuleFFFF lies past the end of the ring and restarts at 0.
TEST(ResultRing, NextRecordFollowsCapsuleLast) {
  struct Case {
    std::u16string last;
    std::vector<unsigned> expected;
  } cases[] = {
      {u"Capsule0005", {6, 7, 8}},
      {u"Capsule0064", {0, 1, 2}},
      {u"CapsuleFFFF", {0, 1, 2}},
      {u"Capsule0063", {100, 0, 1}},
      {u"", {0, 1, 2}},  // no CapsuleLast at all
  };
  for (const Case &c : cases) {
    DiskCapsuleMachine m;
    if (!c.last.empty()) m.PutCapsuleLast(c.last);
    m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\CAP1.BIN", FmpCapsule({ImageTypeA(), ImageTypeB(), ImageTypeA()}));
    m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
    m.BootAndProcess();
    const std::string label = dxe_test::Narrow(c.last);
    for (unsigned k = 0; k < 3; ++k) {
      auto record = m.Record(c.expected[k]);
      ASSERT_TRUE(record.has_value()) << label << " record " << c.expected[k];
      EXPECT_EQ(record->payloadIndex, k) << label;
      EXPECT_EQ(record->status, EFI_SUCCESS) << label;
      EXPECT_EQ(record->fileName, u"CAP1.BIN") << label;
      EXPECT_FALSE(record->target.empty()) << label;
      // 68 bytes of fixed header, then 18 for "CAP1.BIN" (8 characters and a terminator, two bytes
      // each), then the target text with its own terminator.
      EXPECT_EQ(record->totalSize, 68 + 18 + (record->target.size() + 1) * 2) << label;
    }
    // CapsuleLast names the third record, so the next boot would go on from there.
    EXPECT_EQ(m.CapsuleLast(), RecordName(c.expected[2])) << label;
    // CapsuleMax holds the eleven UTF-16 characters of Capsule0064 without a terminator, 22 bytes.
    EXPECT_EQ(m.Variable(u"CapsuleMax", kTestCapsuleReportGuid),
              std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{'C', 0, 'a', 0, 'p', 0, 's', 0, 'u', 0, 'l', 0,
                                                                       'e', 0, '0', 0, '0', 0, '6', 0, '4', 0}));
  }
}

// The capsule names an image type that no device offers. The attempt must still leave a record,
// with EFI_NOT_FOUND and empty strings: 68 header bytes plus two 2-byte terminators make 72.
TEST(ResultRing, MemoryCapsuleWithoutInstanceLeavesA72ByteRecord) {
  DiskCapsuleMachine m;
  m.SetMemoryCapsules({FmpCapsule({sim::TestGuid(0xEE)})});
  sim::Boot &boot = m.BootAndProcess();
  ASSERT_TRUE(boot.Reset().has_value());
  EXPECT_EQ(boot.Reset()->type, EfiResetCold);
  auto bytes = m.Variable(RecordName(0), kTestCapsuleReportGuid);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 72u);
  const std::vector<uint8_t> &b = *bytes;
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.begin() + 8), std::vector<uint8_t>(4, 0));  // Reserved
  // The version is a 16-bit little-endian value, put together here from its two bytes.
  EXPECT_EQ(b[48] | (b[49] << 8), 1);                                                         // Version
  EXPECT_EQ(b[50], 0);                                                                        // PayloadIndex
  EXPECT_EQ(b[51], 1);  // UpdateImageIndex of the builder's payload
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 68, b.end()), std::vector<uint8_t>(4, 0));  // two empty strings
  auto record = m.Record(0);
  EXPECT_EQ(record->totalSize, 72u);
  EXPECT_EQ(record->status, EFI_NOT_FOUND);
  EXPECT_TRUE(record->capsuleGuid == sim::capsule_guids::kFmpCapsule);
  EXPECT_TRUE(record->imageTypeId == sim::TestGuid(0xEE));
  EXPECT_EQ(record->fileName, u"");
  EXPECT_EQ(record->target, u"");
  const sim::Variable *variable = m.Machine().Variables().Find(RecordName(0), kTestCapsuleReportGuid);
  // 7 is non-volatile (1), boot service access (2) and runtime access (4), so the record outlives
  // the reset and the OS can read it.
  EXPECT_EQ(variable->attributes, 7u);
  EXPECT_EQ(m.CapsuleLast(), u"Capsule0000");
  // The cold reset came before the disk step: CapsuleMax (volatile) is not written.
  EXPECT_FALSE(m.Variable(u"CapsuleMax", kTestCapsuleReportGuid).has_value());
}

// The store refuses Capsule0008, the slot of the first payload. Its record is lost, but the slot
// still counts as used: the second payload goes to 9 and CapsuleLast follows it there.
TEST(ResultRing, FullVariableStoreStillMovesTheRingOn) {
  DiskCapsuleMachine m;
  m.PutCapsuleLast(u"Capsule0007");
  m.Machine().Variables().InjectSetFault(
      sim::VariableFault{EFI_OUT_OF_RESOURCES, 0, false, std::u16string(u"Capsule0008")});
  m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\A.CAP", FmpCapsule({ImageTypeA(), ImageTypeB()}));
  m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
  m.BootAndProcess();
  EXPECT_FALSE(m.Record(8).has_value());
  EXPECT_TRUE(m.Record(9).has_value());
  EXPECT_EQ(m.CapsuleLast(), u"Capsule0009");
}

}  // namespace
