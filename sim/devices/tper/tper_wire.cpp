/*
 * Turns raw TCG Storage bytes into value trees and back. On the way in, ParseFrame checks the
 * nested lengths and cuts out the payload, whose bytes ParsePayload flattens with Tokenize and
 * hands to Reader to build the tree. On the way out, TokenWriter appends tokens to a buffer and
 * WrapFrame puts the three headers around it. A parse failure gives an empty optional, with no
 * partial result. Describe renders parsed values as text and hides byte strings it cannot name.
 */
#include "sim/devices/tper/tper_wire.h"

#include <cstdio>

namespace sim::tper {
namespace {

// Reads four bytes without a bounds check, so ParseFrame tests the size first. The casts come
// before the shifts because a uint8_t promotes to int, where a top byte of 0x80 or more would run
// into the sign bit.
uint32_t Be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t *p) {
  return uint16_t(p[0] << 8 | p[1]);
}
// Writes the low width bytes, highest first, and drops higher bits: 0x12C with width 2 gives 01
// 2C.
void PutBe(Bytes &out, uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// A flat token as read from the wire.
struct Tok {
  enum class Kind { Atom, StartList, EndList, StartName, EndName, Call, EndOfData, EndOfSession, Other } kind;
  // Filled only when kind is Atom; control tokens leave it at its defaults.
  Value atom;
};

// Splits the bytes by the range of each token's first byte, which fixes the header size, the
// length field and the type bits. One unknown control byte or one atom running past the end
// rejects the whole input; empty input gives an empty list.
std::optional<std::vector<Tok>> Tokenize(const uint8_t *data, size_t size) {
  std::vector<Tok> toks;
  size_t at = 0;
  while (at < size) {
    uint8_t b = data[at];
    Tok t{Tok::Kind::Atom, {}};
    if (b < 0x80) {  // tiny
      t.atom.kind = (b & 0x40) ? Value::Kind::Signed : Value::Kind::Unsigned;
      // Sign-extends six bits: shifting left by 2 puts bit 5 in the sign position, and the shift
      // back copies it down. 0x7F becomes 0xFC, that is -4, then -1.
      t.atom.number = (b & 0x40) ? uint64_t(int64_t(int8_t(uint8_t(b << 2)) >> 2)) : (b & 0x3F);
      toks.push_back(std::move(t));
      at += 1;
      continue;
    }
    size_t header = 0, length = 0;
    bool isBytes = false, isSigned = false;
    if (b < 0xC0) {
      header = 1, length = b & 0x0F, isBytes = b & 0x20, isSigned = b & 0x10;
    } else if (b < 0xE0) {
      if (at + 2 > size) return std::nullopt;
      header = 2, length = size_t(b & 0x07) << 8 | data[at + 1], isBytes = b & 0x10, isSigned = b & 0x08;
    } else if (b < 0xE4) {
      if (at + 4 > size) return std::nullopt;
      header = 4, length = size_t(data[at + 1]) << 16 | size_t(data[at + 2]) << 8 | data[at + 3];
      isBytes = b & 0x02, isSigned = b & 0x01;
    } else {
      switch (b) {
        case 0xF0:
          t.kind = Tok::Kind::StartList;
          break;
        case 0xF1:
          t.kind = Tok::Kind::EndList;
          break;
        case 0xF2:
          t.kind = Tok::Kind::StartName;
          break;
        case 0xF3:
          t.kind = Tok::Kind::EndName;
          break;
        case 0xF8:
          t.kind = Tok::Kind::Call;
          break;
        case 0xF9:
          t.kind = Tok::Kind::EndOfData;
          break;
        case 0xFA:
          t.kind = Tok::Kind::EndOfSession;
          break;
        case 0xFF:
          t.kind = Tok::Kind::Other;
          break;  // empty atom: not used by this model
        default:
          return std::nullopt;
      }
      toks.push_back(std::move(t));
      at += 1;
      continue;
    }
    // at + header is at most size here, as the branches above have checked, so the subtraction
    // cannot wrap below zero.
    if (length > size - at - header) return std::nullopt;
    const uint8_t *body = data + at + header;
    if (isBytes) {
      t.atom.kind = Value::Kind::Bytes;
      t.atom.bytes.assign(body, body + length);
    } else {
      // number holds 64 bits, so longer integers are refused; a zero-length one reads as 0.
      if (length > 8) return std::nullopt;
      uint64_t v = 0;
      for (size_t i = 0; i < length; ++i) v = v << 8 | body[i];
      // A signed value of fewer than 8 bytes is widened with its sign.
      if (isSigned && length > 0 && length < 8 && (body[0] & 0x80) != 0) v |= ~uint64_t(0) << (length * 8);
      t.atom.kind = isSigned ? Value::Kind::Signed : Value::Kind::Unsigned;
      t.atom.number = v;
    }
    toks.push_back(std::move(t));
    at += header + length;
  }
  return toks;
}

// Recursive descent over the flat tokens.
class Reader {
 public:
  explicit Reader(std::vector<Tok> toks) : toks_(std::move(toks)) {}
  bool AtEnd() const { return at_ >= toks_.size(); }
  bool Peek(Tok::Kind k) const { return !AtEnd() && toks_[at_].kind == k; }
  bool Take(Tok::Kind k) {
    if (!Peek(k)) return false;
    ++at_;
    return true;
  }
  // Reads one complete value and moves at_ past it. The depth cap keeps deeply nested input from
  // exhausting the stack: the outermost value has depth 0, and a value at depth 17 fails. After a
  // failure at_ may stand in the middle of a value, so callers give up instead of reading on.
  std::optional<Value> ReadValue(int depth = 0) {
    if (AtEnd() || depth > 16) return std::nullopt;
    const Tok &t = toks_[at_];
    if (t.kind == Tok::Kind::Atom) {
      ++at_;
      return t.atom;
    }
    if (Take(Tok::Kind::StartList)) {
      Value list;
      list.kind = Value::Kind::List;
      // A list with no EndList fails too, because ReadValue returns nothing once the tokens run
      // out.
      while (!Take(Tok::Kind::EndList)) {
        auto item = ReadValue(depth + 1);
        if (!item) return std::nullopt;
        list.items.push_back(std::move(*item));
      }
      return list;
    }
    if (Take(Tok::Kind::StartName)) {
      auto name = ReadValue(depth + 1);
      if (!name) return std::nullopt;
      auto inner = ReadValue(depth + 1);
      if (!inner || !Take(Tok::Kind::EndName)) return std::nullopt;
      Value named;
      named.kind = Value::Kind::Named;
      named.items = {std::move(*name), std::move(*inner)};
      return named;
    }
    return std::nullopt;
  }

 private:
  std::vector<Tok> toks_;
  size_t at_ = 0;
};

}  // namespace

uint64_t Value::Uid() const {
  if (!IsUid()) return 0;
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

std::optional<Payload> ParsePayload(const uint8_t *data, size_t size) {
  auto toks = Tokenize(data, size);
  if (!toks) return std::nullopt;
  Payload p;
  // EndOfSession counts only when it stands alone; with other tokens around it, the call syntax
  // below fails.
  if (toks->size() == 1 && (*toks)[0].kind == Tok::Kind::EndOfSession) {
    p.endOfSession = true;
    return p;
  }
  Reader r(std::move(*toks));
  if (!r.Take(Tok::Kind::Call)) return std::nullopt;
  // These are separate initialisers, so they run left to right and the first UID is the invoker.
  auto invoker = r.ReadValue(), method = r.ReadValue();
  if (!invoker || !method || !invoker->IsUid() || !method->IsUid()) return std::nullopt;
  auto params = r.ReadValue();
  if (!params || !params->IsList() || !r.Take(Tok::Kind::EndOfData)) return std::nullopt;
  auto status = r.ReadValue();
  // Tokens after the status list reject the call, even empty atoms, since Tokenize keeps those as
  // Other.
  if (!status || !status->IsList() || status->items.size() != 3 || !r.AtEnd()) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (!status->items[i].IsUnsigned()) return std::nullopt;
    p.status[i] = status->items[i].number;
  }
  p.isCall = true;
  p.invoker = invoker->Uid();
  p.method = method->Uid();
  p.parameters = std::move(params->items);
  return p;
}

std::optional<Frame> ParseFrame(const uint8_t *data, size_t size) {
  // 56 is the 20-byte ComPacket header, the 24-byte Packet header and the 12-byte SubPacket
  // header, so the fixed-offset reads below stay in bounds.
  if (size < 56) return std::nullopt;
  Frame f;
  f.comId = Be16(data + 4);
  f.comIdExtension = Be16(data + 6);
  // Held in 64 bits so that the sums in the next check cannot wrap, even for a length of
  // 0xFFFFFFFF.
  uint64_t comLength = Be32(data + 16), packetLength = Be32(data + 40), subLength = Be32(data + 52);
  // Each level must fit in the one around it, which proves that 56 + subLength is within size. A
  // 5-byte payload from WrapFrame has lengths 5, 20 and 44 in a 64-byte frame: 17 <= 20, 44 <= 44
  // and 64 <= 64.
  if (comLength + 20 > size || packetLength + 24 > comLength || subLength + 12 > packetLength) return std::nullopt;
  f.tperSession = Be32(data + 20);
  f.hostSession = Be32(data + 24);
  f.payload.assign(data + 56, data + 56 + subLength);
  return f;
}

TokenWriter &TokenWriter::Uint(uint64_t value) {
  if (value < 64) {
    out_.push_back(uint8_t(value));
    return *this;
  }
  // Finds the fewest bytes that hold the value: 300 needs two and becomes 82 01 2C. Stopping at 8
  // avoids a shift by 64, which is undefined.
  int width = 1;
  while (width < 8 && (value >> (width * 8)) != 0) ++width;
  out_.push_back(uint8_t(0x80 | width));
  PutBe(out_, value, width);
  return *this;
}

TokenWriter &TokenWriter::Data(const Bytes &bytes) {
  size_t n = bytes.size();
  // The header is the smallest whose length field fits: 4, 11 or 24 bits. An empty string is the
  // single byte A0, and 32 bytes start with D0 20.
  if (n < 16) {
    out_.push_back(uint8_t(0xA0 | n));
  } else if (n < 2048) {
    out_.push_back(uint8_t(0xD0 | (n >> 8)));
    out_.push_back(uint8_t(n));
  } else {
    out_.push_back(0xE2);
    PutBe(out_, n, 3);
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

TokenWriter &TokenWriter::Uid(uint64_t uid) {
  Bytes b;
  PutBe(b, uid, 8);
  return Data(b);
}

TokenWriter &TokenWriter::Token(uint8_t control) {
  out_.push_back(control);
  return *this;
}

// Status 1 gives F9 F0 01 00 00 F1.
TokenWriter &TokenWriter::Status(uint8_t status) {
  return Token(0xF9).StartList().Uint(status).Uint(0).Uint(0).EndList();
}

Bytes WrapFrame(uint16_t comId, uint16_t comIdExtension, uint32_t tperSession, uint32_t hostSession,
                const Bytes &payload) {
  // Rounds up to a multiple of 4. The two outer lengths count the padding but the SubPacket length
  // does not, so a reader can tell filler from tokens; a zero byte would otherwise read as the
  // integer 0.
  size_t padded = (payload.size() + 3) / 4 * 4;
  Bytes out;
  PutBe(out, 0, 4);
  PutBe(out, comId, 2);
  PutBe(out, comIdExtension, 2);
  PutBe(out, 0, 4);  // OutstandingData
  PutBe(out, 0, 4);  // MinTransfer
  PutBe(out, 24 + 12 + padded, 4);
  PutBe(out, tperSession, 4);
  PutBe(out, hostSession, 4);
  PutBe(out, 0, 4);  // SeqNumber
  PutBe(out, 0, 2);
  PutBe(out, 0, 2);  // AckType
  PutBe(out, 0, 4);  // Acknowledgement
  PutBe(out, 12 + padded, 4);
  PutBe(out, 0, 6);
  PutBe(out, 0, 2);  // Kind: data
  PutBe(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(56 + padded, 0);
  return out;
}

std::string Describe(const std::vector<Value> &values, std::string (*uidName)(uint64_t)) {
  auto masked = [](const Value &v) { return "<" + std::to_string(v.bytes.size()) + " bytes>"; };
  std::string text;
  for (const Value &v : values) {
    if (!text.empty()) text += ' ';
    switch (v.kind) {
      case Value::Kind::Unsigned:
        text += std::to_string(v.number);
        break;
      case Value::Kind::Signed:
        text += std::to_string(int64_t(v.number));
        break;
      case Value::Kind::Bytes: {
        // Only UIDs the model knows are named: any other 8 bytes may be a password.
        std::string name = v.IsUid() ? uidName(v.Uid()) : "";
        text += name.empty() ? masked(v) : name;
        break;
      }
      case Value::Kind::List:
        text += "[" + Describe(v.items, uidName) + "]";
        break;
      // An 8-byte challenge could equal a known UID, and the Bytes case would then print that
      // name, so it is masked here whatever it holds. A 32-byte one prints as 0=<32 bytes>.
      case Value::Kind::Named:
        // Name 0 is the host challenge of StartSession and the proof of Authenticate.
        text += Describe({v.Name()}, uidName) + "=" +
                (v.Name().IsUnsigned() && v.Name().number == 0 && v.Inner().IsBytes() ? masked(v.Inner())
                                                                                      : Describe({v.Inner()}, uidName));
        break;
    }
  }
  return text;
}

}  // namespace sim::tper
