/*
 * Simulates the drive side of ATA: it builds 512-byte identify blocks and runs the security state
 * machine. Execute is the entry point for commands; it offers each one to the fault callback
 * first, then answers identify requests itself or hands security opcodes to Security. Both read
 * the control word and identifier from the caller-filled record, not from the data block, and
 * neither logs anything: the caller stores the result through RecordCommand. The enabled, locked,
 * frozen, prepared and attempt-counter state decides what Security accepts, and IdentifyData
 * reports most of it. PowerCycle restarts the volatile part of that state.
 */
#include "sim/devices/ata/ata_drive.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace sim::ata {
namespace {

// The class definition initialises attemptsLeft_ with its own literal 5, so a new value here has
// to be set there too.
constexpr unsigned kAttempts = 5;
constexpr uint16_t kControlMaster = 0x0001;
constexpr uint16_t kControlEnhanced = 0x0002;
constexpr uint16_t kControlMaximum = 0x0100;
// Must stay non-zero: UserDataErased recognises an erase by finding nothing but zero bytes.
constexpr uint8_t kUserDataPattern = 0xA5;

// Gives the fixed 32-byte form in which passwords are stored and compared. Shorter text is padded
// with zeros and longer text is cut, so two passwords that share their first 32 characters are
// equal here.
Bytes PasswordField(const std::string &password) {
  Bytes field(32, 0);
  std::copy_n(password.begin(), std::min<size_t>(password.size(), 32), field.begin());
  return field;
}

std::string Hex(uint64_t value, int width) {
  std::ostringstream out;
  out << "0x" << std::uppercase << std::hex;
  // The width applies only to the next insertion, so it is set after the prefix and just before
  // the value: 0x1F at width 4 gives 0x001F.
  out.width(width);
  out.fill('0');
  out << value;
  return out.str();
}

}  // namespace

std::string CommandName(uint8_t command) {
  switch (command) {
    case cmd::kIdentifyDevice:
      return "IDENTIFY DEVICE";
    case cmd::kIdentifyPacketDevice:
      return "IDENTIFY PACKET DEVICE";
    case cmd::kSecuritySetPassword:
      return "SECURITY SET PASSWORD";
    case cmd::kSecurityUnlock:
      return "SECURITY UNLOCK";
    case cmd::kSecurityErasePrepare:
      return "SECURITY ERASE PREPARE";
    case cmd::kSecurityEraseUnit:
      return "SECURITY ERASE UNIT";
    case cmd::kSecurityFreezeLock:
      return "SECURITY FREEZE LOCK";
    case cmd::kSecurityDisablePassword:
      return "SECURITY DISABLE PASSWORD";
    default:
      return "command " + Hex(command, 2);
  }
}

std::string AtaCommandRecord::Text() const {
  std::ostringstream out;
  out << CommandName(command);
  // The range test relies on the security opcodes being contiguous, F1h to F6h. The length printed
  // is the count of bytes before the first zero, so a 32-byte field holding "abc" prints as
  // password[3].
  if (outLength != 0 && command >= cmd::kSecuritySetPassword && command <= cmd::kSecurityDisablePassword) {
    size_t chars = 0;
    while (chars < password.size() && password[chars] != 0) ++chars;
    out << " control " << Hex(control, 4) << " password[" << chars << "]";
    if (command == cmd::kSecuritySetPassword) out << " id " << identifier;
  }
  if (command == cmd::kSecurityEraseUnit) out << " timeout " << timeout;
  out << (status == EFI_SUCCESS ? " -> ok" : " -> aborted");
  return out.str();
}

uint16_t IdentifyWord(const Bytes &identify, unsigned word) {
  // A block too short to hold the word reads as 0: word 128 needs at least 258 bytes.
  // PutIdentifyWord has no such check, so its callers must pass a block that is large enough.
  if (identify.size() < 2 * word + 2) return 0;
  return uint16_t(identify[2 * word] | (identify[2 * word + 1] << 8));
}

void PutIdentifyWord(Bytes &identify, unsigned word, uint16_t value) {
  identify[2 * word] = uint8_t(value);
  identify[2 * word + 1] = uint8_t(value >> 8);
}

// Text is padded with spaces or cut to two characters per word. With firstWord 10, i = 0 writes
// byte 21 and i = 1 writes byte 20, which swaps each pair.
void PutAtaString(Bytes &identify, unsigned firstWord, unsigned words, const std::string &text) {
  for (unsigned i = 0; i < 2 * words; ++i) {
    char c = i < text.size() ? text[i] : ' ';
    // The first character of each word is its high byte.
    identify[2 * firstWord + (i ^ 1)] = uint8_t(c);
  }
}

