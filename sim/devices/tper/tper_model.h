// A TCG Storage TPer (Opal SSC 2.0 / Pyrite SSC 2.0 drive) as a host reaches it through
// IF-SEND and IF-RECV: the supported security protocol list, Level 0 Discovery, the session
// manager, the Admin SP and the Locking SP with their authorities and PINs, the global
// locking range, try limits, RevertSP/Revert/Activate, and the drive's user data.
//
// Everything here is the drive's persistent state except what PowerCycle drops (an open
// session, a reply not yet fetched, the try counters, which Opal keeps only per power cycle).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "sim/devices/tper/tper_wire.h"

namespace sim {
class Transcript;
}

namespace sim::tper {

// UIDs (Core / Opal SSC) as 64-bit numbers.
namespace uid {
constexpr uint64_t kSmu = 0xFF;
constexpr uint64_t kThisSp = 0x01;
constexpr uint64_t kAdminSp = 0x0000020500000001;
constexpr uint64_t kLockingSp = 0x0000020500000002;
constexpr uint64_t kAnybody = 0x0000000900000001;
constexpr uint64_t kSid = 0x0000000900000006;
constexpr uint64_t kAdmin1 = 0x0000000900010001;
constexpr uint64_t kUser1 = 0x0000000900030001;
constexpr uint64_t kCPinSid = 0x0000000B00000001;
constexpr uint64_t kCPinMsid = 0x0000000B00008402;
constexpr uint64_t kCPinAdmin1 = 0x0000000B00010001;
constexpr uint64_t kCPinUser1 = 0x0000000B00030001;
constexpr uint64_t kGlobalRange = 0x0000080200000001;
constexpr uint64_t kDataRemovalMechanism = 0x0000110100000001;
constexpr uint64_t kStartSession = 0xFF02;
constexpr uint64_t kSyncSession = 0xFF03;
constexpr uint64_t kGet = 0x0000000600000016;
constexpr uint64_t kSet = 0x0000000600000017;
constexpr uint64_t kAuthenticate = 0x000000060000001C;
constexpr uint64_t kRevertSp = 0x0000000600000011;
constexpr uint64_t kRevert = 0x0000000600000202;
constexpr uint64_t kActivate = 0x0000000600000203;
}  // namespace uid

// Method status codes (TCG Storage Architecture Core).
namespace status {
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kNotAuthorized = 0x01;
constexpr uint8_t kSpBusy = 0x03;
constexpr uint8_t kSpFailed = 0x04;
constexpr uint8_t kSpDisabled = 0x05;
constexpr uint8_t kSpFrozen = 0x06;
constexpr uint8_t kNoSessionsAvailable = 0x07;
constexpr uint8_t kInvalidParameter = 0x0C;
constexpr uint8_t kTperMalfunction = 0x0F;
constexpr uint8_t kAuthorityLockedOut = 0x12;
constexpr uint8_t kFail = 0x3F;
}  // namespace status

// Name of a UID this model knows ("C_PIN_MSID", "Get", ...), "" for any other.
std::string UidName(uint64_t uid);
std::string StatusName(uint8_t code);

// A Level 0 descriptor given whole (header fields and the bytes after the 4-byte header).
struct Level0Feature {
  uint16_t code = 0;
  uint8_t version = 1;
  Bytes body;
};

struct TperConfig {
  uint16_t baseComId = 0x07FE;
  std::vector<uint8_t> protocols = {0x00, 0x01, 0x02};  // security protocol 0 list
  // SSC descriptors in Level 0 Discovery; each carries baseComId.
  bool opal2 = true, opal1 = false, opalite = false, pyrite1 = false, pyrite2 = false;
  uint8_t initialCPinSidIndicator = 0;  // SSC descriptor byte 13
  uint8_t cPinSidRevertBehavior = 0;    // SSC descriptor byte 14
  bool lockingFeature = true;
  bool mediaEncryption = true;
  bool blockSid = false;
  bool dataRemoval = false;  // Supported Data Removal Mechanism descriptor and table
  uint8_t removalSupported = 0;
  uint8_t removalFormats = 0;  // bit i set: time i in 2-minute units, else 2-second units
  std::array<uint16_t, 6> removalTimes{};
  uint8_t activeRemovalMechanism = 0;
  std::vector<Level0Feature> extraFeatures;  // appended after the generated ones
  Bytes msid = Bytes(32, 'M');
  uint32_t tryLimit = 5;  // per authority; 0 = no limit
  size_t userDataSize = 4096;
};

// What a test can make the drive do wrong.
struct TperFaults {
  uint32_t replyLatencyPolls = 0;          // IF-RECVs answered "not ready" before each reply
  std::vector<std::string> neverComplete;  // methods whose reply never becomes ready
  bool wrongComId = false;                 // replies carry baseComId + 1
  std::optional<size_t> truncateReplyTo;   // only this many bytes of each reply are returned
  uint32_t oversizeBy = 0;                 // the ComPacket Length claims this much more
  struct MethodError {
    std::string method;  // "StartSession", "Set", ... ("" for any)
    uint8_t status;
    uint32_t times;      // 0: always
    uint32_t after = 0;  // matching calls let through first
  };
  std::vector<MethodError> methodErrors;  // answered with the status, nothing done
  // Replaces the reply to an exchange, or the "ProtocolList" and "Level0" responses (for
  // fuzzing); return nothing to keep the real one.
  std::function<std::optional<Bytes>(const std::string &method)> replyOverride;
  EFI_STATUS sendStatus = EFI_SUCCESS;     // IF-SEND transport result
  EFI_STATUS receiveStatus = EFI_SUCCESS;  // IF-RECV transport result
};

// One IF-SEND and what came of it, decoded.
struct TperExchange {
  std::string method;     // "StartSession", "Get", "Set", "RevertSP", "EndOfSession", "?"...
  std::string invoker;    // object name ("SMUID", "C_PIN_MSID", ...)
  std::string arguments;  // parameters; PINs and challenges by length only
  std::string status;     // "SUCCESS", "NOT_AUTHORIZED", ..., "closed" (EndOfSession), "no reply"
  uint32_t tperSession = 0, hostSession = 0;
  uint64_t receivePolls = 0;  // IF-RECVs for this reply so far
  std::string Text() const;
};

class TperModel {
 public:
  explicit TperModel(TperConfig config = {});

