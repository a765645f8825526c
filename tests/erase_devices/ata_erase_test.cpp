// The ATA pass against simulated drives: which commands reach each drive, in which order and
// with which packets; what the user sees; what the drive is left with.
#include <gtest/gtest.h>

#include "secure_erase/ata_erase.h"
#include "tests/erase_devices/erase_fixture.h"

namespace erase_test {
namespace {

using sim::ata::AtaCommandRecord;
using sim::ata::AtaDrive;
using sim::ata::AtaDriveConfig;
namespace cmd = sim::ata::cmd;

const std::string kMaster = "factory-master-password";
const std::string kUser = "user-password";

// Gives EraseAtaDevices the shape Run takes, so a test can name the pass and hand over the remote
// password as Run's second argument. Tests that leave the argument out run the pass without a
// remote password.
EFI_STATUS AtaPass(const UINT8 *remote) {
  return EraseAtaDevices(remote);
}

// Strips the drive's log down to opcodes in the order issued. Comparing the whole list catches a
// missing, extra or reordered command, and it backs the fixed indexes into Commands() used below.
std::vector<uint8_t> Commands(const AtaDrive &drive) {
  std::vector<uint8_t> commands;
  for (const AtaCommandRecord &record : drive.Commands()) commands.push_back(record.command);
  return commands;
}

// The record holds the password as a NUL-padded field, so the text ends at the first NUL. A
// password that fills all 32 bytes has none: find then returns npos and substr keeps the whole
// field.
std::string PasswordOf(const AtaCommandRecord &record) {
  std::string text(record.password.begin(), record.password.end());
  return text.substr(0, text.find('\0'));
}

// Sets just the enhanced erase time, which the drive reports in IDENTIFY word 90 in units of two
// minutes. Security itself stays off until a test calls SetUserPassword.
AtaDriveConfig Secured(uint16_t eraseTime = 3) {
  AtaDriveConfig config;
  config.enhancedEraseTime = eraseTime;
  return config;
}

class AtaErase : public EraseFixture {};

// The remote password unlocks the drive and then erases it, and the second IDENTIFY lets the pass
// see whether security went off. The user password is what enables security here; a master
// password alone would not.
TEST_F(AtaErase, EnabledDriveWithMatchingRemotePassword) {
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0, Secured(3));
  drive->SetMasterPassword(kMaster);
  drive->SetUserPassword(kUser);

  EXPECT_EQ(Run(AtaPass, kMaster), EFI_SUCCESS);

  EXPECT_EQ(Commands(*drive),
            (std::vector<uint8_t>{cmd::kIdentifyDevice, cmd::kSecurityUnlock, cmd::kSecurityErasePrepare,
                                  cmd::kSecurityEraseUnit, cmd::kIdentifyDevice}));
  const auto &records = drive->Commands();
  for (const AtaCommandRecord &record : records) {
    EXPECT_EQ(record.length, 0xA0);
    EXPECT_FALSE(record.nonZeroRegisters);
  }
  EXPECT_EQ(records[0].protocol, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN);
  EXPECT_EQ(records[0].inLength, 512u);
  // Timeouts count units of 100 ns, so this is 3 seconds.
  EXPECT_EQ(records[0].timeout, 30000000u);
  EXPECT_EQ(records[1].protocol, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT);
  // Bit 0 of the control word says that the block carries the master password, not the user
  // password.
  EXPECT_EQ(records[1].control, 0x0001);
  EXPECT_EQ(PasswordOf(records[1]), kMaster);
  EXPECT_EQ(records[2].protocol, EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA);
  EXPECT_EQ(records[2].outLength + records[2].inLength, 0u);
  // Bit 1 on top of the master bit asks for the enhanced erase, so the timeout below comes from
  // the enhanced time: 3 units of two minutes, 6 minutes in all.
  EXPECT_EQ(records[3].control, 0x0003);
  EXPECT_EQ(PasswordOf(records[3]), kMaster);
  EXPECT_EQ(records[3].outLength, 512u);
  EXPECT_EQ(records[3].timeout, 3 * 1200000000ull);

