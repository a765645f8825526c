// The erase screen: console mode selection, the painted screen, the progress sweep and the
// countdown, compared as whole frames.
#include <gtest/gtest.h>

#include "tests/secure_erase/erase_fixture.h"
#include "tests/secure_erase/screen_golden.h"

namespace {

using sim::console::ScreenFrame;

// PowerOn has to come before StartScreen, since both helpers work on the console of the machine
// that is running.
class EraseScreenTest : public EraseFixture {
 protected:
  // Take-over and a first painting, as a run starts.
  void StartScreen() {
    InBoot([] {
      TakeOverEraseConsole();
      mErase.EraseBannerText = u"Secure erase";
      PaintEraseScreen();
    });
  }
  // The frames kept at Stalls of `us`.
  std::vector<ScreenFrame> StallFrames(UINTN us) {
    std::vector<ScreenFrame> frames;
    // The cause text must match exactly, so the stall length picks the phase: 90909 finds sweep
    // steps, 1000000 countdown seconds and 5000000 the black screen. A length that never occurred
    // gives an empty vector, which is why callers assert the size before they index it.
    for (const auto &frame : Console().Frames())
      if (frame.cause == "Stall " + std::to_string(us) + " us") frames.push_back(frame);
    return frames;
  }
};

TEST_F(EraseScreenTest, PaintedScreenAt100x31) {
  PowerOn(At800x600());
  StartScreen();
  const ScreenFrame frame = Console().Snapshot();
  ASSERT_EQ(frame.columns, 100u);
  ASSERT_EQ(frame.rows, 31u);
  EXPECT_TRUE(MatchesGolden(frame, "paint_100x31"));
  // The drawing blocks put back what they changed: cursor hidden at (5, 5), the run's attribute.
  EXPECT_FALSE(frame.cursorVisible);
  EXPECT_EQ(frame.cursorColumn, 5);
  EXPECT_EQ(frame.cursorRow, 5);
  EXPECT_EQ(Console().Mode().Attribute, EFI_LIGHTGRAY);
}

TEST_F(EraseScreenTest, PaintedScreenAt80x25) {
  PowerOn(Only640x480());
  StartScreen();
  EXPECT_EQ(mErase.EraseScreenColumns, 80u);
  EXPECT_EQ(mErase.EraseScreenRows, 25u);
  EXPECT_TRUE(MatchesGolden(Console().Snapshot(), "paint_80x25"));
}

TEST_F(EraseScreenTest, ClearScreenUsesTheAttributeInForceWhenTheRunBegan) {
  auto options = At800x600();
  // EFI_TEXT_ATTR puts the background in the high four bits: white is 0x0F and green is 0x02,
  // giving 0x2F.
  options.console.attribute = EFI_TEXT_ATTR(EFI_WHITE, EFI_GREEN);
  PowerOn(options);
  StartScreen();
  // The second painting shows that the first left the starting attribute in place; had it leaked
  // one of its own drawing colours, this clear would spread that colour over row 0.
  InBoot([] { PaintEraseScreen(); });
  const ScreenFrame frame = Console().Snapshot();
  for (unsigned column = 0; column < frame.columns; ++column) EXPECT_EQ(frame.AttributeAt(column, 0), 0x2F);
  EXPECT_EQ(Console().Mode().Attribute, 0x2F);
}

TEST_F(EraseScreenTest, SweepAt100x31) {
  PowerOn(At800x600());
  StartScreen();
  const uint64_t start = NowUs();
  InBoot([] { ShowProgressSweep(u"Erasing SSD"); });
  // W = 33 cells from column 33 on rows 16 and 17, 32 steps of 90,909 us.
  EXPECT_EQ(NowUs() - start, 32u * 90909u);
  const auto frames = StallFrames(90909);
  // This has to be an ASSERT, because front(), back() and the indexing below are undefined on a
  // vector that is too short.
  ASSERT_EQ(frames.size(), 32u);
  EXPECT_TRUE(MatchesGolden(frames.front(), "sweep_first_100x31"));
  EXPECT_TRUE(MatchesGolden(frames.back(), "sweep_last_100x31"));
  // Step i shows blocks in cells i and i + 1.
  for (unsigned step = 1; step < 32; ++step) {
    const ScreenFrame &frame = frames[step - 1];
    for (unsigned cell = 0; cell < 33; ++cell) {
      const bool block = cell == step || cell == step + 1;
      EXPECT_EQ(frame.CharAt(33 + cell, 16), block ? u'\u2588' : u' ') << "step " << step << " cell " << cell;
      EXPECT_EQ(frame.CharAt(33 + cell, 17), frame.CharAt(33 + cell, 16));
    }
  }
  EXPECT_EQ(Console().Mode().Attribute, EFI_LIGHTGRAY);
}

TEST_F(EraseScreenTest, SweepAt80x25) {
  PowerOn(Only640x480());
  StartScreen();
  InBoot([] { ShowProgressSweep(u"Erasing SSD"); });
  // W = 26 at column 27, row 13; caption on row 11; steps of 115,384 us.
  const auto frames = StallFrames(115384);
  ASSERT_EQ(frames.size(), 25u);
  const ScreenFrame &first = frames.front();
  // The caption is centred with integer halves: 80 / 2 - 11 / 2 = 40 - 5 = column 35.
  EXPECT_EQ(first.RowText(11).substr(35, 11), u"Erasing SSD");
  EXPECT_EQ(first.AttributeAt(35, 11), 0x70);
  // Step 1 fills cells 1 and 2, which are columns 28 and 29; one is checked on each of the bar's
  // two rows.
  EXPECT_EQ(first.CharAt(28, 13), u'\u2588');
  EXPECT_EQ(first.CharAt(29, 14), u'\u2588');
  EXPECT_EQ(first.AttributeAt(27, 13), 0x4E);
  // The bar spans columns 27 to 52, so its colour must reach 52 and stop before 53.
  EXPECT_EQ(first.AttributeAt(52, 14), 0x4E);
  EXPECT_EQ(first.AttributeAt(53, 13), 0x0F);
  // The last step is 25, and cell 25 is column 27 + 25 = 52, the bar's final cell. Cell 24 must
  // already be blank again.
  EXPECT_EQ(frames.back().CharAt(52, 13), u'\u2588');
  EXPECT_EQ(frames.back().CharAt(51, 13), u' ');
}

TEST_F(EraseScreenTest, NarrowConsoleDrawsNoSweep) {
  sim::erase::EraseMachineOptions options;
  options.console.textModes = [](sim::graphics::VideoMode) {
    // A third of 2 columns rounds down to 0 cells, so there is no width to divide the sweep time
    // by and no step to wait for. The unchanged clock below shows that no stall took place.
    return std::vector<sim::console::TextMode>{{2, 25, true}};
  };
  PowerOn(options);
  StartScreen();
  const uint64_t start = NowUs();
  InBoot([] { ShowProgressSweep(u"Erasing SSD"); });
  EXPECT_EQ(NowUs(), start);
}

TEST_F(EraseScreenTest, BannerWiderThanTheScreenIsCutNotOverrun) {
  sim::erase::EraseMachineOptions options;
  options.console.textModes = [](sim::graphics::VideoMode) {
    return std::vector<sim::console::TextMode>{{8, 25, true}};
  };
  PowerOn(options);
  InBoot([] {
    TakeOverEraseConsole();
    mErase.EraseBannerText = u"Secure erase";
    PaintEraseScreen();
  });
  // The banner has 12 characters and the row 8, so just the first 8 may appear.
  EXPECT_EQ(Console().Snapshot().RowText(2), u"Secure e");
  EXPECT_TRUE(boot_->Leaks().empty()) << boot_->LeakReport();
}

TEST_F(EraseScreenTest, CountdownThenBlackScreenThenNoOsText) {
  PowerOn(At800x600());
  StartScreen();
  const uint64_t start = NowUs();
  InBoot([] { ShowShutdownCountdown(); });
  // Ten stalls of one second and one of five seconds make up the 15,000,000 us.
  EXPECT_EQ(NowUs() - start, 15000000u);
  const auto seconds = StallFrames(1000000);
  ASSERT_EQ(seconds.size(), 10u);
  for (unsigned i = 0; i < 10; ++i) {
    // Ten needs two digits and gets its own case; from i = 1 the digit is 10 - i, running from 9
    // down to 1.
    const std::u16string expected = u"Disk erase completed. System shutdown in " +
                                    std::u16string(i == 0 ? u"10" : std::u16string(1, u'0' + 10 - i)) + u" seconds";
    // The comparison ends with the expected text, so it says nothing about cells to its right,
    // such as one left over when "10" shrinks to "9". The golden frame below covers the whole row.
    EXPECT_EQ(seconds[i].RowText(10).substr(10, expected.size()), expected);
    EXPECT_EQ(seconds[i].AttributeAt(10, 10), 0x0F);
    // A frame shows the screen as its stall begins, so the first one is stamped 0 and the last
    // 9,000,000 us.
    EXPECT_EQ(seconds[i].timeUs - start, i * 1000000u);
  }
  EXPECT_TRUE(MatchesGolden(seconds.back(), "countdown_1_100x31"));
  const auto black = StallFrames(5000000);
  ASSERT_EQ(black.size(), 1u);
  for (unsigned row = 0; row < 31; ++row) {
    EXPECT_EQ(black[0].RowText(row), std::u16string(100, u' '));
    // Spaces alone would look the same on any background, so the attribute is checked too. ASSERT
    // stops at the first wrong cell instead of reporting up to 3,100 of them.
    for (unsigned column = 0; column < 100; ++column) ASSERT_EQ(black[0].AttributeAt(column, row), 0x0F);
  }
  const ScreenFrame last = Console().Snapshot();
  EXPECT_EQ(last.RowText(1).substr(0, 30), u" Operating system not found...");
  EXPECT_EQ(last.RowText(2), std::u16string(100, u' '));
}

TEST_F(EraseScreenTest, PrintAtWritesInTheMessageAttributeAndRestoresTheConsole) {
  PowerOn(At800x600());
  InBoot([] {
    // Attribute, position and visibility are set to values PrintAt would not leave behind by
    // itself: it writes in 0x0F at column 20, row 9. Each check at the end therefore fails if that
    // piece of state is not put back.
    gST->ConOut->SetAttribute(gST->ConOut, 0x1E);
    gST->ConOut->SetCursorPosition(gST->ConOut, 7, 3);
    gST->ConOut->EnableCursor(gST->ConOut, TRUE);
    PrintAt(u"hello", 20, 9);
  });
  const ScreenFrame frame = Console().Snapshot();
  EXPECT_EQ(frame.RowText(9).substr(20, 5), u"hello");
  EXPECT_EQ(frame.AttributeAt(20, 9), 0x0F);
  EXPECT_EQ(Console().Mode().Attribute, 0x1E);
  EXPECT_EQ(frame.cursorColumn, 7);
  EXPECT_EQ(frame.cursorRow, 3);
  EXPECT_TRUE(frame.cursorVisible);
}

// ---- Mode selection ----

struct ModeCase {
  const char *name;
  std::vector<sim::graphics::VideoMode> videoModes;
  // Index into videoModes of the mode that is active at power-on.
  uint32_t videoMode;
  // Text mode active at power-on; in these cases 0 is 80 x 25 and 2 is 100 x 31.
  unsigned textMode;
  std::vector<uint32_t> failingVideoModes;  // SetMode fails for these
  EFI_STATUS status;
  // Failed attempts are recorded as well, in call order.
  std::vector<uint32_t> videoSetModes;  // SetMode calls on the graphics output
  std::vector<unsigned> textSetModes;   // SetMode calls on the text console
  // Goes up for a graphics switch that succeeds, not for one that fails.
  unsigned reconnects;
  unsigned columns, rows;  // geometry afterwards
};
// Test names in listings show the case name, not the bytes of the record.
void PrintTo(const ModeCase &c, std::ostream *os) {
  *os << c.name;
}

class ModeSelectionTest : public EraseFixture, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeSelectionTest, SelectsTheEraseGeometry) {
  const ModeCase &c = GetParam();
  sim::erase::EraseMachineOptions options;
  options.console.videoModes = c.videoModes;
  options.console.videoMode = c.videoMode;
  options.console.textMode = c.textMode;
  PowerOn(options);
  // Failures are set after PowerOn, so they affect the selection under test and not the start of
  // the machine.
  for (uint32_t mode : c.failingVideoModes) Console().Graphics().FailSetMode(mode, EFI_DEVICE_ERROR);
  EFI_STATUS status = EFI_SUCCESS;
  InBoot([&] { status = SetEraseConsoleMode(); });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(Console().Graphics().SetModeCalls(), c.videoSetModes);
  EXPECT_EQ(Console().SetModeCalls(), c.textSetModes);
  EXPECT_EQ(Console().Reconnects(), c.reconnects);
  EXPECT_EQ(Console().Snapshot().columns, c.columns);
  EXPECT_EQ(Console().Snapshot().rows, c.rows);
  EXPECT_TRUE(boot_->Leaks().empty()) << boot_->LeakReport();
}

