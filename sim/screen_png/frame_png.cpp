/*
 * Draws a text console frame pixel by pixel and writes the result as a PNG through libpng's
 * simplified API. RenderFrameImage checks the grid, the font and the final size before it
 * allocates, then picks two colours and a glyph per cell and fills that cell's rectangle in a
 * tightly packed RGB buffer. RenderFramePng chains drawing and writing, and both steps report
 * failure through the same error string.
 */
#include "sim/screen_png/frame_png.h"

#include <png.h>

#include <utility>

namespace sim::screen_png {
namespace {

// Larger than any display a machine description would give the console.
constexpr unsigned kMaxImageSide = 8192;

// The cursor covers the bottom rows of its cell, as a VGA text cursor does.
unsigned CursorLines(unsigned cellHeight) {
  // A 16-row cell gives a cursor of 2 rows, and cells under 8 rows still get 1. The result never
  // exceeds a non-zero cell height, so the subtraction in RenderFrameImage cannot wrap.
  return cellHeight >= 8 ? cellHeight / 8 : 1;
}

// In an 8 x 16 cell the outline runs along columns 0 and 7 and rows 1 and 14; rows 0 and 15 stay
// blank, so boxes in stacked cells do not touch. A cell under 3 pixels on a side has no room for
// an outline and is filled.
bool InReplacementBox(unsigned x, unsigned y, unsigned width, unsigned height) {
  if (width < 3 || height < 3) return true;
  const bool edgeX = x == 0 || x == width - 1;
  const bool edgeY = y == 1 || y == height - 2;
  return y >= 1 && y <= height - 2 && (edgeX || edgeY);
}

constexpr std::pair<char32_t, char32_t> kSameShape[] = {{0x25BA, 0x25B6}, {0x25C4, 0x25C0}};

}  // namespace

// The surrogate test has to come first: a font without a table takes the character as a glyph
// number, so one with 65536 glyphs would return a bitmap for 0xD800.
const uint8_t *CellGlyph(const ConsoleFont &font, char32_t ch) {
  // A lone surrogate in the grid is no character at all.
  if (ch >= 0xD800 && ch <= 0xDFFF) return font.Glyph(U'\uFFFD');
  if (const uint8_t *glyph = font.Glyph(ch)) return glyph;
  for (const auto &[wanted, other] : kSameShape)
    if (ch == wanted && font.Has(other)) return font.Glyph(other);
  return font.Glyph(U'\uFFFD');
}

std::optional<RgbImage> RenderFrameImage(const console::ScreenFrame &frame, const ConsoleFont &font,
                                         std::string &error) {
  const size_t cells = static_cast<size_t>(frame.columns) * frame.rows;
  if (frame.chars.size() != cells || frame.attributes.size() != cells) {
    error = "the frame's grid does not hold " + std::to_string(frame.columns) + " x " + std::to_string(frame.rows) +
            " cells";
    return std::nullopt;
  }
  const unsigned cellWidth = font.Width();
  const unsigned cellHeight = font.Height();
  if (cellWidth == 0 || cellHeight == 0) {
    error = "the font has no glyphs";
    return std::nullopt;
  }
  // Dividing the limit avoids a product that could wrap, and relies on the zero checks above. An 8
  // x 16 font allows 1024 columns and 512 rows.
  if (frame.columns == 0 || frame.rows == 0 || frame.columns > kMaxImageSide / cellWidth ||
      frame.rows > kMaxImageSide / cellHeight) {
    error =
        "a frame of " + std::to_string(frame.columns) + " x " + std::to_string(frame.rows) + " cells cannot be drawn";
    return std::nullopt;
  }

  RgbImage image;
  image.width = frame.columns * cellWidth;
  image.height = frame.rows * cellHeight;
  image.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
  const unsigned rowBytes = font.RowBytes();
  // The signs are tested before the casts, since -1 would turn into a huge unsigned value. A
  // cursor outside the grid is left out and is not an error.
  const bool cursorShown = frame.cursorVisible && frame.cursorColumn >= 0 && frame.cursorRow >= 0 &&
                           static_cast<unsigned>(frame.cursorColumn) < frame.columns &&
                           static_cast<unsigned>(frame.cursorRow) < frame.rows;

  for (unsigned row = 0; row < frame.rows; ++row) {
    for (unsigned column = 0; column < frame.columns; ++column) {
      const uint8_t attribute = frame.AttributeAt(column, row);
      const Rgb foreground = ForegroundOf(attribute);
      const Rgb background = BackgroundOf(attribute);
      const uint8_t *glyph = CellGlyph(font, frame.CharAt(column, row));
      const bool boxed = glyph == nullptr;
      const bool cursorHere = cursorShown && static_cast<unsigned>(frame.cursorColumn) == column &&
                              static_cast<unsigned>(frame.cursorRow) == row;
      for (unsigned y = 0; y < cellHeight; ++y) {
        uint8_t *out =
            image.pixels.data() + ((static_cast<size_t>(row) * cellHeight + y) * image.width + column * cellWidth) * 3;
        const bool cursorLine = cursorHere && y >= cellHeight - CursorLines(cellHeight);
        for (unsigned x = 0; x < cellWidth; ++x, out += 3) {
          // The cursor wins over the glyph, so its rows are solid. Otherwise the leftmost pixel is
          // the top bit: x = 10 reads byte 1 of the glyph row with mask 0x20.
          bool lit = false;
          if (cursorLine)
            lit = true;
          else if (boxed)
            lit = InReplacementBox(x, y, cellWidth, cellHeight);
          else
            lit = (glyph[y * rowBytes + x / 8] & (0x80 >> (x % 8))) != 0;
          const Rgb &colour = lit ? foreground : background;
          out[0] = colour.red;
          out[1] = colour.green;
          out[2] = colour.blue;
        }
      }
    }
  }
  return image;
}

bool WritePng(const RgbImage &image, const std::string &path, std::string &error) {
  // libpng gets a bare pointer and trusts the width and height, so a buffer shorter than they
  // imply would be read past its end.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    error = "the image has no pixels or its size does not match them";
    return false;
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows follow each other without padding, which is how
  // RgbImage stores them.
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr)) {
    error = path + ": " + png.message;
    png_image_free(&png);
    return false;
  }
  return true;
}

bool RenderFramePng(const console::ScreenFrame &frame, const std::string &path, const ConsoleFont &font,
                    std::string &error) {
  const auto image = RenderFrameImage(frame, font, error);
  return image && WritePng(*image, path, error);
}

}  // namespace sim::screen_png
