// The drive password prompt and the error pop-up, both over CreatePopUp.
#include "common/lib/base_memory.h"
#include "common/lib/popup.h"
#include "common/lib/secret_buffer.h"
#include "secure_erase/secure_erase_internal.h"

namespace {

constexpr CHAR16 kPromptTitle[] = u"Secure erase";
constexpr CHAR16 kPromptRule[] = u"-----------------------------------------------------";
constexpr CHAR16 kAtaPrompt[] = u"Enter hard drives master password to erase the device:";
constexpr CHAR16 kRevertPrompt[] = u"Enter admin revert password to unlock the device:";
constexpr CHAR16 kPressEnter[] = u"Press [Enter] to continue";

constexpr CHAR16 kMaskTyped = u'*';
constexpr CHAR16 kMaskCursor = u'_';

}  // namespace

EFI_STATUS PromptDrivePassword(IN OUT UINT8 *Password, IN BOOLEAN IsRevert) {
  // Typed characters, the key just read and the ASCII result are secrets; the mask line
  // shows only how many characters there are.
  SecretBuffer<ERASE_PASSWORD_BUFFER_SIZE, CHAR16> Typed;
  SecretBuffer<ERASE_PASSWORD_BUFFER_SIZE> Ascii;
  SecretBuffer<1, EFI_INPUT_KEY> Key;
  CHAR16 Mask[ERASE_PASSWORD_BUFFER_SIZE] = {};
  CONST CHAR16 *Prompt = IsRevert ? kRevertPrompt : kAtaPrompt;
  UINTN Count = 0;

  for (;;) {
    Mask[Count] = kMaskCursor;
    Key.Wipe();
    CreatePopUp(ERASE_ATTR_POPUP, Key.Data(), kPromptTitle, kPromptRule, Prompt, Mask, nullptr);
    const UINT16 ScanCode = Key[0].ScanCode;
    const CHAR16 Char = Key[0].UnicodeChar;
    if (ScanCode == SCAN_ESC) return Count == 0 ? EFI_ABORTED : EFI_NOT_READY;
    if (ScanCode != SCAN_NULL) continue;
    if (Char == CHAR_CARRIAGE_RETURN) break;
    if (Char == CHAR_NULL || Char == CHAR_TAB || Char == CHAR_LINEFEED) continue;
    if (Char == CHAR_BACKSPACE) {
      if (Count == 0) continue;
      // The input mark goes, and the last typed character with it.
      Mask[Count] = 0;
      --Count;
      Typed[Count] = 0;
      continue;
    }
    Typed[Count] = Char;
    Mask[Count] = kMaskTyped;
    ++Count;
    if (Count == ERASE_PASSWORD_MAX_LENGTH) {
      Typed[Count] = 0;
      Mask[Count] = 0;
      break;
    }
  }
  if (Count == 0) return EFI_NOT_READY;

  for (UINTN Index = 0; Index < Count; ++Index) Ascii[Index] = static_cast<UINT8>(Typed[Index] & 0xFF);
  CopyMem(Password, Ascii.Data(), ERASE_PASSWORD_MAX_LENGTH);
  return EFI_SUCCESS;
}

VOID ShowErrorPopUp(IN CONST CHAR16 *FailureText) {
  EFI_INPUT_KEY Key = {};
  CreatePopUp(ERASE_ATTR_POPUP, &Key, FailureText, kPressEnter, nullptr);
}
