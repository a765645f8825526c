/*
 * Turns the bytes of a console font file into a ConsoleFont and looks up glyphs in it. LoadPsfFont
 * reads the file and passes it to ParsePsfFont, which unpacks gzip data, reduces either header
 * version to the same few fields, copies the bitmaps and then walks the Unicode table one glyph at
 * a time with a shared offset. A failing step fills the error string and yields no font. A parsed
 * font therefore holds a full bitmap for every index that Glyph can compute.
 */
#include "sim/screen_png/psf_font.h"

#include <zlib.h>

#include <fstream>
#include <iterator>

namespace sim::screen_png {
namespace {

// No console font comes near these; they bound what a hostile header can make us allocate.
constexpr size_t kMaxInflated = 16u << 20;
constexpr uint32_t kMaxGlyphs = 65536;
// These two limits also keep the glyph size product in ParsePsfFont small: at most 128 rows of 8
// bytes, or 1024, far from wrapping 32 bits.
constexpr uint32_t kMaxWidth = 64;
constexpr uint32_t kMaxHeight = 128;

constexpr uint8_t kPsf1Magic[2] = {0x36, 0x04};
constexpr uint8_t kPsf2Magic[4] = {0x72, 0xB5, 0x4A, 0x86};
constexpr uint8_t kPsf1Mode512 = 0x01;
constexpr uint8_t kPsf1ModeHasTable = 0x02;
// ParsePsfFont takes either this bit or kPsf1ModeHasTable as a sign that a table follows the
// bitmaps.
constexpr uint8_t kPsf1ModeSequences = 0x04;
constexpr uint32_t kPsf2HasTable = 0x01;
constexpr size_t kPsf2HeaderSize = 32;

// Assembles the value byte by byte, so the result does not depend on the host's byte order or on
// alignment. The caller must have checked that offset + 4 bytes exist.
uint32_t Le32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

bool StartsWith(std::span<const uint8_t> bytes, std::span<const uint8_t> magic) {
  if (bytes.size() < magic.size()) return false;
  for (size_t i = 0; i < magic.size(); ++i)
    if (bytes[i] != magic[i]) return false;
  return true;
}

// Inflates in steps of 65536 bytes, because the final size is not known beforehand. Returns data
// only when zlib has reported the end of the stream; partial output is dropped.
std::optional<std::vector<uint8_t>> Gunzip(std::span<const uint8_t> in, std::string &error) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    error = "cannot start gzip decompression";
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  stream.next_in = const_cast<Bytef *>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    // Tested before each step, so a small file that expands enormously is stopped at most one step
    // past the limit.
    if (out.size() >= kMaxInflated) {
      error = "gzip data inflates to more than " + std::to_string(kMaxInflated) + " bytes";
      break;
    }
    const size_t before = out.size();
    out.resize(before + 65536);
    stream.next_out = out.data() + before;
    stream.avail_out = 65536;
    result = inflate(&stream, Z_NO_FLUSH);
    // Cuts off the part of the step that inflate left unused, so that out.size() is again the
    // number of bytes produced and the next step continues right there.
    out.resize(out.size() - stream.avail_out);
    // Z_BUF_ERROR with output room left means the input ran out: the file is cut short.
    if (result != Z_OK && result != Z_STREAM_END) {
      error = result == Z_BUF_ERROR ? "gzip data is truncated" : "gzip data is corrupt";
      break;
    }
  }
  // Reached from the breaks as well as from the normal end, so zlib's state is released on every
  // path after a successful start.
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

// PSF2 table entries are UTF-8; one character from `bytes` at `at`, or nullopt when malformed.
std::optional<char32_t> DecodeUtf8(std::span<const uint8_t> bytes, size_t &at) {
  // The caller must make sure that `at` is inside `bytes`. The offset moves only on success. The
  // bytes E2 96 BA give 0x2, then 0x96, then 0x25BA, and advance it by 3.
  const uint8_t lead = bytes[at];
  size_t length = 0;
  char32_t ch = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, ch = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, ch = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, ch = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // Checked before the loop so that a character cut off by the end of the table is refused instead
  // of read past it.
  if (bytes.size() - at < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((bytes[at + i] & 0xC0) != 0x80) return std::nullopt;
    ch = ch << 6 | (bytes[at + i] & 0x3F);
  }
  at += length;
  return ch;
}

// Tells the caller why an entry ended. The PSF1 reader has no malformed case, because it accepts
// any 16-bit unit.
enum class TableEntry { kComplete, kTruncated, kMalformed };
using CharTable = std::unordered_map<char32_t, uint32_t>;

// PSF1 entries are UTF-16 units: characters, 0xFFFE before each sequence, 0xFFFF at the end.
// The first glyph named for a character draws it.
TableEntry ReadPsf1Entry(std::span<const uint8_t> table, size_t &at, uint32_t glyph, CharTable &chars) {
  // Once set, this stays set until the terminator, so everything after the first sequence marker
  // is skipped. Characters of a sequence must not be entered on their own, or they would map to
  // the combined glyph.
  bool inSequence = false;
  while (table.size() - at >= 2) {
    const uint16_t unit = static_cast<uint16_t>(table[at] | table[at + 1] << 8);
    at += 2;
    if (unit == 0xFFFF) return TableEntry::kComplete;
    if (unit == 0xFFFE) {
      inSequence = true;
    } else if (!inSequence) {
      chars.emplace(unit, glyph);
    }
  }
  return TableEntry::kTruncated;
}

// PSF2 entries are the same in UTF-8, with 0xFE and 0xFF as the markers.
TableEntry ReadPsf2Entry(std::span<const uint8_t> table, size_t &at, uint32_t glyph, CharTable &chars) {
  bool inSequence = false;
  while (at < table.size()) {
    // Neither 0xFF nor 0xFE can occur in UTF-8, so testing for them before decoding cannot mistake
    // part of a character for a marker.
    if (table[at] == 0xFF) {
      ++at;
      return TableEntry::kComplete;
    }
    if (table[at] == 0xFE) {
      ++at;
      inSequence = true;
      continue;
    }
    const auto ch = DecodeUtf8(table, at);
    if (!ch) return TableEntry::kMalformed;
    if (!inSequence) chars.emplace(*ch, glyph);
  }
  return TableEntry::kTruncated;
}

}  // namespace

