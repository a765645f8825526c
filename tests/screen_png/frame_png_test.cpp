// Screenshots of console frames: the erase screen of a real run drawn, written and read back.
#include <gtest/gtest.h>
#include <png.h>

#include <map>
#include <optional>
#include <tuple>

#include "sim/devices/console/frame_render.h"
#include "sim/erase_machine/erase_machine.h"
#include "sim/screen_png/frame_png.h"
#include "tests/scratch_dir.h"
#include "tests/screen_png/font_files.h"

namespace {

using sim::console::ScreenFrame;
using sim::screen_png::ConsoleFont;
using sim::screen_png::Rgb;
using sim::screen_png::RgbImage;

constexpr Rgb kBlue = {0x00, 0x00, 0xAA};
constexpr Rgb kRed = {0xAA, 0x00, 0x00};
constexpr Rgb kBlack = {0x00, 0x00, 0x00};
constexpr Rgb kLightGray = {0xAA, 0xAA, 0xAA};
constexpr Rgb kYellow = {0xFF, 0xFF, 0x55};
constexpr Rgb kWhite = {0xFF, 0xFF, 0xFF};

// Loaded once and shared, so glyph pointers taken from it can be compared with each other. A
// failed load is recorded as a test failure and yields an empty font, which keeps the returned
// reference valid.
const ConsoleFont &Font() {
  static const ConsoleFont font = [] {
    std::string error;
    auto loaded = sim::screen_png::LoadPsfFont(sim::screen_png::kDefaultFontPath, error);
    if (!loaded) ADD_FAILURE() << error;
    return loaded.value_or(ConsoleFont{});
  }();
  return font;
}

// Uses libpng's simplified read. The version must be set before the first call, which fills in the
// width and height. The format must be set before the buffer is sized, because the size macro
// depends on it: three bytes a pixel for RGB. A row stride of 0 means rows are packed without
// padding.
std::optional<RgbImage> ReadPng(const std::string &path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return std::nullopt;
  png.format = PNG_FORMAT_RGB;
  RgbImage image;
  image.width = png.width;
  image.height = png.height;
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) return std::nullopt;
  return image;
}

// Every colour in cell (column, row), with how many pixels have it.
std::map<std::tuple<uint8_t, uint8_t, uint8_t>, unsigned> CellColours(const RgbImage &image, unsigned column,
                                                                      unsigned row) {
  // A cell is 8 x 16 pixels, so the counts add up to 128 and a cell of one colour gives a single
  // entry of 128.
  std::map<std::tuple<uint8_t, uint8_t, uint8_t>, unsigned> colours;
  for (unsigned y = row * 16; y < row * 16 + 16; ++y)
    for (unsigned x = column * 8; x < column * 8 + 8; ++x) {
      const Rgb pixel = image.At(x, y);
      ++colours[{pixel.red, pixel.green, pixel.blue}];
    }
  return colours;
}
// Tuples have an ordering, which the map needs for its keys.
std::tuple<uint8_t, uint8_t, uint8_t> Key(Rgb colour) {
  return {colour.red, colour.green, colour.blue};
}

// Whether cell (column, row) shows the font's glyph for `ch` in `foreground` on `background`.
bool CellShows(const RgbImage &image, unsigned column, unsigned row, char32_t ch, Rgb foreground, Rgb background) {
  // A glyph the font lacks counts as not shown. The loops assume the packaged font's 8 x 16 shape,
  // with one byte a row.
  const uint8_t *glyph = Font().Glyph(ch);
  if (glyph == nullptr) return false;
  for (unsigned y = 0; y < 16; ++y)
    for (unsigned x = 0; x < 8; ++x) {
      // The top bit is the leftmost pixel: x = 0 tests 0x80 and x = 7 tests 0x01.
      const bool lit = (glyph[y] & (0x80 >> x)) != 0;
      if (!(image.At(column * 8 + x, row * 16 + y) == (lit ? foreground : background))) return false;
    }
  return true;
}

