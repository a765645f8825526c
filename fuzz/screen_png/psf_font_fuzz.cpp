// Input: a font file, plain or gzip-compressed. Whatever parses must give glyphs inside its
// bitmaps for every character it claims, and draw a frame without reading past them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "sim/screen_png/frame_png.h"
#include "sim/screen_png/psf_font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string error;
  const auto font = sim::screen_png::ParsePsfFont(std::span<const uint8_t>(data, size), error);
  if (!font) {
    if (error.empty()) std::abort();
    return 0;
  }
  sim::console::ScreenFrame frame;
  frame.columns = 4;
  frame.rows = 2;
  frame.chars = {u'A', 0x2588, 0x2500, 0xFFFD, 0x4E00, 0xD800, 0, 0x7F};
  frame.attributes = {0x07, 0x1F, 0x4E, 0x70, 0xFF, 0x00, 0x8F, 0x17};
  frame.cursorVisible = true;
  const auto image = sim::screen_png::RenderFrameImage(frame, *font, error);
  if (!image || image->width != 4 * font->Width() || image->height != 2 * font->Height()) std::abort();
  return 0;
}
