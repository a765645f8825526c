/*
 * Checks the base library's string routines: parsing of hex and decimal numbers, length and
 * comparison calls, and bounded copies. The parsing tests feed tables of cases through one helper
 * that compares status, value and end pointer together. The copying test reuses one buffer from
 * step to step, so a later expectation depends on what earlier successful calls left there and on
 * refused calls leaving it untouched.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/lib/base_lib.h"

namespace {

struct ParseCase {
  const char16_t *text;
  EFI_STATUS status;
  UINTN value;
  size_t consumed;  // characters EndPointer moved past
};

// The value starts at 12345, which no case expects, so a parser that returns without storing a
// result fails the second check. The end pointer is compared as a distance from the start of the
// text.
void ExpectParses(EFI_STATUS (*parse)(const CHAR16 *, CHAR16 **, UINTN *), const ParseCase &c) {
  UINTN value = 12345;
  CHAR16 *end = nullptr;
  EXPECT_EQ(parse(c.text, &end, &value), c.status) << std::string(c.text, c.text + StrLen(c.text));
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
}

// Leading blanks count as consumed when digits follow: two spaces, a tab and three digits give 6.
// Without digits the end pointer returns to the very start, so " x10" consumes 0. On overflow it
// stays at the digit that no longer fits, the seventeenth here.
TEST(StrHexToUintnS, Rules) {
  const ParseCase cases[] = {
      {u"0064", EFI_SUCCESS, 0x64, 4},
      {u"  \t1aF", EFI_SUCCESS, 0x1AF, 6},
      {u"0x10", EFI_SUCCESS, 0x10, 4},
      {u"0X10", EFI_SUCCESS, 0x10, 4},
      {u"000x7g", EFI_SUCCESS, 0x7, 5},  // stops at the first non-hex character
      {u"x10", EFI_SUCCESS, 0, 0},       // an x without a zero before it is no prefix
      {u" x10", EFI_SUCCESS, 0, 0},
      {u"12 34", EFI_SUCCESS, 0x12, 2},
      {u"", EFI_SUCCESS, 0, 0},
      {u"zz", EFI_SUCCESS, 0, 0},
      {u"FFFFFFFFFFFFFFFF", EFI_SUCCESS, MAX_UINTN, 16},
      {u"00000000000000000FFFFFFFFFFFFFFFF", EFI_SUCCESS, MAX_UINTN, 33},  // leading zeros do not count
      {u"10000000000000000", EFI_UNSUPPORTED, MAX_UINTN, 16},              // overflow: all ones
  };
  for (const ParseCase &c : cases) ExpectParses(StrHexToUintnS, c);

  UINTN value = 0;
  EXPECT_EQ(StrHexToUintnS(u"Ab", nullptr, &value), EFI_SUCCESS);  // EndPointer is optional
  EXPECT_EQ(value, 0xABu);
  EXPECT_EQ(StrHexToUintnS(nullptr, nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrHexToUintnS(u"1", nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// 18446744073709551616 is one above the 64-bit maximum. Its first 19 digits fit and the last does
// not, hence 19 consumed.
TEST(StrDecimalToUintnS, Rules) {
  const ParseCase cases[] = {
      {u" 0042x", EFI_SUCCESS, 42, 5},
      {u"18446744073709551615", EFI_SUCCESS, MAX_UINTN, 20},
      {u"18446744073709551616", EFI_UNSUPPORTED, MAX_UINTN, 19},
      {u"", EFI_SUCCESS, 0, 0},
  };
  for (const ParseCase &c : cases) ExpectParses(StrDecimalToUintnS, c);
}

TEST(Strings, LengthsAndCompare) {
  EXPECT_EQ(StrLen(u"Setup"), 5u);
  EXPECT_EQ(StrSize(u"Setup"), 12u);
  EXPECT_EQ(AsciiStrLen("abc"), 3u);
  EXPECT_EQ(AsciiStrSize("abc"), 4u);
  const CHAR16 unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(StrnLenS(unterminated, 3), 3u);  // reads no further than the bound
  // No terminator within the bound gives size 0, not 6.
  EXPECT_EQ(StrnSizeS(unterminated, 3), 0u);
  // The terminator at index 2 is within the bound: (2 + 1) x 2 bytes = 6.
  EXPECT_EQ(StrnSizeS(u"ab", 3), 6u);
  EXPECT_EQ(StrnLenS(nullptr, 5), 0u);

  EXPECT_EQ(StrCmp(u"Boot0001", u"Boot0001"), 0);
  EXPECT_LT(StrCmp(u"Boot", u"Boot0001"), 0);
  EXPECT_GT(StrCmp(u"b", u"a"), 0);
  // The names first differ at index 10, so a limit of 10 stops just before it and 11 includes it.
  EXPECT_EQ(StrnCmp(u"Capsule0001", u"Capsule0002", 10), 0);
  EXPECT_NE(StrnCmp(u"Capsule0001", u"Capsule0002", 11), 0);
  EXPECT_GT(AsciiStrCmp("\x80", "a"), 0);  // bytes compare unsigned
}

TEST(Strings, SafeCopiesRefuseWhatDoesNotFit) {
  CHAR16 buffer[6] = u"xxxxx";
  EXPECT_EQ(StrCpyS(buffer, 6, u"Setup"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"Setup");
  // Six characters and the terminator need 7 places.
  EXPECT_EQ(StrCpyS(buffer, 6, u"Setup1"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(buffer), u"Setup");  // left as it was
  EXPECT_EQ(StrCpyS(buffer, 0, u""), EFI_INVALID_PARAMETER);
  // The source lies inside the destination, and overlap is refused.
  EXPECT_EQ(StrCpyS(buffer, 6, buffer + 1), EFI_ACCESS_DENIED);

  // Three characters plus a terminator fit, though the whole source would not.
  EXPECT_EQ(StrnCpyS(buffer, 6, u"Capsule", 3), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"Cap");
  EXPECT_EQ(StrCatS(buffer, 6, u"su"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"Capsu");
  EXPECT_EQ(StrCatS(buffer, 6, u"l"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(buffer), u"Capsu");

  CHAR16 wide[4];
  EXPECT_EQ(AsciiStrToUnicodeStrS("abc", wide, 4), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"abc");
  EXPECT_EQ(AsciiStrToUnicodeStrS("abcd", wide, 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(AsciiStrToUnicodeStrS("\xE9", wide, 4), EFI_SUCCESS);
  EXPECT_EQ(wide[0], u'\u00E9');  // widened as an unsigned byte

  char narrow[3];
  EXPECT_EQ(AsciiStrCpyS(narrow, 3, "ab"), EFI_SUCCESS);
  EXPECT_EQ(AsciiStrCpyS(narrow, 3, "abc"), EFI_BUFFER_TOO_SMALL);
}

}  // namespace
