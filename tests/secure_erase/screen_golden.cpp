/*
 * Turns a console frame into text and compares it with a stored file, so a test can check
 * characters and colours in one step. MatchesGolden builds the text through FrameText, then either
 * writes it to the file and reports success or compares it for exact equality.
 */
#include "tests/secure_erase/screen_golden.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/runtime/efivarfs.h"

namespace {

char AttributeLetter(uint8_t attribute) {
  switch (attribute) {
    case 0x1F:
      return 'B';
    case 0x0F:
      return 'M';
    case 0x4E:
      return 'P';
    case 0x70:
      return 'C';
    case 0x17:
      return 'U';
    case 0x07:
      return '.';
    // Any other attribute becomes "?", so two unlisted colours look the same in a golden file.
    default:
      return '?';
  }
}

}  // namespace

std::string FrameText(const sim::console::ScreenFrame &frame) {
  std::string text;
  for (unsigned row = 0; row < frame.rows; ++row)
    text += sim::Utf16ToUtf8(frame.RowText(row)).value_or("<bad>") + "|\n";
  text += "--\n";
  for (unsigned row = 0; row < frame.rows; ++row) {
    for (unsigned column = 0; column < frame.columns; ++column) text += AttributeLetter(frame.AttributeAt(column, row));
    text += "\n";
  }
  return text;
}

::testing::AssertionResult MatchesGolden(const sim::console::ScreenFrame &frame, const std::string &name) {
  const std::string path = std::string(ERASE_FRAMES_DIR) + "/" + name + ".txt";
  const std::string actual = FrameText(frame);
  if (std::getenv("ERASE_UPDATE_FRAMES") != nullptr) {
    std::ofstream(path) << actual;
    return ::testing::AssertionSuccess();
  }
  std::ifstream in(path);
  // A missing file is a failure, so a new frame must first be written in update mode.
  if (!in) return ::testing::AssertionFailure() << "no golden frame " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  if (expected.str() == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "frame differs from " << path << ":\n" << actual;
}
