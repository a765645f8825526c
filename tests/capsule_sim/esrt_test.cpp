// The ESRT the platform publishes, and its sysfs form.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/core/platform.h"
#include "sim/devices/fmp/esrt_table.h"
#include "sim/runtime/esrt_sysfs.h"
#include "sim/runtime/guid_text.h"
#include "tests/scratch_dir.h"

namespace {

constexpr EFI_GUID kEsrtGuid = EFI_SYSTEM_RESOURCE_TABLE_GUID;
constexpr EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT;
constexpr EFI_GUID kTypeA = {0xA1A1A1A1, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID kTypeB = {0xB2B2B2B2, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Returns the whole file with its trailing newline, which the checks below include. A file that
// cannot be opened gives an empty string.
std::string ReadText(const std::filesystem::path &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes an FMP device whose first descriptor has the given type and version. The lowest supported
// version is fixed at 1; the other fields keep their defaults.
std::shared_ptr<sim::FmpDevice> Device(const char *name, const EFI_GUID &type, uint32_t version) {
  sim::FmpConfig config;
  config.name = name;
  config.descriptors[0].imageTypeId = type;
  config.descriptors[0].version = version;
  config.descriptors[0].lowestSupportedImageVersion = 1;
  return std::make_shared<sim::FmpDevice>(config);
}

// At ready-to-boot the table lists each image type once with what its device reports
// then, including an update applied earlier in the same boot.
TEST(Esrt, PublishedAtReadyToBootFromTheFmpDescriptors) {
  auto a = Device("a", kTypeA, 7);
  a->Config().descriptors[0].esrtFwType = ESRT_FW_TYPE_SYSTEMFIRMWARE;
  a->Config().descriptors[0].esrtCapsuleFlags = 0x50000;
  auto b = Device("b", kTypeB, 3);
  // Reports the same type as the first device but version 99, so a wrong choice would show in the
  // table.
  auto twin = Device("a-twin", kTypeA, 99);
  sim::Machine machine;
  machine.AddDevice(a);
  machine.AddDevice(b);
  machine.AddDevice(twin);
  auto esrt = std::make_shared<sim::EsrtTable>(std::vector<std::shared_ptr<sim::FmpDevice>>{a, b});
  machine.AddDevice(esrt);
  sim::Boot &boot = machine.PowerOn();
  // Powering on alone publishes nothing; the table appears with the ready-to-boot event.
  EXPECT_EQ(boot.Platform().ConfigurationTable(kEsrtGuid), nullptr);
  boot.Run([&] {
    const uint8_t image[4] = {};
    CHAR16 *reason = nullptr;
    (void)b->Protocol()->SetImage(b->Protocol(), 1, image, sizeof image, nullptr, nullptr, &reason);
    // The signal comes after SetImage, so the table must show the version after the update, not
    // the one at power-on.
    boot.Platform().SignalEventGroup(kReadyToBoot);
  });
  const void *table = boot.Platform().ConfigurationTable(kEsrtGuid);
  ASSERT_NE(table, nullptr);
  // The buffer length is the table header plus two entries of 40 bytes, a 16-byte GUID and six
  // 32-bit fields.
  std::optional<sim::Esrt> decoded = sim::DecodeEsrt(table, sizeof(EFI_SYSTEM_RESOURCE_TABLE) + 2 * 40);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->entries.size(), 2u);
  const EFI_SYSTEM_RESOURCE_ENTRY &ea = decoded->entries[0];
  const EFI_SYSTEM_RESOURCE_ENTRY &eb = decoded->entries[1];
  EXPECT_EQ(ea.FwVersion, 7u);  // the first instance of a type wins
  EXPECT_EQ(ea.FwType, static_cast<uint32_t>(ESRT_FW_TYPE_SYSTEMFIRMWARE));
  EXPECT_EQ(ea.CapsuleFlags, 0x50000u);
  EXPECT_EQ(ea.LowestSupportedFwVersion, 1u);
  // This device was given no firmware type, so it is listed as device firmware.
  EXPECT_EQ(eb.FwType, static_cast<uint32_t>(ESRT_FW_TYPE_DEVICEFIRMWARE));
  // It started at 3, and the successful SetImage raised it to 4, which is also the last attempted
  // version.
  EXPECT_EQ(eb.FwVersion, 4u);
  EXPECT_EQ(eb.LastAttemptVersion, 4u);
  EXPECT_EQ(eb.LastAttemptStatus, LAST_ATTEMPT_STATUS_SUCCESS);
  ASSERT_TRUE(esrt->Last().has_value());
  EXPECT_EQ(esrt->Last()->entries.size(), 2u);
  boot.Stop();
}

// Writes a table as sysfs files, reads it back and uses it to set up a device. The fields of an
// entry get distinct values, so two that are swapped would not go unnoticed.
TEST(Esrt, SysfsFormRoundTripsAndSeedsADevice) {
  sim::Esrt esrt;
  EFI_SYSTEM_RESOURCE_ENTRY e{};
  std::memcpy(&e.FwClass, &kTypeA, sizeof kTypeA);
  e.FwType = 1;
  e.FwVersion = 0x10002;
  e.LowestSupportedFwVersion = 5;
  e.CapsuleFlags = 0x70000;
  e.LastAttemptVersion = 0x10003;
  e.LastAttemptStatus = LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR;
  // The two entries differ in their class alone, which tells the directories entry0 and entry1
  // apart.
  esrt.entries = {e, e};
  std::memcpy(&esrt.entries[1].FwClass, &kTypeB, sizeof kTypeB);
  const testutil::ScratchDir scratch;
  const auto dir = scratch / "esrt";
  // An earlier, longer table's entries go.
  std::filesystem::create_directories(dir / "entries" / "entry5");
  ASSERT_TRUE(sim::WriteEsrtSysfs(esrt, dir.string()).ok);
  EXPECT_FALSE(std::filesystem::exists(dir / "entries" / "entry5"));
  EXPECT_EQ(ReadText(dir / "fw_resource_count"), "2\n");
  EXPECT_EQ(ReadText(dir / "fw_resource_version"), "1\n");
  EXPECT_EQ(ReadText(dir / "entries" / "entry0" / "fw_class"), sim::FormatGuid(kTypeA) + "\n");
  // Versions are written in decimal, so 0x10002 becomes 65538, while the capsule flags keep their
  // hexadecimal form.
  EXPECT_EQ(ReadText(dir / "entries" / "entry0" / "fw_version"), "65538\n");
  EXPECT_EQ(ReadText(dir / "entries" / "entry0" / "capsule_flags"), "0x70000\n");
  EXPECT_EQ(ReadText(dir / "entries" / "entry1" / "last_attempt_status"), "5\n");

  sim::EsrtSysfsResult result;
  std::optional<sim::Esrt> back = sim::ReadEsrtSysfs(dir.string(), &result);
  ASSERT_TRUE(back.has_value()) << (result.errors.empty() ? "" : result.errors[0]);
  // Comparing the encoded bytes covers each field of both entries at once.
  EXPECT_EQ(sim::EncodeEsrt(*back), sim::EncodeEsrt(esrt));

  auto device = Device("a", kTypeA, 1);
  // The table has two classes but the device has one matching descriptor, so one is seeded and the
  // other entry is passed over. The version goes from 1 to 0x10002.
  EXPECT_EQ(sim::SeedFromEsrt(*device, *back), 1u);
  EXPECT_EQ(device->Config().descriptors[0].version, 0x10002u);
  EXPECT_EQ(device->Config().descriptors[0].lastAttemptStatus, LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR);
}

// A directory that does not hold a whole table in that form is refused with a reason.
TEST(Esrt, MalformedSysfsIsRefused) {
  struct Case {
    const char *name;
    const char *file;  // relative to the table directory
    const char *content;
  };
  // Each row replaces one file of an otherwise valid table with a single entry. A count of 2
  // therefore points at an entry1 that does not exist, and 4294967296 is 2 to the power of 32, one
  // more than the field can hold.
  const Case cases[] = {
      {"count not a number", "fw_resource_count", "two\n"},
      {"count with trailing text", "fw_resource_count", "1 entry\n"},
      {"count beyond any table", "fw_resource_count", "100000\n"},
      {"count names a missing entry", "fw_resource_count", "2\n"},
      {"class not a GUID", "entries/entry0/fw_class", "system firmware\n"},
      {"version negative", "entries/entry0/fw_version", "-1\n"},
      {"version beyond 32 bits", "entries/entry0/fw_version", "4294967296\n"},
      {"flags empty", "entries/entry0/capsule_flags", "\n"},
  };
  sim::Esrt esrt;
  esrt.entries.resize(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const testutil::ScratchDir scratch;
    const auto dir = scratch / "esrt";
    // A new directory and a whole table for each row, so that damage from one row cannot cause the
    // refusal in the next.
    ASSERT_TRUE(sim::WriteEsrtSysfs(esrt, dir.string()).ok);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is read.
    std::ofstream(dir / c.file, std::ios::trunc) << c.content;
    sim::EsrtSysfsResult result;
    EXPECT_FALSE(sim::ReadEsrtSysfs(dir.string(), &result).has_value());
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.errors.empty());
  }
  // The header announces two entries, but the 16 bytes end with the header, so decoding must
  // refuse it and not read on.
  EXPECT_FALSE(sim::DecodeEsrt("\x02\0\0\0\x02\0\0\0\x01\0\0\0\0\0\0\0", 16).has_value());
}

}  // namespace
