// Console font files: the packaged font and its UEFI drawing characters, and files that are
// cut short or lie about their sizes.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "common/uefi/protocols/simple_text_out.h"
#include "sim/screen_png/psf_font.h"
#include "tests/screen_png/font_files.h"

namespace {

using sim::screen_png::ConsoleFont;
using sim::screen_png::kDefaultFontPath;
using sim::screen_png::LoadPsfFont;
using sim::screen_png::ParsePsfFont;

// A file that cannot be opened gives an empty vector, since the stream iterators are at their end
// at once.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PsfFont, PackagedFontHasTheUefiDrawingCharacters) {
  std::string error;
  const auto font = LoadPsfFont(kDefaultFontPath, error);
  ASSERT_TRUE(font) << error;
  EXPECT_EQ(font->Width(), 8u);
  EXPECT_EQ(font->Height(), 16u);
  EXPECT_TRUE(font->Has(0xFFFD));
  EXPECT_FALSE(font->Has(0x4E00));
  // A full block is every pixel lit, a space none.
  const uint8_t *block = font->Glyph(BLOCKELEMENT_FULL_BLOCK);
  const uint8_t *space = font->Glyph(U' ');
  // The packaged glyphs are 8 pixels wide, so one byte is a whole row: 0xFF lights all of it.
  for (unsigned y = 0; y < 16; ++y) {
    EXPECT_EQ(block[y], 0xFF) << y;
    EXPECT_EQ(space[y], 0x00) << y;
  }
}

TEST(PsfFont, Psf2WithUnicodeTableAndWideGlyphs) {
  // 10 x 3 glyphs (two bytes a row): glyph 1 draws 'A' and U+2588, glyph 0 also a
  // combining sequence that must not claim 'B'.
  auto file = test_fonts::Psf2(10, 3, 2, {{"\u00e9", "\ufe0e"}, {"A\u2588"}});
  // The bitmaps follow the 32-byte header. Glyph 0 takes 3 rows x 2 bytes = 6, so glyph 1 begins
  // at 32 + 6.
  file[32 + 6] = 0xC0;  // glyph 1, row 0: the leftmost two pixels
  std::string error;
  const auto font = ParsePsfFont(file, error);
  ASSERT_TRUE(font) << error;
  EXPECT_EQ(font->Width(), 10u);
  EXPECT_EQ(font->RowBytes(), 2u);
  // Pointer equality: both characters lead to one stored bitmap, not to two equal copies.
  EXPECT_EQ(font->Glyph(U'A'), font->Glyph(0x2588));
  EXPECT_EQ(font->Glyph(U'A')[0], 0xC0);
  EXPECT_TRUE(font->Has(0xE9));
  // A string after the 0xFE separator is a sequence, so its character gets no entry of its own.
  EXPECT_FALSE(font->Has(0xFE0E));
  EXPECT_FALSE(font->Has(U'B'));
}

TEST(PsfFont, WithoutATableACharacterIsItsGlyphNumber) {
  // The empty table leaves the Unicode flag at 0. With 128 glyphs the valid characters are 0 to
  // 127.
  auto file = test_fonts::Psf2(8, 8, 128, {});
  std::string error;
  const auto font = ParsePsfFont(file, error);
  ASSERT_TRUE(font) << error;
  EXPECT_TRUE(font->Has(127));
  EXPECT_FALSE(font->Has(128));
}

// Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own. The output is
// sized from the bound so that a single finishing call can complete. The total is read before the
// stream is ended.
std::vector<uint8_t> Gzip(const std::vector<uint8_t> &data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&stream, data.size()) + 32);
  stream.next_in = const_cast<Bytef *>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The error is a fragment to be found within the message, not the whole text.
struct BadFont {
  const char *name;
  std::vector<uint8_t> file;
  const char *error;
};

