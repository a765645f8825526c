// PSF2 font files made in memory, to give the parser exact sizes and tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_fonts {

inline void PutLe32(std::vector<uint8_t> &out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// `glyphs` blank glyphs of width x height; with `table` non-empty, a Unicode table whose
// entry i lists the characters of glyph i (UTF-8), then each further string as a sequence.
inline std::vector<uint8_t> Psf2(uint32_t width, uint32_t height, uint32_t glyphs,
                                 const std::vector<std::vector<std::string>> &table) {
  std::vector<uint8_t> out = {0x72, 0xB5, 0x4A, 0x86};
  const uint32_t glyphSize = height * ((width + 7) / 8);
  PutLe32(out, 0);
  PutLe32(out, 32);
  PutLe32(out, table.empty() ? 0 : 1);
  PutLe32(out, glyphs);
  PutLe32(out, glyphSize);
  PutLe32(out, height);
  PutLe32(out, width);
  out.resize(out.size() + static_cast<size_t>(glyphs) * glyphSize);
  for (const auto &entry : table) {
    for (size_t i = 0; i < entry.size(); ++i) {
      if (i > 0) out.push_back(0xFE);
      out.insert(out.end(), entry[i].begin(), entry[i].end());
    }
    out.push_back(0xFF);
  }
  return out;
}

}  // namespace test_fonts
