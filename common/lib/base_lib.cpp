/*
 * Measures, compares, copies, joins, widens and parses NUL-terminated strings of 8-bit and 16-bit
 * characters. Templates in the unnamed namespace do the measuring, comparing and same-width
 * copying, and the public functions choose the character type, the limit or the radix. The copying
 * functions check pointers, measure the source, test room and overlap, and write last, so an error
 * return leaves the destination as it was. No state is kept between calls.
 */
#include "common/lib/base_lib.h"

namespace {

// Scans with no limit and no null check, so the callers rule out null first and the string must
// hold a NUL.
template <typename CharT>
UINTN InternalLen(CONST CharT *String) {
  UINTN Length = 0;
  while (String[Length] != 0) ++Length;
  return Length;
}

// The limit is tested before the character is read, so String[MaxSize] is not touched. A result
// equal to MaxSize means that no NUL was found, which the callers use to detect a string that does
// not fit.
template <typename CharT>
UINTN InternalnLen(CONST CharT *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) return 0;
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != 0) ++Length;
  return Length;
}

// Stops at the first difference or at a NUL that both strings share, where the subtraction gives
// 0. Length 0 gives 0 without a read, and null pointers are not caught. "ab" against "abc" stops
// at index 2 and returns 0 - 'c', that is -99.
template <typename CharT>
INTN InternalCmp(CONST CharT *First, CONST CharT *Second, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (First[Index] != Second[Index] || First[Index] == 0) {
      return static_cast<INTN>(First[Index]) - static_cast<INTN>(Second[Index]);
    }
  }
  return 0;
}

// TRUE when [A, A+ASize) and [B, B+BSize) share a byte.
BOOLEAN InternalOverlap(CONST VOID *A, UINTN ASize, CONST VOID *B, UINTN BSize) {
  auto AStart = reinterpret_cast<UINTN>(A);
  auto BStart = reinterpret_cast<UINTN>(B);
  // The region that starts first overlaps the other when the distance between the starts is less
  // than its size. Subtracting addresses avoids computing an end address that could wrap. Regions
  // that just touch do not overlap: starts 0x100 and 0x110 with a first size of 0x10 give 0x10 <
  // 0x10, which is false.
  if (AStart <= BStart) return BStart - AStart < ASize;
  return AStart - BStart < BSize;
}

template <typename CharT>
EFI_STATUS InternalCopy(CharT *Destination, UINTN DestMax, CONST CharT *Source, UINTN Length) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0) return EFI_INVALID_PARAMETER;
  UINTN SourceLen = InternalnLen(Source, DestMax);
  if (SourceLen > Length) SourceLen = Length;
  // With DestMax 4, "abc" fits with its NUL, while "abcd" measures 4 and is refused, unless Length
  // has cut it to 3 or less.
  if (DestMax <= SourceLen) return EFI_BUFFER_TOO_SMALL;
  // The whole destination buffer counts, not just the characters to be written, so a source lying
  // in its unused tail is refused too.
  if (InternalOverlap(Destination, DestMax * sizeof(CharT), Source, (SourceLen + 1) * sizeof(CharT))) {
    return EFI_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLen; ++Index) Destination[Index] = Source[Index];
  Destination[SourceLen] = 0;
  return EFI_SUCCESS;
}

BOOLEAN IsDigitOf(CHAR16 Char, UINTN Radix) {
  if (Char >= u'0' && Char <= u'9') return TRUE;
  return Radix == 16 && ((Char >= u'a' && Char <= u'f') || (Char >= u'A' && Char <= u'F'));
}

// Expects a character that IsDigitOf accepted for radix 16 or 10. 'b' is upper-cased to 'B', and
// 'B' - 'A' + 10 gives 11.
UINTN HexDigitValue(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') return static_cast<UINTN>(Char - u'0');
  return static_cast<UINTN>(CharToUpper(Char) - u'A') + 10;
}

// Shared by the hexadecimal and decimal forms: blanks, then leading zeros, then (for
// hexadecimal) an "x" prefix, then digits. Overflow saturates at MAX_UINTN.
EFI_STATUS InternalStrToUintn(CONST CHAR16 *String, CHAR16 **EndPointer, UINTN *Data, UINTN Radix) {
  if (String == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  // Set before parsing, so the early return for an "x" with no zero before it leaves EndPointer at
  // the start of the string, blanks included.
  if (EndPointer != nullptr) *EndPointer = const_cast<CHAR16 *>(String);
  while (*String == u' ' || *String == u'\t') ++String;
  BOOLEAN SawZero = FALSE;
  while (*String == u'0') {
    SawZero = TRUE;
    ++String;
  }
  *Data = 0;
  if (Radix == 16 && CharToUpper(*String) == u'X') {
    // An "x" counts as a prefix only right after a zero. Remembering the zero instead of
    // looking back one character keeps a string that starts with "x" from being read
    // before its first character.
    if (!SawZero) return EFI_SUCCESS;
    ++String;
  }
  for (; IsDigitOf(*String, Radix); ++String) {
    UINTN Digit = HexDigitValue(*String);
    // Tests before multiplying, because the product itself would wrap. With a 64-bit UINTN, radix
    // 10 and *Data at 1844674407370955161, digit 5 still fits exactly, while digit 6 lowers the
    // limit to 1844674407370955160 and is refused. EndPointer then stays on the digit that did not
    // fit.
    if (*Data > (MAX_UINTN - Digit) / Radix) {
      *Data = MAX_UINTN;
      if (EndPointer != nullptr) *EndPointer = const_cast<CHAR16 *>(String);
      return EFI_UNSUPPORTED;
    }
    *Data = *Data * Radix + Digit;
  }
  if (EndPointer != nullptr) *EndPointer = const_cast<CHAR16 *>(String);
  return EFI_SUCCESS;
}

}  // namespace

