// Whole erase runs (DiskEraseMode 1) on machines with disks: per drive the commands it got,
// its data, its final security state; per run the management reports, the reset status,
// the erase request, and no secret left behind.
#include <gtest/gtest.h>

#include "tests/erase_scenarios/disk_machine.h"

namespace erase_scenario {
namespace {

using sim::ata::AtaDriveConfig;
using sim::nvme::NvmeControllerConfig;

// 17 characters long, which is the password[17] in the expected command lines. It differs from
// kUser, so a command that names the wrong one of the two passwords fails.
const std::string kMaster = "Master-Of-Drive-0";
const std::string kUser = "someone's password";

class EraseScenario : public DiskMachine {};

TEST_F(EraseScenario, SecuredAtaDriveWithTheRemotePassword) {
  // Build replaces the whole machine, so it has to come before any device is added.
  Build(kMaster);
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0);
  drive->SetMasterPassword(kMaster);
  drive->SetUserPassword(kUser);
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_SUCCESS);
  EXPECT_EQ(last_.reset->type, EfiResetShutdown);
  // Bit 0 of the control word selects the master password and bit 1 the enhanced erase, hence
  // 0x0001 for the unlock and 0x0003 for the erase. The timeout is in 100 ns units: 2400000000 is
  // 240 seconds. SECURITY ERASE PREPARE must come directly before the erase, or the drive refuses
  // it.
  EXPECT_EQ(
      drive->CommandLines(),
      (std::vector<std::string>{
          "IDENTIFY DEVICE -> ok", "SECURITY UNLOCK control 0x0001 password[17] -> ok", "SECURITY ERASE PREPARE -> ok",
          "SECURITY ERASE UNIT control 0x0003 password[17] timeout 2400000000 -> ok", "IDENTIFY DEVICE -> ok"}));
  EXPECT_TRUE(drive->UserDataErased());
  EXPECT_FALSE(drive->SecurityEnabled());
  EXPECT_EQ(Sent(), Reports(0));
  EXPECT_FALSE(RequestSet());
  // A remote password replaces the prompt, so no key may be read.
  EXPECT_EQ(erase_.keyboard->KeysRead(), 0u);
  ExpectNoSecrets({kMaster, kUser, kTemporary});
}

TEST_F(EraseScenario, TypedPasswordsWrongUntilTheCounterExpires) {
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0);
  drive->SetMasterPassword(kMaster);
  drive->SetUserPassword(kUser);
  // Pop-ups read from the same key queue, so a later guess can lose its first character. It stays
  // wrong either way.
  Type({"guess-1", "guess-2", "guess-3", "guess-4", "guess-5"});
  // Each pop-up takes a key too.
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_ACCESS_DENIED);
  EXPECT_TRUE(drive->CountExpired());
  EXPECT_FALSE(drive->UserDataErased());
  EXPECT_TRUE(drive->SecurityEnabled());
  EXPECT_GT(erase_.keyboard->Pending(), 0u);  // no further prompt once the counter expired
  // The failure code follows the status: 2 goes with EFI_ACCESS_DENIED, while the other tests here
  // expect 1 for a device error or a prompt given up and 3 for EFI_UNSUPPORTED.
  EXPECT_EQ(Sent(), Reports(2));
  // The request stays set after a failure, so the next boot tries the erase again without a new
  // visit to Setup.
  EXPECT_TRUE(RequestSet());
  ExpectNoSecrets({"guess-1", "guess-2", "guess-3", kTemporary, kUser});
  // The next boot (the counter reset by the power cycle) with the right password erases.
  erase_.management->QueueReply(sim::management::PasswordReply(kMaster));
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_SUCCESS);
  EXPECT_TRUE(drive->UserDataErased());
  EXPECT_FALSE(RequestSet());
}

