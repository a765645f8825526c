// Linux console fonts (PSF version 1 and 2, plain or gzip-compressed) for drawing screen
// frames: fixed-size bitmap glyphs and the font's Unicode table mapping characters to them.
//
// Font files come from the user's system, so every size in the header is checked against
// the bytes actually there before a glyph is read; a file that is truncated or whose
// sizes disagree is refused with a message saying what is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::screen_png {

// Debian's console-setup-linux font with the IBM PC repertoire (box drawing, blocks,
// triangles, arrows) in 8 x 16 cells.
inline constexpr const char *kDefaultFontPath = "/usr/share/consolefonts/Uni2-VGA16.psf.gz";

class ConsoleFont {
 public:
  unsigned Width() const { return width_; }
  unsigned Height() const { return height_; }
  size_t GlyphCount() const { return glyphCount_; }
  // Bytes per glyph row (each row is padded to whole bytes, most significant bit leftmost).
  unsigned RowBytes() const { return (width_ + 7) / 8; }
  // The glyph drawn for `ch`, or nullptr when the font has none: Height() rows of RowBytes().
  const uint8_t *Glyph(char32_t ch) const;
  bool Has(char32_t ch) const { return Glyph(ch) != nullptr; }

 private:
  friend std::optional<ConsoleFont> ParsePsfFont(std::span<const uint8_t>, std::string &);
  unsigned width_ = 0;
  unsigned height_ = 0;
  size_t glyphCount_ = 0;
  std::vector<uint8_t> bitmaps_;
  // Without a Unicode table a character is its glyph number.
  bool hasTable_ = false;
  std::unordered_map<char32_t, uint32_t> table_;
};

// A font from the bytes of a PSF1 or PSF2 file, gzip-compressed or not; on failure the reason
// is in `error`.
std::optional<ConsoleFont> ParsePsfFont(std::span<const uint8_t> file, std::string &error);
// Reads and parses the font at `path`; `error` names the file on failure.
std::optional<ConsoleFont> LoadPsfFont(const std::string &path, std::string &error);

}  // namespace sim::screen_png