  EXPECT_TRUE(Ui().calls.empty());  // no caption, no prompt
  EXPECT_TRUE(drive->UserDataErased());
  EXPECT_FALSE(drive->SecurityEnabled());
  ExpectNoSecrets({kMaster, kUser, kTemporary});
}

// 32 characters fill the password field to its last byte and leave no terminator, so code that
// reserved a byte for the NUL would drop the last character. Record 3 is the ERASE UNIT, after
// IDENTIFY, UNLOCK and ERASE PREPARE.
TEST_F(AtaErase, RemotePasswordOfThirtyTwoCharactersIsSentWhole) {
  const std::string longest(32, 'Z');
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0);
  drive->SetMasterPassword(longest);
  drive->SetUserPassword(kUser);
  EXPECT_EQ(Run(AtaPass, longest), EFI_SUCCESS);
  EXPECT_EQ(PasswordOf(drive->Commands()[3]), longest);
  EXPECT_TRUE(drive->UserDataErased());
  ExpectNoSecrets({longest});
}

// Word 90 as the ATA command set lays it out: bit 15 chooses between the normal format (time
// in bits 7:0) and the extended one (bits 14:0); the largest value of each means "longer".
TEST(AtaEraseUnitTimeout, FollowsTheWord90Formats) {
  struct Case {
    uint16_t word;
    // In units of 100 ns, with 0 for no limit. One step of word 90 is two minutes, 1200000000
    // units; four steps already pass the 32-bit range, hence the 64-bit type.
    uint64_t timeout;
  } cases[] = {
      {0x0000, 0},                    // not reported: no limit
      {0x0002, 2 * 1200000000ull},    // normal format
      {0x0103, 3 * 1200000000ull},    // normal format ignores bits 14:8
      {0x00FF, 0},                    // "more than 508 minutes"
      {0x8003, 3 * 1200000000ull},    // extended format, not 0x8003 units
      {0x80FF, 255 * 1200000000ull},  // 255 is an ordinary time in the extended format
      {0xFFFF, 0},                    // "more than 65532 minutes"
      {0xFFFE, 0x7FFEull * 1200000000ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    uint8_t identify[512] = {};
    // IDENTIFY words are little-endian, so word 90 sits in bytes 180 and 181: 0x8003 is stored as
    // 0x03, 0x80.
    identify[180] = uint8_t(c.word);
    identify[181] = uint8_t(c.word >> 8);
    EXPECT_EQ(AtaEraseUnitTimeout(identify), c.timeout);
  }
}

// Bit 15 of 0x8005 selects the extended format, so the time is 5 steps, or 10 minutes. That is
// 6000000000 in packet units, more than 32 bits hold, so a truncation on the way to the packet
// would show here.
TEST_F(AtaErase, ExtendedEraseTimeReachesTheEraseUnitPacket) {
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0, Secured(0x8005));
  drive->SetMasterPassword(kMaster);
  drive->SetUserPassword(kUser);
  EXPECT_EQ(Run(AtaPass, kMaster), EFI_SUCCESS);
  EXPECT_EQ(drive->Commands()[3].timeout, 5 * 1200000000ull);
}

// Zero has to arrive unchanged: in an ATA pass-through packet a timeout of 0 means waiting without
// limit, so a drive that reports no time does not have its erase cut short.
TEST_F(AtaErase, EraseTimeZeroIsSentAsNoLimit) {
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0, Secured(0));
  drive->SetMasterPassword(kMaster);
  drive->SetUserPassword(kUser);
  EXPECT_EQ(Run(AtaPass, kMaster), EFI_SUCCESS);
  EXPECT_EQ(drive->Commands()[3].timeout, 0u);
}

