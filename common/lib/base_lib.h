// CHAR16 and ASCII string functions (BaseLib). Sizes named "Max" count characters,
// sizes named "Size" count bytes. The *S forms return EFI_INVALID_PARAMETER for NULL
// pointers or a zero maximum, EFI_BUFFER_TOO_SMALL when the result and its NUL do not
// fit (the destination is then left unchanged) and EFI_ACCESS_DENIED for overlapping
// source and destination.
#pragma once

#include "common/uefi/base.h"

UINTN StrLen(IN CONST CHAR16 *String);
// Bytes including the terminating NUL.
UINTN StrSize(IN CONST CHAR16 *String);
// Characters before the first NUL among the first MaxSize; 0 for NULL or MaxSize 0. The
// form to use on outside data: it reads no further than MaxSize characters.
UINTN StrnLenS(IN CONST CHAR16 *String, IN UINTN MaxSize);
// Bytes including the NUL, 0 when no NUL lies within MaxSize characters.
UINTN StrnSizeS(IN CONST CHAR16 *String, IN UINTN MaxSize);

// Difference of the first differing characters, 0 when equal.
INTN StrCmp(IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString);
INTN StrnCmp(IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length);

[[nodiscard]] EFI_STATUS StrCpyS(OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source);
// Copies at most Length characters of Source and a NUL.
[[nodiscard]] EFI_STATUS StrnCpyS(OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length);
[[nodiscard]] EFI_STATUS StrCatS(IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source);

UINTN AsciiStrLen(IN CONST CHAR8 *String);
UINTN AsciiStrSize(IN CONST CHAR8 *String);
UINTN AsciiStrnLenS(IN CONST CHAR8 *String, IN UINTN MaxSize);
INTN AsciiStrCmp(IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString);
[[nodiscard]] EFI_STATUS AsciiStrCpyS(OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source);

// Widens an ASCII string; DestMax counts CHAR16s.
[[nodiscard]] EFI_STATUS AsciiStrToUnicodeStrS(IN CONST CHAR8 *Source, OUT CHAR16 *Destination, IN UINTN DestMax);

// Hexadecimal text to a number: leading spaces and tabs are skipped, then leading
// zeros, then an "x" or "X" that follows a zero; digits are read up to the first
// character that is not a hexadecimal digit. No digits gives 0 and EFI_SUCCESS. On
// overflow *Data is MAX_UINTN and EFI_UNSUPPORTED is returned. EndPointer, if given,
// receives the first character not read.
[[nodiscard]] EFI_STATUS StrHexToUintnS(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINTN *Data);
// The same for decimal digits (spaces, tabs and leading zeros skipped).
[[nodiscard]] EFI_STATUS StrDecimalToUintnS(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINTN *Data);

// Upper-cases 'a'..'z'; every other character is returned as it is.
CHAR16 CharToUpper(IN CHAR16 Char);
CHAR8 AsciiCharToUpper(IN CHAR8 Char);