TEST_F(EraseScenario, UnsecuredAtaDriveWithAnOpalDriveBeforeIt) {
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0);
  auto tper = AddTper();
  // The TPer sits on the same port as the ATA drive, so one disk goes through both the Opal flow
  // and the ATA pass.
  ata->AttachTper(0, sim::ata::kNoPortMultiplier, *tper);
  tper->Model().MakeLocked(B(Reversed("abc")));
  // The Opal prompt: four wrong, then the right one, each wrong one closed by a key.
  for (const char *wrong : {"ab", "abd", "cba", "abcd"}) {
    Type({wrong});
    erase_.keyboard->Enter();  // closes the error pop-up
  }
  Type({"abc"});
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_SUCCESS);
  // No key is left over, so there were exactly five prompts and four pop-ups.
  EXPECT_EQ(erase_.keyboard->Pending(), 0u);
  EXPECT_FALSE(tper->Model().LockingSpActive());
  EXPECT_EQ(tper->Model().SidPin(), tper->Model().Config().msid);
  // An erase needs a password, so a drive without one first gets the temporary master password, is
  // erased with it and then has it disabled. The second IDENTIFY DEVICE reads the security state
  // after the erase, before the disable command.
  EXPECT_EQ(
      drive->CommandLines(),
      (std::vector<std::string>{
          "IDENTIFY DEVICE -> ok", "SECURITY SET PASSWORD control 0x0101 password[27] id 0 -> ok",
          "SECURITY ERASE PREPARE -> ok", "SECURITY ERASE UNIT control 0x0003 password[27] timeout 2400000000 -> ok",
          "IDENTIFY DEVICE -> ok", "SECURITY DISABLE PASSWORD control 0x0001 password[27] -> ok"}));
  // The password field of the ATA security commands is 32 bytes, with zeros after the text.
  // Commands 1, 3 and 5 are the set, the erase and the disable, the ones that carry it.
  Bytes field(32, 0);
  std::copy(kTemporary.begin(), kTemporary.end(), field.begin());
  for (size_t i : {1, 3, 5}) EXPECT_EQ(drive->Commands()[i].password, field);
  // The revert came first, then a sweep, then the erase.
  const auto &entries = Machine().Transcript().Entries();
  size_t revert = 0, erase = 0;
  // Each index ends at the last matching entry of the transcript, which all devices share, so the
  // two can be compared as points in time.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].source == "tcg" && entries[i].text.find("RevertSP") != std::string::npos) revert = i;
    if (entries[i].source == "ata" && entries[i].text.find("ERASE UNIT") != std::string::npos) erase = i;
  }
  EXPECT_LT(revert, erase);
  EXPECT_TRUE(drive->UserDataErased());
  EXPECT_FALSE(drive->SecurityEnabled());
  // Disabling turns security off but does not remove the master password, so the temporary one
  // remains on the drive.
  EXPECT_TRUE(drive->MasterPasswordIs(kTemporary));
  EXPECT_EQ(Sent(), Reports(0));
  ExpectNoSecrets({"abc", "cba", "abcd", kTemporary, std::string(32, 'M')});
}

// A frozen drive aborts the security commands. The temporary password is therefore not set, the
// data stays, and the run ends with a device error.
TEST_F(EraseScenario, FrozenDriveFailsTheRun) {
  auto ata = AddAta();
  AtaDriveConfig config;
  config.frozenAtPowerOn = true;
  auto drive = AddDrive(*ata, 0, config);
  auto nvme = AddNvme();
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(drive->UserDataErased());
  EXPECT_FALSE(drive->MasterPasswordIs(kTemporary));
  EXPECT_TRUE(nvme->Commands().empty());  // an ATA failure skips the NVMe pass
  EXPECT_EQ(Sent(), Reports(1));
  EXPECT_TRUE(RequestSet());
}

// The aborted IDENTIFY DEVICE followed by a successful IDENTIFY PACKET DEVICE marks a packet
// device. It gets no security command, does not count as a failure, and the disk on the next port
// is still erased.
TEST_F(EraseScenario, AtapiDeviceIsSkipped) {
  auto ata = AddAta();
  AtaDriveConfig config;
  config.atapi = true;
  auto atapi = AddDrive(*ata, 0, config);
  auto disk = AddDrive(*ata, 1);
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_SUCCESS);
  EXPECT_EQ(atapi->CommandLines(),
            (std::vector<std::string>{"IDENTIFY DEVICE -> aborted", "IDENTIFY PACKET DEVICE -> ok"}));
  EXPECT_FALSE(atapi->UserDataErased());
  EXPECT_TRUE(disk->UserDataErased());
}

// Uses the vendor ID as the subsystem vendor too, which the 8086:2522 rule needs in order to
// match.
NvmeControllerConfig Nvme(const std::string &name, uint16_t vendor, uint16_t device, uint16_t subsystem, uint8_t fna,
                          uint16_t oacs = 0x0003) {
  NvmeControllerConfig config;
  config.name = name;
  // Replaces the whole PCI function, so the subsystem fields have to be set after it.
  config.pci = sim::nvme::NvmePciFunction(vendor, device);
  config.pci.subsystemVendorId = vendor;
  config.pci.subsystemId = subsystem;
  config.fna = fna;
  config.oacs = oacs;
  return config;
}