// One console setup with the text grid it should produce. The name labels failures through the
// scoped trace.
struct ScreenCase {
  const char *name;
  sim::erase::EraseMachineOptions options;
  unsigned columns;
  unsigned rows;
};

std::vector<ScreenCase> ScreenCases() {
  sim::erase::EraseMachineOptions at800x600;
  at800x600.console.videoMode = 1;
  at800x600.console.textMode = 2;
  sim::erase::EraseMachineOptions only640x480;
  only640x480.console.videoModes = {{640, 480}};
  // Goes through pointers to change the two originals before they are copied into the returned
  // cases.
  for (auto *options : {&at800x600, &only640x480}) options->diskEraseMode = 0;
  return {{"100x31", at800x600, 100, 31}, {"80x25", only640x480, 80, 25}};
}

TEST(FramePng, EraseScreenOfARunHasItsSizeAndColours) {
  // Each case runs a whole boot on a fresh machine, picks one frame, draws it to a PNG and
  // inspects the decoded pixels, so the console, the renderer and the file writer are tested
  // together.
  for (const auto &screen : ScreenCases()) {
    SCOPED_TRACE(screen.name);
    auto erase = sim::erase::BuildEraseMachine(screen.options);
    sim::erase::RunEraseBoot(erase, sim::erase::SecureEraseDriverImage());
    // The first frame kept with the screen painted: the banner and the patterns.
    const ScreenFrame *painted = nullptr;
    // Takes the first frame recorded at a stall that has the expected width and the banner text.
    // The width test passes over frames captured in another text mode.
    for (const auto &frame : erase.console->Frames())
      if (frame.cause.starts_with("Stall") && frame.columns == screen.columns &&
          sim::console::RenderPlain(frame).find("Secure erase") != std::string::npos) {
        painted = &frame;
        break;
      }
    ASSERT_NE(painted, nullptr);
    ASSERT_EQ(painted->columns, screen.columns);
    ASSERT_EQ(painted->rows, screen.rows);

    // A new directory for each case, removed at the end of the loop body. The decoded image is
    // held in memory by then.
    testutil::ScratchDir dir;
    const std::string path = dir / "erase.png";
    std::string error;
    ASSERT_TRUE(sim::screen_png::RenderFramePng(*painted, path, Font(), error)) << error;
    const auto image = ReadPng(path);
    ASSERT_TRUE(image);
    // The image size follows the text grid, not the video mode: 31 rows give 31 x 16 = 496 pixels,
    // although the mode is 600 high.
    EXPECT_EQ(image->width, screen.columns * 8);
    EXPECT_EQ(image->height, screen.rows * 16);

    // The banner: white text on blue, glyph for glyph.
    unsigned bannerRow = screen.rows, bannerColumn = 0;
    std::vector<unsigned> patternRows;
    for (unsigned row = 0; row < painted->rows; ++row) {
      const auto text = painted->RowText(row);
      // Both places are looked up in the frame's text, so the pixel checks below do not depend on
      // a fixed layout.
      if (const auto at = text.find(u"Secure erase"); at != std::u16string::npos) bannerRow = row, bannerColumn = at;
      if (text.starts_with(u"\u2588 \u2588 ")) patternRows.push_back(row);
    }
    // The row started at the row count, which is no valid row, so a banner that was not found
    // stops the test here.
    ASSERT_LT(bannerRow, screen.rows);
    const std::u16string banner = u"Secure erase";
    for (unsigned i = 0; i < banner.size(); ++i)
      EXPECT_TRUE(CellShows(*image, bannerColumn + i, bannerRow, banner[i], kWhite, kBlue)) << i;
    // The first and last cells of the banner row must be plain blue, which shows that the
    // background runs the full width. The decltype names the map type so that the expected value
    // can be built from braces.
    for (unsigned column : {0u, screen.columns - 1})
      EXPECT_EQ(CellColours(*image, column, bannerRow), (decltype(CellColours(*image, 0, 0)){{Key(kBlue), 128}}));

    // The two pattern rows: yellow blocks in every other cell, red between.
    ASSERT_EQ(patternRows.size(), 2u);
    // Cells are taken in pairs, a block and the space after it. The bound keeps the second cell of
    // a pair on the screen. A full block shows 128 foreground pixels, a space 128 background
    // pixels.
    for (unsigned row : patternRows)
      for (unsigned column = 0; column + 1 < screen.columns; column += 2) {
        EXPECT_EQ(CellColours(*image, column, row), (decltype(CellColours(*image, 0, 0)){{Key(kYellow), 128}}))
            << row << "," << column;
        EXPECT_EQ(CellColours(*image, column + 1, row), (decltype(CellColours(*image, 0, 0)){{Key(kRed), 128}}))
            << row << "," << column + 1;
      }
  }
}

