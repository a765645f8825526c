// The erase screen: console mode selection, the banded screen, the progress sweep, messages
// at fixed positions and the countdown of a simulated run.
#include "common/lib/base_lib.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/print_lib.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/graphics_output.h"
#include "common/uefi/protocols/simple_text_out.h"
#include "secure_erase/secure_erase_internal.h"

namespace {

// Tries to switch the console to 800 x 600 graphics with 100 x 31 text, then draws the erase
// screen with plain text output. TakeOverEraseConsole has to run first: it stores the text size in
// mErase, and the painters, the centring and the sweep take their widths and rows from there.
// PaintEraseScreen lays down the bands and the message area, and ShowProgressSweep and PrintAt
// draw over the result. Drawing blocks save the console state, change it and put it back, so they
// can follow one another freely. Drawing is best effort: without a usable ConOut or pool memory a
// block is skipped and no error is reported.
constexpr EFI_GUID kGraphicsOutputGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
constexpr EFI_GUID kSimpleTextOutputGuid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;

constexpr UINT32 kEraseHorizontalResolution = 800;
constexpr UINT32 kEraseVerticalResolution = 600;
constexpr UINTN kEraseTextColumns = 100;
constexpr UINTN kEraseTextRows = 31;

constexpr UINTN kSweepDurationUs = 3000000;
constexpr UINTN kCountdownSeconds = 10;
constexpr UINTN kCountdownStepUs = 1000000;
constexpr UINTN kBlackScreenUs = 5000000;
// Counted in characters, terminator included. The longest text, with "10" in place of %d, has 51
// characters and needs 52 cells, so a longer wording must stay within 57.
constexpr UINTN kCountdownTextLength = 57;
constexpr UINTN kCountdownColumn = 10;
constexpr UINTN kCountdownRow = 10;

constexpr CHAR16 kCountdownFormat[] = u"Disk erase completed. System shutdown in %d seconds";
constexpr CHAR16 kNoOsText[] = u"Operating system not found...";

// What a drawing block changes and puts back when it is done.
struct CONSOLE_STATE {
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

// Callers read ConOut->Mode without a check of their own, so a console that has no Mode counts as
// no console. The pointer is fetched anew for each drawing call rather than cached.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console() {
  if (gST == nullptr || gST->ConOut == nullptr || gST->ConOut->Mode == nullptr) return nullptr;
  return gST->ConOut;
}

// Copies the values because Mode is the console's live record: SetAttribute, SetCursorPosition and
// OutputString change it while a block draws.
CONSOLE_STATE SaveConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) {
  const EFI_SIMPLE_TEXT_OUTPUT_MODE *Mode = ConOut->Mode;
  return {Mode->Attribute, Mode->CursorColumn, Mode->CursorRow, Mode->CursorVisible};
}

VOID RestoreConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut, CONST CONSOLE_STATE &State) {
  (void)ConOut->SetAttribute(ConOut, static_cast<UINTN>(State.Attribute));
  (void)ConOut->SetCursorPosition(ConOut, static_cast<UINTN>(State.CursorColumn), static_cast<UINTN>(State.CursorRow));
  (void)ConOut->EnableCursor(ConOut, State.CursorVisible);
}

// Text is written in the attribute currently set and must be zero-terminated. The cast is there
// because OutputString takes a non-const pointer.
VOID OutputAt(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut, IN CONST CHAR16 *Text, IN UINTN Column, IN UINTN Row) {
  (void)ConOut->SetCursorPosition(ConOut, Column, Row);
  (void)ConOut->OutputString(ConOut, const_cast<CHAR16 *>(Text));
}

// A zero-filled line of the screen's width plus its terminator; NULL when out of pool.
CHAR16 *AllocateLine() {
  return static_cast<CHAR16 *>(AllocateZeroPool((mErase.EraseScreenColumns + 1) * sizeof(CHAR16)));
}

// Writes the first EraseScreenColumns cells and leaves the last one alone, so the terminator from
// AllocateLine survives. The same holds for FillPattern, which lets one buffer be refilled for
// several rows.
VOID FillBlank(CHAR16 *Line) {
  for (UINTN Index = 0; Index < mErase.EraseScreenColumns; ++Index) Line[Index] = u' ';
}

// Full blocks on even columns, spaces on odd ones.
VOID FillPattern(CHAR16 *Line) {
  for (UINTN Index = 0; Index < mErase.EraseScreenColumns; ++Index)
    Line[Index] = (Index % 2 == 0) ? static_cast<CHAR16>(BLOCKELEMENT_FULL_BLOCK) : u' ';
}