// The choice of method seen from outside the driver: besides the commands, each row fixes the
// reset status, the failure code reported and whether the request survives. With OACS bit 1 clear,
// Identify is still sent, since that bit comes from its data, but no format follows.
TEST_F(EraseScenario, NvmeControllers) {
  struct Case {
    const char *name;
    NvmeControllerConfig config;
    EFI_STATUS status;
    uint8_t code;
    std::vector<std::string> commands;
  } cases[] = {
      {"crypto erase supported",
       Nvme("nvme0", 0x144D, 0xA808, 0xA801, 0x04),
       EFI_SUCCESS,
       0,
       {"Identify nsid 1 cdw10 0x1 -> ok", "Format NVM nsid 1 cdw10 0x200 -> ok",
        "Format NVM nsid 1 cdw10 0x400 -> ok"}},
      {"8086:2522 subsystem 3807",
       Nvme("nvme0", 0x8086, 0x2522, 0x3807, 0x04),
       EFI_SUCCESS,
       0,
       {"Identify nsid 1 cdw10 0x1 -> ok", "Format NVM nsid 1 cdw10 0x200 -> ok"}},
      {"8086:2522 subsystem 3808",
       Nvme("nvme0", 0x8086, 0x2522, 0x3808, 0x04),
       EFI_SUCCESS,
       0,
       {"Identify nsid 1 cdw10 0x1 -> ok", "Format NVM nsid 1 cdw10 0x200 -> ok",
        "Format NVM nsid 1 cdw10 0x400 -> ok"}},
      {"OACS bit 1 clear",
       Nvme("nvme0", 0x144D, 0xA808, 0xA801, 0x04, 0x0001),
       EFI_UNSUPPORTED,
       3,
       {"Identify nsid 1 cdw10 0x1 -> ok"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each row, with no remote password, a newly set erase request and no
    // messages sent yet.
    Build("");
    auto nvme = AddNvme(c.config);
    Boot();
    EXPECT_EQ(ResetStatus(), c.status);
    EXPECT_EQ(nvme->CommandLines(), c.commands);
    EXPECT_EQ(nvme->AllErased(), c.status == EFI_SUCCESS);
    EXPECT_EQ(Sent(), Reports(c.code));
    EXPECT_EQ(RequestSet(), c.status != EFI_SUCCESS);
  }
}

// The retry is not remembered: namespace 2 again starts with its own ID and falls back to 0, which
// makes 4 commands per namespace. The formats carry the real namespace ID each time.
TEST_F(EraseScenario, NvmeIdentifyRetriedWithZeroAndTwoNamespaces) {
  NvmeControllerConfig config;
  config.identifyControllerNeedsNsidZero = true;
  config.namespaces = NvmeControllerConfig::Namespaces(2);
  auto nvme = AddNvme(config);
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_SUCCESS);
  EXPECT_EQ(nvme->CommandLines(),
            (std::vector<std::string>{"Identify nsid 1 cdw10 0x1 -> status 0x2", "Identify nsid 0 cdw10 0x1 -> ok",
                                      "Format NVM nsid 1 cdw10 0x200 -> ok", "Format NVM nsid 1 cdw10 0x400 -> ok",
                                      "Identify nsid 2 cdw10 0x1 -> status 0x2", "Identify nsid 0 cdw10 0x1 -> ok",
                                      "Format NVM nsid 2 cdw10 0x200 -> ok", "Format NVM nsid 2 cdw10 0x400 -> ok"}));
  EXPECT_TRUE(nvme->AllErased());
}

// A drive that is no TCG drive ends the Opal flow: the locked one after it is left alone and
// its NVMe erase still runs (on data the drive keeps locked).
TEST_F(EraseScenario, NonTcgDriveBeforeALockedOne) {
  NvmeControllerConfig config;
  config.namespaces = NvmeControllerConfig::Namespaces(2);
  auto nvme = AddNvme(config);
  sim::tper::TperConfig plain;
  plain.opal2 = false;
  plain.protocols = {0x00};
  // The order of adding matters: the plain drive has to be visited before the locked one for the
  // flow to end there.
  auto first = AddTper(plain, "plain");
  auto second = AddTper({}, "opal");
  nvme->AttachTper(1, *first);
  nvme->AttachTper(2, *second);
  second->Model().MakeLocked(B("drowssap"));
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_SUCCESS);
  EXPECT_TRUE(second->Model().LockingSpActive());
  // No exchange at all shows that the locked drive was not even asked for its features, and the
  // unread keyboard that no prompt came up.
  EXPECT_TRUE(second->Model().Exchanges().empty());
  EXPECT_EQ(erase_.keyboard->KeysRead(), 0u);
}

// An active Locking SP alone does not qualify a drive; a range must be locked. Without that its
// data can be erased by the NVMe formats, so no password is asked for and the Opal settings stay.
TEST_F(EraseScenario, LockingEnabledWithoutLockedIsLeftAlone) {
  auto nvme = AddNvme();
  auto tper = AddTper();
  nvme->AttachTper(1, *tper);
  tper->Model().ActivateLocking(B("admin"));
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_SUCCESS);
  EXPECT_TRUE(tper->Model().LockingSpActive());
  EXPECT_EQ(erase_.keyboard->KeysRead(), 0u);
  EXPECT_TRUE(nvme->AllErased());
}

TEST_F(EraseScenario, EscAtTheOpalPromptEndsTheRun) {
  auto nvme = AddNvme();
  auto tper = AddTper();
  nvme->AttachTper(1, *tper);
  tper->Model().MakeLocked(B("terces"));
  // "sec" is the start of the right password, "secret", which the drive holds as "terces". Esc
  // discards it, so it must not be tried.
  erase_.keyboard->Type(u"sec").Escape();
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_NOT_READY);  // Esc after typing
  // Giving up the prompt ends the whole run, not just the Opal flow: the NVMe pass does not start
  // and the data is kept.
  EXPECT_TRUE(nvme->Commands().empty());
  EXPECT_FALSE(nvme->UserDataErased(1));
  EXPECT_EQ(Sent(), Reports(1));
  // Characters typed before Esc are a secret too, so the unfinished entry must also be gone from
  // memory.
  ExpectNoSecrets({"sec", "secret", "terces"});
}

}  // namespace
}  // namespace erase_scenario
