// The erase screen and password prompt as the device passes see them, scripted: prompts
// answer from a queue of typed passwords (or Esc), and every call is recorded in order.
#pragma once

#include <string>
#include <vector>

namespace erase_test {

struct UiScript {
  // Each prompt takes the next entry: the password typed, or "<esc>" / "<enter>" for giving up.
  std::vector<std::string> typed;
  size_t next = 0;
  // "prompt ata", "prompt revert", "paint", "sweep <caption>", "popup <message>".
  std::vector<std::string> calls;

  void Reset(std::vector<std::string> passwords = {}) {
    typed = std::move(passwords);
    next = 0;
    calls.clear();
  }
  size_t Count(const std::string &call) const;
};

UiScript &Ui();

}  // namespace erase_test
