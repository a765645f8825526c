// What the device passes use of the erase screen and the password prompt.
#pragma once

#include "common/uefi/base.h"

// Password buffers are ERASE_PASSWORD_BUFFER_SIZE bytes: up to 32 ASCII characters and a zero.
#define ERASE_PASSWORD_MAX_LENGTH 32u
#define ERASE_PASSWORD_BUFFER_SIZE 33u

// Asks for a drive password (IsRevert TRUE: the Opal admin password). EFI_SUCCESS with 1 to 32
// characters in Password; EFI_ABORTED or EFI_NOT_READY when the user gave up.
[[nodiscard]] EFI_STATUS PromptDrivePassword(IN OUT CHAR8 *Password, IN BOOLEAN IsRevert);
// Clears and repaints the whole erase screen.
VOID PaintEraseScreen();
// The caption (may be NULL) and one sweep of the progress bar, about 3 s.
VOID ShowProgressSweep(IN CONST CHAR16 *Caption OPTIONAL);
// The error pop-up: Message and "Press [Enter] to continue"; returns after any key.
VOID ShowErasePopUp(IN CONST CHAR16 *Message);