// Builds a one-row frame with a cell for each UTF-16 unit, so a lone surrogate takes a cell too.
// The attribute is repeated for the whole row because the renderer expects one per cell.
ScreenFrame SmallFrame(std::u16string text, uint8_t attribute) {
  ScreenFrame frame;
  frame.columns = static_cast<unsigned>(text.size());
  frame.rows = 1;
  frame.chars.assign(text.begin(), text.end());
  frame.attributes.assign(text.size(), attribute);
  return frame;
}

TEST(FramePng, PackagedFontDrawsEveryUefiDrawingCharacter) {
  // The box-drawing, block, shape and arrow characters of the UEFI text output protocol.
  std::vector<char32_t> drawing = {0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524, 0x252C, 0x2534,
                                   0x253C, 0x2588, 0x2591, 0x25B2, 0x25BA, 0x25BC, 0x25C4, 0x2191, 0x2193};
  // Adds the double-line box characters, both ends included: 29 of them.
  for (char32_t ch = 0x2550; ch <= 0x256C; ++ch) drawing.push_back(ch);
  // A missing character falls back to this glyph, so comparing pointers tells a real glyph from
  // the fallback even if the two bitmaps looked alike.
  const uint8_t *replacement = Font().Glyph(0xFFFD);
  for (char32_t ch : drawing) {
    const uint8_t *glyph = sim::screen_png::CellGlyph(Font(), ch);
    EXPECT_TRUE(glyph != nullptr && glyph != replacement) << std::hex << static_cast<uint32_t>(ch);
  }
  // The renderer gives the right-pointing pointer U+25BA the bitmap of the right-pointing triangle
  // U+25B6.
  EXPECT_EQ(sim::screen_png::CellGlyph(Font(), 0x25BA), Font().Glyph(0x25B6));
}

TEST(FramePng, MissingCharactersAreDrawnAsAReplacement) {
  std::string error;
  // The packaged font's own replacement character.
  const auto image = sim::screen_png::RenderFrameImage(SmallFrame(u"\u4e00\xd800\ufffd", EFI_LIGHTGRAY), Font(), error);
  ASSERT_TRUE(image) << error;
  // U+4E00 is not in the packaged font, so cell 0 must look the same as an explicit U+FFFD.
  EXPECT_TRUE(CellShows(*image, 0, 0, 0xFFFD, kLightGray, kBlack));
  EXPECT_TRUE(CellShows(*image, 1, 0, 0xFFFD, kLightGray, kBlack));  // a lone surrogate

  // A font with no U+FFFD: an outlined box, lit on its edges, dark inside.
  auto file = test_fonts::Psf2(8, 16, 1, {{" "}});
  // This font has a single blank glyph, mapped to the space, so 'x' has neither a glyph nor a
  // replacement to fall back on.
  const auto bare = sim::screen_png::ParsePsfFont(file, error);
  ASSERT_TRUE(bare) << error;
  const auto boxed =
      sim::screen_png::RenderFrameImage(SmallFrame(u"x ", EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE)), *bare, error);
  ASSERT_TRUE(boxed) << error;
  // These points sample the outline: left, right and bottom edges lit, the middle dark. The dark
  // pixel at row 0 shows that the box begins one row down.
  EXPECT_EQ(boxed->At(0, 1), kWhite);
  EXPECT_EQ(boxed->At(7, 8), kWhite);
  EXPECT_EQ(boxed->At(3, 14), kWhite);
  EXPECT_EQ(boxed->At(3, 8), kBlue);
  EXPECT_EQ(boxed->At(3, 0), kBlue);
  // The second cell is the space, which the font does have, so it stays background and gets no
  // box.
  for (unsigned y = 0; y < 16; ++y)
    for (unsigned x = 8; x < 16; ++x) EXPECT_EQ(boxed->At(x, y), kBlue);
}

