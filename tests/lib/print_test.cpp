/*
 * Checks the text produced by the print library for wide output, wide output from an ASCII format,
 * and ASCII output. Small variadic helpers format into a local buffer, compare the returned count
 * with the length of the text and hand it back as a string. A table of conversions and a few ASCII
 * cases go through these helpers. The truncation test calls the library directly, because it needs
 * buffers of chosen sizes and has to inspect what lies beyond the text.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "common/lib/print_lib.h"

namespace {

// The size passed is in bytes, 256 here, while the returned count is in characters without the
// NUL. Expected text must stay below 128 characters or it would be cut.
std::u16string U(const char16_t *format, ...) {
  CHAR16 buffer[128];
  va_list args;
  va_start(args, format);
  UINTN count = UnicodeVSPrint(buffer, sizeof(buffer), format, args);
  va_end(args);
  EXPECT_EQ(count, std::char_traits<char16_t>::length(buffer));
  return buffer;
}

// Only the format string is narrow: %a still takes a narrow argument, and the output is wide.
std::u16string UA(const char *format, ...) {
  CHAR16 buffer[128];
  va_list args;
  va_start(args, format);
  UINTN count = UnicodeVSPrintAsciiFormat(buffer, sizeof(buffer), format, args);
  va_end(args);
  EXPECT_EQ(count, std::char_traits<char16_t>::length(buffer));
  return buffer;
}

std::string A(const char *format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  UINTN count = AsciiVSPrint(buffer, sizeof(buffer), format, args);
  va_end(args);
  EXPECT_EQ(count, std::char_traits<char>::length(buffer));
  return buffer;
}

constexpr EFI_GUID kGlobalGuid = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

TEST(Print, Conversions) {
  // The texts are formatted while the table is built, so all conversions have run before the first
  // comparison.
  struct Case {
    std::u16string got, want;
  };
  // The case of the letter selects the padding, not the digits: %4X fills with zeros, so 100
  // (0x64) gives 0064, while %4x fills with spaces and 0xab gives two spaces and AB. A sign counts
  // towards the width, as in -0042 for %05d.
  const Case cases[] = {
      {U(u"Capsule%4X", 100), u"Capsule0064"},
      {UA("Capsule%4X", 100), u"Capsule0064"},
      {UA("Boot%4X", 3), u"Boot0003"},
      {U(u"Boot%04X", 0xBEEF), u"BootBEEF"},
      {U(u"%4X", 0x12345), u"12345"},  // a width never cuts digits
      {U(u"%X", 0xAbC), u"ABC"},
      {U(u"[%4x]", 0xab), u"[  AB]"},
      {U(u"[%04x]", 0xab), u"[00AB]"},
      {U(u"[%-4X]", 3), u"[3   ]"},  // '-' wins over the zero padding
      {U(u"%lx", 0x123456789ABCDEF0ull), u"123456789ABCDEF0"},
      {U(u"%llX", ~0ull), u"FFFFFFFFFFFFFFFF"},
      {U(u"%x", 0xFFFFFFFFu), u"FFFFFFFF"},
      {U(u"%d", -42), u"-42"},
      {U(u"%u", 4000000000u), u"4000000000"},
      {U(u"%ld", INT64_MIN), u"-9223372036854775808"},
      {U(u"[%5d]", -42), u"[  -42]"},
      {U(u"[%05d]", -42), u"[-0042]"},
      {U(u"[%-5d]", 42), u"[42   ]"},
      {U(u"%+d %+d", 5, -5), u"+5 -5"},
      {U(u"%.3d", 7), u"007"},
      {U(u"%*d", 4, 7), u"   7"},
      {U(u"%s and %a", u"wide", "narrow"), u"wide and narrow"},
      {U(u"[%6s][%-6a]", u"ab", "cd"), u"[    ab][cd    ]"},
      // ASCII bytes above 0x7F widen to the same code point, not a sign-extended one.
      {U(u"%a", "caf\xE9"), u"caf\u00E9"},
      {UA("\xE9 %a %q\xE9", "\xFF"), u"\u00E9 \u00FF %q\u00E9"},
      {U(u"%.2s", u"abcdef"), u"ab"},
      {U(u"%s", static_cast<CHAR16 *>(nullptr)), u"<null string>"},
      {U(u"%c%c", u'O', u'K'), u"OK"},
      {U(u"%g", &kGlobalGuid), u"8be4df61-93ca-11d2-aa0d-00e098032b8c"},
      {U(u"%r|%r", EFI_SUCCESS, EFI_NOT_FOUND), u"Success|Not Found"},
      {U(u"%r", EFI_SECURITY_VIOLATION), u"Security Violation"},
      {U(u"%r", ENCODE_ERROR(0x77)), u"8000000000000077"},
      {U(u"100%%"), u"100%"},
      {U(u"%q %"), u"%q %"},  // unknown conversion and a dangling % come out as text
      {U(u"line\n"), u"line\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Print, AsciiOutput) {
  EXPECT_EQ(A("%a=%d", "x", 12), "x=12");
  // %s takes a wide string even when the output is ASCII, and each character is narrowed.
  EXPECT_EQ(A("%s", u"wide to narrow"), "wide to narrow");
  EXPECT_EQ(A("%g", &kGlobalGuid), "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ(A("%p", reinterpret_cast<void *>(0x1234)), "0000000000001234");
}

// Output stops at the buffer size (in bytes), always leaves a NUL and reports what it kept.
TEST(Print, TruncatesAtBufferSize) {
  // Filled with a marker so that a write beyond the given size shows up.
  CHAR16 wide[8];
  for (auto &c : wide) c = u'#';
  // Six characters of room hold five of text and the NUL at index 5, so index 6 must keep its
  // marker.
  EXPECT_EQ(UnicodeSPrint(wide, 6 * sizeof(CHAR16), u"Capsule%4X", 100), 5u);
  EXPECT_EQ(std::u16string(wide), u"Capsu");
  EXPECT_EQ(wide[6], u'#');  // nothing written past the size given

  EXPECT_EQ(UnicodeSPrint(wide, sizeof(wide), u"%s", u"0123456789"), 7u);
  EXPECT_EQ(std::u16string(wide), u"0123456");

  // An odd byte count holds only whole characters.
  EXPECT_EQ(UnicodeSPrint(wide, 5, u"abc"), 1u);
  // Five bytes make two whole CHAR16 units, one for the letter and one for the NUL.
  EXPECT_EQ(std::u16string(wide), u"a");

  char narrow[4] = {'#', '#', '#', '#'};
  // The full text would be seven spaces and a 1; four bytes keep three spaces and the NUL.
  EXPECT_EQ(AsciiSPrint(narrow, sizeof(narrow), "%8d", 1), 3u);
  EXPECT_EQ(std::string(narrow), "   ");
  EXPECT_EQ(AsciiSPrint(narrow, 1, "abc"), 0u);
  EXPECT_EQ(narrow[0], '\0');
  // The call before left a NUL here, so the marker is restored to tell an untouched buffer from a
  // rewritten one.
  narrow[0] = '#';
  EXPECT_EQ(AsciiSPrint(narrow, 0, "abc"), 0u);
  EXPECT_EQ(narrow[0], '#');  // no room even for the NUL: nothing written
}

}  // namespace
