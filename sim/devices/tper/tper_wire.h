// The TPer model's own reading and writing of the TCG Storage wire format: ComPacket
// framing, tokens, and the value tree of method parameters. Deliberately separate from the
// driver's encoder and decoder so that each checks the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::tper {

using Bytes = std::vector<uint8_t>;

// One parameter value: an integer, a byte string, a list, or a name = value pair.
struct Value {
  enum class Kind { Unsigned, Signed, Bytes, List, Named } kind = Kind::Unsigned;
  uint64_t number = 0;       // Unsigned (and Signed, two's complement)
  Bytes bytes;               // Bytes
  std::vector<Value> items;  // List; Named holds exactly {name, value}

  bool IsUnsigned() const { return kind == Kind::Unsigned; }
  bool IsBytes() const { return kind == Kind::Bytes; }
  bool IsUid() const { return kind == Kind::Bytes && bytes.size() == 8; }
  bool IsList() const { return kind == Kind::List; }
  bool IsNamed() const { return kind == Kind::Named && items.size() == 2; }
  uint64_t Uid() const;  // the 8 bytes big-endian; 0 if not a UID
  const Value &Name() const { return items[0]; }
  const Value &Inner() const { return items[1]; }
};

// The parsed payload of one SubPacket.
struct Payload {
  bool endOfSession = false;  // the payload is the EndOfSession token
  bool isCall = false;
  uint64_t invoker = 0;
  uint64_t method = 0;
  std::vector<Value> parameters;
  uint64_t status[3] = {0, 0, 0};
};

// Reads a method call "Call UID UID [ ... ] EndOfData [ s r r ]" or a lone EndOfSession.
// Empty on any syntax error.
std::optional<Payload> ParsePayload(const uint8_t *data, size_t size);

// A ComPacket as the host sent it: the first Packet's session numbers and its first
// SubPacket's payload. Empty if the lengths do not hold together within `size`.
struct Frame {
  uint16_t comId = 0;
  uint16_t comIdExtension = 0;
  uint32_t tperSession = 0;
  uint32_t hostSession = 0;
  Bytes payload;
};
std::optional<Frame> ParseFrame(const uint8_t *data, size_t size);

// Token writer for replies.
class TokenWriter {
 public:
  TokenWriter &Uint(uint64_t value);
  TokenWriter &Data(const Bytes &bytes);
  TokenWriter &Uid(uint64_t uid);
  TokenWriter &Token(uint8_t control);
  TokenWriter &StartList() { return Token(0xF0); }
  TokenWriter &EndList() { return Token(0xF1); }
  TokenWriter &StartName() { return Token(0xF2); }
  TokenWriter &EndName() { return Token(0xF3); }
  // EndOfData and the status list [status 0 0].
  TokenWriter &Status(uint8_t status);
  const Bytes &Out() const { return out_; }

 private:
  Bytes out_;
};

// ComPacket / Packet / SubPacket around a payload, padded to 4 bytes.
Bytes WrapFrame(uint16_t comId, uint16_t comIdExtension, uint32_t tperSession, uint32_t hostSession,
                const Bytes &payload);

// A readable form of a parameter list. Byte strings other than UIDs that uidName knows
// (it returns "" for others) are shown by length only: they carry PINs and challenges.
std::string Describe(const std::vector<Value> &values, std::string (*uidName)(uint64_t));

}  // namespace sim::tper