std::string AtaString(const Bytes &identify, unsigned firstWord, unsigned words) {
  std::string text;
  for (unsigned i = 0; i < 2 * words; ++i) text += char(identify[2 * firstWord + (i ^ 1)]);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Has to run last, because any later change to the block breaks the checksum. If the first 511
// bytes sum to 30h modulo 256, the last byte becomes D0h and the total wraps to 0. The block must
// be 512 bytes long.
void SealIdentify(Bytes &identify) {
  identify[510] = 0xA5;
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = uint8_t(sum + identify[i]);
  identify[511] = uint8_t(-sum);
}

bool IdentifyChecksumValid(const Bytes &identify) {
  if (identify.size() != 512 || identify[510] != 0xA5) return false;
  uint8_t sum = 0;
  for (uint8_t b : identify) sum = uint8_t(sum + b);
  return sum == 0;
}

AtaDrive::AtaDrive(AtaDriveConfig config)
    : config_(std::move(config)), master_(config_.masterPassword), masterId_(config_.masterPasswordId) {
  // Compare reads 32 bytes from the stored password, so a configured one of another length is
  // padded or cut here.
  master_.resize(32, 0);
  userData_.assign(config_.userDataSize, kUserDataPattern);
  frozen_ = config_.frozenAtPowerOn;
}

// Leaves locked_ alone; the drive stays usable until PowerCycle derives the lock from enabled_.
void AtaDrive::SetUserPassword(const std::string &password, bool maximum) {
  user_ = PasswordField(password);
  enabled_ = true;
  maximum_ = maximum;
}

void AtaDrive::SetMasterPassword(const std::string &password, uint16_t identifier) {
  master_ = PasswordField(password);
  masterId_ = identifier;
}

bool AtaDrive::MasterPasswordIs(const std::string &password) const {
  return master_ == PasswordField(password);
}
bool AtaDrive::UserPasswordIs(const std::string &password) const {
  return enabled_ && user_ == PasswordField(password);
}

// Looks through data_, so after ShareUserData it judges the shared store. An empty store counts as
// erased.
bool AtaDrive::UserDataErased() const {
  return std::all_of(data_->begin(), data_->end(), [](uint8_t b) { return b == 0; });
}

std::vector<std::string> AtaDrive::CommandLines() const {
  std::vector<std::string> lines;
  for (const AtaCommandRecord &record : commands_) lines.push_back(record.Text());
  return lines;
}

void AtaDrive::PowerCycle() {
  locked_ = enabled_;
  // A locked drive refuses FREEZE LOCK, so the platform's freeze at power-on takes effect only
  // when security is disabled.
  frozen_ = config_.frozenAtPowerOn && !locked_;
  attemptsLeft_ = kAttempts;
  prepared_ = false;
}

bool AtaDrive::Compare(const Bytes &stored, const uint8_t *password) const {
  // Byte by byte from the data block: the candidate is never copied.
  unsigned diff = 0;
  // Differences are accumulated without an early exit. Both sides must have 32 readable bytes.
  for (size_t i = 0; i < 32; ++i) diff |= unsigned(stored[i] ^ password[i]);
  return diff == 0;
}

// Wrong passwords cost an attempt only while security is enabled. The constant false makes the
// callers' conditional expressions yield EFI_DEVICE_ERROR.
bool AtaDrive::WrongPassword() {
  if (enabled_ && attemptsLeft_ > 0) --attemptsLeft_;
  return false;
}

void AtaDrive::Erase(bool enhanced) {
  std::fill(data_->begin(), data_->end(), 0);
  ++erases_;
}

Bytes AtaDrive::IdentifyData() const {
  Bytes id(512, 0);
  PutIdentifyWord(id, 0, 0x0040);  // fixed device, not removable
  PutIdentifyWord(id, 1, 16383);
  PutIdentifyWord(id, 3, 16);
  PutIdentifyWord(id, 6, 63);
  PutAtaString(id, 10, 10, config_.serial);
  PutAtaString(id, 23, 4, config_.firmware);
  PutAtaString(id, 27, 20, config_.model);
  PutIdentifyWord(id, 47, 0x8010);
  PutIdentifyWord(id, 49, 0x0300);  // LBA and DMA
  PutIdentifyWord(id, 53, 0x0006);
  // The 28-bit capacity field saturates, while words 100 to 103 carry the full count. The default
  // 200000h sectors give word 60 = 0000h and word 61 = 0020h.
  uint64_t lba28 = std::min<uint64_t>(config_.sectors, 0x0FFFFFFF);
  PutIdentifyWord(id, 60, uint16_t(lba28));
  PutIdentifyWord(id, 61, uint16_t(lba28 >> 16));
  PutIdentifyWord(id, 80, 0x07F0);  // ATA8-ACS through ACS-3 and earlier
  uint16_t security = config_.securitySupported ? 0x0002 : 0;
  PutIdentifyWord(id, 82, uint16_t(0x7068 | security));  // supported command sets
  PutIdentifyWord(id, 83, 0x7400);                       // bit 14 valid, 48-bit, flush
  PutIdentifyWord(id, 84, 0x4000);
  // Word 82 says the feature set exists, this one that it is switched on; the security bit
  // therefore follows enabled_ here.
  PutIdentifyWord(id, 85, uint16_t(0x7068 | (enabled_ ? 0x0002 : 0)));  // enabled command sets
  PutIdentifyWord(id, 86, 0x3400);
  PutIdentifyWord(id, 87, 0x4000);
  PutIdentifyWord(id, 88, 0x207F);  // UDMA 0-6 supported, mode 5 selected
  if (config_.securitySupported) {
    PutIdentifyWord(id, 89, config_.normalEraseTime);
    PutIdentifyWord(id, 90, config_.enhancedEraseTime);
    PutIdentifyWord(id, 92, masterId_);
  }
  PutIdentifyWord(id, 100, uint16_t(config_.sectors));
  PutIdentifyWord(id, 101, uint16_t(config_.sectors >> 16));
  PutIdentifyWord(id, 102, uint16_t(config_.sectors >> 32));
  PutIdentifyWord(id, 103, uint16_t(config_.sectors >> 48));
  if (config_.securitySupported) {
    // Built from the live state on each call. An enabled, locked drive with enhanced erase,
    // attempts left and no maximum capability reports 0001h + 0002h + 0004h + 0020h = 0027h.
    uint16_t status = 0x0001;
    if (enabled_) status |= 0x0002;
    if (locked_) status |= 0x0004;
    if (frozen_) status |= 0x0008;
    if (attemptsLeft_ == 0) status |= 0x0010;
    if (config_.enhancedEraseSupported) status |= 0x0020;
    if (enabled_ && maximum_) status |= 0x0100;
    PutIdentifyWord(id, 128, status);
  }
  SealIdentify(id);
  return id;
}

Bytes AtaDrive::IdentifyPacketData() const {
  Bytes id(512, 0);
  PutIdentifyWord(id, 0, 0x85C0);  // ATAPI, CD-ROM, removable, DRQ within 50 us
  PutAtaString(id, 10, 10, config_.serial);
  PutAtaString(id, 23, 4, config_.firmware);
  PutAtaString(id, 27, 20, config_.model);
  PutIdentifyWord(id, 49, 0x0300);
  PutIdentifyWord(id, 80, 0x01F0);
  SealIdentify(id);
  return id;
}

EFI_STATUS AtaDrive::Execute(AtaCommandRecord &record, const uint8_t *out, uint8_t *in, uint64_t *busyUs) {
  *busyUs = 0;
  const uint8_t command = record.command;
  if (command != cmd::kSecurityEraseUnit) {
    // ERASE UNIT must immediately follow ERASE PREPARE.
    bool preparing = command == cmd::kSecurityErasePrepare;
    // Cleared before the fault callback and before validation, so even an intercepted or unknown
    // command between PREPARE and ERASE UNIT breaks the pair.
    if (!preparing) prepared_ = false;
  }
  if (faults_.reply) {
    // The test is whether a status was returned, not its value: EFI_SUCCESS also ends the command
    // here, and an empty optional lets it run normally.
    if (std::optional<EFI_STATUS> status = faults_.reply(command, in, record.inLength)) {
      // Security is skipped on this path, so the preparation has to be used up here.
      if (command == cmd::kSecurityEraseUnit) prepared_ = false;
      return *status;
    }
  }
  switch (command) {
    case cmd::kIdentifyDevice: {
      if (config_.atapi || record.inLength < 512 || in == nullptr) return EFI_DEVICE_ERROR;
      Bytes id = IdentifyData();
      std::memcpy(in, id.data(), id.size());
      return EFI_SUCCESS;
    }
    case cmd::kIdentifyPacketDevice: {
      if (!config_.atapi || record.inLength < 512 || in == nullptr) return EFI_DEVICE_ERROR;
      Bytes id = IdentifyPacketData();
      std::memcpy(in, id.data(), id.size());
      return EFI_SUCCESS;
    }
    case cmd::kSecuritySetPassword:
    case cmd::kSecurityUnlock:
    case cmd::kSecurityErasePrepare:
    case cmd::kSecurityEraseUnit:
    case cmd::kSecurityFreezeLock:
    case cmd::kSecurityDisablePassword:
      if (config_.atapi || !config_.securitySupported) return EFI_DEVICE_ERROR;
      return Security(record, out, busyUs);
    default:
      return EFI_DEVICE_ERROR;
  }
}

EFI_STATUS AtaDrive::Security(AtaCommandRecord &record, const uint8_t *out, uint64_t *busyUs) {
  const uint8_t command = record.command;
  const bool dataOut = command != cmd::kSecurityErasePrepare && command != cmd::kSecurityFreezeLock;
  if (dataOut && (out == nullptr || record.outLength < 512)) return EFI_DEVICE_ERROR;
  // The password follows the control word, in bytes 2 to 33 of the block. PREPARE and FREEZE LOCK
  // carry no block, so the pointer stays null and their cases must not use it.
  const uint8_t *password = dataOut ? out + 2 : nullptr;
  const bool master = (record.control & kControlMaster) != 0;
  const Bytes &stored = master ? master_ : user_;

  switch (command) {
    case cmd::kSecuritySetPassword:
      if (frozen_ || locked_) return EFI_DEVICE_ERROR;
      if (master) {
        master_.assign(password, password + 32);
        // Identifiers 0 and FFFFh leave the stored one unchanged, though the password itself is
        // still replaced.
        if (record.identifier != 0 && record.identifier != 0xFFFF) masterId_ = record.identifier;
      } else {
        user_.assign(password, password + 32);
        enabled_ = true;
        maximum_ = (record.control & kControlMaximum) != 0;
      }
      return EFI_SUCCESS;

    case cmd::kSecurityUnlock:
      if (frozen_ || attemptsLeft_ == 0) return EFI_DEVICE_ERROR;
      if (master && enabled_ && maximum_) return EFI_DEVICE_ERROR;
      // The user_ field still holds bytes when security is disabled, so this check must precede
      // the comparison or a candidate could match them.
      if (!master && !enabled_) return EFI_DEVICE_ERROR;
      if (!Compare(stored, password)) return WrongPassword() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
      // The attempt counter is not restored: after two wrong passwords and a right one, three
      // attempts remain until PowerCycle.
      locked_ = false;
      return EFI_SUCCESS;

    case cmd::kSecurityErasePrepare:
      if (frozen_) return EFI_DEVICE_ERROR;
      prepared_ = true;
      return EFI_SUCCESS;

    case cmd::kSecurityEraseUnit: {
      bool prepared = prepared_;
      // Consumed before any check, so a refused erase needs a new PREPARE. Neither locked_ nor the
      // maximum capability is tested below, which lets the master password erase a locked drive.
      prepared_ = false;
      if (frozen_ || !prepared || attemptsLeft_ == 0) return EFI_DEVICE_ERROR;
      bool enhanced = (record.control & kControlEnhanced) != 0;
      if (enhanced && !config_.enhancedEraseSupported) return EFI_DEVICE_ERROR;
      if (!master && !enabled_) return EFI_DEVICE_ERROR;
      if (!Compare(stored, password)) return WrongPassword() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
      *busyUs = config_.eraseUs;
      // The busy time is already set, so this failure takes as long as a real erase but leaves
      // data and passwords untouched.
      if (faults_.eraseFails) return EFI_DEVICE_ERROR;
      Erase(enhanced);
      if (!faults_.staysEnabledAfterErase) {
        enabled_ = false;
        locked_ = false;
        maximum_ = false;
        std::fill(user_.begin(), user_.end(), 0);
      }
      return EFI_SUCCESS;
    }

    case cmd::kSecurityFreezeLock:
      if (locked_) return EFI_DEVICE_ERROR;
      frozen_ = true;
      return EFI_SUCCESS;

    case cmd::kSecurityDisablePassword:
      if (frozen_ || locked_ || attemptsLeft_ == 0) return EFI_DEVICE_ERROR;
      if (master && enabled_ && maximum_) return EFI_DEVICE_ERROR;
      if (!master && !enabled_) return EFI_DEVICE_ERROR;
      if (!Compare(stored, password)) return WrongPassword() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
      // locked_ needs no reset, since a locked drive was refused above.
      enabled_ = false;
      maximum_ = false;
      std::fill(user_.begin(), user_.end(), 0);
      return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

}  // namespace sim::ata
