/*
 * Expands printf-style formats into a caller's buffer, for CHAR16 or CHAR8 output and either width
 * of format string. The public functions are thin wrappers that choose the template types and pass
 * a VA_LIST to InternalVSPrint, which parses each directive into a FIELD and fetches its argument.
 * The Emit helpers then apply width and precision and write through one OutputSink, which carries
 * the position and drops whatever exceeds the capacity. Because of that, the helpers need no
 * bounds checks of their own, and the terminating NUL is stored once at the end.
 */
#include "common/lib/print_lib.h"

#include <type_traits>

namespace {

// A format or string character as a code point: CHAR8 is signed, and a byte above 0x7F
// must widen to U+0080..U+00FF rather than to a sign-extended value.
template <typename CharT>
constexpr UINT32 CodeUnit(CharT Char) {
  // The CHAR8 byte 0xE9 becomes 0xE9 here; widened directly as a negative number it would become
  // 0xFFFFFFE9.
  return static_cast<UINT32>(static_cast<std::make_unsigned_t<CharT>>(Char));
}

// Collects output characters; stops writing at the last slot, which the NUL takes.
template <typename OutT>
struct OutputSink {
  OutT *Buffer;
  UINTN Capacity;  // characters that fit before the NUL
  UINTN Count;

  BOOLEAN Full() const { return Count >= Capacity; }
  void Put(UINT32 Char) {
    if (Full()) return;
    Buffer[Count++] = static_cast<OutT>(Char);
  }
  void Repeat(UINT32 Char, UINTN Times) {
    // Testing Full here as well as in Put ends the loop early, so a huge width costs no more steps
    // than the buffer has room for.
    for (UINTN Index = 0; Index < Times && !Full(); ++Index) Put(Char);
  }
};

constexpr CHAR8 kHexDigits[] = "0123456789ABCDEF";
constexpr CHAR8 kLowerHexDigits[] = "0123456789abcdef";

struct STATUS_NAME {
  EFI_STATUS Status;
  CONST CHAR8 *Name;
};

// Searched from the top by EfiStatusName. A status with no entry here is printed by %r as a
// hexadecimal number.
constexpr STATUS_NAME kStatusNames[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {ENCODE_WARNING(5), "Warning Stale Data"},
    {ENCODE_WARNING(6), "Warning File System"},
    {ENCODE_WARNING(7), "Warning Reset Required"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_RESPONSE, "No Response"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_ICMP_ERROR, "ICMP Error"},
    {EFI_TFTP_ERROR, "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
    {EFI_CRC_ERROR, "CRC Error"},
    {EFI_END_OF_MEDIA, "End of Media"},
    {EFI_END_OF_FILE, "End of File"},
    {EFI_INVALID_LANGUAGE, "Invalid Language"},
    {EFI_COMPROMISED_DATA, "Compromised Data"},
    {ENCODE_ERROR(34), "IP Address Conflict"},
    {ENCODE_ERROR(35), "HTTP Error"},
};

enum : UINT32 {
  kLeftJustify = 1u << 0,
  kPrefixZero = 1u << 1,
  kPrefixSign = 1u << 2,
  kPrefixBlank = 1u << 3,
  kLong = 1u << 4,
  kHasPrecision = 1u << 5,
};

struct FIELD {
  // Width and Precision are 0 when not given. kHasPrecision tells an explicit precision of 0 from
  // none, which matters for strings: 0 prints nothing, none prints the whole text.
  UINT32 Flags;
  UINTN Width;
  UINTN Precision;
};

// Writes a prepared body (sign/prefix, then digits or text) padded to the field width.
template <typename OutT>
void EmitPadded(OutputSink<OutT> &Out, CONST FIELD &Field, UINTN BodyLength, BOOLEAN ZeroPadNumber, CONST CHAR8 *Sign,
                UINTN SignLength, UINTN LeadingZeros, CONST CHAR8 *Digits, UINTN DigitCount) {
  // BodyLength counts the digits alone; the sign and the zeros demanded by the precision are added
  // here before the padding is worked out.
  UINTN Total = SignLength + LeadingZeros + BodyLength;
  UINTN Pad = Field.Width > Total ? Field.Width - Total : 0;
  BOOLEAN Left = (Field.Flags & kLeftJustify) != 0;
  if (!Left && !ZeroPadNumber) Out.Repeat(' ', Pad);
  for (UINTN Index = 0; Index < SignLength; ++Index) Out.Put(static_cast<UINT8>(Sign[Index]));
  // Zero padding goes after the sign and space padding before it: -42 in a width of 6 gives
  // "-00042" with the '0' flag and "   -42" without.
  if (!Left && ZeroPadNumber) Out.Repeat('0', Pad);
  Out.Repeat('0', LeadingZeros);
  for (UINTN Index = 0; Index < DigitCount; ++Index) Out.Put(static_cast<UINT8>(Digits[Index]));
  if (Left) Out.Repeat(' ', Pad);
}

template <typename OutT>
void EmitNumber(OutputSink<OutT> &Out, CONST FIELD &Field, UINT64 Magnitude, BOOLEAN Negative, UINT32 Radix) {
  // The largest 64-bit value takes 20 decimal digits or 16 hexadecimal ones, so 24 is enough for
  // both radixes in use. A smaller radix would need a larger array.
  CHAR8 Digits[24];
  UINTN Count = 0;
  // Digits come out least significant first; reverse them afterwards.
  do {
    // The body runs before the test, so a value of 0 still yields one digit.
    Digits[Count++] = kHexDigits[Magnitude % Radix];
    Magnitude /= Radix;
  } while (Magnitude != 0);
  for (UINTN Low = 0, High = Count - 1; Low < High; ++Low, --High) {
    CHAR8 Swap = Digits[Low];
    Digits[Low] = Digits[High];
    Digits[High] = Swap;
  }
  CHAR8 Sign[1];
  UINTN SignLength = 0;
  // A minus sign takes precedence, then '+', then the blank. The last two are limited to decimal,
  // and they apply to %u as well as %d.
  if (Negative) {
    Sign[SignLength++] = '-';
  } else if (Radix == 10 && (Field.Flags & kPrefixSign) != 0) {
    Sign[SignLength++] = '+';
  } else if (Radix == 10 && (Field.Flags & kPrefixBlank) != 0) {
    Sign[SignLength++] = ' ';
  }
  UINTN LeadingZeros = 0;
  // "%.5d" of 42 has 2 digits and gets 3 leading zeros, giving "00042". A precision below the
  // digit count cuts nothing.
  if ((Field.Flags & kHasPrecision) != 0 && Field.Precision > Count) LeadingZeros = Field.Precision - Count;
  // Left-justifying overrides zero padding, since zeros after the digits would change the number
  // shown.
  BOOLEAN ZeroPad = (Field.Flags & kPrefixZero) != 0 && (Field.Flags & kLeftJustify) == 0;
  EmitPadded(Out, Field, Count, ZeroPad, Sign, SignLength, LeadingZeros, Digits, Count);
}

// Strings of either width, cut to the precision when one is given.
template <typename OutT, typename InT>
void EmitString(OutputSink<OutT> &Out, CONST FIELD &Field, CONST InT *String) {
  // The limit is tested before the character is read, so with a precision the string needs no NUL
  // within that many characters.
  UINTN Limit = (Field.Flags & kHasPrecision) != 0 ? Field.Precision : MAX_UINTN;
  UINTN Length = 0;
  while (Length < Limit && String[Length] != 0) ++Length;
  // Strings are padded with spaces even when the '0' flag is given.
  UINTN Pad = Field.Width > Length ? Field.Width - Length : 0;
  BOOLEAN Left = (Field.Flags & kLeftJustify) != 0;
  if (!Left) Out.Repeat(' ', Pad);
  for (UINTN Index = 0; Index < Length && !Out.Full(); ++Index) {
    UINT32 Char = CodeUnit(String[Index]);
    // CHAR16 text into an ASCII buffer keeps the low byte, as PrintLib does.
    if constexpr (sizeof(OutT) == 1) Char &= 0xFF;
    Out.Put(Char);
  }
  if (Left) Out.Repeat(' ', Pad);
}

template <typename OutT>
void EmitGuid(OutputSink<OutT> &Out, CONST FIELD &Field, CONST EFI_GUID *Guid) {
  if (Guid == nullptr) {
    EmitString(Out, Field, "<null guid>");
    return;
  }
  // 32 digits, 4 hyphens and the NUL.
  CHAR8 Text[37];
  UINTN Length = 0;
  auto Hex = [&](UINT64 Value, UINTN Digits) {
    // Takes the highest nibble first: for 0x1A2B with 4 digits the shifts are 12, 8, 4 and 0,
    // giving "1a2b". Leading zeros are kept, so each group has a fixed length.
    for (UINTN Index = Digits; Index > 0; --Index) Text[Length++] = kLowerHexDigits[(Value >> ((Index - 1) * 4)) & 0xF];
  };
  Hex(Guid->Data1, 8);
  Text[Length++] = '-';
  Hex(Guid->Data2, 4);
  Text[Length++] = '-';
  Hex(Guid->Data3, 4);
  Text[Length++] = '-';
  Hex(Guid->Data4[0], 2);
  Hex(Guid->Data4[1], 2);
  Text[Length++] = '-';
  for (UINTN Index = 2; Index < 8; ++Index) Hex(Guid->Data4[Index], 2);
  Text[Length] = 0;
  EmitString(Out, Field, Text);
}

// Reads a decimal count from the format, saturating rather than wrapping.
template <typename InT>
UINTN ReadCount(CONST InT *&Format) {
  UINTN Value = 0;
  while (*Format >= '0' && *Format <= '9') {
    UINTN Digit = static_cast<UINTN>(*Format - '0');
    // The test is made before multiplying, so the product cannot wrap. Once saturated, the value
    // stays at MAX_UINTN while the remaining digits are still consumed.
    Value = Value > (MAX_UINTN - Digit) / 10 ? MAX_UINTN : Value * 10 + Digit;
    ++Format;
  }
  return Value;
}

template <typename OutT, typename InT>
UINTN InternalVSPrint(OutT *Buffer, UINTN BufferSize, CONST InT *Format, VA_LIST Marker) {
  if (Buffer == nullptr || BufferSize < sizeof(OutT)) return 0;
  // One slot is held back for the NUL: a 9-byte CHAR16 buffer has 4 whole slots and takes 3
  // characters. The size check above keeps the subtraction from wrapping.
  OutputSink<OutT> Out{Buffer, BufferSize / sizeof(OutT) - 1, 0};
  if (Format == nullptr) {
    Buffer[0] = 0;
    return 0;
  }
  // Formatting stops once the buffer is full, so later directives are not parsed and their
  // arguments are not fetched.
  while (*Format != 0 && !Out.Full()) {
    if (*Format != '%') {
      Out.Put(CodeUnit(*Format++));
      continue;
    }
    // Remembers where the '%' stands, so that an unknown conversion can be copied out whole.
    CONST InT *Directive = Format++;
    FIELD Field{0, 0, 0};
    // Flags may come in any order and may repeat. A leading '0' is consumed here, so "%08x"
    // becomes the zero flag and a width of 8.
    for (BOOLEAN MoreFlags = TRUE; MoreFlags;) {
      switch (*Format) {
        case '-':
          Field.Flags |= kLeftJustify;
          ++Format;
          break;
        case '0':
          Field.Flags |= kPrefixZero;
          ++Format;
          break;
        case '+':
          Field.Flags |= kPrefixSign;
          ++Format;
          break;
        case ' ':
          Field.Flags |= kPrefixBlank;
          ++Format;
          break;
        case ',':
          ++Format;
          break;  // thousands separators are not produced
        default:
          MoreFlags = FALSE;
          break;
      }
    }
    if (*Format == '*') {
      // The argument for '*' is fetched as a UINTN, so callers must pass that type and not a plain
      // int. Being unsigned, it cannot ask for left-justifying through a negative value.
      Field.Width = static_cast<UINTN>(VA_ARG(Marker, UINTN));
      ++Format;
    } else {
      Field.Width = ReadCount(Format);
    }
    if (*Format == '.') {
      ++Format;
      Field.Flags |= kHasPrecision;
      if (*Format == '*') {
        Field.Precision = static_cast<UINTN>(VA_ARG(Marker, UINTN));
        ++Format;
      } else {
        // With no digits after the '.', the precision is 0.
        Field.Precision = ReadCount(Format);
      }
    }
    while (*Format == 'l' || *Format == 'L') {
      Field.Flags |= kLong;
      ++Format;
    }
    BOOLEAN Long = (Field.Flags & kLong) != 0;
    switch (*Format) {
      case 'd':
      case 'i': {
        // The length modifier decides which type is fetched, so it must match what the caller
        // passed; a mismatch can also upset the arguments that follow.
        INT64 Value = Long ? VA_ARG(Marker, INT64) : static_cast<INT64>(VA_ARG(Marker, int));
        // Negating as unsigned gives the lowest INT64 its right magnitude of 2^63, which a signed
        // negation would overflow on.
        UINT64 Magnitude = Value < 0 ? static_cast<UINT64>(0) - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
        EmitNumber(Out, Field, Magnitude, Value < 0, 10);
        break;
      }
      case 'u': {
        UINT64 Value = Long ? VA_ARG(Marker, UINT64) : static_cast<UINT64>(VA_ARG(Marker, unsigned int));
        EmitNumber(Out, Field, Value, FALSE, 10);
        break;
      }
      case 'X':
        Field.Flags |= kPrefixZero;
        [[fallthrough]];
      case 'x': {
        UINT64 Value = Long ? VA_ARG(Marker, UINT64) : static_cast<UINT64>(VA_ARG(Marker, unsigned int));
        EmitNumber(Out, Field, Value, FALSE, 16);
        break;
      }
      case 'p': {
        Field.Flags |= kPrefixZero;
        // A width given in the format replaces the default of 16, so "%8p" pads to 8 digits;
        // longer values are still printed in full.
        if (Field.Width == 0) Field.Width = 16;
        EmitNumber(Out, Field, reinterpret_cast<UINTN>(VA_ARG(Marker, VOID *)), FALSE, 16);
        break;
      }
      case 'c': {
        CHAR16 Text[2] = {static_cast<CHAR16>(VA_ARG(Marker, int)), 0};
        // Leaving the switch here also skips the padding, so a NUL character prints nothing
        // whatever the width.
        if (Text[0] == 0) break;  // a NUL character would end the output early
        EmitString(Out, Field, Text);
        break;
      }
      case 's':
      case 'S': {
        CONST CHAR16 *String = VA_ARG(Marker, CONST CHAR16 *);
        if (String == nullptr) {
          EmitString(Out, Field, "<null string>");
        } else {
          EmitString(Out, Field, String);
        }
        break;
      }
      case 'a': {
        CONST CHAR8 *String = VA_ARG(Marker, CONST CHAR8 *);
        EmitString(Out, Field, String == nullptr ? "<null string>" : String);
        break;
      }
      case 'g':
        EmitGuid(Out, Field, VA_ARG(Marker, CONST EFI_GUID *));
        break;
      case 'r': {
        EFI_STATUS Status = VA_ARG(Marker, EFI_STATUS);
        CONST CHAR8 *Name = EfiStatusName(Status);
        if (Name != nullptr) {
          EmitString(Out, Field, Name);
        } else {
          // A status without a name replaces the directive's own width with 16 zero-padded digits.
          Field.Flags |= kPrefixZero;
          Field.Width = 16;
          EmitNumber(Out, Field, Status, FALSE, 16);
        }
        break;
      }
      case '%':
        Out.Put('%');
        break;
      default:
        // Unknown conversion (or the format ended inside one): copy it as text.
        for (CONST InT *Char = Directive; Char < Format; ++Char) Out.Put(CodeUnit(*Char));
        // Format must stay on the NUL so that the outer loop ends; leaving the switch normally
        // would step past the terminator.
        if (*Format == 0) continue;
        Out.Put(CodeUnit(*Format));
        break;
    }
    ++Format;
  }
  // Count is at most Capacity, so this write falls at the latest in the slot held back for it.
  Buffer[Out.Count] = 0;
  return Out.Count;
}

}  // namespace

// The returned text is a string literal, so callers must not free it and may keep the pointer.
CONST CHAR8 *EfiStatusName(IN EFI_STATUS Status) {
  for (CONST STATUS_NAME &Entry : kStatusNames) {
    if (Entry.Status == Status) return Entry.Name;
  }
  return nullptr;
}

// Marker is used up by the call. The caller still has to end it, and needs a VA_COPY made
// beforehand to walk the arguments again.
UINTN UnicodeVSPrint(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN VA_LIST Marker) {
  return InternalVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN UnicodeSPrint(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = InternalVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

// The format's width does not change how arguments are read: %s still takes CHAR16 text and %a
// still takes CHAR8 text.
UINTN UnicodeVSPrintAsciiFormat(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString,
                                IN VA_LIST Marker) {
  return InternalVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN UnicodeSPrintAsciiFormat(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = InternalVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

// CHAR16 text printed through %s loses its high bytes here, so U+0141 comes out as 0x41, the
// letter A.
UINTN AsciiVSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker) {
  return InternalVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN AsciiSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = InternalVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}