// Where a text of Length characters starts when centred; 0 when it is as wide as the screen.
UINTN CentredColumn(IN UINTN Length) {
  const UINTN Columns = mErase.EraseScreenColumns;
  return Length >= Columns ? 0 : (Columns - Length + 1) / 2;
}

// Rows run from FirstRow up to but not including EndRow; if EndRow is not above FirstRow nothing
// is written. Attribute stays set afterwards, so the caller has to restore the console.
VOID WriteLines(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut, CONST CHAR16 *Line, UINTN Attribute, UINTN FirstRow,
                UINTN EndRow) {
  (void)ConOut->SetAttribute(ConOut, Attribute);
  for (UINTN Row = FirstRow; Row < EndRow; ++Row) OutputAt(ConOut, Line, 0, Row);
}

// Rows 1-3 blue with the banner centred on row 2, the pattern rule on row 4.
VOID PaintTopBand(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) {
  CHAR16 *Line = AllocateLine();
  if (Line == nullptr) return;
  const CONSOLE_STATE Saved = SaveConsole(ConOut);
  FillBlank(Line);
  (void)ConOut->SetAttribute(ConOut, ERASE_ATTR_BAND);
  // Rows 1 and 3 are written while the line is still blank; after that the banner goes into the
  // same buffer for row 2.
  OutputAt(ConOut, Line, 0, 1);
  OutputAt(ConOut, Line, 0, 3);
  if (mErase.EraseBannerText != nullptr) {
    const UINTN Length = StrLen(mErase.EraseBannerText);
    const UINTN Start = CentredColumn(Length);
    // A banner wider than the screen starts at column 0 and is cut at the last column, which keeps
    // the terminator in place.
    for (UINTN Index = 0; Index < Length && Start + Index < mErase.EraseScreenColumns; ++Index)
      Line[Start + Index] = mErase.EraseBannerText[Index];
  }
  OutputAt(ConOut, Line, 0, 2);
  FillPattern(Line);
  (void)ConOut->SetAttribute(ConOut, ERASE_ATTR_PATTERN);
  OutputAt(ConOut, Line, 0, 4);
  RestoreConsole(ConOut, Saved);
  FreePool(Line);
}

// Black rows from 5 up to the bottom band.
VOID PaintMessageArea(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) {
  CHAR16 *Line = AllocateLine();
  if (Line == nullptr) return;
  const CONSOLE_STATE Saved = SaveConsole(ConOut);
  FillBlank(Line);
  const UINTN Rows = mErase.EraseScreenRows;
  // With 31 rows this blackens rows 5 to 27. Row 27 is then overwritten by the pattern rule of
  // PaintBottomBand, so the message area has to be painted first. With 3 rows or fewer the end is
  // set to 0, because Rows - 3 would wrap to a huge number.
  WriteLines(ConOut, Line, ERASE_ATTR_MESSAGE, 5, Rows > 3 ? Rows - 3 : 0);
  RestoreConsole(ConOut, Saved);
  FreePool(Line);
}

// The last three rows blue, the pattern rule just above them.
VOID PaintBottomBand(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) {
  const UINTN Rows = mErase.EraseScreenRows;
  // The band and its rule take four rows; with fewer, Rows - 4 would wrap. On 31 rows the band
  // covers rows 28 to 30 and the rule sits on row 27.
  if (Rows < 4) return;
  CHAR16 *Line = AllocateLine();
  if (Line == nullptr) return;
  const CONSOLE_STATE Saved = SaveConsole(ConOut);
  FillBlank(Line);
  WriteLines(ConOut, Line, ERASE_ATTR_BAND, Rows - 3, Rows);
  FillPattern(Line);
  WriteLines(ConOut, Line, ERASE_ATTR_PATTERN, Rows - 4, Rows - 3);
  RestoreConsole(ConOut, Saved);
  FreePool(Line);
}

