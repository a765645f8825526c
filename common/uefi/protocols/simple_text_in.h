// EFI_SIMPLE_TEXT_INPUT_PROTOCOL: keystrokes with their scan codes and characters.
#pragma once

#include "common/uefi/base.h"

// Declares the table through which a caller polls or waits for keystrokes: WaitForKey is signalled
// when a key is available, and ReadKeyStroke then fetches it as an EFI_INPUT_KEY.
#define EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID          \
  {                                                  \
    0x387477c1, 0x69c7, 0x11d2, {                    \
      0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b \
    }                                                \
  }

#define SCAN_NULL 0x0000
#define SCAN_UP 0x0001
#define SCAN_DOWN 0x0002
#define SCAN_RIGHT 0x0003
#define SCAN_LEFT 0x0004
#define SCAN_HOME 0x0005
#define SCAN_END 0x0006
#define SCAN_INSERT 0x0007
#define SCAN_DELETE 0x0008
#define SCAN_PAGE_UP 0x0009
#define SCAN_PAGE_DOWN 0x000A
#define SCAN_F1 0x000B
#define SCAN_F2 0x000C
// Function keys count up from SCAN_F1, so F10 is 0x0B + 9 = 0x14.
#define SCAN_F10 0x0014
#define SCAN_ESC 0x0017

#define CHAR_NULL 0x0000
#define CHAR_BACKSPACE 0x0008
#define CHAR_TAB 0x0009
#define CHAR_LINEFEED 0x000A
#define CHAR_CARRIAGE_RETURN 0x000D

// Keys without a character, such as arrows, set ScanCode and leave UnicodeChar zero; character
// keys do the reverse.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
// Does not block: it returns EFI_NOT_READY when no key is pending.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, OUT EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};