// With no user password set, security is off. The pass then sets a master password of its own,
// erases with it and disables it again.
TEST_F(AtaErase, DriveWithoutSecurityGetsTheTemporaryPasswordForItsErase) {
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0);
  drive->SetMasterPassword(kMaster);
  auto tper = AddTper();  // not locked: the revert flow only looks
  // The TPer shares port 0 with the drive, so the revert flow and the ATA erase meet on the same
  // device.
  ata->AttachTper(0, sim::ata::kNoPortMultiplier, *tper);
  int discoveries = 0;
  // Adds 1 for a reply tagged Level0 and 0 for another, so a count above zero proves that
  // discovery ran.
  tper->Model().SetReplyTap(
      [&](const std::string &what, const sim::tper::Bytes &) { discoveries += what == "Level0"; });

  EXPECT_EQ(Run(AtaPass), EFI_SUCCESS);

  EXPECT_EQ(Commands(*drive),
            (std::vector<uint8_t>{cmd::kIdentifyDevice, cmd::kSecuritySetPassword, cmd::kSecurityErasePrepare,
                                  cmd::kSecurityEraseUnit, cmd::kIdentifyDevice, cmd::kSecurityDisablePassword}));
  const auto &records = drive->Commands();
  // Bit 0 selects the master password and bit 8 the maximum security level.
  EXPECT_EQ(records[1].control, 0x0101);
  // Identifier 0 leaves the drive's stored master password identifier as it was.
  EXPECT_EQ(records[1].identifier, 0);
  EXPECT_EQ(records[1].timeout, 50000000u);
  EXPECT_EQ(records[3].control, 0x0003);
  EXPECT_EQ(records[5].control, 0x0001);
  EXPECT_EQ(records[5].timeout, 50000000u);
  for (size_t i : {1, 3, 5}) {
    EXPECT_EQ(PasswordOf(records[i]), kTemporary);
    EXPECT_EQ(records[i].password.size(), 32u);
  }
  // The revert flow looked at the drive before its erase; the sweep came before the erase.
  EXPECT_GT(discoveries, 0);
  EXPECT_EQ(Ui().calls, (std::vector<std::string>{"sweep Ata Secure Erase in progress..."}));
  EXPECT_TRUE(drive->UserDataErased());
  EXPECT_FALSE(drive->SecurityEnabled());
  // Disabling the password turns security off but does not bring the old master password back. The
  // temporary one stays on the drive, the state TemporaryMasterPasswordIsTriedOnSecuredDrives
  // starts from.
  EXPECT_TRUE(drive->MasterPasswordIs(kTemporary));
  ExpectNoSecrets({kTemporary});
}

// A frozen drive refuses SET PASSWORD, so no erase is tried. The failure ends the pass instead of
// moving on, which the empty log of the second drive shows.
TEST_F(AtaErase, FrozenDriveFailsThePassUntouched) {
  auto ata = AddAta();
  AtaDriveConfig config;
  config.frozenAtPowerOn = true;
  auto drive = AddDrive(*ata, 0, config);
  auto second = AddDrive(*ata, 1);
  EXPECT_EQ(Run(AtaPass), EFI_DEVICE_ERROR);
  EXPECT_EQ(Commands(*drive), (std::vector<uint8_t>{cmd::kIdentifyDevice, cmd::kSecuritySetPassword}));
  EXPECT_FALSE(drive->UserDataErased());
  EXPECT_FALSE(drive->MasterPasswordIs(kTemporary));
  EXPECT_TRUE(second->Commands().empty());  // the pass ended there
}

// A packet device fails IDENTIFY DEVICE and answers IDENTIFY PACKET DEVICE. The pass takes that
// pair as a device to leave alone, not as an error, and goes on to the disk on the next port.
TEST_F(AtaErase, AtapiDeviceIsSkipped) {
  auto ata = AddAta();
  AtaDriveConfig config;
  config.atapi = true;
  auto atapi = AddDrive(*ata, 0, config);
  auto disk = AddDrive(*ata, 1);
  EXPECT_EQ(Run(AtaPass), EFI_SUCCESS);
  EXPECT_EQ(Commands(*atapi), (std::vector<uint8_t>{cmd::kIdentifyDevice, cmd::kIdentifyPacketDevice}));
  EXPECT_EQ(atapi->Commands()[0].status, EFI_DEVICE_ERROR);
  EXPECT_TRUE(disk->UserDataErased());
}