// Graphics already at 800 x 600: the first 100 x 31 text mode, unless it is current.
EFI_STATUS SelectEraseTextMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Text) {
  UINTN Columns = 0;
  UINTN Rows = 0;
  if (!EFI_ERROR(Text->QueryMode(Text, static_cast<UINTN>(Text->Mode->Mode), &Columns, &Rows)) &&
      Columns == kEraseTextColumns && Rows == kEraseTextRows) {
    return EFI_SUCCESS;
  }
  // Modes that fail the query are skipped, since text mode numbers may have gaps. The result of
  // SetMode is not looked at: finding a matching mode is what counts as success.
  for (INT32 Mode = 0; Mode < Text->Mode->MaxMode; ++Mode) {
    if (EFI_ERROR(Text->QueryMode(Text, static_cast<UINTN>(Mode), &Columns, &Rows))) continue;
    if (Columns != kEraseTextColumns || Rows != kEraseTextRows) continue;
    (void)Text->SetMode(Text, static_cast<UINTN>(Mode));
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Accepts a null Info and answers FALSE, so callers can pass on whatever a mode query left behind.
BOOLEAN IsEraseResolution(CONST EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info) {
  return Info != nullptr && Info->HorizontalResolution == kEraseHorizontalResolution &&
         Info->VerticalResolution == kEraseVerticalResolution;
}

// After a graphics mode switch the text consoles are reconnected so they pick up the new
// geometry.
VOID ReconnectTextConsoles() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&kSimpleTextOutputGuid), nullptr, &Count,
                                        &Handles))) {
    return;
  }
  // All handles are disconnected before the first one is connected again, using the list taken
  // beforehand. The TRUE makes the reconnect recursive, so child controllers come back as well.
  for (UINTN Index = 0; Index < Count; ++Index) (void)gBS->DisconnectController(Handles[Index], nullptr, nullptr);
  for (UINTN Index = 0; Index < Count; ++Index) (void)gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  FreePool(Handles);
}

}  // namespace

// Returns EFI_SUCCESS when the display is already at 800 x 600 and has a 100 x 31 text mode, or
// after a successful switch to 800 x 600. Both protocols must sit on the console output handle;
// otherwise nothing is changed and the result is EFI_UNSUPPORTED.
EFI_STATUS SetEraseConsoleMode(VOID) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, const_cast<EFI_GUID *>(&kGraphicsOutputGuid), &Interface)) ||
      Interface == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface);
  Interface = nullptr;
  if (EFI_ERROR(
          gBS->HandleProtocol(gST->ConsoleOutHandle, const_cast<EFI_GUID *>(&kSimpleTextOutputGuid), &Interface)) ||
      Interface == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Text = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Interface);
  if (Gop->Mode == nullptr || Text->Mode == nullptr) return EFI_UNSUPPORTED;

  BOOLEAN Switched = FALSE;
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; ++Mode) {
    UINTN SizeOfInfo = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    const EFI_STATUS Status = Gop->QueryMode(Gop, Mode, &SizeOfInfo, &Info);
    // Evaluated before Info is freed, because the test reads its contents. The size check comes
    // before any field is read.
    const BOOLEAN Wanted =
        !EFI_ERROR(Status) && SizeOfInfo >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) && IsEraseResolution(Info);
    FreePool(Info);
    if (!Wanted) continue;
    // The current mode is compared only once the loop meets an 800 x 600 mode. If the display
    // already has that resolution, just the text mode is chosen, with no graphics switch and no
    // reconnect.
    if (IsEraseResolution(Gop->Mode->Info)) return SelectEraseTextMode(Text);
    // A mode that refuses to be set does not end the search; a later one with the same resolution
    // may still work.
    if (!EFI_ERROR(Gop->SetMode(Gop, Mode))) {
      Switched = TRUE;
      break;
    }
  }
  if (!Switched) return EFI_UNSUPPORTED;
  ReconnectTextConsoles();
  return EFI_SUCCESS;
}

VOID TakeOverEraseConsole(VOID) {
  (void)SetEraseConsoleMode();
  // The size is cleared first and filled in only after a successful query. If that fails it stays
  // 0 x 0: the blank lines are empty, no band rows are written and ShowProgressSweep returns at
  // once. The query must follow the mode change, which can alter the text size.
  mErase.EraseScreenColumns = 0;
  mErase.EraseScreenRows = 0;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Console();
  if (ConOut == nullptr) return;
  (void)ConOut->EnableCursor(ConOut, FALSE);
  UINTN Columns = 0;
  UINTN Rows = 0;
  if (EFI_ERROR(ConOut->QueryMode(ConOut, static_cast<UINTN>(ConOut->Mode->Mode), &Columns, &Rows))) return;
  mErase.EraseScreenColumns = Columns;
  mErase.EraseScreenRows = Rows;
}

// The cursor is hidden before the painters run, so the state they save and restore has it hidden
// too. ClearScreen wipes everything drawn earlier, which means messages must be printed again
// after each call.
VOID PaintEraseScreen(VOID) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Console();
  if (ConOut == nullptr) return;
  (void)ConOut->EnableCursor(ConOut, FALSE);
  (void)ConOut->ClearScreen(ConOut);
  PaintTopBand(ConOut);
  PaintMessageArea(ConOut);
  PaintBottomBand(ConOut);
  (void)ConOut->SetCursorPosition(ConOut, 5, 5);
}

