// PNG screenshots of console frames, drawn with a Linux console font (PSF1 or PSF2, gzipped,
// with its Unicode table: Debian's Uni2 fonts carry the box-drawing and block characters).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/console/text_console.h"

namespace dxesim {

struct ConsoleFont {
  size_t width = 0, height = 0;
  size_t glyphCount = 0;
  std::vector<uint8_t> glyphs;     // glyphCount bitmaps, rows of (width + 7) / 8 bytes
  std::map<char16_t, size_t> map;  // character -> glyph
};

// Nothing, with the reason in *error, for a file that is not a whole PSF font.
std::optional<ConsoleFont> LoadConsoleFont(const std::string &path, std::string *error);
// Uni2-Fixed16 from console-setup-linux: 8 x 16 cells, so a 100 x 31 screen is 800 x 496.
std::string DefaultConsoleFontPath();

bool WriteScreenshot(const sim::console::ScreenFrame &frame, const ConsoleFont &font, const std::string &path,
                     std::string *error);
// Every frame that differs from the one before, as DIR/frame-NNNN-bootB.png; how many.
std::optional<size_t> WriteScreenshots(const std::vector<sim::console::ScreenFrame> &frames,
                                       const std::string &directory, std::string *error);

}  // namespace dxesim
