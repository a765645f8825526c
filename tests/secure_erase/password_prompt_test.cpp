// The drive password prompt: key sequences, the mask line, and no typed character left in
// pool or on the stack afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lib/secret_buffer.h"
#include "tests/secure_erase/erase_fixture.h"

namespace {

// One keystroke as the firmware's text input reports it: a printable key carries SCAN_NULL and a
// character, a function key carries a scan code and CHAR_NULL.
struct Key {
  UINT16 scan;
  CHAR16 ch;
};
constexpr Key kEnter = {SCAN_NULL, CHAR_CARRIAGE_RETURN};
constexpr Key kEsc = {SCAN_ESC, CHAR_NULL};
constexpr Key kBackspace = {SCAN_NULL, CHAR_BACKSPACE};
constexpr Key kUp = {SCAN_UP, CHAR_NULL};
constexpr Key kF1 = {SCAN_F1, CHAR_NULL};

// Adds no closing Enter, so a sequence must end itself with kEnter or kEsc, or by reaching 32
// characters.
std::vector<Key> Chars(const std::u16string &text) {
  std::vector<Key> keys;
  for (CHAR16 ch : text) keys.push_back({SCAN_NULL, ch});
  return keys;
}
// The left side must already be a vector, which is why some cases open with std::vector<Key>{...}:
// two bare Keys have no operator+.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Key> operator+(std::vector<Key> a, Key b) {
  a.push_back(b);
  return a;
}

struct PromptCase {
  const char *name;
  std::vector<Key> keys;
  EFI_STATUS status;
  std::string password;   // on EFI_SUCCESS
  unsigned keysLeft = 0;  // keys the prompt never read
};
// Test names in listings show the case name, not the bytes of the record.
void PrintTo(const PromptCase &c, std::ostream *os) {
  *os << c.name;
}

// The longest password the prompt takes: its 32 characters fill indices 0-31 and leave index 32
// for the terminating zero.
const std::u16string k32 = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

class PasswordPromptTest : public EraseFixture, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PasswordPromptTest, KeySequence) {
  const PromptCase &c = GetParam();
  PowerOn(At800x600());
  for (const Key &key : c.keys) Keys().Key(key.scan, key.ch);
  EFI_STATUS status = EFI_SUCCESS;
  std::string password;
  InBoot([&] {
    // Lives only inside the boot run, so it is out of scope before the scans below look for
    // leftovers of the password.
    SecretBuffer<ERASE_PASSWORD_BUFFER_SIZE> buffer;
    status = PromptDrivePassword(buffer.Data(), FALSE);
    password.assign(reinterpret_cast<const char *>(buffer.Data()));
    EXPECT_EQ(buffer[32], 0);
  });
  EXPECT_EQ(status, c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(password, c.password);
  }
  EXPECT_EQ(Keys().Pending(), c.keysLeft);
  // Every typed character string (UTF-16 as typed, ASCII as converted) is gone.
  std::u16string typed;
  // Characters erased later still count as typed, so Qz7, Backspace, w gives "Qz7w". Enter and
  // Backspace lie below 0x20 and drop out.
  for (const Key &key : c.keys)
    if (key.scan == SCAN_NULL && key.ch > 0x20) typed += key.ch;
  // One or two characters could turn up in memory by chance, so short cases such as "ab" skip the
  // scan.
  if (typed.size() >= 3) {
    const std::string wide(reinterpret_cast<const char *>(typed.data()), typed.size() * 2);
    std::string narrow;
    for (CHAR16 ch : typed) narrow += static_cast<char>(ch & 0xFF);
    EXPECT_FALSE(boot_->StackContains(wide));
    EXPECT_FALSE(boot_->MemoryContains(wide));
    // After a Backspace the whole typed text need not exist anywhere as one string: for "Qz7w" the
    // password is "Qzw". The first three characters, "Qz7", were entered in a row.
    EXPECT_FALSE(boot_->StackContains(narrow.substr(0, 3)));
    EXPECT_FALSE(boot_->MemoryContains(narrow.substr(0, 3)));
  }
  EXPECT_TRUE(boot_->Leaks().empty()) << boot_->LeakReport();
}

