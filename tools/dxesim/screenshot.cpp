#include "tools/dxesim/screenshot.h"

#include <png.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

namespace dxesim {
namespace {

constexpr size_t kMaxFontBytes = size_t{4} << 20;

// The sixteen text colours of EFI_SIMPLE_TEXT_OUTPUT attributes, as a VGA text mode shows them.
constexpr std::array<std::array<uint8_t, 3>, 16> kPalette = {{{0, 0, 0},
                                                              {0, 0, 170},
                                                              {0, 170, 0},
                                                              {0, 170, 170},
                                                              {170, 0, 0},
                                                              {170, 0, 170},
                                                              {170, 85, 0},
                                                              {170, 170, 170},
                                                              {85, 85, 85},
                                                              {85, 85, 255},
                                                              {85, 255, 85},
                                                              {85, 255, 255},
                                                              {255, 85, 85},
                                                              {255, 85, 255},
                                                              {255, 255, 85},
                                                              {255, 255, 255}}};

uint32_t Read32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

// One UTF-8 sequence from the PSF2 table, or nothing when it runs past `end`.
std::optional<char32_t> Utf8At(const std::vector<uint8_t> &b, size_t *at, size_t end) {
  const uint8_t lead = b[*at];
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || *at + length > end) return std::nullopt;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) c = c << 6 | (b[*at + i] & 0x3F);
  *at += length;
  return c;
}

}  // namespace

std::optional<ConsoleFont> LoadConsoleFont(const std::string &path, std::string *error) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return *error = "cannot open the console font " + path, std::nullopt;
  std::vector<uint8_t> b;
  uint8_t chunk[16384];
  int got = 0;
  while ((got = gzread(file, chunk, sizeof chunk)) > 0 && b.size() < kMaxFontBytes)
    b.insert(b.end(), chunk, chunk + got);
  gzclose(file);

  ConsoleFont font;
  size_t glyphs = 0, glyphBytes = 0, glyphsAt = 0;
  bool unicode = false, psf2 = false;
  if (b.size() >= 4 && b[0] == 0x36 && b[1] == 0x04) {  // PSF1: 8 pixels wide
    font.width = 8;
    font.height = b[3];
    glyphs = (b[2] & 1) ? 512 : 256;
    unicode = (b[2] & 2) != 0;
    glyphBytes = font.height;
    glyphsAt = 4;
  } else if (b.size() >= 32 && Read32(b, 0) == 0x864AB572) {  // PSF2
    psf2 = true;
    glyphsAt = Read32(b, 8);
    unicode = (Read32(b, 12) & 1) != 0;
    glyphs = Read32(b, 16);
    glyphBytes = Read32(b, 20);
    font.height = Read32(b, 24);
    font.width = Read32(b, 28);
  } else {
    return *error = path + " is not a PSF console font", std::nullopt;
  }
  const size_t rowBytes = (font.width + 7) / 8;
  if (font.width == 0 || font.width > 32 || font.height == 0 || font.height > 64 || glyphs == 0 || glyphs > 65536 ||
      glyphBytes != rowBytes * font.height || glyphsAt > b.size() || glyphs * glyphBytes > b.size() - glyphsAt)
    return *error = path + ": the font's header does not fit its glyphs", std::nullopt;
  font.glyphs.assign(b.begin() + static_cast<std::ptrdiff_t>(glyphsAt),
                     b.begin() + static_cast<std::ptrdiff_t>(glyphsAt + glyphs * glyphBytes));
  font.glyphCount = glyphs;

  // The Unicode table: per glyph, the characters it shows, up to a terminator.
  size_t at = glyphsAt + glyphs * glyphBytes;
  for (size_t glyph = 0; unicode && glyph < glyphs && at < b.size(); ++glyph) {
    bool sequence = false;  // characters of a combining sequence after 0xFFFE / 0xFE are skipped
    while (at < b.size()) {
      if (psf2) {
        const uint8_t lead = b[at];
        if (lead == 0xFF) {
          ++at;
          break;
        }
        if (lead == 0xFE) {
          ++at, sequence = true;
          continue;
        }
        std::optional<char32_t> c = Utf8At(b, &at, b.size());
        if (!c) return *error = path + ": the Unicode table is cut short", std::nullopt;
        if (!sequence && *c <= 0xFFFF) font.map.emplace(static_cast<char16_t>(*c), glyph);
      } else {
        if (at + 2 > b.size()) return *error = path + ": the Unicode table is cut short", std::nullopt;
        const uint16_t c = static_cast<uint16_t>(b[at] | b[at + 1] << 8);
        at += 2;
        if (c == 0xFFFF) break;
        if (c == 0xFFFE) {
          sequence = true;
          continue;
        }
        if (!sequence) font.map.emplace(static_cast<char16_t>(c), glyph);
      }
    }
  }
  if (!unicode)
    for (size_t i = 0; i < glyphs && i < 256; ++i) font.map.emplace(static_cast<char16_t>(i), i);
  return font;
}

