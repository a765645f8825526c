/*
 * Turns a captured screen grid into text, row by row, either as trimmed plain lines or as
 * full-width lines with colour escapes. Both forms write a lone surrogate as U+FFFD, so one bad
 * cell does not spoil the output.
 */
#include "sim/devices/console/frame_render.h"

#include "sim/runtime/efivarfs.h"

namespace sim::console {
namespace {

// UEFI colour numbers (blue first) to ANSI ones (red first).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string RowUtf8(const ScreenFrame &frame, unsigned row, bool trim) {
  std::u16string text = frame.RowText(row);
  if (trim) {
    while (!text.empty() && text.back() == u' ') text.pop_back();
  }
  // A lone surrogate in the grid cannot be written as UTF-8: it shows as U+FFFD.
  for (auto &ch : text)
    if (ch >= 0xD800 && ch <= 0xDFFF) ch = 0xFFFD;
  return Utf16ToUtf8(text).value_or(std::string());
}

// Bits 0-2 are the foreground, bit 3 makes it bright and bits 4-6 are the background. Attribute
// 0x1E gives foreground 6, mapped to 3 and bright, so 93, and background 1, mapped to 4, so 44.
std::string Sgr(uint8_t attribute) {
  const int foreground = attribute & 0x07;
  const bool bright = (attribute & 0x08) != 0;
  const int background = (attribute >> 4) & 0x07;
  return "\x1b[0;" + std::to_string((bright ? 90 : 30) + kAnsiColour[foreground]) + ";" +
         std::to_string(40 + kAnsiColour[background]) + "m";
}

}  // namespace

std::string RenderPlain(const ScreenFrame &frame) {
  std::string out;
  for (unsigned row = 0; row < frame.rows; ++row) {
    out += RowUtf8(frame, row, true);
    out += '\n';
  }
  return out;
}

std::string RenderAnsi(const ScreenFrame &frame) {
  std::string out;
  for (unsigned row = 0; row < frame.rows; ++row) {
    // No uint8_t equals -1, so the first cell emits its escape even when the row above ended in
    // the same colours.
    int current = -1;
    for (unsigned column = 0; column < frame.columns; ++column) {
      const uint8_t attribute = frame.AttributeAt(column, row);
      if (attribute != current) {
        out += Sgr(attribute);
        current = attribute;
      }
      char16_t ch = frame.CharAt(column, row);
      if (ch >= 0xD800 && ch <= 0xDFFF) ch = 0xFFFD;
      out += Utf16ToUtf8(std::u16string(1, ch)).value_or(std::string("?"));
    }
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace sim::console
