// The loop with an operating system's update tool, through the dxesim command: the tool
// stages a capsule file on the EFI system partition and sets OsIndications bit 2 in
// efivarfs; after the boots it reads the saved variables (Capsule#### and CapsuleLast) and
// the ESRT in its sysfs form to decide whether the update took.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/uefi/capsule.h"
#include "common/uefi/protocols/firmware_management.h"
#include "sim/capsule_builder/capsule_builder.h"
#include "sim/capsule_builder/capsule_result.h"
#include "sim/runtime/efivarfs.h"
#include "sim/runtime/guid_text.h"
#include "tests/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The default machine's system firmware image type.
constexpr EFI_GUID kSystemFirmware = {0x6a5c1f0e, 0x0d3b, 0x4f4e, {0x9a, 0x61, 0x2b, 0x7c, 0x11, 0x58, 0x40, 0x01}};
constexpr EFI_GUID kGlobalVariable = EFI_GLOBAL_VARIABLE;
constexpr EFI_GUID kCapsuleReport = EFI_CAPSULE_REPORT_GUID;

struct Staged {
  std::shared_ptr<const testutil::ScratchDir> scratch;  // removed with the last copy
  fs::path root, esp, efivars, savedVariables, esrt;
};

void WriteFile(const fs::path &path, const std::vector<uint8_t> &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

std::optional<std::vector<uint8_t>> ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const fs::path &path) {
  auto bytes = ReadFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<missing>";
}

fs::path VariableFile(const fs::path &directory, const std::u16string &name, const EFI_GUID &guid) {
  return directory / *sim::FormatEfivarfsFileName(name, guid);
}

// What an update tool does before the reboot.
Staged Stage() {
  Staged s;
  s.scratch = std::make_shared<const testutil::ScratchDir>();
  s.root = s.scratch->path();
  s.esp = s.root / "esp";
  s.efivars = s.root / "efivars";
  s.savedVariables = s.root / "saved-efivars";
  s.esrt = s.root / "esrt";
  sim::FmpPayload payload;
  payload.imageTypeId = kSystemFirmware;
  payload.image.assign(8192, 0x3C);
  WriteFile(s.esp / "EFI" / "UpdateCapsule" / "FW.CAP", sim::FmpCapsuleBuilder().AddPayload(payload).Build());
  const uint64_t request = EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED;
  std::vector<uint8_t> value(sizeof request);
  std::memcpy(value.data(), &request, sizeof request);
  WriteFile(VariableFile(s.efivars, u"OsIndications", kGlobalVariable), sim::FormatEfivarfsContent(7, value));
  return s;
}

int RunDxesim(const Staged &s, const std::string &extra) {
  std::string command = std::string(DXESIM_PATH) + " --esp " + s.esp.string() + " --efivars " + s.efivars.string() +
                        " --save-efivars " + s.savedVariables.string() + " --save-esrt " + s.esrt.string() + " " +
                        extra + " > " + (s.root / "transcript.txt").string() + " 2>&1";
  return std::system(command.c_str());
}

std::optional<sim::CapsuleResultRecord> SavedRecord(const Staged &s, unsigned index) {
  auto file = ReadFile(VariableFile(s.savedVariables, sim::CapsuleResultName(index), kCapsuleReport));
  if (!file) return std::nullopt;
  auto content = sim::ParseEfivarfsContent(*file);
  if (!content) return std::nullopt;
  return sim::DecodeCapsuleResult(content->data);
}

