// The ATA drive model: IDENTIFY data as drives lay it out, and the Security feature set
// state machine as the ATA command set defines it.
#include <gtest/gtest.h>

#include "sim/devices/ata/ata_drive.h"

namespace sim::ata {
namespace {

// Gives a test a drive with default settings. Send issues a command straight to the model, with no
// controller or protocol in between, and Status reads back the security state that resulted.
class AtaModel : public ::testing::Test {
 protected:
  // Runs a security command on the drive with a 512-byte block.
  EFI_STATUS Send(uint8_t command, uint16_t control = 0, const std::string &password = "", uint16_t id = 0) {
    Bytes block(512, 0);
    // The block is little-endian: control word in bytes 0 and 1, password from byte 2, identifier
    // in bytes 34 and 35. The password has 32 bytes, so a longer one would run into the
    // identifier.
    block[0] = uint8_t(control);
    block[1] = uint8_t(control >> 8);
    std::copy(password.begin(), password.end(), block.begin() + 2);
    block[34] = uint8_t(id);
    block[35] = uint8_t(id >> 8);
    AtaCommandRecord record;
    record.command = command;
    // ERASE PREPARE and FREEZE LOCK transfer no data, so they go out with a zero length and a null
    // buffer.
    const bool data = command != cmd::kSecurityErasePrepare && command != cmd::kSecurityFreezeLock;
    record.outLength = data ? 512 : 0;
    record.control = control;
    record.identifier = id;
    uint64_t busy = 0;
    return drive.Execute(record, data ? block.data() : nullptr, nullptr, &busy);
  }
  // Word 128 is the security status: bit 1 enabled, bit 2 locked, bit 3 frozen, bit 4 attempt
  // counter expired, bit 8 maximum level.
  uint16_t Status() { return IdentifyWord(drive.IdentifyData(), 128); }