std::string DefaultConsoleFontPath() {
  return "/usr/share/consolefonts/Uni2-Fixed16.psf.gz";
}

bool WriteScreenshot(const sim::console::ScreenFrame &frame, const ConsoleFont &font, const std::string &path,
                     std::string *error) {
  const size_t width = size_t{frame.columns} * font.width, height = size_t{frame.rows} * font.height;
  if (width == 0 || height == 0 || frame.chars.size() < size_t{frame.columns} * frame.rows ||
      frame.attributes.size() < frame.chars.size())
    return *error = "an empty or inconsistent frame", false;
  std::vector<uint8_t> pixels(width * height * 3);
  const size_t rowBytes = (font.width + 7) / 8, glyphBytes = rowBytes * font.height;
  const size_t fallback = font.map.count(u'?') ? font.map.at(u'?') : 0;
  for (unsigned row = 0; row < frame.rows; ++row) {
    for (unsigned column = 0; column < frame.columns; ++column) {
      const size_t cell = size_t{row} * frame.columns + column;
      auto found = font.map.find(frame.chars[cell]);
      const size_t glyph = frame.chars[cell] == u' ' || frame.chars[cell] == 0 ? SIZE_MAX
                           : found != font.map.end()                           ? found->second
                                                                               : fallback;
      const auto &fg = kPalette[frame.attributes[cell] & 0x0F];
      const auto &bg = kPalette[(frame.attributes[cell] >> 4) & 0x07];
      for (size_t y = 0; y < font.height; ++y) {
        for (size_t x = 0; x < font.width; ++x) {
          bool on = false;
          if (glyph != SIZE_MAX && glyph < font.glyphCount)
            on = (font.glyphs[glyph * glyphBytes + y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
          uint8_t *p = &pixels[((row * font.height + y) * width + column * font.width + x) * 3];
          std::memcpy(p, on ? fg.data() : bg.data(), 3);
        }
      }
    }
  }

  FILE *out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return *error = "cannot write " + path, false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return *error = "cannot encode " + path, false;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (size_t y = 0; y < height; ++y) png_write_row(png, &pixels[y * width * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(out) == 0 || (*error = "cannot write " + path, false);
}

std::optional<size_t> WriteScreenshots(const std::vector<sim::console::ScreenFrame> &frames,
                                       const std::string &directory, std::string *error) {
  std::optional<ConsoleFont> font = LoadConsoleFont(DefaultConsoleFontPath(), error);
  if (!font) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return *error = "cannot make " + directory + ": " + ec.message(), std::nullopt;
  size_t written = 0;
  const sim::console::ScreenFrame *previous = nullptr;
  for (size_t i = 0; i < frames.size(); ++i) {
    // A frame that shows what the one before showed adds nothing.
    if (previous && previous->chars == frames[i].chars && previous->attributes == frames[i].attributes) continue;
    previous = &frames[i];
    char name[64];
    std::snprintf(name, sizeof name, "/frame-%04zu-boot%u.png", i, frames[i].boot);
    if (!WriteScreenshot(frames[i], *font, directory + name, error)) return std::nullopt;
    ++written;
  }
  return written;
}

}  // namespace dxesim
