// The simulator's instance of DebugAssert (common/lib/debug_lib.h). With an observer (the
// test runner installs one that fails the running test) a failed assertion in firmware code
// is reported to it and ends the boot as a hang whose reason names the assertion, so the
// transcript shows it. Without an observer (dxesim, the fuzz targets), or without a machine
// to end the boot, it prints the message and aborts the process.
#pragma once

#include <functional>
#include <string>

namespace sim {

using AssertionObserver = std::function<void(const std::string &message)>;

// Installs the observer told of every failed assertion; returns the one it replaces.
AssertionObserver SetAssertionObserver(AssertionObserver observer);

}  // namespace sim
