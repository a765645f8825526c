// Internal interfaces of SecureEraseDxe shared by its files: the erase screen, the
// password prompt and error pop-up, the device passes and the management reports.
#pragma once

#include "secure_erase/secure_erase_dxe.h"

// Text attributes of the erase screen and its pop-ups.
#define ERASE_ATTR_BAND 0x1Fu     // white on blue
#define ERASE_ATTR_MESSAGE 0x0Fu  // white on black
#define ERASE_ATTR_PATTERN 0x4Eu  // yellow on red: block-pattern rules and the progress bar
#define ERASE_ATTR_CAPTION 0x70u  // black on light gray
#define ERASE_ATTR_POPUP 0x17u    // light gray on blue

// ---- Erase screen ----

// Selects 800 x 600 graphics and the 100 x 31 text mode. EFI_UNSUPPORTED when the console
// lacks graphics or text output, or has no such mode.
[[nodiscard]] EFI_STATUS SetEraseConsoleMode(VOID);
// The start of a run: mode selection (result ignored), cursor hidden, geometry read into
// mErase.EraseScreenColumns and mErase.EraseScreenRows.
VOID TakeOverEraseConsole(VOID);
// Clears and repaints the whole erase screen.
VOID PaintEraseScreen(VOID);
// Shows Caption (may be NULL) and one sweep of the progress bar, about 3 seconds long.
VOID ShowProgressSweep(IN CONST CHAR16 *Caption OPTIONAL);
// Prints Text at (Column, Row) in the message attribute.
VOID PrintAt(IN CONST CHAR16 *Text, IN UINTN Column, IN UINTN Row);
// The ten-second countdown, then the no-OS screen.
VOID ShowShutdownCountdown(VOID);

// ---- Password prompt and pop-ups ----

// Asks for a drive password: IsRevert FALSE for the ATA master password, TRUE for the Opal
// admin password. Password: the caller's zero-filled ERASE_PASSWORD_BUFFER_SIZE bytes.
// EFI_SUCCESS with 1 to 32 ASCII bytes in Password; EFI_ABORTED for Esc before any
// character; EFI_NOT_READY for Esc after typing, or Enter with nothing typed.
[[nodiscard]] EFI_STATUS PromptDrivePassword(IN OUT UINT8 *Password, IN BOOLEAN IsRevert);
// The error pop-up: FailureText and "Press [Enter] to continue"; any key closes it.
VOID ShowErrorPopUp(IN CONST CHAR16 *FailureText);

// ---- Device passes ----
// RemotePassword: the run's ERASE_PASSWORD_BUFFER_SIZE-byte remote password, empty when
// its first byte is 0. EFI_UNSUPPORTED and EFI_ACCESS_DENIED carry the meanings the
// management reports give them.

// Every ATA drive behind the ATA pass-thru controllers, by the ATA Security feature set.
[[nodiscard]] EFI_STATUS EraseAtaDevices(IN CONST UINT8 *RemotePassword);
// Every NVMe namespace, by Format NVM with secure erase; the Opal revert flow runs first.
[[nodiscard]] EFI_STATUS EraseNvmeDevices(IN CONST UINT8 *RemotePassword);
// Reverts locked TCG Opal and Pyrite drives to their factory state.
[[nodiscard]] EFI_STATUS RevertLockedOpalDevices(IN CONST UINT8 *RemotePassword);

// ---- Management controller reports ----

// The message bytes each report carries for a run status.
#define ERASE_REQUEST_CLEAR_LENGTH 4u
#define ERASE_EVENT_REPORT_LENGTH 18u
#define ERASE_RESULT_REPORT_LENGTH 8u
VOID BuildEraseEventReport(IN EFI_STATUS Status, OUT UINT8 (&Message)[ERASE_EVENT_REPORT_LENGTH]);
VOID BuildEraseResultReport(IN EFI_STATUS Status, OUT UINT8 (&Message)[ERASE_RESULT_REPORT_LENGTH]);
// Sends one message when the controller is present and in mode 0; any failure skips it.
VOID SendManagementMessage(IN UINT8 *Message, IN UINT32 Length);
VOID SendEraseRequestClear(VOID);