// Esc gives EFI_ABORTED only as the first key; after typing, or for Enter on an empty line, the
// result is EFI_NOT_READY. The 32nd character ends the input, so the Enter behind it stays unread.
// In BackspaceAtThirtyOne, 31 characters lose the "4", leaving 30, and "!?" fills the line to 32.
// Wide characters keep their low byte: 0x0141 becomes 0x41, "A". The "\x01" literals are split
// before "b" because a hex escape would take that letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordPromptTest,
    ::testing::Values(
        PromptCase{"EnterAtOnce", {kEnter}, EFI_NOT_READY, ""}, PromptCase{"EscAtOnce", {kEsc}, EFI_ABORTED, ""},
        PromptCase{"EscAfterTyping", Chars(u"Qz7") + kEsc, EFI_NOT_READY, ""},
        PromptCase{"BackspaceThenAnotherCharacter", Chars(u"Qz7") + kBackspace + Chars(u"w") + kEnter, EFI_SUCCESS,
                   "Qzw"},
        PromptCase{"BackspaceThenEnterDropsTheCharacter", Chars(u"Qz7") + kBackspace + kEnter, EFI_SUCCESS, "Qz"},
        PromptCase{"BackspaceOnEmptyLine", std::vector<Key>{kBackspace} + Chars(u"x") + kEnter, EFI_SUCCESS, "x"},
        PromptCase{"BackspaceEverything", Chars(u"ab") + kBackspace + kBackspace + kEnter, EFI_NOT_READY, ""},
        PromptCase{"ThirtyTwoCharactersEndTheInput", Chars(k32) + kEnter, EFI_SUCCESS,
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 1},
        PromptCase{"BackspaceAtThirtyOne", Chars(k32.substr(0, 31)) + kBackspace + Chars(u"!?") + kEnter, EFI_SUCCESS,
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123!?", 1},
        PromptCase{"LowByteOfWideCharacters", Chars(u"\u0141\u0142") + kEnter, EFI_SUCCESS, "AB"},
        PromptCase{"TabLineFeedAndNulIgnoredControlCharactersKept",
                   Chars(u"\t\n") + Key{SCAN_NULL, 0} +
                       Chars(u"\x01"
                             u"b\x1f") +
                       kEnter,
                   EFI_SUCCESS,
                   "\x01"
                   "b\x1f"},
        PromptCase{"ScanCodesOnlyIgnored", std::vector<Key>{kUp, kF1} + Chars(u"zq") + kEnter, EFI_SUCCESS, "zq"},
        PromptCase{"EscWithACharacterIsStillEsc", Chars(u"k") + Key{SCAN_ESC, u'x'}, EFI_NOT_READY, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The mask row of the pop-up in a frame kept at a key read.
std::u16string MaskOf(const sim::console::ScreenFrame &frame) {
  // The box is 56 columns wide on a 100 column screen, so its left border is at (100 - 56) / 2 =
  // 22 and its 54 text cells start at 23.
  std::u16string row = frame.RowText(16).substr(23, 54);
  while (!row.empty() && row.back() == u' ') row.pop_back();
  while (!row.empty() && row.front() == u' ') row.erase(row.begin());
  return row;
}

TEST_F(EraseFixture, PromptRedrawsTheMaskForEveryKey) {
  PowerOn(At800x600());
  for (const Key &key : Chars(u"abc") + kBackspace + Chars(u"d") + kEnter) Keys().Key(key.scan, key.ch);
  InBoot([] {
    TakeOverEraseConsole();
    SecretBuffer<ERASE_PASSWORD_BUFFER_SIZE> buffer;
    EXPECT_EQ(PromptDrivePassword(buffer.Data(), FALSE), EFI_SUCCESS);
  });
  std::vector<std::u16string> masks;
  for (const auto &frame : Console().Frames())
    if (frame.cause.rfind("key", 0) == 0) masks.push_back(MaskOf(frame));
  // Each frame shows the screen before its key was taken: six keys give six masks, starting with
  // the empty line. The fifth is shorter because Backspace was the fourth key.
  EXPECT_EQ(masks, (std::vector<std::u16string>{u"_", u"*_", u"**_", u"***_", u"**_", u"***_"}));
  const auto &frame = Console().Frames().back();
  EXPECT_EQ(frame.RowText(13).substr(23, 54), u"                     Secure erase                     ");
  EXPECT_EQ(frame.RowText(15).substr(23, 54), u"Enter hard drives master password to erase the device:");
}

TEST_F(EraseFixture, RevertPromptAsksForTheAdminPassword) {
  PowerOn(At800x600());
  Keys().Escape();
  InBoot([] {
    SecretBuffer<ERASE_PASSWORD_BUFFER_SIZE> buffer;
    EXPECT_EQ(PromptDrivePassword(buffer.Data(), TRUE), EFI_ABORTED);
  });
  const auto frame = Console().Snapshot();
  bool found = false;
  // Looks through every row, so the test does not depend on where the box stands.
  for (unsigned row = 0; row < frame.rows; ++row)
    found =
        found || frame.RowText(row).find(u"Enter admin revert password to unlock the device:") != std::u16string::npos;
  EXPECT_TRUE(found);
}

TEST_F(EraseFixture, ErrorPopUpShowsTheFailureAndTakesAnyKey) {
  PowerOn(At800x600());
  Keys().Char(u'x');
  InBoot([] { ShowErrorPopUp(u"Failed to erase the HDD, please try again."); });
  EXPECT_EQ(Keys().Pending(), 0u);
  const auto frame = Console().Snapshot();
  // Two lines: the box spans rows 13-16 with the failure text widest (42 characters).
  EXPECT_EQ(frame.RowText(14).substr(28, 44), u"\u2502Failed to erase the HDD, please try again.\u2502");
  // The 25 characters leave 17 of the 42 cells free: 8 go to the left and the odd one to the
  // right, making 9.
  EXPECT_EQ(frame.RowText(15).substr(28, 44), u"\u2502        Press [Enter] to continue         \u2502");
  EXPECT_EQ(frame.AttributeAt(28, 14), 0x17);
}

}  // namespace
