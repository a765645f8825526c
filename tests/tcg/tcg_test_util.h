// Small helpers for the TCG tests: byte vectors and the expected ComPacket framing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "secure_erase/tcg/tcg_encoder.h"

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Uid(const TCG_UID &uid) {
  return Bytes{0xA8, uid[0], uid[1], uid[2], uid[3], uid[4], uid[5], uid[6], uid[7]};
}

inline void PutBe32(Bytes &b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// The three headers around a token payload, padded to a multiple of 4, as a TPer expects.
inline Bytes Framed(uint16_t comId, uint32_t tsn, uint32_t hsn, const Bytes &payload) {
  size_t pad = (4 - payload.size() % 4) % 4;
  Bytes b(56 + payload.size() + pad, 0);
  b[4] = uint8_t(comId >> 8);
  b[5] = uint8_t(comId);
  PutBe32(b, 16, uint32_t(24 + 12 + payload.size() + pad));
  PutBe32(b, 20, tsn);
  PutBe32(b, 24, hsn);
  PutBe32(b, 40, uint32_t(12 + payload.size() + pad));
  PutBe32(b, 52, uint32_t(payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 56);
  return b;
}
