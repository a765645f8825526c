#include "sim/runtime/guid_text.h"

#include <cstdio>
#include <cstring>

namespace sim {

std::string FormatGuid(const EFI_GUID &guid) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 2*bytes hex digits at text[pos].
std::optional<uint64_t> HexField(std::string_view text, size_t pos, size_t digits) {
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    int v = HexValue(text[pos + i]);
    if (v < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(v);
  }
  return value;
}

}  // namespace

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  for (size_t dash : {8u, 13u, 18u, 23u})
    if (text[dash] != '-') return std::nullopt;
  auto d1 = HexField(text, 0, 8);
  auto d2 = HexField(text, 9, 4);
  auto d3 = HexField(text, 14, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  EFI_GUID guid{static_cast<UINT32>(*d1), static_cast<UINT16>(*d2), static_cast<UINT16>(*d3), {}};
  static constexpr size_t kBytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 8; ++i) {
    auto b = HexField(text, kBytePos[i], 2);
    if (!b) return std::nullopt;
    guid.Data4[i] = static_cast<UINT8>(*b);
  }
  return guid;
}

bool GuidLess(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0; }

}  // namespace sim
