/*
 * Draws console frames to PNG files and gives up at the first failure of the font, the directory
 * or a drawing, leaving files already written in place; error is dereferenced, so it must not be
 * null.
 */
#include "tools/dxesim/screenshot.h"

#include <cstdio>
#include <filesystem>

#include "sim/screen_png/frame_png.h"
#include "sim/screen_png/psf_font.h"

namespace dxesim {

std::optional<size_t> WriteScreenshots(const std::vector<sim::console::ScreenFrame> &frames,
                                       const std::string &directory, std::string *error) {
  std::optional<sim::screen_png::ConsoleFont> font =
      sim::screen_png::LoadPsfFont(sim::screen_png::kDefaultFontPath, *error);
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
    // The number is the index in frames, not a count of files: if frame 1 repeats frame 0, the
    // files are 0000 and 0002.
    std::snprintf(name, sizeof name, "/frame-%04zu-boot%u.png", i, frames[i].boot);
    if (!sim::screen_png::RenderFramePng(frames[i], directory + name, *font, *error)) return std::nullopt;
    ++written;
  }
  return written;
}

}  // namespace dxesim
