// Text for test messages, one way for every test: UTF-16 names, setup default items.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "setup_data/setup_defaults.h"

namespace dxe_test {

// ASCII as it is, any other character as \uXXXX.
inline std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    }
  }
  return out;
}
inline std::string Narrow(const char16_t *text) {
  return text == nullptr ? "(null)" : Narrow(std::u16string_view(text));
}

// "(width,0xoffset,0xvalue)" per item.
inline std::string DescribeItems(const SETUP_DEFAULT_ITEM *items, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    char item[64];
    std::snprintf(item, sizeof item, "(%u,0x%X,0x%llX)", static_cast<unsigned>(items[i].Width),
                  static_cast<unsigned>(items[i].Offset), static_cast<unsigned long long>(items[i].Value));
    out += item;
  }
  return out;
}

}  // namespace dxe_test
