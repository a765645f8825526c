// Numbers as the simulator prints them in transcripts and messages: "0x", then at least
// `digits` hexadecimal digits (more when the value needs them), lower case unless asked.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class HexCase { kLower, kUpper };

inline std::string Hex(uint64_t value, unsigned digits = 1, HexCase letters = HexCase::kLower) {
  const char *alphabet = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), alphabet[value & 0xF]);
    value >>= 4;
  } while (value != 0 || text.size() < digits);
  return "0x" + text;
}

}  // namespace sim