VOID ShowProgressSweep(IN CONST CHAR16 *Caption OPTIONAL) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Console();
  if (ConOut == nullptr) return;
  const UINTN Columns = mErase.EraseScreenColumns;
  const UINTN Rows = mErase.EraseScreenRows;
  // On a 100 x 31 screen the bar is 33 cells wide and starts at column 33, on rows 16 and 17, with
  // the caption on row 14. A step then lasts 3000000 / 33 = 90909 us, and 32 steps take about 2.9
  // s. Fewer than 3 columns give a width of 0, and the early return also avoids dividing by it.
  const UINTN Width = Columns / 3;
  if (Width == 0) return;
  const UINTN BarColumn = (Columns - Width) / 2;
  const UINTN BarRow = Rows / 2 + 1;
  const UINTN StepUs = kSweepDurationUs / Width;

  CHAR16 *Bar = static_cast<CHAR16 *>(AllocateZeroPool((Width + 1) * sizeof(CHAR16)));
  if (Bar == nullptr) return;
  const CONSOLE_STATE Saved = SaveConsole(ConOut);
  if (Caption != nullptr && Rows >= 2) {
    (void)ConOut->SetAttribute(ConOut, ERASE_ATTR_CAPTION);
    OutputAt(ConOut, Caption, CentredColumn(StrLen(Caption)), Rows / 2 - 1);
  }
  for (UINTN Index = 0; Index < Width; ++Index) Bar[Index] = u' ';
  (void)ConOut->SetAttribute(ConOut, ERASE_ATTR_PATTERN);
  // A two-cell block moves right one cell per step; cell 0 stays empty.
  for (UINTN Index = 1; Index < Width; ++Index) {
    Bar[Index] = BLOCKELEMENT_FULL_BLOCK;
    // The test keeps the leading cell off the terminator, so in the last step the block is one
    // cell wide. Clearing the trailing cell after the stall is what makes the block move: cells 1
    // and 2, then 2 and 3.
    if (Index + 1 < Width) Bar[Index + 1] = BLOCKELEMENT_FULL_BLOCK;
    OutputAt(ConOut, Bar, BarColumn, BarRow);
    OutputAt(ConOut, Bar, BarColumn, BarRow + 1);
    (void)gBS->Stall(StepUs);
    Bar[Index] = u' ';
  }
  RestoreConsole(ConOut, Saved);
  FreePool(Bar);
}

// Neither wraps nor centres the text, and puts attribute and cursor back afterwards, so a message
// does not disturb what is drawn next.
VOID PrintAt(IN CONST CHAR16 *Text, IN UINTN Column, IN UINTN Row) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Console();
  if (ConOut == nullptr || Text == nullptr) return;
  const CONSOLE_STATE Saved = SaveConsole(ConOut);
  (void)ConOut->SetAttribute(ConOut, ERASE_ATTR_MESSAGE);
  OutputAt(ConOut, Text, Column, Row);
  RestoreConsole(ConOut, Saved);
}

VOID ShowShutdownCountdown(VOID) {
  // Counts 10 down to 1, one second each. Seconds is unsigned, so the loop has to stop at 0 and
  // must not test for a negative value.
  for (UINTN Seconds = kCountdownSeconds; Seconds >= 1; --Seconds) {
    CHAR16 Text[kCountdownTextLength] = {};
    (void)UnicodeSPrint(Text, sizeof(Text), kCountdownFormat, static_cast<int>(Seconds));
    // Repainting first removes the previous number; PrintAt has to come after it or the text would
    // be cleared.
    PaintEraseScreen();
    PrintAt(Text, kCountdownColumn, kCountdownRow);
    (void)gBS->Stall(kCountdownStepUs);
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Console();
  if (ConOut != nullptr) {
    CHAR16 *Line = AllocateLine();
    if (Line != nullptr) {
      const CONSOLE_STATE Saved = SaveConsole(ConOut);
      FillBlank(Line);
      // Blackens from row 0 to the last row, bands included, unlike PaintMessageArea. The screen
      // stays that way for 5 s before the last text appears.
      WriteLines(ConOut, Line, ERASE_ATTR_MESSAGE, 0, mErase.EraseScreenRows);
      RestoreConsole(ConOut, Saved);
      FreePool(Line);
    }
  }
  (void)gBS->Stall(kBlackScreenUs);
  PrintAt(kNoOsText, 1, 1);
}
