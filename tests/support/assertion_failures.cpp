// A failed ASSERT in firmware code fails the running test (and ends its boot) instead of
// aborting the whole test executable.
#include <gtest/gtest.h>

#include "sim/core/assertions.h"

namespace {

const bool kInstalled = [] {
  sim::SetAssertionObserver([](const std::string &message) { ADD_FAILURE() << message; });
  return true;
}();

}  // namespace
