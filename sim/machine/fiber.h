// A stack of its own for running simulated firmware, which can be left at any depth and
// never resumed (a reset or power cut), with the switch annotations AddressSanitizer needs.
#pragma once

#include <ucontext.h>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

namespace sim {

class Fiber {
 public:
  explicit Fiber(size_t stackSize);
  Fiber(const Fiber &) = delete;
  Fiber &operator=(const Fiber &) = delete;
  ~Fiber();

  // Runs `step` on the fiber's stack. True if it returned, false if it was abandoned.
  // An exception leaving `step` is rethrown here.
  bool Run(const std::function<void()> &step);
  // From inside Run: leaves the step for good, back to the Run call.
  [[noreturn]] void Abandon();
  bool InFiber() const { return running_; }

  const uint8_t *Stack() const { return stack_; }
  size_t StackSize() const { return size_; }

 private:
  static void Trampoline();
  [[noreturn]] void SwitchToHost(bool dying);

  uint8_t *stack_;
  size_t size_;
  ucontext_t host_{};
  ucontext_t fiber_{};
  const std::function<void()> *step_ = nullptr;
  std::exception_ptr error_;
  bool running_ = false;
  bool completed_ = false;
  bool abandoned_ = false;  // once abandoned, dead frames may own host objects: never free
  void *hostFakeStack_ = nullptr;
  const void *hostStackBottom_ = nullptr;
  size_t hostStackSize_ = 0;
};

// Reads memory that AddressSanitizer may hold poisoned (dead stack frames).
bool RawContains(const uint8_t *haystack, size_t size, const void *needle, size_t needleSize);

}  // namespace sim
