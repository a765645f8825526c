// Formatting into caller buffers (PrintLib). Buffer sizes are in bytes; output is always
// NUL-terminated within the buffer (nothing is written when it cannot hold the NUL) and
// cut at its end. Each function returns the characters written, without the NUL.
//
// Conversions: %d %u %x %X %p %c %s %a %g %r %%, with the flags '-' (left-justify),
// '0' (pad with zeros), '+', ' ', a width (digits or '*'), a precision ('.' digits or '*':
// minimum digits for numbers, maximum characters for strings) and the length modifiers
// 'l', 'L' or "ll" for 64-bit arguments (without one, numbers are 32-bit int).
//   %x, %X  hexadecimal with upper-case digits; %X pads with zeros to its width, so
//           "%4X" of 100 gives "0064", while %x pads with spaces unless '0' is given
//   %s      a CHAR16 string in every function; %a an ASCII string; NULL prints
//           "<null string>"
//   %c      a CHAR16 character (passed as int)
//   %g      an EFI_GUID pointer, registry form in lower case
//   %r      an EFI_STATUS, by name ("Success", "Not Found", ...)
//   %p      a pointer, 16 hexadecimal digits
// Line ends are copied as they are.
#pragma once

#include "common/uefi/base.h"

typedef __builtin_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_va_start(Marker, Parameter)
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_va_end(Marker)
#define VA_COPY(Dest, Start) __builtin_va_copy(Dest, Start)

UINTN UnicodeSPrint(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...);
UINTN UnicodeVSPrint(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN VA_LIST Marker);
// ASCII format, CHAR16 output.
UINTN UnicodeSPrintAsciiFormat(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN UnicodeVSPrintAsciiFormat(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString,
                                IN VA_LIST Marker);
UINTN AsciiSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN AsciiVSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker);

// The %r text of Status, or NULL for a value without a name.
CONST CHAR8 *EfiStatusName(IN EFI_STATUS Status);