// In FailedSwitchTriesTheNextMode, modes 1 and 3 are both 800 x 600. Mode 1 fails, mode 2 has the
// wrong size and is never tried, and mode 3 works, giving calls {1, 3} and one reconnect. The
// console then comes back at 100 x 31 without a text SetMode call, so textSetModes stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeSelectionTest,
    ::testing::Values(
        ModeCase{"AlreadySelected", {{640, 480}, {800, 600}}, 1, 2, {}, EFI_SUCCESS, {}, {}, 0, 100, 31},
        ModeCase{"TextModeOnly", {{640, 480}, {800, 600}}, 1, 0, {}, EFI_SUCCESS, {}, {2}, 0, 100, 31},
        ModeCase{"GraphicsSwitchReconnects", {{640, 480}, {800, 600}}, 0, 0, {}, EFI_SUCCESS, {1}, {}, 1, 100, 31},
        ModeCase{"FailedSwitchTriesTheNextMode",
                 {{640, 480}, {800, 600}, {1024, 768}, {800, 600}},
                 0,
                 0,
                 {1},
                 EFI_SUCCESS,
                 {1, 3},
                 {},
                 1,
                 100,
                 31},
        ModeCase{"NoSuchGraphicsMode", {{640, 480}, {1024, 768}}, 0, 0, {}, EFI_UNSUPPORTED, {}, {}, 0, 80, 25},
        ModeCase{"EverySwitchFails", {{640, 480}, {800, 600}}, 0, 0, {1}, EFI_UNSUPPORTED, {1}, {}, 0, 80, 25}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EraseScreenTest, GraphicsAt800x600WithoutTheTextMode) {
  sim::erase::EraseMachineOptions options = At800x600();
  options.console.textMode = 0;
  // Neither text mode is 100 x 31, so selection must report EFI_UNSUPPORTED without trying a mode
  // of another size.
  options.console.textModes = [](sim::graphics::VideoMode) {
    return std::vector<sim::console::TextMode>{{80, 25, true}, {80, 50, false}};
  };
  PowerOn(options);
  EFI_STATUS status = EFI_SUCCESS;
  InBoot([&] { status = SetEraseConsoleMode(); });
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_TRUE(Console().SetModeCalls().empty());
}