// The pointer leads into the font's own storage, so it must not outlive the font. Without a table
// 'A' is glyph 65, which in an 8 x 16 font starts at byte 65 * 16 = 1040.
const uint8_t *ConsoleFont::Glyph(char32_t ch) const {
  uint32_t index = 0;
  if (hasTable_) {
    const auto found = table_.find(ch);
    if (found == table_.end()) return nullptr;
    index = found->second;
  } else {
    if (ch >= glyphCount_) return nullptr;
    index = static_cast<uint32_t>(ch);
  }
  return bitmaps_.data() + static_cast<size_t>(index) * height_ * RowBytes();
}

std::optional<ConsoleFont> ParsePsfFont(std::span<const uint8_t> file, std::string &error) {
  // Declared outside the block because `file` is pointed at it after unpacking and is read until
  // the function returns.
  std::vector<uint8_t> inflated;
  if (file.size() >= 2 && file[0] == 0x1F && file[1] == 0x8B) {
    auto data = Gunzip(file, error);
    if (!data) return std::nullopt;
    inflated = std::move(*data);
    file = inflated;
  }

  ConsoleFont font;
  size_t bitmapsAt = 0;
  bool psf2 = false;
  if (StartsWith(file, kPsf1Magic)) {
    if (file.size() < 4) {
      error = "PSF1 header is truncated";
      return std::nullopt;
    }
    const uint8_t mode = file[2];
    font.width_ = 8;
    font.height_ = file[3];
    font.glyphCount_ = (mode & kPsf1Mode512) ? 512 : 256;
    font.hasTable_ = (mode & (kPsf1ModeHasTable | kPsf1ModeSequences)) != 0;
    bitmapsAt = 4;
    if (font.height_ == 0) {
      error = "PSF1 header gives a glyph height of 0";
      return std::nullopt;
    }
  } else if (StartsWith(file, kPsf2Magic)) {
    if (file.size() < kPsf2HeaderSize) {
      error = "PSF2 header is truncated";
      return std::nullopt;
    }
    psf2 = true;
    const uint32_t headerSize = Le32(file, 8);
    const uint32_t flags = Le32(file, 12);
    const uint32_t glyphs = Le32(file, 16);
    const uint32_t glyphSize = Le32(file, 20);
    const uint32_t height = Le32(file, 24);
    const uint32_t width = Le32(file, 28);
    // The bitmaps start where the header says it ends, so a header longer than 32 bytes is
    // accepted. The upper bound keeps file.size() - bitmapsAt below from wrapping.
    if (headerSize < kPsf2HeaderSize || headerSize > file.size()) {
      error = "PSF2 header size " + std::to_string(headerSize) + " does not fit the file";
      return std::nullopt;
    }
    if (width == 0 || width > kMaxWidth || height == 0 || height > kMaxHeight) {
      error = "PSF2 glyph size " + std::to_string(width) + " x " + std::to_string(height) + " is out of range";
      return std::nullopt;
    }
    if (glyphs == 0 || glyphs > kMaxGlyphs) {
      error = "PSF2 glyph count " + std::to_string(glyphs) + " is out of range";
      return std::nullopt;
    }
    // Rows are padded to whole bytes: a 12 x 24 glyph takes 24 * 2 = 48 bytes. Glyph computes its
    // offsets from width and height, so a different stated size would make it land inside the
    // wrong glyph.
    if (glyphSize != height * ((width + 7) / 8)) {
      error = "PSF2 glyph byte size " + std::to_string(glyphSize) + " does not match " + std::to_string(width) + " x " +
              std::to_string(height);
      return std::nullopt;
    }
    font.width_ = width;
    font.height_ = height;
    font.glyphCount_ = glyphs;
    font.hasTable_ = (flags & kPsf2HasTable) != 0;
    bitmapsAt = headerSize;
  } else {
    error = "not a PSF font (unknown magic)";
    return std::nullopt;
  }

  // A PSF1 font of 512 glyphs of 8 x 16 needs 512 * 16 = 8192 bytes.
  const size_t bitmapBytes = font.glyphCount_ * font.height_ * font.RowBytes();
  if (file.size() - bitmapsAt < bitmapBytes) {
    error = "glyph bitmaps are truncated: " + std::to_string(font.glyphCount_) + " glyphs need " +
            std::to_string(bitmapBytes) + " bytes, " + std::to_string(file.size() - bitmapsAt) + " present";
    return std::nullopt;
  }
  font.bitmaps_.assign(file.begin() + bitmapsAt, file.begin() + bitmapsAt + bitmapBytes);
  if (!font.hasTable_) return font;

  // One entry per glyph: the characters it draws, then combining sequences (which a cell of
  // one character never needs), then the terminator.
  const std::span<const uint8_t> table = file.subspan(bitmapsAt + bitmapBytes);
  // Shared by all calls below: each complete entry leaves it just after its terminator, where the
  // next glyph's entry begins. Entries carry no glyph number, so one that is cut short or
  // malformed ends the parse.
  size_t at = 0;
  for (uint32_t glyph = 0; glyph < font.glyphCount_; ++glyph) {
    const TableEntry entry =
        psf2 ? ReadPsf2Entry(table, at, glyph, font.table_) : ReadPsf1Entry(table, at, glyph, font.table_);
    if (entry == TableEntry::kTruncated) {
      error =
          "Unicode table is truncated at glyph " + std::to_string(glyph) + " of " + std::to_string(font.glyphCount_);
      return std::nullopt;
    }
    if (entry == TableEntry::kMalformed) {
      error = "Unicode table has malformed UTF-8 for glyph " + std::to_string(glyph);
      return std::nullopt;
    }
  }
  return font;
}

std::optional<ConsoleFont> LoadPsfFont(const std::string &path, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open the font file";
    return std::nullopt;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = path + ": cannot read the font file";
    return std::nullopt;
  }
  auto font = ParsePsfFont(bytes, error);
  // The parser knows only bytes, so the path is put in front of its message here.
  if (!font) error = path + ": " + error;
  return font;
}

}  // namespace sim::screen_png
