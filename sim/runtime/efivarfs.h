// The Linux efivarfs file format: a file "Name-guid" per variable, holding the 4-byte
// little-endian attributes followed by the data. These parsers take outside input (a dump a
// user points the simulator at) and refuse anything they cannot read exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/uefi/base.h"

namespace sim {

struct EfivarfsName {
  std::u16string name;
  EFI_GUID guid;
};

struct EfivarfsContent {
  UINT32 attributes;
  std::vector<uint8_t> data;
};

// Splits "Name-guid": the name is valid UTF-8 without NUL or '/', not empty, and encodes in
// UTF-16 without loss; the GUID is the registry form. On failure returns nullopt and, if
// given, a reason in *error.
std::optional<EfivarfsName> ParseEfivarfsFileName(std::string_view fileName, std::string *error = nullptr);

// The file name for a variable, or nullopt when the name cannot be a file name (empty,
// contains NUL or '/', or is not valid UTF-16).
std::optional<std::string> FormatEfivarfsFileName(std::u16string_view name, const EFI_GUID &guid);

// At least the 4 attribute bytes; the attributes use only defined bits and never runtime
// access without boot-services access.
std::optional<EfivarfsContent> ParseEfivarfsContent(std::span<const uint8_t> bytes, std::string *error = nullptr);

std::vector<uint8_t> FormatEfivarfsContent(UINT32 attributes, std::span<const uint8_t> data);

// UTF-16 <-> UTF-8, strict: unpaired surrogates, overlong forms and code points past
// U+10FFFF are refused.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

}  // namespace sim
