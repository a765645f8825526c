// CreatePopUp: box geometry and characters, centring, cut lines, the console left as found,
// the key read with its WaitForKey fallback, and the platform's override protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lib/popup.h"
#include "tests/secure_erase/erase_fixture.h"
#include "tests/secure_erase/screen_golden.h"

namespace {

const CHAR16 *const kRule = u"-----------------------------------------------------";

class PopUpTest : public EraseFixture {};

// The longest line has 54 characters, so with its borders the box takes 56 columns, starting at
// (100 - 56) / 2 = 22. Four lines and two borders make 6 rows, starting at (31 - 6) / 2 = 12,
// rounded down.
TEST_F(PopUpTest, FourLinePromptBoxAt100x31) {
  PowerOn(At800x600());
  Keys().Char(u'k');
  EFI_INPUT_KEY key = {};
  InBoot([&] {
    // The golden file covers the whole screen, so text left from before the pop-up would make the
    // comparison fail.
    gST->ConOut->ClearScreen(gST->ConOut);
    CreatePopUp(0x17, &key, u"Secure erase", kRule, u"Enter hard drives master password to erase the device:", u"**_",
                nullptr);
  });
  EXPECT_EQ(key.UnicodeChar, u'k');
  // Columns 22-77, rows 12-17.
  EXPECT_TRUE(MatchesGolden(Console().Snapshot(), "popup_prompt_100x31"));
}

TEST_F(PopUpTest, LineWiderThanTheScreenIsCutWithAnEllipsis) {
  PowerOn(Only640x480());
  Keys().Enter();
  const std::u16string wide(90, u'w');
  // The last nullptr ends the variable argument list; without it the call would read past its
  // arguments. The null key pointer means the caller does not want the key.
  InBoot([&] { CreatePopUp(0x17, nullptr, wide.c_str(), u"ok", nullptr); });
  const auto frame = Console().Snapshot();
  // 78 cells between the borders, the box filling the 80 columns.
  EXPECT_EQ(frame.RowText(10), u"\u250C" + std::u16string(78, u'\u2500') + u"\u2510");
  // 75 characters and three dots fill the 78 cells.
  EXPECT_EQ(frame.RowText(11), u"\u2502" + std::u16string(75, u'w') + u"...\u2502");
  EXPECT_EQ(frame.RowText(12), u"\u2502" + std::u16string(38, u' ') + u"ok" + std::u16string(38, u' ') + u"\u2502");
  EXPECT_EQ(frame.RowText(13), u"\u2514" + std::u16string(78, u'\u2500') + u"\u2518");
  EXPECT_TRUE(boot_->Leaks().empty()) << boot_->LeakReport();
}

TEST_F(PopUpTest, LeavesAttributeCursorAndVisibilityAsFound) {
  PowerOn(At800x600());
  Keys().Enter();
  InBoot([] {
    // These values differ from the pop-up's own attribute and drawing position, so a missing
    // restore would show in the checks below.
    gST->ConOut->SetAttribute(gST->ConOut, 0x2E);
    gST->ConOut->SetCursorPosition(gST->ConOut, 3, 4);
    gST->ConOut->EnableCursor(gST->ConOut, TRUE);
    CreatePopUp(0x17, nullptr, u"message", nullptr);
  });
  EXPECT_EQ(Console().Mode().Attribute, 0x2E);
  EXPECT_EQ(Console().Mode().CursorColumn, 3);
  EXPECT_EQ(Console().Mode().CursorRow, 4);
  EXPECT_TRUE(Console().Mode().CursorVisible);
}

TEST_F(PopUpTest, WaitsForAKeyTypedLater) {
  PowerOn(At800x600());
  Keys().Char(u'z', 2500000);
  EFI_INPUT_KEY key = {};
  InBoot([&] { CreatePopUp(0x17, &key, u"wait", nullptr); });
  EXPECT_EQ(key.UnicodeChar, u'z');
  // The clock stands exactly at the key's time, so the wait ended when the key arrived and not at
  // a later polling step.
  EXPECT_EQ(NowUs(), 2500000u);
}

TEST_F(PopUpTest, KeyboardErrorsAreReadAgainAfterAPause) {
  PowerOn(At800x600());
  Keys().Char(u'y');
  Keys().FailReads(3, EFI_DEVICE_ERROR);
  EFI_INPUT_KEY key = {};
  InBoot([&] { CreatePopUp(0x17, &key, u"wait", nullptr); });
  EXPECT_EQ(key.UnicodeChar, u'y');
  // The key was queued from the start, so time can only have passed in the pauses between the
  // failed reads.
  EXPECT_GT(NowUs(), 0u);
}

TEST_F(PopUpTest, NoKeyEverEndsTheBootInsteadOfHanging) {
  PowerOn(At800x600());
  // Run returns false when the boot ends before the function does, which is the expected result
  // here.
  EXPECT_FALSE(boot_->Run([&] {
    InitializeDriverLibrary(boot_->Platform().CoreImageHandle(), boot_->Platform().SystemTable());
    CreatePopUp(0x17, nullptr, u"wait", nullptr);
  }));
  EXPECT_FALSE(boot_->HangReason().empty());
}

// The platform's pop-up: receives the whole call, and nothing is drawn or read here.
struct OverrideCall {
  UINTN attribute = 0;
  std::vector<std::u16string> lines;
  unsigned calls = 0;
};
// Global because the override is a plain function without a context argument; the test clears it
// before use.
OverrideCall gOverride;

EFI_STATUS EFIAPI OverridePopUp(UINTN Attribute, EFI_INPUT_KEY *Key, CONST CHAR16 *CONST *Lines) {
  ++gOverride.calls;
  gOverride.attribute = Attribute;
  for (; *Lines != nullptr; ++Lines) gOverride.lines.emplace_back(*Lines);
  // Differs from the queued "k", so the test can tell which side supplied the key.
  if (Key != nullptr) *Key = {SCAN_NULL, u'o'};
  return EFI_SUCCESS;
}

TEST_F(PopUpTest, OverrideProtocolTakesTheWholeCall) {
  gOverride = {};
  PowerOn(At800x600());
  Keys().Char(u'k');
  // Static because the protocol database keeps a pointer to the interface, not a copy.
  static POPUP_OVERRIDE_PROTOCOL overrideProtocol = {OverridePopUp};
  static EFI_GUID overrideGuid = POPUP_OVERRIDE_PROTOCOL_GUID;
  EFI_INPUT_KEY key = {};
  InBoot([&] {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &overrideGuid, EFI_NATIVE_INTERFACE, &overrideProtocol),
              EFI_SUCCESS);
    gST->ConOut->ClearScreen(gST->ConOut);
    CreatePopUp(0x17, &key, u"one", u"two", nullptr);
  });
  EXPECT_EQ(gOverride.calls, 1u);
  EXPECT_EQ(gOverride.attribute, 0x17u);
  EXPECT_EQ(gOverride.lines, (std::vector<std::u16string>{u"one", u"two"}));
  EXPECT_EQ(key.UnicodeChar, u'o');
  EXPECT_EQ(Keys().Pending(), 1u);
  // A two-line box would cover rows 13-16 and put "one" in row 14, so a blank row shows that
  // nothing was drawn.
  EXPECT_EQ(Console().Snapshot().RowText(14), std::u16string(100, u' '));
}

}  // namespace
