/*
 * Runs the dxesim and mkcapsule programs as child processes and judges them from outside, by exit
 * status, printed text and the files they leave behind. Arguments go through a shell command into
 * an Outcome; the JSON result is then read back and reduced to short lists of strings that a test
 * can compare in one step. Tests check the exit status before they look into the JSON, because the
 * helpers expect its keys to be there. Those that need files work in a scratch directory, and some
 * feed what one run saved into the next.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What is known of a finished child. The status stays -1 if the child could not be started, which
// no exit code can equal, so a check for 0, 1 or 2 fails as it should.
struct Outcome {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Makes one shell word of any argument. Inside single quotes the shell leaves everything alone
// except the quote itself, so each one closes the word, adds an escaped quote and opens it again:
// it's becomes 'it'\''s'.
std::string Quote(const std::string &arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Outcome RunCommand(const char *program, const std::vector<std::string> &args) {
  std::string command = Quote(program);
  for (const std::string &a : args) command += " " + Quote(a);
  // Joins standard error to the same pipe, so error messages land in the output that the tests
  // search and keep their place among the other lines.
  command += " 2>&1";
  Outcome outcome;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return outcome;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
  // Comes after the read loop has met end of file. Closing earlier could break the pipe under a
  // child that is still writing and change the status it ends with.
  int raw = pclose(pipe);
  // A child killed by a signal gets 128 plus the signal number, the shell's own convention. A
  // crash by signal 11 reads as 139 whether the shell reports it or was itself replaced by the
  // program.
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return outcome;
}

// Arguments are passed on as they are, without a default subcommand. A list that starts with an
// option, as in the first test, exercises the program's own choice when no command is named.
Outcome Dxesim(const std::vector<std::string> &args) {
  return RunCommand(DXESIM_PATH, args);
}

std::string Example(const std::string &name) {
  return std::string(EXAMPLES_DIR) + "/" + name;
}

// Parses without exceptions: a missing or broken file gives a discarded value instead of ending
// the test with a throw. Check is_discarded, or the exit status of the run, before using
// operator[] on the result.
json ReadJson(const fs::path &path) {
  std::ifstream in(path);
  return json::parse(in, nullptr, /*allow_exceptions*/ false);
}

// One string per boot, in boot order. The reset type is added where there is one, so a boot that
// ended in a cold reset gives "reset cold" and one that ran through gives "finished".
std::vector<std::string> Ends(const json &result) {
  std::vector<std::string> ends;
  for (const json &boot : result["boots"])
    ends.push_back(boot["end"].get<std::string>() +
                   (boot.contains("reset_type") ? " " + boot["reset_type"].get<std::string>() : ""));
  return ends;
}

// Gathers the capsule results for the whole run, not per boot. An empty list means that no capsule
// was recorded, which several machine files expect.
std::vector<std::string> ResultStatuses(const json &result) {
  std::vector<std::string> statuses;
  for (const json &r : result["drivers"]["CapsuleOnDiskDxe"]["results"]) statuses.push_back(r["status"]);
  return statuses;
}

// Texts of the entries of one step of one boot.
std::vector<std::string> StepTexts(const json &result, unsigned boot, const std::string &step) {
  // Boots are counted from 1 here, as in the transcript, while the JSON array starts at 0; passing
  // 0 would wrap the index. Steps that share a name have their entries joined, and a name that
  // does not occur gives an empty list, which tests use to show that a step never ran.
  std::vector<std::string> texts;
  for (const json &s : result["boots"][boot - 1]["steps"])
    if (s["name"] == step)
      for (const json &e : s["entries"]) texts.push_back(e["text"]);
  return texts;
}