// The hook fails whatever command arrives, so the packet identify fails as well. Unlike the ATAPI
// case, the pass then cannot tell what the device is and stops with the error.
TEST_F(AtaErase, IdentifyFailingTwiceEndsThePass) {
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0);
  drive->Faults().reply = [](uint8_t command, uint8_t *, uint32_t) -> std::optional<EFI_STATUS> {
    return EFI_DEVICE_ERROR;
  };
  EXPECT_EQ(Run(AtaPass), EFI_DEVICE_ERROR);
  EXPECT_EQ(Commands(*drive), (std::vector<uint8_t>{cmd::kIdentifyDevice, cmd::kIdentifyPacketDevice}));
}

TEST_F(AtaErase, DrivesBehindPortMultipliersInEnumerationOrder) {
  auto ata = AddAta();
  auto direct = AddDrive(*ata, 0);
  auto behind0 = AddDrive(*ata, 2, {}, 0);
  auto behind1 = AddDrive(*ata, 2, {}, 1);
  EXPECT_EQ(Run(AtaPass), EFI_SUCCESS);
  for (auto *drive : {direct.get(), behind0.get(), behind1.get()}) {
    EXPECT_TRUE(drive->UserDataErased());
    EXPECT_EQ(drive->Commands().size(), 6u);
  }
  std::vector<std::string> identifies;
  for (const std::string &line : AtaLines()) {
    // One such line appears per drive, so these lines give the order of the drives. 22 characters
    // reach just past the address of the direct drive; the shorter multiplier addresses leave room
    // for the "SE" of SECURITY.
    if (line.find("SECURITY SET PASSWORD") != std::string::npos) identifies.push_back(line.substr(0, 22));
  }
  EXPECT_EQ(identifies,
            (std::vector<std::string>{"ata0 port 0 pm 0xFFFF:", "ata0 port 2 pm 0x0: SE", "ata0 port 2 pm 0x1: SE"}));
}

TEST_F(AtaErase, EnumerationErrorsEndThePass) {
  auto ata = AddAta();
  AddDrive(*ata, 0);
  ata->Faults().getNextDevice = EFI_DEVICE_ERROR;
  EXPECT_EQ(Run(AtaPass), EFI_DEVICE_ERROR);
  // The first fault is cleared so that the second result can come only from the port enumeration.
  // The two statuses differ to show that the pass returns the one it got.
  ata->Faults().getNextDevice.reset();
  ata->Faults().getNextPort = EFI_TIMEOUT;
  EXPECT_EQ(Run(AtaPass), EFI_TIMEOUT);
}

TEST_F(AtaErase, NoControllerIsSuccess) {
  EXPECT_EQ(Run(AtaPass), EFI_SUCCESS);
}

// Typed passwords, wrong until the drive's counter expires: a pop-up after each failure, no
// prompt after the expiry. One attempt of the five goes to the temporary password.
TEST_F(AtaErase, WrongTypedPasswordsUntilTheCounterExpires) {
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0);
  drive->SetMasterPassword(kMaster);
  drive->SetUserPassword(kUser);
  // More answers than the pass should read, so a prompt too many would show up in the count below.
  // The temporary password costs one attempt and two typed passwords cost two each: 1 + 2 + 2 = 5.
  Ui().Reset({"wrong-1", "wrong-2", "wrong-3", "wrong-4"});

  EXPECT_EQ(Run(AtaPass), EFI_ACCESS_DENIED);

  EXPECT_TRUE(drive->CountExpired());
  EXPECT_FALSE(drive->UserDataErased());
  EXPECT_EQ(Ui().Count("prompt ata"), 2u);  // each typed try costs an UNLOCK and an ERASE UNIT
  EXPECT_EQ(Ui().Count("popup Failed to erase the HDD, please try again."), 2u);
  EXPECT_EQ(Ui().calls.back(), "paint");
  EXPECT_EQ(Ui().calls, (std::vector<std::string>{"prompt ata", "paint", "sweep Ata Secure Erase in progress...",
                                                  "popup Failed to erase the HDD, please try again.", "paint",
                                                  "prompt ata", "paint", "sweep Ata Secure Erase in progress...",
                                                  "popup Failed to erase the HDD, please try again.", "paint"}));
  ExpectNoSecrets({"wrong-1", "wrong-2", kTemporary});
}