  // ---- Drive set-up, as an owner would have left it ----
  void SetSidPin(const Bytes &pin) { sid_.pin = pin; }
  // Activates the Locking SP with Admin1's PIN, as Activate does, and enables range locking.
  void ActivateLocking(const Bytes &admin1Pin);
  // Enables User1 with a PIN; with mayUnlock the ACE of the global range's locks admits it.
  void EnableUser1(const Bytes &pin, bool mayUnlock);
  void LockGlobalRange();
  // An owned, locked Opal drive: SID and Admin1 share the password, the global range locked.
  void MakeLocked(const Bytes &password);

  // ---- Inspection ----
  const TperConfig &Config() const { return config_; }
  TperConfig &MutableConfig() { return config_; }
  bool LockingSpActive() const { return lockingActive_; }
  bool ReadLocked() const { return range_.readLockEnabled && range_.readLocked; }
  bool WriteLocked() const { return range_.writeLockEnabled && range_.writeLocked; }
  const Bytes &SidPin() const { return sid_.pin; }
  bool SessionOpen() const { return session_.open; }
  uint32_t Tries(uint64_t authority) const;
  Bytes &UserData() { return userData_; }
  bool UserDataErased() const;
  uint32_t CryptoErases() const { return cryptoErases_; }

  TperFaults &Faults() { return faults_; }
  const std::vector<TperExchange> &Exchanges() const { return exchanges_; }
  std::vector<std::string> ExchangeLines() const;
  void ClearExchanges() { exchanges_.clear(); }
  uint64_t ReceiveCalls() const { return receiveCalls_; }
  // Sees every reply and discovery response as the host receives it (to collect fuzz seeds).
  void SetReplyTap(std::function<void(const std::string &what, const Bytes &reply)> tap) { tap_ = std::move(tap); }
  // Where exchanges are also recorded (source "tcg"); null for none.
  void SetTranscript(sim::Transcript *transcript) { transcript_ = transcript; }

  // ---- Power and transport ----
  void PowerCycle();
  EFI_STATUS IfSend(uint8_t protocol, uint16_t comId, const uint8_t *data, size_t size);
  EFI_STATUS IfRecv(uint8_t protocol, uint16_t comId, uint8_t *out, size_t size, size_t *transferred);

  Bytes Level0Discovery() const;
  Bytes ProtocolList() const;

 private:
  struct Credential {
    Bytes pin;
    bool enabled = true;
    uint32_t tries = 0;
  };
  struct Session {
    bool open = false;
    uint64_t sp = 0;
    uint32_t tperSession = 0, hostSession = 0;
    bool write = false;
    uint64_t authority = uid::kAnybody;
  };
  struct Reply {
    Bytes bytes;
    uint32_t pollsLeft = 0;
    bool neverCompletes = false;
  };

  Credential *CredentialOf(uint64_t authority);
  bool InSession(uint64_t authority) const { return session_.authority == authority; }
  void Record(TperExchange exchange);
  void Respond(const std::string &method, uint32_t tsn, uint32_t hsn, const Bytes &payload);
  std::optional<uint8_t> InjectedError(const std::string &method);
  uint8_t Authenticate(uint64_t authority, const Value *challenge);

  void HandleSessionManager(const Payload &call);
  void HandleInSession(const Frame &frame, const Payload &call);
  uint8_t DoGet(const Payload &call, TokenWriter &result);
  uint8_t DoSet(const Payload &call);
  uint8_t DoAuthenticate(const Payload &call, TokenWriter &result);
  uint8_t DoRevertSp(bool &closeSession);
  uint8_t DoRevert(uint64_t object, bool &closeSession);
  uint8_t DoActivate(uint64_t object);
  void RevertLockingSp();
  void CryptoErase();

  TperConfig config_;
  TperFaults faults_;
  Credential sid_, admin1_, user1_;
  bool user1MayUnlock_ = false;
  bool lockingActive_ = false;
  struct {
    bool readLockEnabled = false, writeLockEnabled = false, readLocked = false, writeLocked = false;
  } range_;
  uint8_t activeRemoval_ = 0;
  Bytes userData_;
  uint32_t cryptoErases_ = 0;

  Session session_;
  uint32_t nextTperSession_ = 0x1001;
  std::optional<Reply> reply_;
  std::vector<TperExchange> exchanges_;
  uint64_t receiveCalls_ = 0;
  sim::Transcript *transcript_ = nullptr;
  std::function<void(const std::string &, const Bytes &)> tap_;
};

}  // namespace sim::tper
