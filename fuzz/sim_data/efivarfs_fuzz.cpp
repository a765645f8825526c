// Input: a file name, a NUL, then the file's content. Whatever parses must format back to
// what it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sim/runtime/efivarfs.h"
#include "sim/runtime/guid_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  const size_t nameLength = nul ? static_cast<size_t>(nul - data) : size;
  const std::string_view fileName(reinterpret_cast<const char *>(data), nameLength);
  const std::span<const uint8_t> content =
      nul ? std::span<const uint8_t>(nul + 1, size - nameLength - 1) : std::span<const uint8_t>();

  if (auto parsed = sim::ParseEfivarfsFileName(fileName)) {
    auto formatted = sim::FormatEfivarfsFileName(parsed->name, parsed->guid);
    if (!formatted) std::abort();
    auto again = sim::ParseEfivarfsFileName(*formatted);
    if (!again || again->name != parsed->name || !(again->guid == parsed->guid)) std::abort();
  }

  if (auto utf16 = sim::Utf8ToUtf16(fileName)) {
    auto back = sim::Utf16ToUtf8(*utf16);
    if (!back || *back != fileName) std::abort();
  }

  if (auto parsed = sim::ParseEfivarfsContent(content)) {
    auto bytes = sim::FormatEfivarfsContent(parsed->attributes, parsed->data);
    if (bytes.size() != content.size() || !std::equal(bytes.begin(), bytes.end(), content.begin())) std::abort();
  }

  // The content read as UTF-16, as a name from a driver would be.
  std::u16string wide(content.size() / 2, u'\0');
  if (!wide.empty()) std::memcpy(wide.data(), content.data(), wide.size() * 2);
  if (auto utf8 = sim::Utf16ToUtf8(wide)) {
    auto back = sim::Utf8ToUtf16(*utf8);
    if (!back || *back != wide) std::abort();
  }
  return 0;
}