TEST(OsStaging, AppliedUpdateShowsInTheRecordAndTheEsrt) {
  struct Case {
    const char *name;
    std::string options;
    EFI_STATUS recorded;
    std::string version;  // fw_version afterwards
    std::string lastAttemptStatus;
  };
  const Case cases[] = {
      {"applied", "", EFI_SUCCESS, "2\n", "0\n"},
      {"refused: auth error", "--fmp-refuse 5", EFI_SECURITY_VIOLATION, "1\n", "5\n"},
      {"refused: low battery", "--fmp-refuse 7", EFI_ABORTED, "1\n", "7\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Staged s = Stage();
    ASSERT_EQ(RunDxesim(s, c.options), 0) << ReadText(s.root / "transcript.txt");

    // The request is consumed and the file gone.
    EXPECT_FALSE(fs::exists(s.esp / "EFI" / "UpdateCapsule" / "FW.CAP"));
    auto os = ReadFile(VariableFile(s.savedVariables, u"OsIndications", kGlobalVariable));
    ASSERT_TRUE(os.has_value());
    auto osContent = sim::ParseEfivarfsContent(*os);
    ASSERT_TRUE(osContent.has_value());
    uint64_t indications = ~0ull;
    ASSERT_EQ(osContent->data.size(), sizeof indications);
    std::memcpy(&indications, osContent->data.data(), sizeof indications);
    EXPECT_EQ(indications & EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED, 0u);

    // One record, named by CapsuleLast, with the outcome and the file name.
    auto last = ReadFile(VariableFile(s.savedVariables, u"CapsuleLast", kCapsuleReport));
    ASSERT_TRUE(last.has_value());
    auto lastContent = sim::ParseEfivarfsContent(*last);
    ASSERT_TRUE(lastContent.has_value());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(lastContent->data.data()), 11), u"Capsule0000");
    auto record = SavedRecord(s, 0);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, c.recorded);
    EXPECT_EQ(record->fileName, u"FW.CAP");
    EXPECT_EQ(record->imageTypeId, kSystemFirmware);
    EXPECT_FALSE(SavedRecord(s, 1).has_value());

    // The ESRT as the update tool reads it.
    EXPECT_EQ(ReadText(s.esrt / "fw_resource_count"), "1\n");
    const fs::path entry = s.esrt / "entries" / "entry0";
    EXPECT_EQ(ReadText(entry / "fw_class"), sim::FormatGuid(kSystemFirmware) + "\n");
    EXPECT_EQ(ReadText(entry / "fw_type"), "1\n");
    EXPECT_EQ(ReadText(entry / "fw_version"), c.version);
    EXPECT_EQ(ReadText(entry / "last_attempt_version"), "2\n");
    EXPECT_EQ(ReadText(entry / "last_attempt_status"), c.lastAttemptStatus);
  }
}

// A variable dump without the request is no request, whatever the sample machine would
// set by itself.
TEST(OsStaging, DumpWithoutOsIndicationsLeavesTheFile) {
  Staged s = Stage();
  fs::remove(VariableFile(s.efivars, u"OsIndications", kGlobalVariable));
  ASSERT_EQ(RunDxesim(s, ""), 0) << ReadText(s.root / "transcript.txt");
  EXPECT_TRUE(fs::exists(s.esp / "EFI" / "UpdateCapsule" / "FW.CAP"));
  EXPECT_FALSE(SavedRecord(s, 0).has_value());
  EXPECT_EQ(ReadText(s.esrt / "entries" / "entry0" / "fw_version"), "1\n");
}

// The ESRT read back is the device's starting state: a second update moves on from it.
TEST(OsStaging, EsrtReadBackIsTheStartingState) {
  Staged s = Stage();
  ASSERT_EQ(RunDxesim(s, ""), 0) << ReadText(s.root / "transcript.txt");
  ASSERT_EQ(ReadText(s.esrt / "entries" / "entry0" / "fw_version"), "2\n");
  Staged next = Stage();
  fs::copy(s.esrt, next.root / "esrt-before", fs::copy_options::recursive);
  ASSERT_EQ(RunDxesim(next, "--esrt " + (next.root / "esrt-before").string()), 0)
      << ReadText(next.root / "transcript.txt");
  EXPECT_EQ(ReadText(next.esrt / "entries" / "entry0" / "fw_version"), "3\n");
  EXPECT_EQ(ReadText(next.esrt / "entries" / "entry0" / "last_attempt_version"), "3\n");

  // A directory that is no ESRT is refused before anything boots.
  fs::remove(next.root / "esrt-before" / "fw_resource_count");
  EXPECT_NE(RunDxesim(next, "--esrt " + (next.root / "esrt-before").string()), 0);
}

}  // namespace
