// A centred pop-up box on the console that waits for one key (UefiLib CreatePopUp), and the
// platform protocol that may take the pop-up over.
#pragma once

#include "common/uefi/protocols/simple_text_in.h"

#define POPUP_OVERRIDE_PROTOCOL_GUID                 \
  {                                                  \
    0xf31fcbb5, 0xb53d, 0x4215, {                    \
      0x81, 0xdb, 0x61, 0x33, 0xe4, 0xd4, 0x98, 0x6a \
    }                                                \
  }

// Lines is the caller's line list, ended by a NULL entry.
typedef EFI_STATUS(EFIAPI *POPUP_OVERRIDE_CREATE_POPUP)(IN UINTN Attribute, OUT EFI_INPUT_KEY *Key OPTIONAL,
                                                        IN CONST CHAR16 *CONST *Lines);

struct POPUP_OVERRIDE_PROTOCOL {
  POPUP_OVERRIDE_CREATE_POPUP CreatePopUp;
};

// The most lines one pop-up shows; lines after these are not drawn.
#define POPUP_MAX_LINES 16

// CreatePopUp (Attribute, Key, Line, Line, ..., NULL): draws a single-line box in
// Attribute, centred on the current text mode, one row per line, each line centred; the
// box is as wide as the widest line (at most Columns - 2) plus a border on each side, and a
// line too wide for it is cut to end in "...". The console's attribute, cursor position and
// cursor visibility are left as found; what lay under the box is not restored. Then one
// keystroke is read (waiting on WaitForKey while none is ready) into Key, if given.
// When POPUP_OVERRIDE_PROTOCOL is installed the whole call goes to it instead. Nothing is
// drawn without a console, or with no line, or when pool runs out.
VOID CreatePopUp(IN UINTN Attribute, OUT EFI_INPUT_KEY *Key OPTIONAL, ...);
