/*
 * Runs a callable on a separately allocated stack and returns to the caller when it finishes or is
 * abandoned part way. Run builds a new context and swaps to Trampoline, which calls the step. A
 * finished step and Abandon both leave through SwitchToHost, which resumes Run just after its
 * swapcontext. Around each switch, StartSwitch must come before it on the old stack and
 * FinishSwitch after it on the new one.
 */
#include "sim/machine/fiber.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#endif

#ifdef SIM_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {

namespace {

// makecontext portably passes only int arguments, so Run leaves the fiber's pointer here for
// Trampoline to pick up on entry.
thread_local Fiber *gStarting = nullptr;

// Stacks of abandoned fibers stay reachable for the life of the process: frames left on
// them may own host objects, which would otherwise show up as leaks.
std::vector<uint8_t *> &Graveyard() {
  static auto *stacks = new std::vector<uint8_t *>();
  return *stacks;
}
std::mutex gGraveyardLock;

void StartSwitch(void **fakeStackSave, const void *bottom, size_t size) {
#ifdef SIM_ASAN
  __sanitizer_start_switch_fiber(fakeStackSave, bottom, size);
#endif
}

void FinishSwitch(void *fakeStackSave, const void **bottomOld, size_t *sizeOld) {
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(fakeStackSave, bottomOld, sizeOld);
#endif
}

void Unpoison(void *address, size_t size) {
#ifdef SIM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(address, size);
#endif
}

}  // namespace

Fiber::Fiber(size_t stackSize) : stack_(static_cast<uint8_t *>(std::malloc(stackSize))), size_(stackSize) {
  if (stack_ == nullptr) std::abort();
  std::memset(stack_, 0, size_);
}

Fiber::~Fiber() {
  Unpoison(stack_, size_);
  if (abandoned_) {
    std::lock_guard<std::mutex> lock(gGraveyardLock);
    Graveyard().push_back(stack_);
  } else {
    std::free(stack_);
  }
}

void Fiber::Trampoline() {
  Fiber *self = gStarting;
  // A first entry has no fake stack to restore, hence the null. Under AddressSanitizer the call
  // also yields the host stack bounds that SwitchToHost needs.
  FinishSwitch(nullptr, &self->hostStackBottom_, &self->hostStackSize_);
  try {
    (*self->step_)();
  } catch (...) {
    // An exception cannot unwind past the bottom of this stack, so it is carried over to Run.
    self->error_ = std::current_exception();
  }
  self->completed_ = true;
  self->SwitchToHost(true);
}

void Fiber::SwitchToHost(bool dying) {
  // The fiber's frames are done with either way: a finished step, or an abandoned one.
  (void)dying;
  // The null save slot tells AddressSanitizer that this stack is being left for good.
  StartSwitch(nullptr, hostStackBottom_, hostStackSize_);
  setcontext(&host_);
  std::abort();
}

bool Fiber::Run(const std::function<void()> &step) {
  // A nested call is already on this stack, and a new context would overwrite the frames in use.
  if (running_) {
    step();
    return true;
  }
  // Frames abandoned earlier may have left poisoned redzones behind.
  Unpoison(stack_, size_);
  step_ = &step;
  completed_ = false;
  error_ = nullptr;
  if (getcontext(&fiber_) != 0) std::abort();
  fiber_.uc_stack.ss_sp = stack_;
  fiber_.uc_stack.ss_size = size_;
  fiber_.uc_link = nullptr;
  makecontext(&fiber_, &Fiber::Trampoline, 0);
  gStarting = this;
  running_ = true;
  StartSwitch(&hostFakeStack_, stack_, size_);
  if (swapcontext(&host_, &fiber_) != 0) std::abort();
  FinishSwitch(hostFakeStack_, nullptr, nullptr);
  running_ = false;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  return completed_;
}

void Fiber::Abandon() {
  abandoned_ = true;
  SwitchToHost(true);
}

// Bytes are compared by hand because AddressSanitizer intercepts memcmp. With size 5 and
// needleSize 3, the last start tried is i = 2.
__attribute__((no_sanitize("address"))) bool RawContains(const uint8_t *haystack, size_t size, const void *needle,
                                                         size_t needleSize) {
  const auto *n = static_cast<const uint8_t *>(needle);
  if (needleSize == 0) return true;
  if (size < needleSize) return false;
  for (size_t i = 0; i + needleSize <= size; ++i) {
    if (haystack[i] != n[0]) continue;
    size_t k = 1;
    while (k < needleSize && haystack[i + k] == n[k]) ++k;
    if (k == needleSize) return true;
  }
  return false;
}

}  // namespace sim