UINTN StrLen(IN CONST CHAR16 *String) {
  return String == nullptr ? 0 : InternalLen(String);
}

UINTN StrSize(IN CONST CHAR16 *String) {
  return String == nullptr ? 0 : (InternalLen(String) + 1) * sizeof(CHAR16);
}

UINTN StrnLenS(IN CONST CHAR16 *String, IN UINTN MaxSize) {
  return InternalnLen(String, MaxSize);
}

UINTN StrnSizeS(IN CONST CHAR16 *String, IN UINTN MaxSize) {
  UINTN Length = InternalnLen(String, MaxSize);
  // A length equal to MaxSize means that no NUL was seen, so there is no size to give.
  if (Length >= MaxSize) return 0;
  return (Length + 1) * sizeof(CHAR16);
}

INTN StrCmp(IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString) {
  return InternalCmp(FirstString, SecondString, MAX_UINTN);
}

INTN StrnCmp(IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length) {
  return InternalCmp(FirstString, SecondString, Length);
}

EFI_STATUS StrCpyS(OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source) {
  return InternalCopy(Destination, DestMax, Source, MAX_UINTN);
}

EFI_STATUS StrnCpyS(OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length) {
  return InternalCopy(Destination, DestMax, Source, Length);
}

EFI_STATUS StrCatS(IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0) return EFI_INVALID_PARAMETER;
  UINTN DestLen = StrnLenS(Destination, DestMax);
  // No NUL within DestMax: the destination is not a string of that buffer.
  if (DestLen == DestMax) return EFI_BAD_BUFFER_SIZE;
  // Room counts from the destination's NUL to the end of its buffer and is at least 1 here. With
  // DestMax 8 and "abcde" in place it is 3, so "fg" fits with its NUL and "fgh" does not.
  UINTN Room = DestMax - DestLen;
  UINTN SourceLen = StrnLenS(Source, Room);
  if (Room <= SourceLen) return EFI_BUFFER_TOO_SMALL;
  if (InternalOverlap(Destination, DestMax * sizeof(CHAR16), Source, (SourceLen + 1) * sizeof(CHAR16))) {
    return EFI_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLen; ++Index) Destination[DestLen + Index] = Source[Index];
  Destination[DestLen + SourceLen] = 0;
  return EFI_SUCCESS;
}

UINTN AsciiStrLen(IN CONST CHAR8 *String) {
  return String == nullptr ? 0 : InternalLen(String);
}

UINTN AsciiStrSize(IN CONST CHAR8 *String) {
  return String == nullptr ? 0 : InternalLen(String) + 1;
}

UINTN AsciiStrnLenS(IN CONST CHAR8 *String, IN UINTN MaxSize) {
  return InternalnLen(String, MaxSize);
}

INTN AsciiStrCmp(IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString) {
  // Compare as unsigned bytes so that characters above 0x7F order after ASCII.
  return InternalCmp(reinterpret_cast<CONST UINT8 *>(FirstString), reinterpret_cast<CONST UINT8 *>(SecondString),
                     MAX_UINTN);
}

EFI_STATUS AsciiStrCpyS(OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source) {
  return InternalCopy(Destination, DestMax, Source, MAX_UINTN);
}

EFI_STATUS AsciiStrToUnicodeStrS(IN CONST CHAR8 *Source, OUT CHAR16 *Destination, IN UINTN DestMax) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0) return EFI_INVALID_PARAMETER;
  UINTN SourceLen = AsciiStrnLenS(Source, DestMax);
  if (DestMax <= SourceLen) return EFI_BUFFER_TOO_SMALL;
  if (InternalOverlap(Destination, DestMax * sizeof(CHAR16), Source, SourceLen + 1)) return EFI_ACCESS_DENIED;
  for (UINTN Index = 0; Index < SourceLen; ++Index) {
    // Goes through UINT8 because a signed CHAR8 would be sign-extended: 0xE9 would become 0xFFE9
    // instead of 0x00E9.
    Destination[Index] = static_cast<CHAR16>(static_cast<UINT8>(Source[Index]));
  }
  Destination[SourceLen] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS StrHexToUintnS(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINTN *Data) {
  return InternalStrToUintn(String, EndPointer, Data, 16);
}

EFI_STATUS StrDecimalToUintnS(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINTN *Data) {
  return InternalStrToUintn(String, EndPointer, Data, 10);
}

CHAR16 CharToUpper(IN CHAR16 Char) {
  return (Char >= u'a' && Char <= u'z') ? static_cast<CHAR16>(Char - (u'a' - u'A')) : Char;
}

CHAR8 AsciiCharToUpper(IN CHAR8 Char) {
  return (Char >= 'a' && Char <= 'z') ? static_cast<CHAR8>(Char - ('a' - 'A')) : Char;
}