TEST(FramePng, CursorIsDrawnOnlyWhenVisible) {
  ScreenFrame frame = SmallFrame(u"  ", EFI_TEXT_ATTR(EFI_YELLOW, EFI_RED));
  frame.cursorColumn = 1;
  std::string error;
  // The same frame is drawn with the flag off and then on, so any difference comes from the cursor
  // alone.
  for (bool visible : {false, true}) {
    frame.cursorVisible = visible;
    const auto image = sim::screen_png::RenderFrameImage(frame, Font(), error);
    ASSERT_TRUE(image) << error;
    // The bottom two lines of the cursor's cell, and nothing else.
    EXPECT_EQ(CellColours(*image, 0, 0), (decltype(CellColours(*image, 0, 0)){{Key(kRed), 128}}));
    // Two lines of 8 pixels take the foreground colour: 16 yellow, leaving 128 - 16 = 112 red.
    if (visible)
      EXPECT_EQ(CellColours(*image, 1, 0), (decltype(CellColours(*image, 0, 0)){{Key(kRed), 112}, {Key(kYellow), 16}}));
    else
      EXPECT_EQ(CellColours(*image, 1, 0), (decltype(CellColours(*image, 0, 0)){{Key(kRed), 128}}));
    EXPECT_EQ(image->At(8, 14), visible ? kYellow : kRed);
  }
  // Bright backgrounds do not exist: bit 7 leaves the background red.
  const auto image = sim::screen_png::RenderFrameImage(SmallFrame(u" ", 0xC0), Font(), error);
  ASSERT_TRUE(image);
  // Bits 4 to 6 of 0xC0 hold 4, which is red. The space lights no pixels, so the background shows.
  EXPECT_EQ(image->At(0, 0), kRed);
}

TEST(FramePng, FramesThatCannotBeDrawnAreRefused) {
  std::string error;
  ScreenFrame short_ = SmallFrame(u"ab", EFI_WHITE);
  // Leaves two characters with one attribute. The frame must be refused before the missing
  // attribute would be read.
  short_.attributes.pop_back();
  EXPECT_FALSE(sim::screen_png::RenderFrameImage(short_, Font(), error));
  EXPECT_NE(error.find("does not hold 2 x 1 cells"), std::string::npos) << error;
  EXPECT_FALSE(sim::screen_png::RenderFrameImage(ScreenFrame{}, Font(), error));
  EXPECT_FALSE(sim::screen_png::RenderFrameImage(SmallFrame(u"a", EFI_WHITE), ConsoleFont{}, error));
  EXPECT_EQ(error, "the font has no glyphs");

  testutil::ScratchDir dir;
  // The "no" directory is never made, so the file cannot be opened for writing, and the error must
  // name the path.
  EXPECT_FALSE(
      sim::screen_png::RenderFramePng(SmallFrame(u"a", EFI_WHITE), (dir / "no" / "such.png").string(), Font(), error));
  EXPECT_NE(error.find("such.png"), std::string::npos) << error;
}

}  // namespace
