// Screen frames as pictures: each cell drawn with a console font in the UEFI text colours,
// written as a PNG file (a screenshot of what the user at the machine saw).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/console/text_console.h"
#include "sim/screen_png/psf_font.h"

namespace sim::screen_png {

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  bool operator==(const Rgb &) const = default;
};

// The 16 UEFI text colours, EFI_BLACK (0) to EFI_WHITE (15), as the VGA text palette shows
// them: the 8 dark ones at two thirds intensity (EFI_BROWN with its green halved), the
// bright ones with a third added to every channel. Backgrounds use the first 8.
inline constexpr std::array<Rgb, 16> kUefiPalette = {{
    {0x00, 0x00, 0x00},  // EFI_BLACK
    {0x00, 0x00, 0xAA},  // EFI_BLUE
    {0x00, 0xAA, 0x00},  // EFI_GREEN
    {0x00, 0xAA, 0xAA},  // EFI_CYAN
    {0xAA, 0x00, 0x00},  // EFI_RED
    {0xAA, 0x00, 0xAA},  // EFI_MAGENTA
    {0xAA, 0x55, 0x00},  // EFI_BROWN
    {0xAA, 0xAA, 0xAA},  // EFI_LIGHTGRAY
    {0x55, 0x55, 0x55},  // EFI_DARKGRAY
    {0x55, 0x55, 0xFF},  // EFI_LIGHTBLUE
    {0x55, 0xFF, 0x55},  // EFI_LIGHTGREEN
    {0x55, 0xFF, 0xFF},  // EFI_LIGHTCYAN
    {0xFF, 0x55, 0x55},  // EFI_LIGHTRED
    {0xFF, 0x55, 0xFF},  // EFI_LIGHTMAGENTA
    {0xFF, 0xFF, 0x55},  // EFI_YELLOW
    {0xFF, 0xFF, 0xFF},  // EFI_WHITE
}};

inline Rgb ForegroundOf(uint8_t attribute) {
  return kUefiPalette[attribute & 0x0F];
}
inline Rgb BackgroundOf(uint8_t attribute) {
  return kUefiPalette[(attribute >> 4) & 0x07];
}

// 8-bit RGB, rows top to bottom.
struct RgbImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3

  Rgb At(unsigned x, unsigned y) const {
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    return {pixels[at], pixels[at + 1], pixels[at + 2]};
  }
};

// The glyph a cell showing `ch` gets: the font's own, else the same shape under another code
// point (Linux fonts carry the UEFI pointer triangles U+25BA and U+25C4 as U+25B6 and U+25C0),
// else the font's U+FFFD; nullptr when the font has none of these (drawn as an outlined box).
const uint8_t *CellGlyph(const ConsoleFont &font, char32_t ch);

// The frame as (columns x glyph width) by (rows x glyph height) pixels. A character the font
// lacks is drawn as the font's U+FFFD, or as an outlined box when it has none of those
// either; the cursor, when visible, is an underline in the cell's foreground colour. Fails
// (with `error`) for a frame whose grid does not match its size or that would be too large.
std::optional<RgbImage> RenderFrameImage(const console::ScreenFrame &frame, const ConsoleFont &font,
                                         std::string &error);
bool WritePng(const RgbImage &image, const std::string &path, std::string &error);
// Both: the frame drawn and written to `path`.
bool RenderFramePng(const console::ScreenFrame &frame, const std::string &path, const ConsoleFont &font,
                    std::string &error);

}  // namespace sim::screen_png
