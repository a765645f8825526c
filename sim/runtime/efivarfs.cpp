/*
 * Converts UEFI variables to and from the names and contents of efivarfs files. A file name is cut
 * from its end, where the GUID text has a fixed length, and the rest goes through the strict UTF-8
 * decoder; formatting takes the same path backwards through the UTF-16 encoder. The content side
 * packs and unpacks the attribute word in front of the raw data and shares only the error helper
 * with the name side. No function keeps state, so they may be called in any order.
 */
#include "sim/runtime/efivarfs.h"

#include <cstring>

#include "common/uefi/system_table.h"
#include "sim/runtime/guid_text.h"

namespace sim {

namespace {

// 32 hex digits and four dashes, the one length ParseGuid accepts.
constexpr size_t kGuidTextLength = 36;

// Attribute bits a stored variable may carry.
constexpr UINT32 kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

void SetError(std::string *error, const std::string &text) {
  if (error) *error = text;
}

}  // namespace

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a low one right behind it; the length test comes first so that
      // text[i + 1] is not read past the end.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // Ten bits from each half on top of 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // The lead byte holds the top bits and each later byte six more: U+00E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length;
    uint32_t cp;
    // The smallest code point that needs this many bytes. A lower result is an overlong form, such
    // as C0 80 for NUL, and is refused after decoding.
    uint32_t minimum;
    if (lead < 0x80) {
      length = 1, cp = lead, minimum = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // The subtraction cannot wrap because i is below the size; a sequence cut off by the end is
    // refused before its missing bytes are read.
    if (length > text.size() - i) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      // Reverses the surrogate arithmetic: U+1F600 leaves 0xF600, which splits into 0xD800 + 0x3D
      // and 0xDC00 + 0x200.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

std::optional<EfivarfsName> ParseEfivarfsFileName(std::string_view fileName, std::string *error) {
  // The GUID is the fixed-length tail, so names may themselves contain '-'.
  if (fileName.size() < kGuidTextLength + 2 || fileName[fileName.size() - kGuidTextLength - 1] != '-') {
    SetError(error, "not of the form Name-GUID");
    return std::nullopt;
  }
  // At least one character remains here, since the shortest file name let through has 38.
  const std::string_view namePart = fileName.substr(0, fileName.size() - kGuidTextLength - 1);
  auto guid = ParseGuid(fileName.substr(fileName.size() - kGuidTextLength));
  if (!guid) {
    SetError(error, "the GUID part is not a GUID");
    return std::nullopt;
  }
  if (namePart.find('/') != std::string_view::npos || namePart.find('\0') != std::string_view::npos) {
    SetError(error, "the name contains '/' or NUL");
    return std::nullopt;
  }
  auto name = Utf8ToUtf16(namePart);
  if (!name) {
    SetError(error, "the name is not valid UTF-8");
    return std::nullopt;
  }
  return EfivarfsName{std::move(*name), *guid};
}

std::optional<std::string> FormatEfivarfsFileName(std::u16string_view name, const EFI_GUID &guid) {
  if (name.empty() || name.find(u'/') != std::u16string_view::npos || name.find(u'\0') != std::u16string_view::npos)
    return std::nullopt;
  auto utf8 = Utf16ToUtf8(name);
  if (!utf8) return std::nullopt;
  // FormatGuid writes lower case, so a file name parsed with an upper-case GUID does not come back
  // letter for letter.
  return *utf8 + "-" + FormatGuid(guid);
}

std::optional<EfivarfsContent> ParseEfivarfsContent(std::span<const uint8_t> bytes, std::string *error) {
  if (bytes.size() < 4) {
    SetError(error, "shorter than the 4 attribute bytes");
    return std::nullopt;
  }
  // Put together byte by byte, so the result does not depend on the host's byte order: 07 00 00 00
  // gives 7, non-volatile with boot-services and runtime access.
  const UINT32 attributes = static_cast<UINT32>(bytes[0]) | static_cast<UINT32>(bytes[1]) << 8 |
                            static_cast<UINT32>(bytes[2]) << 16 | static_cast<UINT32>(bytes[3]) << 24;
  if ((attributes & ~kKnownAttributes) != 0) {
    SetError(error, "attributes carry undefined bits");
    return std::nullopt;
  }
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    SetError(error, "runtime access without boot-services access");
    return std::nullopt;
  }
  // A file of exactly four bytes is accepted and gives empty data.
  return EfivarfsContent{attributes, std::vector<uint8_t>(bytes.begin() + 4, bytes.end())};
}

std::vector<uint8_t> FormatEfivarfsContent(UINT32 attributes, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(4 + data.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(attributes >> (8 * i));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(out.data() + 4, data.data(), data.size());
  return out;
}

}  // namespace sim
