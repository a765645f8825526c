/*
 * Shows a box of text lines and holds the caller until a key is pressed, unless an installed
 * override takes the call. CreatePopUp gathers its variable arguments into a NULL-ended array,
 * then either hands that array to the override and returns, or passes it to DrawPopUp and
 * afterwards to WaitForOneKey. DrawPopUp reports no result, so the key is awaited even when
 * nothing could be drawn. The helpers use gST and gBS unchecked and rely on the test at the top of
 * CreatePopUp.
 */
#include "common/lib/popup.h"

#include "common/lib/base_lib.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/print_lib.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/simple_text_out.h"

namespace {

constexpr EFI_GUID kPopUpOverrideGuid = POPUP_OVERRIDE_PROTOCOL_GUID;

// A keyboard that reports errors instead of "no key yet" is read again after this pause,
// so a failing device cannot make the pop-up spin without time passing.
constexpr UINTN kKeyRetryStallUs = 10000;

constexpr CHAR16 kEllipsis[] = u"...";

// Reads one keystroke, waiting on WaitForKey while none is ready.
VOID WaitForOneKey(OUT EFI_INPUT_KEY *Key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = gST->ConIn;
  if (ConIn == nullptr || ConIn->ReadKeyStroke == nullptr) {
    // No keyboard: nothing to read, but a caller that asks again must not spin in place.
    (void)gBS->Stall(kKeyRetryStallUs);
    // Key is left untouched on this path, so a caller that passes its own Key should set it
    // beforehand.
    return;
  }
  for (;;) {
    const EFI_STATUS Status = ConIn->ReadKeyStroke(ConIn, Key);
    if (!EFI_ERROR(Status)) return;
    if (Status == EFI_NOT_READY && ConIn->WaitForKey != nullptr) {
      UINTN Index = 0;
      // A signalled event does not prove a keystroke is ready, so the read is tried again. If the
      // wait itself fails, control falls through to the stall and the loop polls.
      if (!EFI_ERROR(gBS->WaitForEvent(1, &ConIn->WaitForKey, &Index))) continue;
    }
    (void)gBS->Stall(kKeyRetryStallUs);
  }
}

// One row of the box: Left, Width cells of Fill with Text centred (cut to end in "..."
// when wider), Right.
VOID BuildRow(OUT CHAR16 *Row, IN UINTN Width, IN CHAR16 Left, IN CHAR16 Fill, IN CHAR16 Right,
              IN CONST CHAR16 *Text OPTIONAL) {
  // Row must have room for Width + 3 characters: two borders, Width cells and the NUL.
  Row[0] = Left;
  for (UINTN Index = 0; Index < Width; ++Index) Row[1 + Index] = Fill;
  Row[1 + Width] = Right;
  Row[2 + Width] = 0;
  if (Text == nullptr) return;
  const UINTN Length = StrLen(Text);
  if (Length <= Width) {
    // An odd spare cell goes to the right: 5 characters in a width of 10 start at index 3, leaving
    // 2 blanks before and 3 after.
    const UINTN Start = 1 + (Width - Length) / 2;
    for (UINTN Index = 0; Index < Length; ++Index) Row[Start + Index] = Text[Index];
    return;
  }
  const UINTN EllipsisLength = ARRAY_SIZE(kEllipsis) - 1;
  // A width of 8 keeps 5 characters and adds the dots. Below a width of 3 nothing is kept and the
  // dots themselves are cut to fit.
  const UINTN Kept = Width > EllipsisLength ? Width - EllipsisLength : 0;
  for (UINTN Index = 0; Index < Kept; ++Index) Row[1 + Index] = Text[Index];
  for (UINTN Index = Kept; Index < Width; ++Index) Row[1 + Index] = kEllipsis[Index - Kept];
}

// Draws the box for Lines (Count of them) on the console out.
VOID DrawPopUp(IN UINTN Attribute, IN CONST CHAR16 *CONST *Lines, IN UINTN Count) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  if (ConOut == nullptr || ConOut->Mode == nullptr || Count == 0) return;
  UINTN Columns = 0;
  UINTN Rows = 0;
  if (EFI_ERROR(ConOut->QueryMode(ConOut, static_cast<UINTN>(ConOut->Mode->Mode), &Columns, &Rows))) return;
  if (Columns < 3 || Rows < 3) return;
  // Two rows are reserved for the borders, and the lines that do not fit are dropped from the end.
  // The early return above keeps this subtraction from wrapping.
  if (Count > Rows - 2) Count = Rows - 2;

