/*
 * Simulates the security side of a self-encrypting drive: commands come in through IfSend and
 * answers are collected through IfRecv. IfSend parses a packet, routes it to the session manager
 * or the open session, runs the method and queues one reply; IfRecv hands out that reply, or
 * serves discovery data without a session. One session is held at a time, and its SP, authority
 * and write flag decide which calls are accepted. The handlers share the credentials, lock bits
 * and user data buffer. Configured faults can change statuses, replies and timing along the way.
 */
#include "sim/devices/tper/tper_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/transcript/transcript.h"

namespace sim::tper {
namespace {

constexpr uint16_t kLevel0ComId = 0x0001;

const std::map<uint64_t, std::string> &UidNames() {
  static const std::map<uint64_t, std::string> names = {
      {uid::kSmu, "SMUID"},
      {uid::kThisSp, "ThisSP"},
      {uid::kAdminSp, "AdminSP"},
      {uid::kLockingSp, "LockingSP"},
      {uid::kAnybody, "Anybody"},
      {uid::kSid, "SID"},
      {uid::kAdmin1, "Admin1"},
      {uid::kUser1, "User1"},
      {uid::kCPinSid, "C_PIN_SID"},
      {uid::kCPinMsid, "C_PIN_MSID"},
      {uid::kCPinAdmin1, "C_PIN_Admin1"},
      {uid::kCPinUser1, "C_PIN_User1"},
      {uid::kGlobalRange, "Locking_GlobalRange"},
      {uid::kDataRemovalMechanism, "DataRemovalMechanism"},
      {uid::kStartSession, "StartSession"},
      {uid::kSyncSession, "SyncSession"},
      {uid::kGet, "Get"},
      {uid::kSet, "Set"},
      {uid::kAuthenticate, "Authenticate"},
      {uid::kRevertSp, "RevertSP"},
      {uid::kRevert, "Revert"},
      {uid::kActivate, "Activate"},
  };
  return names;
}

void PutBe16(Bytes &b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// A Level 0 descriptor: code, version, length, body.
void AppendFeature(Bytes &out, uint16_t code, uint8_t version, const Bytes &body) {
  out.push_back(uint8_t(code >> 8));
  out.push_back(uint8_t(code));
  // The version sits in the high nibble, so 2 is stored as 0x20.
  out.push_back(uint8_t(version << 4));
  // One byte holds the length, which limits a body to 255 bytes; the 4 header bytes are not
  // counted.
  out.push_back(uint8_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// Opal 2.0 / Opalite / Pyrite SSC body: base ComID, ComID count, then the C_PIN_SID bytes.
Bytes SscBody(const TperConfig &c, bool withPinBytes) {
  // The longer form fills bytes 9 and 10; the short one, used for feature 0x0200, leaves them
  // zero.
  Bytes body(withPinBytes ? 16 : 12, 0);
  PutBe16(body, 0, c.baseComId);
  PutBe16(body, 2, 1);
  if (withPinBytes) {
    body[9] = c.initialCPinSidIndicator;
    body[10] = c.cPinSidRevertBehavior;
  }
  return body;
}

// The named parameter `name` of a list, or null.
const Value *FindNamed(const std::vector<Value> &values, uint64_t name) {
  // Positional values are skipped, and the first match wins when a name is repeated. The result
  // points into the list, so it is valid only as long as the caller's values are.
  for (const Value &v : values) {
    if (v.IsNamed() && v.Name().IsUnsigned() && v.Name().number == name) return &v.Inner();
  }
  return nullptr;
}

// An object or method for the exchange log: its name, or its UID in hex.
std::string Named(uint64_t value);

}  // namespace

// An unknown UID gives an empty string, which Named tests for to fall back to hex.
std::string UidName(uint64_t value) {
  auto it = UidNames().find(value);
  return it != UidNames().end() ? it->second : "";
}

namespace {
std::string Named(uint64_t value) {
  std::string name = UidName(value);
  if (!name.empty()) return name;
  // "UID " plus 16 hex digits and the terminator need 21 bytes.
  char text[24];
  std::snprintf(text, sizeof(text), "UID %016llX", static_cast<unsigned long long>(value));
  return text;
}
}  // namespace

std::string StatusName(uint8_t code) {
  switch (code) {
    case status::kSuccess:
      return "SUCCESS";
    case status::kNotAuthorized:
      return "NOT_AUTHORIZED";
    case status::kSpBusy:
      return "SP_BUSY";
    case status::kSpFailed:
      return "SP_FAILED";
    case status::kSpDisabled:
      return "SP_DISABLED";
    case status::kSpFrozen:
      return "SP_FROZEN";
    case status::kNoSessionsAvailable:
      return "NO_SESSIONS_AVAILABLE";
    case status::kInvalidParameter:
      return "INVALID_PARAMETER";
    case status::kTperMalfunction:
      return "TPER_MALFUNCTION";
    case status::kAuthorityLockedOut:
      return "AUTHORITY_LOCKED_OUT";
    case status::kFail:
      return "FAIL";
    default:
      return "STATUS 0x" + std::to_string(code);
  }
}

// Empty parts are left out: method "EndOfSession", invoker "SMUID", no arguments and status "no
// reply" give "EndOfSession SMUID -> no reply".
std::string TperExchange::Text() const {
  std::string text = method;
  if (!invoker.empty()) text += " " + invoker;
  if (!arguments.empty()) text += " (" + arguments + ")";
  return text + " -> " + status;
}

TperModel::TperModel(TperConfig config) : config_(std::move(config)) {
  // The factory SID PIN is the MSID, which DoGet lets a host read in an Admin SP session.
  sid_.pin = config_.msid;
  user1_.enabled = false;
  activeRemoval_ = config_.activeRemovalMechanism;
  userData_.resize(config_.userDataSize);
  // A known pattern, starting 0x5A, 0x45, 0x64, lets UserDataErased tell intact data from erased
  // data.
  for (size_t i = 0; i < userData_.size(); ++i) userData_[i] = uint8_t(0x5A ^ (i * 31));
}

// Setup shortcut that skips the session protocol. Unlike DoActivate it takes the PIN directly,
// replaces Admin1 even if the SP is already active, and turns on both lock enables.
void TperModel::ActivateLocking(const Bytes &admin1Pin) {
  lockingActive_ = true;
  admin1_ = Credential{admin1Pin, true, 0};
  range_.readLockEnabled = range_.writeLockEnabled = true;
}

// mayUnlock is the grant DoSet checks before User1 may change the lock columns 7 and 8; without it
// User1 can still read the range.
void TperModel::EnableUser1(const Bytes &pin, bool mayUnlock) {
  user1_ = Credential{pin, true, 0};
  user1MayUnlock_ = mayUnlock;
}

void TperModel::LockGlobalRange() {
  range_.readLocked = range_.writeLocked = true;
}

void TperModel::MakeLocked(const Bytes &password) {
  // SID and Admin1 get the same password, as they would when a host sets SID's PIN and then
  // activates the Locking SP.
  SetSidPin(password);
  ActivateLocking(password);
  LockGlobalRange();
}

uint32_t TperModel::Tries(uint64_t authority) const {
  switch (authority) {
    case uid::kSid:
      return sid_.tries;
    case uid::kAdmin1:
      return admin1_.tries;
    case uid::kUser1:
      return user1_.tries;
    default:
      return 0;
  }
}

bool TperModel::UserDataErased() const {
  // An empty buffer also counts as erased.
  return std::all_of(userData_.begin(), userData_.end(), [](uint8_t b) { return b == 0; });
}

std::vector<std::string> TperModel::ExchangeLines() const {
  std::vector<std::string> lines;
  for (const TperExchange &e : exchanges_) lines.push_back(e.Text());
  return lines;
}

// Clears volatile state: PINs, lock bits, user data, the exchange log and the session number
// counter carry over. Zeroing the tries lifts a lockout.
void TperModel::PowerCycle() {
  session_ = Session{};
  reply_.reset();
  sid_.tries = admin1_.tries = user1_.tries = 0;
}

// Anybody has no credential and gives null, so Authenticate handles it before calling this.
TperModel::Credential *TperModel::CredentialOf(uint64_t authority) {
  switch (authority) {
    case uid::kSid:
      return &sid_;
    case uid::kAdmin1:
      return &admin1_;
    case uid::kUser1:
      return &user1_;
    default:
      return nullptr;
  }
}

Bytes TperModel::ProtocolList() const {
  Bytes out(8, 0);
  // Bytes 6 and 7 hold the number of list bytes: three protocols give 3 there and 11 bytes in
  // total.
  PutBe16(out, 6, uint16_t(config_.protocols.size()));
  out.insert(out.end(), config_.protocols.begin(), config_.protocols.end());
  return out;
}

Bytes TperModel::Level0Discovery() const {
  Bytes out(48, 0);
  out[7] = 1;  // version 0.1
  Bytes tper(12, 0);
  tper[0] = 0x01;  // sync supported
  AppendFeature(out, 0x0001, 1, tper);
  if (config_.lockingFeature) {
    Bytes locking(12, 0);
    bool locked = ReadLocked() || WriteLocked();
    // Bit 0 is supported, bit 1 enabled, bit 2 locked, bit 3 media encryption: an active, locked,
    // encrypting drive gives 0x01 | 0x02 | 0x04 | 0x08 = 0x0F.
    locking[0] =
        uint8_t(0x01 | (lockingActive_ ? 0x02 : 0) | (locked ? 0x04 : 0) | (config_.mediaEncryption ? 0x08 : 0));
    AppendFeature(out, 0x0002, 1, locking);
  }
  if (config_.opal1) AppendFeature(out, 0x0200, 1, SscBody(config_, false));
  if (config_.opal2) AppendFeature(out, 0x0203, 2, SscBody(config_, true));
  if (config_.opalite) AppendFeature(out, 0x0301, 1, SscBody(config_, true));
  if (config_.pyrite1) AppendFeature(out, 0x0302, 1, SscBody(config_, true));
  if (config_.pyrite2) AppendFeature(out, 0x0303, 1, SscBody(config_, true));
  if (config_.blockSid) AppendFeature(out, 0x0402, 1, Bytes(12, 0));
  if (config_.dataRemoval) {
    Bytes removal(32, 0);
    removal[2] = config_.removalSupported;
    removal[3] = config_.removalFormats;
    // Six big-endian times fill body bytes 4 to 15.
    for (int i = 0; i < 6; ++i) PutBe16(removal, 4 + 2 * i, config_.removalTimes[i]);
    AppendFeature(out, 0x0404, 1, removal);
  }
  for (const Level0Feature &f : config_.extraFeatures) AppendFeature(out, f.code, f.version, f.body);
  // Known only after the last feature. The field does not count its own 4 bytes: a header with
  // just the TPer and Locking features is 48 + 16 + 16 = 80 bytes, so it holds 76.
  uint32_t length = uint32_t(out.size() - 4);
  out[0] = uint8_t(length >> 24), out[1] = uint8_t(length >> 16), out[2] = uint8_t(length >> 8),
  out[3] = uint8_t(length);
  return out;
}

void TperModel::Record(TperExchange exchange) {
  if (transcript_ != nullptr) transcript_->Add("tcg", exchange.Text());
  exchanges_.push_back(std::move(exchange));
}

// Finds the first fault that applies to this call and uses it up. An entry with an empty method
// name matches every method. Taken alone, an entry with after 2 and times 1 lets two matching
// calls pass, fails the third and is erased; times 0 keeps it for good.
std::optional<uint8_t> TperModel::InjectedError(const std::string &method) {
  for (auto it = faults_.methodErrors.begin(); it != faults_.methodErrors.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    // A waiting entry counts down and the search goes on, so a later entry can still fail this
    // same call.
    if (it->after > 0) {
      --it->after;
      continue;
    }
    // Copied first, because erase invalidates the iterator.
    uint8_t code = it->status;
    if (it->times > 0 && --it->times == 0) faults_.methodErrors.erase(it);
    return code;
  }
  return std::nullopt;
}

// Builds the single pending reply and applies the configured faults in a fixed order: ComID,
// length field, truncation, then replyOverride, which gets the method name and, if it returns
// bytes, replaces the earlier result whole. Latency and neverCompletes take effect later, in
// IfRecv.
void TperModel::Respond(const std::string &method, uint32_t tsn, uint32_t hsn, const Bytes &payload) {
  uint16_t comId = faults_.wrongComId ? uint16_t(config_.baseComId + 1) : config_.baseComId;
  Reply reply;
  reply.bytes = WrapFrame(comId, 0, tsn, hsn, payload);
  if (faults_.oversizeBy > 0) {
    // Bytes 16 to 19 hold the ComPacket length, which leaves out the 20-byte header. A 100-byte
    // frame with oversizeBy 8 claims 88 bytes while 80 follow.
    uint32_t length = uint32_t(reply.bytes.size() - 20 + faults_.oversizeBy);
    reply.bytes[16] = uint8_t(length >> 24), reply.bytes[17] = uint8_t(length >> 16);
    reply.bytes[18] = uint8_t(length >> 8), reply.bytes[19] = uint8_t(length);
  }
  if (faults_.truncateReplyTo && reply.bytes.size() > *faults_.truncateReplyTo) {
    reply.bytes.resize(*faults_.truncateReplyTo);
  }
  if (faults_.replyOverride) {
    if (auto replaced = faults_.replyOverride(method)) reply.bytes = std::move(*replaced);
  }
  reply.pollsLeft = faults_.replyLatencyPolls;
  reply.neverCompletes =
      std::find(faults_.neverComplete.begin(), faults_.neverComplete.end(), method) != faults_.neverComplete.end();
  reply_ = std::move(reply);
}

// A wrong protocol or ComID is refused before the pending reply is touched. A packet that cannot
// be parsed still returns success, since the transfer itself worked; the host learns of it by
// finding no reply when it polls.
EFI_STATUS TperModel::IfSend(uint8_t protocol, uint16_t comId, const uint8_t *data, size_t size) {
  if (faults_.sendStatus != EFI_SUCCESS) return faults_.sendStatus;
  if (protocol != 0x01 || comId != config_.baseComId) return EFI_DEVICE_ERROR;
  // A new command replaces whatever reply the host did not collect.
  reply_.reset();
  auto frame = ParseFrame(data, size);
  if (!frame || frame->comId != config_.baseComId || frame->comIdExtension != 0) {
    Record({"?", "", "malformed ComPacket", "no reply"});
    return EFI_SUCCESS;
  }
  auto call = ParsePayload(frame->payload.data(), frame->payload.size());
  // Session numbers 0 and 0 address the session manager; other pairs must match the open session.
  bool toSessionManager = frame->tperSession == 0 && frame->hostSession == 0;
  if (!call) {
    Record({"?", "", "malformed payload", "no reply"});
    return EFI_SUCCESS;
  }
  if (toSessionManager) {
    HandleSessionManager(*call);
  } else {
    HandleInSession(*frame, *call);
  }
  return EFI_SUCCESS;
}

EFI_STATUS TperModel::IfRecv(uint8_t protocol, uint16_t comId, uint8_t *out, size_t size, size_t *transferred) {
  if (faults_.receiveStatus != EFI_SUCCESS) return faults_.receiveStatus;
  Bytes data;
  // These two answers need no session and leave a pending reply alone.
  if ((protocol == 0x00 && comId == 0x0000) || (protocol == 0x01 && comId == kLevel0ComId)) {
    const char *what = protocol == 0x00 ? "ProtocolList" : "Level0";
    data = protocol == 0x00 ? ProtocolList() : Level0Discovery();
    if (faults_.replyOverride) {
      if (auto replaced = faults_.replyOverride(what)) data = std::move(*replaced);
    }
    if (tap_) tap_(what, data);
  } else if (protocol == 0x01 && comId == config_.baseComId) {
    ++receiveCalls_;
    // Polls are charged to the latest logged exchange, even one that was dropped without a reply.
    if (!exchanges_.empty()) ++exchanges_.back().receivePolls;
    // No reply ready: an empty ComPacket, with OutstandingData set while one is on its way.
    data = Bytes(20, 0);
    data[4] = uint8_t(comId >> 8), data[5] = uint8_t(comId);
    // With pollsLeft 2, two receives report data outstanding and the third delivers.
    // neverCompletes keeps this branch taken after the count reaches 0.
    if (reply_ && (reply_->neverCompletes || reply_->pollsLeft > 0)) {
      if (reply_->pollsLeft > 0) --reply_->pollsLeft;
      data[11] = 1;
    } else if (reply_ && reply_->bytes.size() > size) {
      // Too large for this transfer: kept, and the header says how large a transfer takes it.
      uint32_t whole = uint32_t(reply_->bytes.size());
      // OutstandingData at 8 and MinTransfer at 12 both carry the whole size: 600 bytes is written
      // as 00 00 02 58.
      for (size_t field : {size_t(8), size_t(12)}) {
        data[field] = uint8_t(whole >> 24), data[field + 1] = uint8_t(whole >> 16);
        data[field + 2] = uint8_t(whole >> 8), data[field + 3] = uint8_t(whole);
      }
    } else if (reply_) {
      // Moved out before the reset that would destroy it. A reply is delivered once, and the next
      // poll finds the empty ComPacket.
      data = std::move(reply_->bytes);
      reply_.reset();
      if (tap_) tap_(exchanges_.empty() ? "" : exchanges_.back().method, data);
    }
  } else {
    return EFI_DEVICE_ERROR;
  }
  // Discovery data longer than the buffer is cut here; its length field, unless overridden, still
  // gives the full size, so a host can ask again with more room.
  size_t n = std::min(size, data.size());
  std::memcpy(out, data.data(), n);
  if (transferred != nullptr) *transferred = n;
  return EFI_SUCCESS;
}

// The lockout test comes before the comparison, so a locked authority is refused even with the
// right PIN. With tryLimit 5, five failures bring tries to 5 and the sixth call is locked out. A
// missing challenge counts as a failure, a limit of 0 never locks, and success clears the count.
uint8_t TperModel::Authenticate(uint64_t authority, const Value *challenge) {
  if (authority == uid::kAnybody) return status::kSuccess;
  Credential *cred = CredentialOf(authority);
  if (cred == nullptr) return status::kInvalidParameter;
  if (!cred->enabled) return status::kNotAuthorized;
  if (config_.tryLimit > 0 && cred->tries >= config_.tryLimit) return status::kAuthorityLockedOut;
  if (challenge == nullptr || !challenge->IsBytes() || challenge->bytes != cred->pin) {
    ++cred->tries;
    return status::kNotAuthorized;
  }
  cred->tries = 0;
  return status::kSuccess;
}

// StartSession takes three positional values (host session number, SP, write flag) and optional
// named ones, 0 for the challenge and 3 for the authority. A refusal is still answered with
// SyncSession, carrying an empty list and the error status.
void TperModel::HandleSessionManager(const Payload &call) {
  TperExchange ex{Named(call.method), Named(call.invoker), Describe(call.parameters, UidName), ""};
  TokenWriter w;
  // 0xF8 is the Call token: the answer is itself a method call on the session manager.
  w.Token(0xF8).Uid(uid::kSmu).Uid(uid::kSyncSession).StartList();
  uint8_t code = status::kSuccess;
  uint32_t hostSession = 0;
  const std::vector<Value> &p = call.parameters;

  if (call.endOfSession) {
    Record({"EndOfSession", "SMUID", "", "no reply"});  // nothing to end outside a session
    return;
  }
  if (call.invoker != uid::kSmu || call.method != uid::kStartSession) {
    code = status::kInvalidParameter;
  } else if (p.size() < 3 || !p[0].IsUnsigned() || !p[1].IsUid() || !p[2].IsUnsigned() || p[0].number > 0xFFFFFFFF) {
    code = status::kInvalidParameter;
  } else if (auto injected = InjectedError("StartSession")) {
    code = *injected;
  } else if (session_.open) {
    code = status::kNoSessionsAvailable;
  } else {
    uint64_t sp = p[1].Uid();
    const Value *challenge = FindNamed(p, 0);
    const Value *authorityValue = FindNamed(p, 3);
    // Without an authority the session runs as Anybody. A value of the wrong type also lands here
    // but is rejected below.
    uint64_t authority = authorityValue && authorityValue->IsUid() ? authorityValue->Uid() : uid::kAnybody;
    // An authority belongs to one SP: SID to the Admin SP, Admin1 and User1 to the Locking SP.
    bool authorityInSp = authority == uid::kAnybody || (sp == uid::kAdminSp && authority == uid::kSid) ||
                         (sp == uid::kLockingSp && (authority == uid::kAdmin1 || authority == uid::kUser1));
    if (sp != uid::kAdminSp && sp != uid::kLockingSp) {
      code = status::kInvalidParameter;
    } else if (sp == uid::kLockingSp && !lockingActive_) {
      code = status::kInvalidParameter;  // a Manufactured-Inactive SP opens no sessions
    } else if (!authorityInSp || (authorityValue && !authorityValue->IsUid())) {
      code = status::kInvalidParameter;
    } else {
      code = Authenticate(authority, challenge);
    }
    if (code == status::kSuccess) {
      hostSession = uint32_t(p[0].number);
      // HandleInSession compares later packets with the two numbers stored here. The counter moves
      // on with each session, so a stale packet from the previous one does not match.
      session_ = Session{true, sp, nextTperSession_++, hostSession, p[2].number != 0, authority};
      w.Uint(hostSession).Uint(session_.tperSession);
    }
  }
  w.EndList().Status(code);
  ex.status = StatusName(code);
  Record(ex);
  Respond("StartSession", 0, 0, w.Out());
}

void TperModel::HandleInSession(const Frame &frame, const Payload &call) {
  if (!session_.open || frame.tperSession != session_.tperSession || frame.hostSession != session_.hostSession) {
    Record({call.endOfSession ? "EndOfSession" : Named(call.method), call.endOfSession ? "" : Named(call.invoker), "",
            "no reply"});  // packets of unknown sessions are dropped
    return;
  }
  // Copied because ending the session clears session_, and its reply must still carry these
  // numbers.
  uint32_t tsn = session_.tperSession, hsn = session_.hostSession;
  if (call.endOfSession) {
    session_ = Session{};
    Record({"EndOfSession", "", "", "closed", tsn, hsn});
    Respond("EndOfSession", tsn, hsn, Bytes{0xFA});
    return;
  }

  std::string method = Named(call.method);
  TperExchange ex{method, Named(call.invoker), Describe(call.parameters, UidName), "", tsn, hsn};
  TokenWriter result;
  result.StartList();
  uint8_t code;
  bool closeSession = false;
  // Tested before the dispatch, so an injected failure leaves credentials, locks and data
  // unchanged.
  if (auto injected = InjectedError(method)) {
    code = *injected;
  } else if (call.method == uid::kGet) {
    code = DoGet(call, result);
  } else if (call.method == uid::kSet) {
    // A read-only session is refused before the handler runs; Get and Authenticate need no write
    // flag.
    code = session_.write ? DoSet(call) : status::kNotAuthorized;
  } else if (call.method == uid::kAuthenticate) {
    code = DoAuthenticate(call, result);
  } else if (call.method == uid::kRevertSp && call.invoker == uid::kThisSp) {
    code = session_.write ? DoRevertSp(closeSession) : status::kNotAuthorized;
  } else if (call.method == uid::kRevert) {
    code = session_.write ? DoRevert(call.invoker, closeSession) : status::kNotAuthorized;
  } else if (call.method == uid::kActivate) {
    code = session_.write ? DoActivate(call.invoker) : status::kNotAuthorized;
  } else {
    code = status::kNotAuthorized;
  }
  // A failed method answers with an empty list, whatever its handler had written.
  if (code != status::kSuccess) {
    result = TokenWriter();
    result.StartList();
  }
  result.EndList().Status(code);
  ex.status = StatusName(code);
  Record(ex);
  Respond(method, tsn, hsn, result.Out());
  // The session ends only once the reply is queued; the revert handlers set closeSession and leave
  // session_ alone.
  if (closeSession) session_ = Session{};
}

// The single parameter is a list with optional named cells 3 and 4, the first and last column
// wanted; left out, they span 0 to 0xFFFF. Asking for 7 to 8 on the global range gives just its
// two locked flags. Columns the object does not have are left out without an error.
uint8_t TperModel::DoGet(const Payload &call, TokenWriter &result) {
  if (call.parameters.size() != 1 || !call.parameters[0].IsList()) return status::kInvalidParameter;
  const std::vector<Value> &cells = call.parameters[0].items;
  const Value *start = FindNamed(cells, 3), *end = FindNamed(cells, 4);
  uint64_t first = start && start->IsUnsigned() ? start->number : 0;
  uint64_t last = end && end->IsUnsigned() ? end->number : 0xFFFF;

  // The readable columns of each object this model has, for the session's authority.
  std::map<uint64_t, Value> columns;
  auto number = [](uint64_t v) {
    Value x;
    x.number = v;
    return x;
  };
  auto bytes = [](const Bytes &b) {
    Value x;
    x.kind = Value::Kind::Bytes;
    x.bytes = b;
    return x;
  };
  if (session_.sp == uid::kAdminSp && call.invoker == uid::kCPinMsid) {
    columns[3] = bytes(config_.msid);
  } else if (session_.sp == uid::kAdminSp && call.invoker == uid::kDataRemovalMechanism && config_.dataRemoval) {
    columns[1] = number(activeRemoval_);
  } else if (session_.sp == uid::kLockingSp && call.invoker == uid::kGlobalRange &&
             (InSession(uid::kAdmin1) || InSession(uid::kUser1))) {
    columns[3] = number(0);
    // Range length in 512-byte blocks: 4096 bytes of user data give 8.
    columns[4] = number(userData_.size() / 512);
    columns[5] = number(range_.readLockEnabled);
    columns[6] = number(range_.writeLockEnabled);
    columns[7] = number(range_.readLocked);
    columns[8] = number(range_.writeLocked);
  } else {
    return status::kNotAuthorized;  // C_PIN_SID's PIN among others is never readable
  }
  if (first > last) return status::kInvalidParameter;
  result.StartList();
  // The map is ordered, so cells go out by ascending column.
  for (const auto &[column, value] : columns) {
    if (column < first || column > last) continue;
    result.StartName().Uint(column);
    if (value.IsBytes()) {
      result.Data(value.bytes);
    } else {
      result.Uint(value.number);
    }
    result.EndName();
  }
  result.EndList();
  return status::kSuccess;
}

uint8_t TperModel::DoSet(const Payload &call) {
  const Value *values = FindNamed(call.parameters, 1);
  if (values == nullptr || !values->IsList()) return status::kInvalidParameter;
  // Check every cell before changing any, as a Set is all or nothing.
  std::vector<std::pair<uint64_t, const Value *>> cells;
  for (const Value &cell : values->items) {
    if (!cell.IsNamed() || !cell.Name().IsUnsigned()) return status::kInvalidParameter;
    cells.push_back({cell.Name().number, &cell.Inner()});
  }
  if (session_.sp == uid::kAdminSp && call.invoker == uid::kCPinSid) {
    if (!InSession(uid::kSid)) return status::kNotAuthorized;
    for (auto &[column, value] : cells) {
      if (column != 3 || !value->IsBytes()) return status::kInvalidParameter;
    }
    // If the column is repeated, the last value wins.
    for (auto &[column, value] : cells) sid_.pin = value->bytes;
    return status::kSuccess;
  }
  if (session_.sp == uid::kAdminSp && call.invoker == uid::kDataRemovalMechanism && config_.dataRemoval) {
    if (!InSession(uid::kSid)) return status::kNotAuthorized;
    for (auto &[column, value] : cells) {
      // The > 5 test comes first and bounds the shift. With removalSupported 0x24, values 2 and 5
      // pass and 1 fails, as 0x24 & 0x02 is 0.
      if (column != 1 || !value->IsUnsigned() || value->number > 5 ||
          !(config_.removalSupported & (1u << value->number))) {
        return status::kInvalidParameter;
      }
    }
    for (auto &[column, value] : cells) activeRemoval_ = uint8_t(value->number);
    return status::kSuccess;
  }
  if (session_.sp == uid::kLockingSp && call.invoker == uid::kGlobalRange) {
    bool admin = InSession(uid::kAdmin1);
    // User1 needs both its own session and the grant from EnableUser1.
    bool user = InSession(uid::kUser1) && user1MayUnlock_;
    for (auto &[column, value] : cells) {
      if (column < 5 || column > 8 || !value->IsUnsigned() || value->number > 1) return status::kInvalidParameter;
      // Lock enables are the Admins' alone; the locks themselves may be granted to User1.
      if (!(admin || (user && column >= 7))) return status::kNotAuthorized;
    }
    for (auto &[column, value] : cells) {
      bool on = value->number != 0;
      if (column == 5) range_.readLockEnabled = on;
      if (column == 6) range_.writeLockEnabled = on;
      if (column == 7) range_.readLocked = on;
      if (column == 8) range_.writeLocked = on;
    }
    return status::kSuccess;
  }
  return status::kNotAuthorized;
}

// A wrong PIN is not a method error: the call succeeds with 0 as its result and the session keeps
// its old authority, while a right one gives 1 and switches it. A lockout is returned as the
// status instead.
uint8_t TperModel::DoAuthenticate(const Payload &call, TokenWriter &result) {
  if (call.invoker != uid::kThisSp || call.parameters.empty() || !call.parameters[0].IsUid()) {
    return status::kInvalidParameter;
  }
  uint64_t authority = call.parameters[0].Uid();
  bool inSp = (session_.sp == uid::kAdminSp && authority == uid::kSid) ||
              (session_.sp == uid::kLockingSp && (authority == uid::kAdmin1 || authority == uid::kUser1));
  if (!inSp) return status::kInvalidParameter;
  uint8_t code = Authenticate(authority, FindNamed(call.parameters, 0));
  if (code == status::kAuthorityLockedOut) return code;
  if (code == status::kSuccess) session_.authority = authority;
  result.Uint(code == status::kSuccess ? 1 : 0);
  return status::kSuccess;
}

void TperModel::CryptoErase() {
  std::fill(userData_.begin(), userData_.end(), 0);
  ++cryptoErases_;
}

// Shared by the revert paths. It makes the SP inactive, drops its credentials, grant and locks,
// and erases the user data, so a revert costs the host its data. SID is left to the caller.
void TperModel::RevertLockingSp() {
  lockingActive_ = false;
  admin1_ = Credential{};
  user1_ = Credential{};
  // Disabled explicitly, as in the constructor, so that User1 cannot authenticate until
  // EnableUser1.
  user1_.enabled = false;
  user1MayUnlock_ = false;
  range_ = {};
  CryptoErase();
}

uint8_t TperModel::DoRevertSp(bool &closeSession) {
  if (session_.sp == uid::kLockingSp) {
    if (!InSession(uid::kAdmin1)) return status::kNotAuthorized;
    RevertLockingSp();
  } else {
    // RevertSP of the Admin SP takes the whole TPer back to its factory state.
    if (!InSession(uid::kSid)) return status::kNotAuthorized;
    RevertLockingSp();
    sid_ = Credential{config_.msid, true, 0};
  }
  closeSession = true;
  return status::kSuccess;
}

// Unlike RevertSP, the target is named by the invoker, and the session must be SID's in the Admin
// SP. Reverting the Locking SP leaves the session open, because it belongs to the Admin SP;
// reverting the Admin SP closes it.
uint8_t TperModel::DoRevert(uint64_t object, bool &closeSession) {
  if (session_.sp != uid::kAdminSp || !InSession(uid::kSid)) return status::kNotAuthorized;
  if (object == uid::kAdminSp) {
    RevertLockingSp();
    sid_ = Credential{config_.msid, true, 0};
    closeSession = true;
    return status::kSuccess;
  }
  if (object == uid::kLockingSp) {
    RevertLockingSp();
    return status::kSuccess;
  }
  return status::kInvalidParameter;
}

uint8_t TperModel::DoActivate(uint64_t object) {
  if (session_.sp != uid::kAdminSp || !InSession(uid::kSid)) return status::kNotAuthorized;
  if (object != uid::kLockingSp) return status::kInvalidParameter;
  // A repeated Activate succeeds and keeps Admin1's current PIN. The first one copies SID's PIN,
  // so a later change to SID's does not affect Admin1.
  if (!lockingActive_) {
    lockingActive_ = true;
    admin1_ = Credential{sid_.pin, true, 0};
  }
  return status::kSuccess;
}

}  // namespace sim::tper
