// An ATA drive (or ATAPI device) as a host reaches it by ATA commands: IDENTIFY DEVICE and
// IDENTIFY PACKET DEVICE data laid out as drives report them, and the Security feature set
// state machine of the ATA command set:
//
// - SEC1 disabled, SEC2 disabled and frozen, SEC4 enabled and locked, SEC5 enabled and
//   unlocked, SEC6 enabled, unlocked and frozen. Setting the user password enables security;
//   setting the master password alone does not.
// - Power-on: an enabled drive is locked; the attempt counter starts at five and expires
//   (IDENTIFY word 128 bit 4) after five wrong passwords, until the next power cycle.
// - SECURITY ERASE UNIT is only accepted right after SECURITY ERASE PREPARE; it erases the
//   user data, clears the user password and disables security. The master password stays.
// - Master password capability Maximum (SET PASSWORD of the user password with bit 8): the
//   master password still erases, but no longer unlocks or disables.
// - FREEZE LOCK (and a platform that freezes every drive at power-on) refuses every security
//   command that changes state until the next power cycle.
//
// Commands are refused as a drive does, with ERR/ABRT in the status block and
// EFI_DEVICE_ERROR from the pass-thru. Passwords are compared, never copied out, and never
// appear in the drive's log or the transcript.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"

namespace sim::ata {

using Bytes = std::vector<uint8_t>;

namespace cmd {
constexpr uint8_t kIdentifyDevice = 0xEC;
constexpr uint8_t kIdentifyPacketDevice = 0xA1;
constexpr uint8_t kSecuritySetPassword = 0xF1;
constexpr uint8_t kSecurityUnlock = 0xF2;
constexpr uint8_t kSecurityErasePrepare = 0xF3;
constexpr uint8_t kSecurityEraseUnit = 0xF4;
constexpr uint8_t kSecurityFreezeLock = 0xF5;
constexpr uint8_t kSecurityDisablePassword = 0xF6;
}  // namespace cmd

std::string CommandName(uint8_t command);

struct AtaDriveConfig {
  std::string model = "SIMULATED SATA SSD";
  std::string serial = "SIM0000000001";
  std::string firmware = "1.00";
  bool atapi = false;  // a packet device: IDENTIFY DEVICE is refused
  bool securitySupported = true;
  bool enhancedEraseSupported = true;
  uint16_t normalEraseTime = 2;    // word 89 as reported
  uint16_t enhancedEraseTime = 2;  // word 90 as reported
  uint64_t eraseUs = 2000000;      // how long the drive takes to erase
  uint64_t sectors = 1u << 21;
  Bytes masterPassword = Bytes(32, 0);  // the factory master password (32 bytes)
  uint16_t masterPasswordId = 0xFFFE;   // word 92
  bool frozenAtPowerOn = false;         // the platform issues FREEZE LOCK at every boot
  size_t userDataSize = 4096;
};

// What a test can make the drive do wrong.
struct AtaDriveFaults {
  // Seen before each command runs. Return a status to answer with it instead (the
  // command is not executed; a data-in command returns what the callback left in `in`).
  std::function<std::optional<EFI_STATUS>(uint8_t command, uint8_t *in, uint32_t inLength)> reply;
  bool staysEnabledAfterErase = false;  // firmware that keeps security enabled after ERASE UNIT
  bool eraseFails = false;              // ERASE UNIT with the right password still aborts
};

// One command as the drive saw it. The password is kept for tests (it never leaves host
// memory); `Text()` shows only its length.
struct AtaCommandRecord {
  uint8_t command = 0;
  uint8_t protocol = 0;
  uint8_t length = 0;  // the packet's Length field
  uint64_t timeout = 0;
  uint32_t inLength = 0, outLength = 0;
  bool nonZeroRegisters = false;  // any command block register but the command was set
  uint16_t control = 0;           // security data block word 0
  uint16_t identifier = 0;        // word 17 (SET PASSWORD)
  Bytes password;                 // words 1-16, 32 bytes
  EFI_STATUS status = EFI_SUCCESS;
  std::string Text() const;
};

class AtaDrive {
 public:
  explicit AtaDrive(AtaDriveConfig config = {});
  AtaDrive(const AtaDrive &) = delete;
  AtaDrive &operator=(const AtaDrive &) = delete;

