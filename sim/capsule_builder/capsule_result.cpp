/*
 * Turns the raw bytes of a capsule result variable into a record: the fixed fields are copied from
 * their byte offsets, then two UTF-16 strings are read from byte 68 on, the second starting where
 * the first one stopped.
 */
#include "sim/capsule_builder/capsule_result.h"

#include <cstring>

namespace sim {
namespace {

constexpr size_t kFixedSize = 68;  // 48-byte header + 20-byte FMP part

std::u16string StringAt(const std::vector<uint8_t> &data, size_t *offset) {
  std::u16string text;
  // A lone trailing byte is never read. The offset ends past the NUL or at the end of the data,
  // where a further call yields an empty string.
  while (*offset + 2 <= data.size()) {
    char16_t c = static_cast<char16_t>(data[*offset] | (data[*offset + 1] << 8));
    *offset += 2;
    if (c == u'\0') break;
    text.push_back(c);
  }
  return text;
}

}  // namespace

std::u16string CapsuleResultName(unsigned index) {
  static const char kHex[] = "0123456789ABCDEF";
  std::u16string name = u"Capsule";
  // Four hex digits, top nibble first; higher bits are dropped, so 0x12345 gives Capsule2345.
  for (int shift = 12; shift >= 0; shift -= 4) name.push_back(static_cast<char16_t>(kHex[(index >> shift) & 0xF]));
  return name;
}

std::optional<CapsuleResultRecord> DecodeCapsuleResult(const std::vector<uint8_t> &data) {
  if (data.size() < kFixedSize) return std::nullopt;
  CapsuleResultRecord record;
  record.bytes = data.size();
  std::memcpy(&record.totalSize, data.data(), 4);
  std::memcpy(&record.capsuleGuid, data.data() + 8, 16);
  std::memcpy(&record.status, data.data() + 40, 8);
  record.payloadIndex = data[50];
  record.imageIndex = data[51];
  std::memcpy(&record.imageTypeId, data.data() + 52, 16);
  size_t offset = kFixedSize;
  record.fileName = StringAt(data, &offset);
  record.target = StringAt(data, &offset);
  return record;
}

}  // namespace sim