// The temporary password and the typo use three of the drive's five attempts, so the counter has
// not expired when the right password is typed.
TEST_F(AtaErase, TypedPasswordErasesAfterAWrongOne) {
  auto ata = AddAta();
  AtaDriveConfig config;
  auto drive = AddDrive(*ata, 0, config);
  drive->SetMasterPassword(kMaster);
  drive->SetUserPassword(kUser);
  Ui().Reset({"typo", kMaster});
  EXPECT_EQ(Run(AtaPass), EFI_SUCCESS);
  EXPECT_TRUE(drive->UserDataErased());
  EXPECT_EQ(Ui().Count("prompt ata"), 2u);
  ExpectNoSecrets({kMaster, "typo"});
}

// The two keys end the pass with different statuses, and neither leads to an erase. The drive
// needs a user password, since an unsecured one is erased without a prompt.
TEST_F(AtaErase, GivingUpAtThePromptEndsThePass) {
  for (const char *key : {"<esc>", "<enter>"}) {
    SCOPED_TRACE(key);
    Fresh();
    auto ata = AddAta();
    auto drive = AddDrive(*ata, 0);
    drive->SetUserPassword(kUser);
    Ui().Reset({key});
    EXPECT_EQ(Run(AtaPass), std::string(key) == "<esc>" ? EFI_ABORTED : EFI_NOT_READY);
    EXPECT_FALSE(drive->UserDataErased());
  }
}

TEST_F(AtaErase, ExpiredCounterSkipsTheDrive) {
  auto ata = AddAta();
  auto expired = AddDrive(*ata, 0);
  expired->SetUserPassword(kUser);
  auto next = AddDrive(*ata, 1);
  // Spend the counter in an earlier pass of the same power cycle.
  boot_ = &machine_->PowerOn();
  // A power cycle resets the counter, so the five wrong tries and the pass under test share this
  // one run.
  ASSERT_TRUE(boot_->Run([&] {
    InitializeDriverLibrary(boot_->Platform().CoreImageHandle(), boot_->Platform().SystemTable());
    SecretBuffer<33> wrong;
    wrong[0] = 'x';
    for (int i = 0; i < 5; ++i) (void)AtaSecurityUnlock(ata->Protocol(), 0, 0xFFFF, wrong.Data());
    // Inside a lambda a failed ASSERT leaves the lambda only; the checks after Run still execute.
    ASSERT_TRUE(expired->CountExpired());
    // Drops the five UNLOCKs from the log, so the list compared below holds the pass's own
    // commands.
    expired->ClearCommands();
    SecretBuffer<33> none;
    EXPECT_EQ(EraseAtaDevices(none.Data()), EFI_SUCCESS);
  }));
  EXPECT_EQ(Commands(*expired), (std::vector<uint8_t>{cmd::kIdentifyDevice}));
  EXPECT_EQ(Ui().calls, (std::vector<std::string>{"sweep Ata Secure Erase in progress..."}));  // the next drive's
  EXPECT_TRUE(next->UserDataErased());
}

// A drive that takes the password but keeps failing its erase never expires its counter:
// the attempts are bounded and the pass fails.
TEST_F(AtaErase, EraseThatKeepsFailingIsBounded) {
  // staysEnabled picks the failure: either ERASE UNIT itself fails, or it succeeds and security is
  // still enabled afterwards. Both must count as a failed attempt, with a remote password and with
  // typed ones.
  struct Case {
    bool remote;
    bool staysEnabled;
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "remote " << c.remote << " staysEnabled " << c.staysEnabled);
    Fresh();
    auto ata = AddAta();
    auto drive = AddDrive(*ata, 0);
    drive->SetMasterPassword(kMaster);
    drive->SetUserPassword(kUser);
    drive->Faults().eraseFails = !c.staysEnabled;
    drive->Faults().staysEnabledAfterErase = c.staysEnabled;
    // Three answers beyond the limit, so a loop that ran on would find more input and push the
    // prompt count past the limit.
    std::vector<std::string> typed(ATA_PASSWORD_ATTEMPT_LIMIT + 3, kMaster);
    Ui().Reset(typed);
    EXPECT_EQ(Run(AtaPass, c.remote ? kMaster : ""), EFI_DEVICE_ERROR);
    EXPECT_EQ(Ui().Count("prompt ata"), c.remote ? 0u : ATA_PASSWORD_ATTEMPT_LIMIT);
    EXPECT_FALSE(drive->CountExpired());
  }
}