  AtaDrive drive;
};

TEST_F(AtaModel, IdentifyLayout) {
  AtaDriveConfig config;
  config.model = "ACME SSD 512GB";
  config.serial = "S3RIAL";
  config.firmware = "FW12";
  config.normalEraseTime = 1;
  config.enhancedEraseTime = 0x8004;
  AtaDrive d(config);
  Bytes id = d.IdentifyData();
  EXPECT_EQ(IdentifyWord(id, 0) & 0x8000, 0);
  // Strings: first character in each word's high byte.
  EXPECT_EQ(id[54], 'C');
  // Word 27 starts at byte 54, so the "AC" of the model name is stored as 'C', 'A'.
  EXPECT_EQ(id[55], 'A');
  EXPECT_EQ(AtaString(id, 27, 20), "ACME SSD 512GB");
  EXPECT_EQ(AtaString(id, 10, 10), "S3RIAL");
  EXPECT_EQ(AtaString(id, 23, 4), "FW12");
  EXPECT_EQ(IdentifyWord(id, 82) & 0x0002, 0x0002);  // security supported
  // Bit 15 clear and bit 14 set mark the word as valid.
  EXPECT_EQ(IdentifyWord(id, 83) & 0xC000, 0x4000);
  EXPECT_EQ(IdentifyWord(id, 85) & 0x0002, 0);  // not enabled
  EXPECT_EQ(IdentifyWord(id, 89), 1);
  EXPECT_EQ(IdentifyWord(id, 90), 0x8004);
  EXPECT_EQ(IdentifyWord(id, 128), 0x0021);  // supported, enhanced erase
  EXPECT_TRUE(IdentifyChecksumValid(id));
  AtaDriveConfig atapi;
  atapi.atapi = true;
  Bytes packet = AtaDrive(atapi).IdentifyPacketData();
  // Bits 15:14 hold binary 10, the mark of a packet device; an ATA disk has bit 15 clear, as
  // checked above.
  EXPECT_EQ(IdentifyWord(packet, 0), 0x85C0);
  EXPECT_TRUE(IdentifyChecksumValid(packet));
  // The checksum byte makes the 512 bytes sum to zero modulo 256, so changing a single bit must
  // break it.
  id[100] ^= 1;
  EXPECT_FALSE(IdentifyChecksumValid(id));
}

// Setting the user password enables security at once but does not lock the drive; the lock comes
// with the next power cycle. While locked, the drive refuses a new password, so the old one cannot
// simply be replaced.
TEST_F(AtaModel, UserPasswordEnablesAndLocksAtPowerOn) {
  EXPECT_EQ(Send(cmd::kSecuritySetPassword, 0x0000, "user"), EFI_SUCCESS);
  EXPECT_EQ(Status() & 0x0006, 0x0002);  // enabled, unlocked
  EXPECT_EQ(IdentifyWord(drive.IdentifyData(), 85) & 0x0002, 0x0002);
  drive.PowerCycle();
  EXPECT_EQ(Status() & 0x0006, 0x0006);  // locked
  EXPECT_EQ(Send(cmd::kSecuritySetPassword, 0x0000, "other"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Send(cmd::kSecurityUnlock, 0x0000, "user"), EFI_SUCCESS);
  EXPECT_FALSE(drive.Locked());
}

TEST_F(AtaModel, MasterPasswordAloneDoesNotEnableSecurity) {
  EXPECT_EQ(Send(cmd::kSecuritySetPassword, 0x0101, "master", 0x1234), EFI_SUCCESS);
  EXPECT_FALSE(drive.SecurityEnabled());
  EXPECT_EQ(drive.MasterPasswordId(), 0x1234);
  EXPECT_EQ(Send(cmd::kSecuritySetPassword, 0x0101, "again", 0), EFI_SUCCESS);
  EXPECT_EQ(drive.MasterPasswordId(), 0x1234);  // identifier 0 leaves it
  drive.PowerCycle();
  // A power cycle locks a drive only if security is enabled, and that takes a user password.
  EXPECT_FALSE(drive.Locked());
  EXPECT_TRUE(drive.MasterPasswordIs("again"));
}

TEST_F(AtaModel, FiveWrongPasswordsExpireTheCounterUntilPowerCycle) {
  ASSERT_EQ(Send(cmd::kSecuritySetPassword, 0x0000, "user"), EFI_SUCCESS);
  // The drive has to be locked first, so that the UNLOCKs below are real attempts. The counter
  // then refuses even the right password until power is cycled again.
  drive.PowerCycle();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Send(cmd::kSecurityUnlock, 0x0000, "bad"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Status() & 0x0010, 0x0010);
  EXPECT_EQ(Send(cmd::kSecurityUnlock, 0x0000, "user"), EFI_DEVICE_ERROR);  // even the right one
  drive.PowerCycle();
  EXPECT_EQ(Status() & 0x0010, 0);
  EXPECT_EQ(Send(cmd::kSecurityUnlock, 0x0000, "user"), EFI_SUCCESS);
}

TEST_F(AtaModel, EraseUnitNeedsPrepareRightBefore) {
  ASSERT_EQ(Send(cmd::kSecuritySetPassword, 0x0000, "user"), EFI_SUCCESS);
  EXPECT_EQ(Send(cmd::kSecurityEraseUnit, 0x0002, "user"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Send(cmd::kSecurityErasePrepare), EFI_SUCCESS);
  EXPECT_EQ(Send(cmd::kSecurityUnlock, 0x0000, "user"), EFI_SUCCESS);  // in between
  // The UNLOCK in between succeeded, yet it cancelled the prepare: ERASE UNIT must be the very
  // next command.
  EXPECT_EQ(Send(cmd::kSecurityEraseUnit, 0x0002, "user"), EFI_DEVICE_ERROR);
  EXPECT_FALSE(drive.UserDataErased());
  EXPECT_EQ(Send(cmd::kSecurityErasePrepare), EFI_SUCCESS);
  // Bit 1 is clear here, where the refused attempts above had it set for the enhanced erase.
  EXPECT_EQ(Send(cmd::kSecurityEraseUnit, 0x0000, "user"), EFI_SUCCESS);  // normal erase
  EXPECT_TRUE(drive.UserDataErased());
  EXPECT_FALSE(drive.SecurityEnabled());
}

TEST_F(AtaModel, MaximumCapabilityLetsTheMasterPasswordOnlyErase) {
  drive.SetMasterPassword("master");
  // Bit 8 with the user password selects the maximum level. The master password can then no longer
  // unlock the drive, but it can still erase it, even while locked, so access is regained at the
  // cost of the data.
  ASSERT_EQ(Send(cmd::kSecuritySetPassword, 0x0100, "user"), EFI_SUCCESS);
  EXPECT_EQ(Status() & 0x0100, 0x0100);
  drive.PowerCycle();
  EXPECT_EQ(Send(cmd::kSecurityUnlock, 0x0001, "master"), EFI_DEVICE_ERROR);
  EXPECT_TRUE(drive.Locked());
  EXPECT_EQ(Send(cmd::kSecurityErasePrepare), EFI_SUCCESS);
  EXPECT_EQ(Send(cmd::kSecurityEraseUnit, 0x0003, "master"), EFI_SUCCESS);
  EXPECT_FALSE(drive.SecurityEnabled());
  EXPECT_FALSE(drive.Locked());
  // The erase removes the user password and leaves the master password in place.
  EXPECT_TRUE(drive.MasterPasswordIs("master"));
}

// With bit 8 clear the master password opens the drive without an erase. Order matters: DISABLE
// PASSWORD is refused while the drive is locked, so UNLOCK has to come first.
TEST_F(AtaModel, HighCapabilityMasterUnlocksAndDisables) {
  drive.SetMasterPassword("master");
  ASSERT_EQ(Send(cmd::kSecuritySetPassword, 0x0000, "user"), EFI_SUCCESS);
  drive.PowerCycle();
  EXPECT_EQ(Send(cmd::kSecurityDisablePassword, 0x0001, "master"), EFI_DEVICE_ERROR);  // locked
  EXPECT_EQ(Send(cmd::kSecurityUnlock, 0x0001, "master"), EFI_SUCCESS);
  EXPECT_EQ(Send(cmd::kSecurityDisablePassword, 0x0001, "master"), EFI_SUCCESS);
  EXPECT_FALSE(drive.SecurityEnabled());
  EXPECT_FALSE(drive.UserDataErased());
}

TEST_F(AtaModel, FrozenRefusesStateChangesUntilPowerCycle) {
  EXPECT_EQ(Send(cmd::kSecurityFreezeLock), EFI_SUCCESS);
  EXPECT_EQ(Status() & 0x0008, 0x0008);
  for (uint8_t command : {cmd::kSecuritySetPassword, cmd::kSecurityErasePrepare, cmd::kSecurityDisablePassword}) {
    EXPECT_EQ(Send(command, 0x0001, ""), EFI_DEVICE_ERROR);
  }
  drive.PowerCycle();
  EXPECT_EQ(Send(cmd::kSecuritySetPassword, 0x0101, "master"), EFI_SUCCESS);
  // The setting takes effect at the next power cycle. The cycle ends a freeze made by command, but
  // a drive configured this way comes up frozen again.
  drive.MutableConfig().frozenAtPowerOn = true;
  drive.PowerCycle();
  EXPECT_TRUE(drive.Frozen());
}

}  // namespace
}  // namespace sim::ata