  // ---- Set-up, as an owner would have left the drive ----
  // SET PASSWORD (user): security enabled, locked from the next power-on.
  void SetUserPassword(const std::string &password, bool maximum = false);
  void SetMasterPassword(const std::string &password, uint16_t identifier = 0xFFFE);

  // ---- Inspection ----
  const AtaDriveConfig &Config() const { return config_; }
  AtaDriveConfig &MutableConfig() { return config_; }
  bool SecurityEnabled() const { return enabled_; }
  bool Locked() const { return locked_; }
  bool Frozen() const { return frozen_; }
  bool CountExpired() const { return attemptsLeft_ == 0; }
  bool MaximumSecurity() const { return maximum_; }
  bool MasterPasswordIs(const std::string &password) const;
  bool UserPasswordIs(const std::string &password) const;
  uint16_t MasterPasswordId() const { return masterId_; }
  Bytes &UserData() { return *data_; }
  // The drive's data lives in `store` from now on (a TPer's, on a self-encrypting drive).
  void ShareUserData(Bytes &store) { data_ = &store; }
  bool UserDataErased() const;
  uint32_t Erases() const { return erases_; }
  // Readable and writable by the host: powered, not locked.
  bool Usable() const { return !locked_; }

  AtaDriveFaults &Faults() { return faults_; }
  const std::vector<AtaCommandRecord> &Commands() const { return commands_; }
  std::vector<std::string> CommandLines() const;
  void ClearCommands() { commands_.clear(); }
  void RecordCommand(AtaCommandRecord record, EFI_STATUS status) {
    record.status = status;
    commands_.push_back(std::move(record));
  }

  // ---- Power and commands ----
  void PowerCycle();
  // Runs one command: `record` carries the command and its data-out block; in/inLength is the
  // data-in buffer. Returns EFI_SUCCESS or EFI_DEVICE_ERROR (ERR/ABRT in *status/*error);
  // `busyUs` is set to how long the drive worked on it.
  EFI_STATUS Execute(AtaCommandRecord &record, const uint8_t *out, uint8_t *in, uint64_t *busyUs);

  Bytes IdentifyData() const;        // IDENTIFY DEVICE
  Bytes IdentifyPacketData() const;  // IDENTIFY PACKET DEVICE

 private:
  bool Compare(const Bytes &stored, const uint8_t *password) const;
  bool WrongPassword();  // counts an attempt; always false
  EFI_STATUS Security(AtaCommandRecord &record, const uint8_t *out, uint64_t *busyUs);
  void Erase(bool enhanced);

  AtaDriveConfig config_;
  AtaDriveFaults faults_;
  Bytes user_ = Bytes(32, 0);
  Bytes master_;
  uint16_t masterId_;
  bool enabled_ = false, locked_ = false, frozen_ = false, maximum_ = false;
  unsigned attemptsLeft_ = 5;
  bool prepared_ = false;
  Bytes userData_;
  Bytes *data_ = &userData_;
  uint32_t erases_ = 0;
  std::vector<AtaCommandRecord> commands_;
};

// The IDENTIFY layout helpers shared with tests and fuzz seeds: a word, an ATA string (two
// characters per word, the first in the high byte) and the integrity word (signature A5h,
// checksum making the 512 bytes sum to 0).
uint16_t IdentifyWord(const Bytes &identify, unsigned word);
void PutIdentifyWord(Bytes &identify, unsigned word, uint16_t value);
void PutAtaString(Bytes &identify, unsigned firstWord, unsigned words, const std::string &text);
std::string AtaString(const Bytes &identify, unsigned firstWord, unsigned words);
void SealIdentify(Bytes &identify);
bool IdentifyChecksumValid(const Bytes &identify);

}  // namespace sim::ata
