/*
 * Stands in for the erase screen and the password prompt that the device passes call, with no
 * console or keyboard behind them. Each function appends a line to the call list of one shared
 * script, and the prompt also takes its answer from the script's queue. A test loads the queue
 * with Reset before a run and compares the list afterwards. The script outlives a single test, so
 * it has to be reset between tests.
 */
#include "tests/erase_devices/ui_script.h"

#include <algorithm>

#include "common/lib/base_memory.h"
#include "secure_erase/secure_erase_internal.h"

namespace erase_test {

UiScript &Ui() {
  static UiScript script;
  return script;
}

size_t UiScript::Count(const std::string &call) const {
  return size_t(std::count(calls.begin(), calls.end(), call));
}

namespace {

// Keeps the low byte of each character, which is enough for ASCII captions; a null pointer gives
// an empty string.
std::string Narrow(const CHAR16 *text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += char(*text);
  return out;
}

}  // namespace

}  // namespace erase_test

using erase_test::Ui;

// The call is recorded before the queue is checked, so a prompt without an answer is counted too.
// An empty queue acts like Esc, which keeps a retry loop from running on. No terminator is
// written: bytes after the entry stay as the caller left them.
EFI_STATUS PromptDrivePassword(UINT8 *Password, BOOLEAN IsRevert) {
  erase_test::UiScript &ui = Ui();
  ui.calls.push_back(IsRevert ? "prompt revert" : "prompt ata");
  if (ui.next >= ui.typed.size()) return EFI_ABORTED;
  const std::string &entry = ui.typed[ui.next++];
  if (entry == "<esc>") return EFI_ABORTED;
  if (entry == "<enter>") return EFI_NOT_READY;
  // Straight from the script into the caller's buffer, as the prompt does.
  for (size_t i = 0; i < entry.size() && i < ERASE_PASSWORD_MAX_LENGTH; ++i) Password[i] = static_cast<UINT8>(entry[i]);
  return EFI_SUCCESS;
}

VOID PaintEraseScreen() {
  Ui().calls.push_back("paint");
}

VOID ShowProgressSweep(CONST CHAR16 *Caption) {
  Ui().calls.push_back("sweep " + erase_test::Narrow(Caption));
}

VOID ShowErrorPopUp(CONST CHAR16 *Message) {
  Ui().calls.push_back("popup " + erase_test::Narrow(Message));
}