TEST_F(EraseScreenTest, GraphicsModeWhoseQueryFailsIsSkipped) {
  sim::erase::EraseMachineOptions options;
  options.console.videoModes = {{640, 480}, {800, 600}, {800, 600}};
  PowerOn(options);
  // Modes 1 and 2 have the same size, so a failed query must move the search on to 2 and not end
  // it.
  Console().Graphics().FailQueryMode(1, EFI_DEVICE_ERROR);
  InBoot([] { EXPECT_EQ(SetEraseConsoleMode(), EFI_SUCCESS); });
  EXPECT_EQ(Console().Graphics().SetModeCalls(), std::vector<uint32_t>{2});
  EXPECT_TRUE(boot_->Leaks().empty()) << boot_->LeakReport();
}

TEST_F(EraseScreenTest, ConsoleWithoutGraphicsOutput) {
  sim::erase::EraseMachineOptions options;
  options.console.graphics = false;
  PowerOn(options);
  InBoot([] {
    EXPECT_EQ(SetEraseConsoleMode(), EFI_UNSUPPORTED);
    // The run goes on with the current geometry.
    TakeOverEraseConsole();
  });
  // Taking over the console works without a selected mode: it picks up the 80 x 25 in force and
  // still hides the cursor.
  EXPECT_EQ(mErase.EraseScreenColumns, 80u);
  EXPECT_EQ(mErase.EraseScreenRows, 25u);
  EXPECT_FALSE(Console().Snapshot().cursorVisible);
}

}  // namespace
