/*
 * Keeps the observer in one function-local static, which SetAssertionObserver swaps and
 * DebugAssert consults before it ends the boot or the process.
 */
#include "sim/core/assertions.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/lib/debug_lib.h"
#include "sim/core/platform.h"

namespace sim {
namespace {

AssertionObserver &Observer() {
  static AssertionObserver observer;
  return observer;
}

}  // namespace

AssertionObserver SetAssertionObserver(AssertionObserver observer) {
  // The previous observer is moved out to the caller, who can reinstall it later; an empty
  // function switches observing off.
  return std::exchange(Observer(), std::move(observer));
}

}  // namespace sim

VOID DebugAssert(IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {
  const std::string message = std::string("ASSERT ") + (FileName != nullptr ? FileName : "?") + "(" +
                              std::to_string(LineNumber) + "): " + (Description != nullptr ? Description : "");
  if (sim::Observer()) {
    sim::Observer()(message);
    // With no active platform, control falls through to the print and abort below, although the
    // observer has already been told.
    if (sim::Platform *platform = sim::Platform::Active()) platform->Hang(message);
  }
  std::fprintf(stderr, "dxesim: %s\n", message.c_str());
  std::abort();
}