  UINTN Width = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    const UINTN Length = StrLen(Lines[Index]);
    if (Length > Width) Width = Length;
  }
  if (Width > Columns - 2) Width = Columns - 2;
  // On an 80 by 25 screen, two lines with a longest of 20 give column 29 and top row 10, so the
  // bottom border lands on row 13.
  const UINTN Column = (Columns - (Width + 2)) / 2;
  const UINTN Top = (Rows - (Count + 2)) / 2;

  CHAR16 *Row = static_cast<CHAR16 *>(AllocateZeroPool((Width + 3) * sizeof(CHAR16)));
  if (Row == nullptr) return;

  // Copied before the first console change, because the calls below update the Mode structure as
  // they run.
  const INT32 SavedAttribute = ConOut->Mode->Attribute;
  const INT32 SavedColumn = ConOut->Mode->CursorColumn;
  const INT32 SavedRow = ConOut->Mode->CursorRow;
  const BOOLEAN SavedVisible = ConOut->Mode->CursorVisible;
  (void)ConOut->EnableCursor(ConOut, FALSE);
  (void)ConOut->SetAttribute(ConOut, Attribute);

  BuildRow(Row, Width, BOXDRAW_DOWN_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_DOWN_LEFT, nullptr);
  (void)ConOut->SetCursorPosition(ConOut, Column, Top);
  (void)ConOut->OutputString(ConOut, Row);
  for (UINTN Index = 0; Index < Count; ++Index) {
    BuildRow(Row, Width, BOXDRAW_VERTICAL, u' ', BOXDRAW_VERTICAL, Lines[Index]);
    (void)ConOut->SetCursorPosition(ConOut, Column, Top + 1 + Index);
    (void)ConOut->OutputString(ConOut, Row);
  }
  BuildRow(Row, Width, BOXDRAW_UP_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_UP_LEFT, nullptr);
  (void)ConOut->SetCursorPosition(ConOut, Column, Top + Count + 1);
  (void)ConOut->OutputString(ConOut, Row);

  (void)ConOut->SetAttribute(ConOut, static_cast<UINTN>(SavedAttribute));
  (void)ConOut->SetCursorPosition(ConOut, static_cast<UINTN>(SavedColumn), static_cast<UINTN>(SavedRow));
  (void)ConOut->EnableCursor(ConOut, SavedVisible);
  FreePool(Row);
}

}  // namespace

VOID CreatePopUp(IN UINTN Attribute, OUT EFI_INPUT_KEY *Key OPTIONAL, ...) {
  if (gST == nullptr || gBS == nullptr) return;
  // The extra slot stays null even with POPUP_MAX_LINES lines, which gives the override the
  // NULL-ended list it expects.
  CONST CHAR16 *Lines[POPUP_MAX_LINES + 1] = {};
  UINTN Count = 0;
  VA_LIST Marker;
  VA_START(Marker, Key);
  for (;;) {
    CONST CHAR16 *Line = VA_ARG(Marker, CONST CHAR16 *);
    // The list must end in NULL, since that is what stops the reading when there are fewer than
    // POPUP_MAX_LINES lines.
    if (Line == nullptr || Count == POPUP_MAX_LINES) break;
    Lines[Count++] = Line;
  }
  VA_END(Marker);

  VOID *Interface = nullptr;
  // An override with a null function pointer counts as absent, and the built-in box is used.
  if (!EFI_ERROR(gBS->LocateProtocol(&kPopUpOverrideGuid, nullptr, &Interface)) && Interface != nullptr) {
    POPUP_OVERRIDE_PROTOCOL *Override = static_cast<POPUP_OVERRIDE_PROTOCOL *>(Interface);
    if (Override->CreatePopUp != nullptr) {
      (void)Override->CreatePopUp(Attribute, Key, Lines);
      return;
    }
  }

  DrawPopUp(Attribute, Lines, Count);
  EFI_INPUT_KEY LocalKey = {};
  WaitForOneKey(Key != nullptr ? Key : &LocalKey);
}