// Most cases change one thing in a well-formed file, so the refusal can be tied to that change.
// The cuts of the packaged font rely on it being a PSF1 file of 512 glyphs, 16 bytes each: keeping
// the 4-byte header and 511 glyphs leaves it one short.
std::vector<BadFont> BadFonts() {
  // The raw bytes as stored on disk, still compressed, for the case that cuts the gzip data in
  // half.
  const std::vector<uint8_t> real = ReadFile(kDefaultFontPath);
  std::vector<uint8_t> inflatedReal;
  {
    // The packaged font unpacked, to cut in its table.
    gzFile in = gzopen(kDefaultFontPath, "rb");
    uint8_t buffer[4096];
    int got = 0;
    // A read returns 0 at the end and a negative number on failure, and either one ends the loop.
    while (in != nullptr && (got = gzread(in, buffer, sizeof buffer)) > 0)
      inflatedReal.insert(inflatedReal.end(), buffer, buffer + got);
    if (in != nullptr) gzclose(in);
  }
  // 68 bytes in all: a 32-byte header, 2 x 16 of bitmaps and 4 of table. The edits below change
  // little-endian header fields in copies of it.
  const auto good = test_fonts::Psf2(8, 16, 2, {{"a"}, {"b"}});
  auto lyingCharSize = good;
  lyingCharSize[20] = 15;  // 8 x 16 glyphs are 16 bytes
  auto zeroWidth = good;
  zeroWidth[28] = 0;
  auto hugeHeader = good;
  hugeHeader[8] = 0x00, hugeHeader[9] = 0x10;  // header of 4096 bytes
  auto manyGlyphs = good;
  // Three glyphs would end at 32 + 48 = 80, beyond the 68 bytes. The table's bytes must not pass
  // for bitmaps.
  manyGlyphs[16] = 3;  // three glyphs, bytes for two and a table
  auto hugeCount = good;
  // Byte 19 is the top byte of the count, which becomes 0x40000002. Multiplied by the glyph size
  // of 16, that no longer fits in 32 bits.
  hugeCount[19] = 0x40;
  // 0xC3 opens a two-byte UTF-8 character, but the entry's 0xFF terminator follows it.
  auto badUtf8 = test_fonts::Psf2(8, 16, 1, {{"\xC3"}});
  auto psf1Zero = std::vector<uint8_t>{0x36, 0x04, 0x02, 0x00};
  return {
      {"Empty", {}, "unknown magic"},
      {"UnknownMagic", {'A', 'B', 'C', 'D'}, "unknown magic"},
      {"Psf1HeaderCut", {0x36, 0x04, 0x02}, "PSF1 header is truncated"},
      {"Psf1ZeroHeight", psf1Zero, "height of 0"},
      {"Psf1BitmapsCut", std::vector<uint8_t>(inflatedReal.begin(), inflatedReal.begin() + 4 + 511 * 16),
       "glyph bitmaps are truncated"},
      {"Psf1TableCut", std::vector<uint8_t>(inflatedReal.begin(), inflatedReal.end() - 3),
       "Unicode table is truncated"},
      {"Psf2HeaderCut", std::vector<uint8_t>(good.begin(), good.begin() + 31), "PSF2 header is truncated"},
      {"Psf2CharSizeLies", lyingCharSize, "does not match"},
      {"Psf2ZeroWidth", zeroWidth, "out of range"},
      {"Psf2HeaderBeyondFile", hugeHeader, "does not fit the file"},
      {"Psf2MoreGlyphsThanBytes", manyGlyphs, "glyph bitmaps are truncated"},
      {"Psf2GlyphCountHuge", hugeCount, "glyph count"},
      {"Psf2TableCut", std::vector<uint8_t>(good.begin(), good.end() - 1), "Unicode table is truncated"},
      {"Psf2BadUtf8", badUtf8, "malformed UTF-8"},
      {"GzipCut", std::vector<uint8_t>(real.begin(), real.begin() + real.size() / 2), "gzip data is truncated"},
      {"GzipCorrupt",
       [&] {
         // The gzip header written here is 10 bytes long, so bytes 12 and 13 fall in the
         // compressed data. The file is still recognised as gzip and fails while being unpacked.
         auto z = Gzip(good);
         z[12] ^= 0xFF, z[13] ^= 0xFF;
         return z;
       }(),
       "gzip"},
  };
}

TEST(PsfFont, BrokenFilesAreRefusedWithTheReason) {
  for (const auto &bad : BadFonts()) {
    std::string error;
    EXPECT_FALSE(ParsePsfFont(bad.file, error)) << bad.name;
    // Both the refusal and its reason are checked, so a file turned down for some other fault does
    // not pass.
    EXPECT_NE(error.find(bad.error), std::string::npos) << bad.name << ": " << error;
  }
  // The same file compressed parses as it does plain.
  std::string error;
  EXPECT_TRUE(ParsePsfFont(Gzip(test_fonts::Psf2(8, 16, 2, {{"a"}, {"b"}})), error)) << error;
}

TEST(PsfFont, MissingFileIsNamed) {
  std::string error;
  EXPECT_FALSE(LoadPsfFont("/nonexistent/font.psf", error));
  // Compared in full: the path comes first, then the reason.
  EXPECT_EQ(error, "/nonexistent/font.psf: cannot open the font file");
}

}  // namespace