// Substring search, so callers can leave out details that they do not want to pin. An empty list
// contains nothing, so a positive check also proves that the step had entries.
bool AnyContains(const std::vector<std::string> &texts, const std::string &part) {
  for (const std::string &t : texts)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

TEST(DxesimRun, DefaultMachineAppliesTheCapsuleFileAndPrintsTheTranscriptByStep) {
  const testutil::ScratchDir scratch;
  Outcome run = Dxesim({"--json", (scratch / "result.json").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  // The live transcript: grouped by boot and by step, with the driver each step drives.
  EXPECT_NE(run.output.find("== boot 1\n"), std::string::npos);
  EXPECT_NE(run.output.find("-- process-capsules (CapsuleOnDiskDxe)"), std::string::npos);
  EXPECT_NE(run.output.find("-- pci-enumeration-complete (SetupDataDxe)"), std::string::npos);
  EXPECT_NE(run.output.find("Capsule0000: Success"), std::string::npos);

  json result = ReadJson(scratch / "result.json");
  ASSERT_FALSE(result.is_discarded());
  EXPECT_EQ(Ends(result), (std::vector<std::string>{"finished"}));  // a capsule file needs no reset
  EXPECT_EQ(ResultStatuses(result), (std::vector<std::string>{"Success"}));
  std::vector<std::string> capsules = StepTexts(result, 1, "process-capsules");
  EXPECT_TRUE(AnyContains(capsules, "SetImage system-firmware index=1 size=4096"));
  EXPECT_TRUE(AnyContains(capsules, "Delete \\EFI\\UpdateCapsule\\FW.CAP -> Success"));
  EXPECT_TRUE(AnyContains(StepTexts(result, 1, "pci-enumeration-complete"), "SetVariable Setup-"));
  // The placeholder boot file is refused, and the transcript says why.
  EXPECT_NE(run.output.find("load Boot0001 \\EFI\\BOOT\\BOOTX64.EFI -> Access Denied (not a PE image)"),
            std::string::npos);
  EXPECT_EQ(result["drivers"]["ImageVerificationDxe"]["boot_loads"][0]["reason"], "not a PE image");
  EXPECT_EQ(result["exit_status"], 0);
  // SMM is locked right after end-of-DXE; the deferred images follow the boot option.
  std::vector<std::string> steps;
  // The dispatch steps are left out so that the comparison fixes the order of the named phases and
  // does not depend on where or how often drivers are dispatched.
  for (const json &s : result["boots"][0]["steps"])
    if (s["name"] != "dispatch") steps.push_back(s["name"]);
  EXPECT_EQ(steps,
            (std::vector<std::string>{"power-on", "pci-enumeration-complete", "verification-start", "end-of-dxe",
                                      "smm-ready-to-lock", "process-capsules", "connect-complete", "ready-to-boot",
                                      "boot-manager", "deferred-images", "exit-boot-services"}));
  EXPECT_TRUE(AnyContains(StepTexts(result, 1, "smm-ready-to-lock"), "install SMM ready-to-lock -> Success"));
  EXPECT_TRUE(AnyContains(StepTexts(result, 1, "deferred-images"), "no deferred images"));
  EXPECT_NE(run.output.find("-- deferred-images (ImageVerificationDxe)"), std::string::npos);
}

TEST(DxesimRun, AMemoryCapsuleResetsAndTheNextBootFindsNothingLeft) {
  const testutil::ScratchDir scratch;
  Outcome run = Dxesim({"run", Example("capsule-memory.toml"), "--json", (scratch / "result.json").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("== boot 2\n"), std::string::npos);
  EXPECT_NE(run.output.find("boot 1: reset (cold)"), std::string::npos);
  json result = ReadJson(scratch / "result.json");
  // The second boot has to be there: the capsule's reset ends the first one early, and the machine
  // starts again with the variables that boot left.
  EXPECT_EQ(Ends(result), (std::vector<std::string>{"reset cold", "finished"}));
  EXPECT_TRUE(AnyContains(StepTexts(result, 1, "process-capsules"), "SetImage system-firmware index=1 size=8192"));
  // The reset came from the capsule step: nothing after it ran in that boot.
  EXPECT_TRUE(StepTexts(result, 1, "ready-to-boot").empty());
  EXPECT_EQ(result["boots"][0]["steps"].back()["name"], "process-capsules");
  EXPECT_FALSE(AnyContains(StepTexts(result, 2, "process-capsules"), "SetImage"));  // handed over once only
}

TEST(DxesimDemo, ShowsEveryDriverAtWorkWithoutAnyFile) {
  const testutil::ScratchDir scratch;
  // With -q the live transcript is reduced, yet the summary is still printed, and the checks on
  // the output below rely on it.
  Outcome run = Dxesim({"demo", "-q", "--json", (scratch / "demo.json").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  const json result = ReadJson(scratch / "demo.json");
  EXPECT_EQ(Ends(result), (std::vector<std::string>{"reset cold", "reset shutdown", "finished"}));
  EXPECT_EQ(ResultStatuses(result), (std::vector<std::string>{"Success", "Success"}));
  const json &erase = result["drivers"]["SecureEraseDxe"];
  EXPECT_TRUE(erase["ata"][0]["erased"].get<bool>());
  EXPECT_TRUE(erase["nvme"][0]["erased"].get<bool>());
  ASSERT_EQ(erase["tper"].size(), 1u);  // the locked Opal drive, unlocked and reverted
  EXPECT_TRUE(AnyContains(erase["tper"][0]["exchanges"], "RevertSP ThisSP -> SUCCESS"));
  EXPECT_NE(erase["final_screen"].get<std::string>().find("Disk erase completed"), std::string::npos);
  const json &loads = result["drivers"]["ImageVerificationDxe"]["boot_loads"];
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0]["status"], "Access Denied");  // the unsigned loader
  EXPECT_EQ(loads[0]["reason"], "verification: signature failed");
  EXPECT_EQ(loads[1]["status"], "Success");  // the signed one
  EXPECT_NE(run.output.find("PCD write(s)"), std::string::npos);
  // A braced list of four strings becomes a JSON array, so this comparison covers the names, their
  // number and their order.
  EXPECT_EQ(result["drivers_loaded"],
            (json{"ImageVerificationDxe", "SetupDataDxe", "SecureEraseDxe", "CapsuleOnDiskDxe"}));
  for (const char *typed : {"demo-master", "demo-opal"})
    EXPECT_EQ(run.output.find(typed), std::string::npos);  // the typed passwords are not shown
}

TEST(DxesimRun, EveryExampleBootsAsItsCommentSays) {
  struct Case {
    // The expected end of every boot and the status of every capsule result. Both lists are
    // compared whole, so an extra boot or an extra result fails as well.
    const char *file;
    std::vector<std::string> ends;
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {"default.toml", {"finished"}, {"Success"}},
      {"demo.toml", {"reset cold", "reset shutdown", "finished"}, {"Success", "Success"}},
      {"capsule-memory.toml", {"reset cold", "finished"}, {"Success"}},
      {"capsule-refused.toml", {"finished"}, {"Device Error", "Not Found"}},
      {"power-cut.toml", {"power cut", "reset cold", "finished"}, {"Success"}},
      {"board-sku3.toml", {"finished"}, {}},
      {"variables.toml", {"finished"}, {}},
      {"esp-directory.toml", {"finished"}, {}},
      {"boot-options.toml", {"finished"}, {"Success"}},
      {"secure-boot.toml", {"finished"}, {}},
      {"erase.toml", {"reset shutdown"}, {}},
      {"self-encrypting.toml", {"reset shutdown"}, {}},
  };
  const testutil::ScratchDir scratch;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    // Each machine file gets a result file of its own, so a run that wrote nothing cannot pass on
    // the result of the one before.
    const fs::path out = scratch / (std::string(c.file) + ".json");
    Outcome run = Dxesim({"run", Example(c.file), "-q", "--json", out.string()});
    ASSERT_EQ(run.status, 0) << run.output;
    json result = ReadJson(out);
    ASSERT_FALSE(result.is_discarded());
    EXPECT_EQ(Ends(result), c.ends);
    EXPECT_EQ(ResultStatuses(result), c.results);
  }
}

TEST(DxesimRun, MachineFileSettingsReachTheDrivers) {
  const testutil::ScratchDir scratch;
  Outcome run = Dxesim({"run", Example("board-sku3.toml"), "-q", "--save-efivars", (scratch / "vars").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("DiskEraseMode 1, DiskEraseRequest 0"), std::string::npos) << run.output;
  std::ifstream setup(scratch / "vars" / "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", std::ios::binary);
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(setup), {});
  // The saved file starts with 4 bytes of attributes, followed by the 2722 bytes of the variable.
  // Offsets into Setup therefore need 4 added: 0x10 is found at byte 20. The size must be asserted
  // first, since the indexing is unchecked.
  ASSERT_EQ(bytes.size(), 4u + 2722u);
  EXPECT_EQ(bytes[4 + 0x10], 1);
  EXPECT_EQ(bytes[4 + 0x11], 2);

  // A dash sends the JSON to standard output, where it follows whatever else the run prints.
  run = Dxesim({"run", Example("variables.toml"), "-q", "--json", "-"});
  ASSERT_EQ(run.status, 0) << run.output;
  // Drops the text in front of the first brace. If there were no brace at all, find would give
  // npos and substr would throw, which still fails the test.
  json result = json::parse(run.output.substr(run.output.find('{')), nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << run.output;
  std::map<std::string, std::string> data;
  // Indexed by name alone, without the GUID, so of two variables with the same name the later one
  // would win. The names looked up here must be unique in the machine file.
  for (const json &v : result["variables"]) data[v["name"]] = v["data_hex"];
  EXPECT_EQ(data["VendorBlob"], "0700000001020304");            // from data/vendor-blob.bin
  EXPECT_EQ(data["PlatformLang"], "65006e002d00550053000000");  // UCS-2 with its NUL
  EXPECT_EQ(data["Timeout"], "0500");
  // Uses count because operator[] would add an empty entry for a missing name. The final listing
  // is expected to show this variable too.
  EXPECT_EQ(data.count("ScratchVolatile"), 1u);
}

TEST(DxesimRun, TheBootManagerFallsThroughARefusedLoaderToTheNextOption) {
  const testutil::ScratchDir scratch;
  Outcome run =
      Dxesim({"run", Example("secure-boot.toml"), "-q", "--boots", "2", "--json", (scratch / "r.json").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  const json result = ReadJson(scratch / "r.json");
  const json &loads = result["drivers"]["ImageVerificationDxe"]["boot_loads"];
  // Both attempts are listed in the order they were made, so index 0 is the BootNext attempt and
  // index 1 the fallback. The size is asserted because indexing a constant JSON array past its end
  // is undefined.
  ASSERT_EQ(loads.size(), 2u) << run.output;
  // BootNext (the unsigned loader) is refused under Secure Boot; BootOrder's signed loader loads.
  EXPECT_EQ(loads[0]["option"], "Boot0002");
  EXPECT_EQ(loads[0]["file"], "\\EFI\\tools\\unsigned.efi");
  EXPECT_EQ(loads[0]["status"], "Access Denied");
  EXPECT_EQ(loads[1]["option"], "Boot0001");
  EXPECT_EQ(loads[1]["status"], "Success");
  // BootNext was consumed by the first boot.
  for (const json &v : result["variables"]) EXPECT_NE(v["name"], "BootNext");
}

TEST(DxesimRun, AnEraseRequestErasesEveryDriveClearsTheRequestAndSwitchesOff) {
  const testutil::ScratchDir scratch;
  // Runs without -q so that the search for the password further down covers the full transcript as
  // well as the printed screen.
  Outcome run = Dxesim({"run", Example("erase.toml"), "--screen", "final", "--json", (scratch / "r.json").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  const json result = ReadJson(scratch / "r.json");
  EXPECT_EQ(Ends(result), (std::vector<std::string>{"reset shutdown"}));
  const json &erase = result["drivers"]["SecureEraseDxe"];
  // The number of drives is fixed before the loop, which would otherwise pass on an empty list.
  ASSERT_EQ(erase["ata"].size(), 2u);
  for (const json &drive : erase["ata"]) EXPECT_TRUE(drive["erased"].get<bool>()) << drive;
  ASSERT_EQ(erase["nvme"].size(), 1u);
  EXPECT_TRUE(erase["nvme"][0]["erased"].get<bool>());
  EXPECT_EQ(result["drivers"]["SetupDataDxe"]["disk_erase_request"], 0);  // the request is cleared
  // The drive commands in the connect-complete step, and the final screen as the user saw it.
  std::vector<std::string> connect = StepTexts(result, 1, "connect-complete");
  EXPECT_TRUE(AnyContains(connect, "SECURITY ERASE UNIT"));
  EXPECT_TRUE(AnyContains(connect, "SendAndReceive"));  // the password from the management controller
  EXPECT_NE(erase["final_screen"].get<std::string>().find("Disk erase completed"), std::string::npos);
  EXPECT_NE(run.output.find("== screen, boot 1"), std::string::npos);
  EXPECT_NE(run.output.find("Secure erase"), std::string::npos);
  // Nothing of the passwords reaches the transcript.
  EXPECT_EQ(run.output.find("remote-erase-pw"), std::string::npos);
}

TEST(DxesimRun, ALockedOpalDriveIsUnlockedWithTheTypedPasswordAndReverted) {
  const testutil::ScratchDir scratch;
  Outcome run = Dxesim({"run", Example("self-encrypting.toml"), "--json", (scratch / "r.json").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  const json result = ReadJson(scratch / "r.json");
  const json &tpers = result["drivers"]["SecureEraseDxe"]["tper"];
  // Two drives are expected, one behind each kind of controller, and the entries below are read by
  // position.
  ASSERT_EQ(tpers.size(), 2u);
  EXPECT_EQ(tpers[0]["name"], "tper-ata0");
  EXPECT_TRUE(tpers[0]["erased"].get<bool>());
  EXPECT_FALSE(tpers[0]["locking_active"].get<bool>());
  EXPECT_EQ(tpers[1]["name"], "tper-nvme0n1");
  EXPECT_TRUE(tpers[1]["erased"].get<bool>());
  // The wrong password is refused, the typed one opens the Locking SP, and the drive is
  // reverted; every method decoded, the PINs by length only.
  const std::vector<std::string> exchanges = tpers[0]["exchanges"];
  // The two attempts can be told apart by length alone. The password that opens the session has 10
  // characters, as opal-admin does, while the refused one has 5.
  EXPECT_TRUE(AnyContains(exchanges, "StartSession SMUID (1 LockingSP 1 0=<5 bytes> 3=Admin1) -> NOT_AUTHORIZED"));
  EXPECT_TRUE(AnyContains(exchanges, "StartSession SMUID (1 LockingSP 1 0=<10 bytes> 3=Admin1) -> SUCCESS"));
  EXPECT_TRUE(AnyContains(exchanges, "RevertSP ThisSP -> SUCCESS"));
  EXPECT_NE(run.output.find("tcg      Get C_PIN_MSID"), std::string::npos);
  // The second string is the first one backwards, so a transcript that showed the password's bytes
  // in reverse order would be caught too.
  for (const char *secret : {"opal-admin", "nimda-lapo"}) EXPECT_EQ(run.output.find(secret), std::string::npos);
}

// Pixels lie row by row from the top, three bytes each, with no padding between rows. At does not
// check its arguments, so x and y must be below width and height.
struct Image {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::array<uint8_t, 3> At(unsigned x, unsigned y) const {
    // The row is widened to size_t before the multiplication so that the offset is not computed in
    // unsigned int. In an 800-pixel-wide picture, At(1, 2) starts at byte (2 * 800 + 1) * 3 =
    // 4803.
    const uint8_t *p = &rgb[(size_t{y} * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Uses libpng's simplified interface, in which the order matters: the version is set before the
// header is read, and the output format before the buffer is sized. A file that cannot be opened
// or decoded gives nullopt.
std::optional<Image> ReadPng(const fs::path &path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE depends on the format chosen just above. For 800 by 496 pixels in RGB it is
  // 1190400 bytes.
  Image out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 asks for tightly packed rows, which the offset formula in Image::At depends
  // on. This call releases libpng's own state even when it fails, so no separate clean-up is
  // needed.
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return std::nullopt;
  return out;
}

TEST(DxesimRun, PngScreenshotOfTheEraseScreenHasItsSizeAndColours) {
  const testutil::ScratchDir scratch;
  Outcome run = Dxesim({"run", Example("erase.toml"), "-q", "--png", (scratch / "png").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  std::vector<fs::path> shots;
  for (const auto &entry : fs::directory_iterator(scratch / "png")) shots.push_back(entry.path());
  // A directory is listed in no particular order. Sorting by name restores the sequence of the
  // screenshots, provided their names sort in the order they were taken.
  std::sort(shots.begin(), shots.end());
  // Guards the access to element 10 below, which needs at least eleven files.
  ASSERT_GT(shots.size(), 10u);
  std::optional<Image> shot = ReadPng(shots[10]);  // well into the erase
  ASSERT_TRUE(shot.has_value());
  // 100 x 31 cells of 8 x 16 pixels.
  EXPECT_EQ(shot->width, 800u);
  EXPECT_EQ(shot->height, 496u);
  const std::array<uint8_t, 3> blue = {0, 0, 170}, white = {255, 255, 255}, yellow = {255, 255, 85}, red = {170, 0, 0},
                               black = {0, 0, 0};
  auto colours = [&](unsigned row) {
    std::set<std::array<uint8_t, 3>> seen;
    for (unsigned y = row * 16; y < row * 16 + 16; ++y)
      for (unsigned x = 0; x < shot->width; ++x) seen.insert(shot->At(x, y));
    return seen;
  };
  // The banner: white text on blue; above and below it plain blue; the pattern rule yellow
  // blocks on red; the message area black.
  EXPECT_EQ(colours(2), (std::set<std::array<uint8_t, 3>>{blue, white}));
  EXPECT_EQ(colours(1), (std::set<std::array<uint8_t, 3>>{blue}));
  EXPECT_EQ(colours(4), (std::set<std::array<uint8_t, 3>>{yellow, red}));
  EXPECT_EQ(shot->At(0, 6 * 16), black);
}

TEST(DxesimRun, StateDirectoryKeepsVariablesAndTheEspBetweenRuns) {
  const testutil::ScratchDir scratch;
  // Both runs are given this directory. The first fills it, the test then edits it like a disk
  // between two boots, and the second starts from what it finds there.
  const fs::path state = scratch / "state";
  Outcome first = Dxesim({"run", Example("boot-options.toml"), "-q", "--state", state.string()});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(fs::exists(state / "esp" / "EFI" / "debian" / "shimx64.efi"));
  EXPECT_FALSE(fs::exists(state / "esp" / "EFI" / "UpdateCapsule" / "FW.CAP"));  // applied and deleted
  EXPECT_TRUE(fs::exists(state / "efivars" / "Capsule0000-39b68c46-f7fb-441b-b6ec-16b0f69821f3"));

  // What an OS update tool does between boots: stage a capsule on the ESP and set
  // OsIndications bit 2 (efivarfs layout: attributes, then the data).
  ASSERT_EQ(Dxesim({"capsule", "build", "--out", (state / "esp" / "EFI" / "UpdateCapsule" / "NEW.CAP").string(),
                    "--payload", "6a5c1f0e-0d3b-4f4e-9a61-2b7c11584001:" EXAMPLES_DIR "/data/vendor-blob.bin"})
                .status,
            0);
  // Four bytes of attributes with the value 7, then the 64-bit little-endian value 4, which is bit
  // 2 alone. The first run looked for capsules already, so the request has to be made again for
  // the new file to be picked up.
  const char osIndications[] = {7, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  std::ofstream(state / "efivars" / "OsIndications-8be4df61-93ca-11d2-aa0d-00e098032b8c", std::ios::binary)
      .write(osIndications, sizeof osIndications);
  // One boot is enough here, since a capsule taken from a file is applied without a reset.
  Outcome second = Dxesim({"run", Example("boot-options.toml"), "-q", "--boots", "1", "--state", state.string()});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("Capsule0000: Success"), std::string::npos) << second.output;  // kept
  EXPECT_NE(second.output.find("Capsule0001: Success"), std::string::npos) << second.output;  // the new file's
  EXPECT_NE(second.output.find("file NEW.CAP"), std::string::npos);
  EXPECT_FALSE(fs::exists(state / "esp" / "EFI" / "UpdateCapsule" / "NEW.CAP"));
}

TEST(DxesimRun, EsrtIsWrittenInSysfsFormAndSeedsTheDevicesOfTheNextRun) {
  const testutil::ScratchDir scratch;
  const fs::path esrt = scratch / "esrt";
  Outcome run = Dxesim({"-q", "--save-esrt", esrt.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  // Reads the first line without its newline, so the text can serve as a map key and be compared
  // directly. A file that cannot be opened gives an empty string.
  auto read = [](const fs::path &file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    return text;
  };
  // One entry per device: the system firmware's, which took its update.
  std::map<std::string, std::string> versions, types;
  for (const auto &entry : fs::directory_iterator(esrt / "entries")) {
    versions[read(entry.path() / "fw_class")] = read(entry.path() / "fw_version");
    types[read(entry.path() / "fw_class")] = read(entry.path() / "fw_type");
  }
  // The maps are keyed by firmware class, so two entries of the same class would count as one.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(types["6a5c1f0e-0d3b-4f4e-9a61-2b7c11584001"], "1");  // system firmware
  EXPECT_EQ(versions["6a5c1f0e-0d3b-4f4e-9a61-2b7c11584001"], "2");

  // Taken back as the starting state, with every device refusing: nothing is written.
  run = Dxesim({"-q", "--esrt", esrt.string(), "--fmp-refuse", "4", "--json", (scratch / "r.json").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  json result = ReadJson(scratch / "r.json");
  // Passes over an empty list too: what matters is that no device reports a successful update.
  for (const std::string &status : ResultStatuses(result)) EXPECT_NE(status, "Success");
}

TEST(DxesimRun, BootVariablesAreDecodedInTheSummaryWhateverTheirShape) {
  const testutil::ScratchDir scratch;
  const fs::path file = scratch / "vars.toml";
  // A short option, one whose description runs to the end; OsIndications with its file
  // capsule bit cleared once the capsules were looked for.
  std::ofstream(file) << "[machine]\nboots = 1\n[[boot_option]]\nnumber = 1\ndescription = \"Disk\"\n"
                         "[[variable]]\nname = \"Boot0007\"\nguid = \"global\"\nattributes = \"NV+BS+RT\"\n"
                         "hex = \"0100\"\n"
                         "[[variable]]\nname = \"Boot0008\"\nguid = \"global\"\nattributes = \"NV+BS+RT\"\n"
                         "hex = \"00000000 0400 4100 42\"\n";
  // Boot0007 has 2 bytes, fewer than the 6 that the attributes and the path length take. Boot0008
  // has attributes 0, hence inactive, a path length of 4, the letter A, and then a single odd byte
  // where a terminator should be.
  Outcome run = Dxesim({"run", file.string(), "-q"});
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char *line :
       {"  BootOrder: 0001\n", "  Boot0001: \"Disk\", active, device path", "  Boot0007: malformed (2 bytes)\n",
        "  Boot0008: \"A\" (unterminated), inactive", "  OsIndications: 0x0\n"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
}

TEST(DxesimRun, BadMachineFilesNameTheFileLineAndKey) {
  // The message is searched for as a part of the output. Cases that begin with the key leave the
  // position open, while the others also fix the file name and the line, counted from 1.
  struct Case {
    const char *text;
    const char *message;
  };
  // Tables in an array are counted from 0 in the messages, so ata[1] is the second drive.
  // Namespaces keep their own numbering from 1, as in the range 1 to 2 for a controller with two.
  const Case cases[] = {
      {"[board]\nsku = 1\nbored_id = 3\n", "bad.toml:3: board.bored_id: unknown key"},
      {"[board]\nsku = \"one\"\n", "bad.toml:2: board.sku: expected an integer, found a string"},
      {"[board]\nsku = 0\n", "bad.toml:2: board.sku: 0 is out of range (1 to 255)"},
      {"[machine]\nboots = 1000\n", "bad.toml:2: machine.boots: 1000 is out of range (1 to 100)"},
      {"[[variable]]\nname = \"X\"\nguid = \"global\"\nfile = \"missing.bin\"\n",
       "bad.toml:4: variable[0].file: no such file:"},
      {"[esp]\ndirectory = \"no-such-dir\"\n", "bad.toml:2: esp.directory: no such directory:"},
      {"[[fmp]]\nname = \"x\"\nimage_type = \"not-a-guid\"\n", "fmp[0].image_type: 'not-a-guid' is not a GUID"},
      {"[[pci]]\ndevice = 40\nfunction = 0\nvendor_id = 1\ndevice_id = 2\n",
       "bad.toml:2: pci[0].device: 40 is out of range (0 to 31)"},
      {"[[pci]]\ndevice = 1\nfunction = 0\nvendor_id = 1\n", "pci[0]: missing key 'device_id'"},
      {"[[esp.file]]\npath = '\\EFI\\..\\..\\x'\nsize = 1\n",
       "esp.file[0].path: each part of an ESP path is a plain name"},
      {"[[esp.file]]\npath = '\\A'\nsize = 1\nhex = \"00\"\n", "give the contents once (found hex, size)"},
      {"[[esp.file]]\npath = '\\A'\ncapsule = \"nope\"\n", "no [[capsule]] is named 'nope'"},
      {"[[ata]]\nuser_password = \"x\"\n", "ata[0]: missing key 'port'"},
      {"[[ata]]\nport = 0\n[[ata]]\nport = 0\n", "ata[1].port: port 0 already has a drive"},
      {"[[ata]]\nport = 0\n[ata.tper]\nssc = \"edrive\"\n", "ata[0].tper.ssc: 'edrive' is not opal or pyrite"},
      {"[[ata]]\nport = 0\n[ata.tper]\nlocked = true\n", "ata[0].tper.locked: a locked drive needs an admin_password"},
      {"[[nvme]]\nnamespaces = 2\n[[nvme.tper]]\nnamespace = 3\n",
       "nvme[0].tper[0].namespace: 3 is out of range (1 to 2)"},
      {"[[nvme]]\n[[nvme.tper]]\n[[nvme.tper]]\n", "nvme[0].tper[1].namespace: that namespace already has a TPer"},
      {"[[volume]]\nname = 1\n", "'volume' describes ImageVerificationDxe hardware"},
      {"[[power_cut]]\nat = \"somewhere\"\n", "power_cut[0].at: 'somewhere' is not a power-cut point"},
      {"[board\nsku = 1\n", "bad.toml:1: "},
      {"[setup]\nbytes = [[3000, 1]]\n", "setup.bytes: offset 3000 is outside Setup"},
      {"[machine]\nname = \"caf\xc3\xa9\"\n", "bad.toml:2: a control character or a character beyond ASCII"},
      {"[board]\nsku = 1\xc2\xa0\n", "bad.toml:2: a control character or a character beyond ASCII"},
  };
  const testutil::ScratchDir scratch;
  const fs::path file = scratch / "bad.toml";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the program starts. Opening it again for the next case empties the file first.
    std::ofstream(file) << c.text;
    Outcome run = Dxesim({"run", file.string()});
    // A fault inside a machine file ends with status 1; the command line test expects 2 for a
    // machine file that does not exist.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("== boot"), std::string::npos);  // nothing booted
  }
}

TEST(DxesimCommandLine, HelpDocumentsEveryCommandAndBadArgumentsAreNamed) {
  Outcome help = Dxesim({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *part : {"run", "demo", "capsule", "build", "inspect", "--boots", "--state", "--esp", "--efivars",
                           "--save-efivars", "--json", "--payload", "--machine"})
    EXPECT_NE(help.output.find(part), std::string::npos) << part;
  EXPECT_EQ(Dxesim({"capsule", "inspect", "--help"}).status, 0);
  Outcome mkcapsule = RunCommand(MKCAPSULE_PATH, {"--help"});
  EXPECT_EQ(mkcapsule.status, 0);
  EXPECT_NE(mkcapsule.output.find("--header-version"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  // Status 2 marks arguments that are refused while the command line is parsed, including paths to
  // missing inputs. The inspect case differs: the command itself finds the file missing and ends
  // with 1.
  const Case cases[] = {
      {{"--bogus"}, 2, "--bogus"},
      {{"--boots", "0"}, 2, "--boots"},
      {{"--boots", "many"}, 2, "many"},
      {{"--esp", "/no/such/esp"}, 2, "/no/such/esp"},
      {{"--efivars", "/no/such/vars"}, 2, "/no/such/vars"},
      {{"run", "/no/such/machine.toml"}, 2, "/no/such/machine.toml"},
      {{"capsule", "inspect", "/no/such.cap"}, 1, "no such file: /no/such.cap"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome run = Dxesim(c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

TEST(DxesimCapsule, BuildThenInspectSaysWhetherTheDriverAppliesIt) {
  const testutil::ScratchDir scratch;
  // A body of 3000 bytes is easy to recognise again, as the inspect output must give this number
  // both as UpdateImageSize and in the trial's result.
  std::ofstream(scratch / "image.bin") << std::string(3000, 'x');
  const std::string good = (scratch / "good.cap").string(), stray = (scratch / "stray.cap").string();
  Outcome built = Dxesim({"capsule", "build", "--out", good, "--payload",
                          "6a5c1f0e-0d3b-4f4e-9a61-2b7c11584001:" + (scratch / "image.bin").string(), "--index", "1",
                          "--header-version", "3"});
  ASSERT_EQ(built.status, 0) << built.output;
  // mkcapsule is the same command.
  ASSERT_EQ(RunCommand(MKCAPSULE_PATH, {"--out", stray, "--payload",
                                        "01234567-89ab-cdef-0123-456789abcdef:" + (scratch / "image.bin").string()})
                .status,
            0);

  Outcome inspect = Dxesim({"capsule", "inspect", good});
  ASSERT_EQ(inspect.status, 0) << inspect.output;
  for (const char *part : {"(FMP capsule)", "PayloadItemCount   1", "Version            3", "UpdateImageSize    3000",
                           "system-firmware got image index 1 (3000 bytes): Success", "verdict: applied"})
    EXPECT_NE(inspect.output.find(part), std::string::npos) << part << "\n" << inspect.output;

  // The capsule is well formed, but its image type belongs to no device, hence Not Found. The exit
  // status is still 0, because it tells whether the inspection worked and not what the verdict
  // was.
  inspect = Dxesim({"capsule", "inspect", stray, "--as", "memory"});
  ASSERT_EQ(inspect.status, 0) << inspect.output;
  EXPECT_NE(inspect.output.find("result Capsule0000: Not Found"), std::string::npos) << inspect.output;
  EXPECT_NE(inspect.output.find("verdict: not applied"), std::string::npos) << inspect.output;

  // A capsule whose header lies about its size is explained, not trusted.
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The header at the front survives the cut and still states the full size, which is more than
  // 3000 bytes because it includes the image, while 100 bytes remain.
  bytes.resize(100);
  std::ofstream(scratch / "cut.cap", std::ios::binary) << bytes;
  // Skips the trial run, so the explanation checked here comes from reading the capsule's
  // structure alone.
  inspect = Dxesim({"capsule", "inspect", (scratch / "cut.cap").string(), "--no-trial"});
  EXPECT_EQ(inspect.status, 0) << inspect.output;
  EXPECT_NE(inspect.output.find("CapsuleImageSize is larger than the data"), std::string::npos) << inspect.output;
}

TEST(DxesimVerify, SaysWhetherTheFirmwareLoadsAnImageAndWhatADbxUpdateWouldRefuse) {
  const std::string fixtures = FIXTURES_DIR;
  Outcome signed_ = Dxesim({"verify", fixtures + "/signed_os.efi", "--db", fixtures + "/cert_root.esl"});
  ASSERT_EQ(signed_.status, 0) << signed_.output;
  EXPECT_NE(signed_.output.find("verdict: allowed"), std::string::npos) << signed_.output;
  EXPECT_NE(signed_.output.find("db match: offset"), std::string::npos) << signed_.output;
  Outcome unsigned_ = Dxesim({"verify", fixtures + "/unsigned.efi", "--db", fixtures + "/cert_root.esl"});
  EXPECT_NE(unsigned_.output.find("verdict: refused"), std::string::npos) << unsigned_.output;

  // An ESP, and a revocation of the signing certificate: the signed loaders go, the unsigned
  // tool was refused already. The update as published (EFI_VARIABLE_AUTHENTICATION_2 before
  // the lists) and the bare lists give the same answer.
  const testutil::ScratchDir scratch;
  const fs::path esp = scratch / "esp";
  fs::create_directories(esp / "EFI" / "BOOT");
  fs::create_directories(esp / "EFI" / "debian");
  fs::copy_file(fixtures + "/signed_os.efi", esp / "EFI" / "BOOT" / "BOOTX64.EFI");
  fs::copy_file(fixtures + "/signed_sb.efi", esp / "EFI" / "debian" / "grubx64.efi");
  fs::copy_file(fixtures + "/unsigned.efi", esp / "EFI" / "debian" / "tool.efi");
  // The leaf certificate goes into the new dbx while db keeps the root. The signed loaders must
  // then be refused although their chain still leads to an allowed certificate.
  std::ifstream in(fixtures + "/cert_leaf.esl", std::ios::binary);
  const std::string lists(std::istreambuf_iterator<char>(in), {});
  // Five bytes take the place of the signature. The command has to step over them by the length
  // field to reach the lists, and the test expects an answer without a valid signature.
  const std::string pkcs7 = "\x30\x03\x02\x01\x01";
  std::string update(16, '\0');                                      // EFI_TIME
  // The length counts its own 4 bytes, 2 of revision, 2 of type and a 16-byte GUID, which make 24,
  // plus the signature data. With 5 bytes of data it is 29, so the lists start at byte 16 + 29 =
  // 45.
  const uint32_t length = static_cast<uint32_t>(24 + pkcs7.size());  // WIN_CERTIFICATE_UEFI_GUID
  // The explicit counts of 4 matter: the length and the revision contain zero bytes, and a plain C
  // string would end at the first of them.
  update += std::string(reinterpret_cast<const char *>(&length), 4) + std::string("\x00\x02\xf1\x0e", 4);
  update += "\x9d\xd2\xaf\x4a\xdf\x68\xee\x49\x8a\xa9\x34\x7d\x37\x56\x65\xa7" + pkcs7 + lists;
  std::ofstream(scratch / "dbx.auth", std::ios::binary) << update;
  // Runs the same checks on the bare lists and on the wrapped update, so a wrong offset past the
  // header would show up as a different answer in the second round.
  for (const std::string &file : {fixtures + "/cert_leaf.esl", (scratch / "dbx.auth").string()}) {
    SCOPED_TRACE(file);
    Outcome run = Dxesim({"verify", esp.string(), "--db", fixtures + "/cert_root.esl", "--dbx-update", file});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("BOOTX64.EFI: REFUSED by the new dbx"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("grubx64.efi: REFUSED by the new dbx"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("tool.efi: refused already"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("2 of 3 boot file(s) refused by the new dbx"), std::string::npos) << run.output;
  }
  // A file that exists but has neither form must end with an error. Treating it as an empty update
  // would wrongly report that nothing is refused.
  Outcome junk = Dxesim({"verify", esp.string(), "--dbx-update", EXAMPLES_DIR "/data/vendor-blob.bin"});
  EXPECT_EQ(junk.status, 1);
  EXPECT_NE(junk.output.find("is neither signature lists nor an authenticated update"), std::string::npos);
}

}  // namespace