// A drive that a user secured after an earlier run keeps our temporary password as its
// master: it is erased with it, before anyone is asked, or after the remote password failed.
TEST_F(AtaErase, TemporaryMasterPasswordIsTriedOnSecuredDrives) {
  // No UNLOCK goes out with the temporary password; it goes straight to ERASE PREPARE and ERASE
  // UNIT. A wrong remote password first spends two attempts, one on UNLOCK and one on ERASE UNIT,
  // which leaves enough of the five.
  struct Case {
    std::string remote;
    std::vector<uint8_t> commands;
  } cases[] = {
      {"", {cmd::kIdentifyDevice, cmd::kSecurityErasePrepare, cmd::kSecurityEraseUnit, cmd::kIdentifyDevice}},
      {"not-this-drive's",
       {cmd::kIdentifyDevice, cmd::kSecurityUnlock, cmd::kSecurityErasePrepare, cmd::kSecurityEraseUnit,
        cmd::kIdentifyDevice, cmd::kSecurityErasePrepare, cmd::kSecurityEraseUnit, cmd::kIdentifyDevice}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.remote);
    Fresh();
    auto ata = AddAta();
    auto drive = AddDrive(*ata, 0);
    drive->SetMasterPassword(kTemporary);
    drive->SetUserPassword(kUser, true);
    EXPECT_EQ(Run(AtaPass, c.remote), EFI_SUCCESS);
    EXPECT_TRUE(drive->UserDataErased());
    EXPECT_FALSE(drive->SecurityEnabled());
    EXPECT_EQ(Ui().Count("prompt ata"), 0u);
    EXPECT_EQ(Commands(*drive), c.commands);
    // The second to last command is the ERASE UNIT that worked: index 2 of 4 without a remote
    // password, index 6 of 8 with one.
    EXPECT_EQ(PasswordOf(drive->Commands()[c.commands.size() - 2]), kTemporary);
    ExpectNoSecrets({kTemporary, kUser, c.remote});
  }
}

// On a drive without security an erase that fails still has the password disabled, and the
// pass reports the failure: the data is still there.
TEST_F(AtaErase, FailedEraseOnAnUnsecuredDriveFailsThePass) {
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0);
  drive->Faults().eraseFails = true;
  EXPECT_EQ(Run(AtaPass), EFI_DEVICE_ERROR);
  // The password is taken off even after the failed erase, so the drive is not left with security
  // enabled, while the pass still returns the erase's error.
  EXPECT_EQ(drive->Commands().back().command, cmd::kSecurityDisablePassword);
  EXPECT_EQ(drive->Commands().back().status, EFI_SUCCESS);
  EXPECT_FALSE(drive->SecurityEnabled());
  EXPECT_FALSE(drive->UserDataErased());
}

TEST_F(AtaErase, FailedDisablePasswordEndsThePass) {
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0);
  auto next = AddDrive(*ata, 1);
  // Returning nullopt leaves the command to the drive, so the sequence runs normally up to DISABLE
  // PASSWORD.
  drive->Faults().reply = [](uint8_t command, uint8_t *, uint32_t) -> std::optional<EFI_STATUS> {
    if (command == cmd::kSecurityDisablePassword) return EFI_DEVICE_ERROR;
    return std::nullopt;
  };
  EXPECT_EQ(Run(AtaPass), EFI_DEVICE_ERROR);
  EXPECT_TRUE(next->Commands().empty());
}

}  // namespace
}  // namespace erase_test
