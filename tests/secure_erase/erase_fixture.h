// An erase machine powered on, with test steps run inside its boot as driver code: the
// driver library set up as the entry point would and the module state fresh.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/lib/uefi_lib.h"
#include "secure_erase/secure_erase_internal.h"
#include "sim/erase_machine/erase_machine.h"

class EraseFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (boot_ != nullptr && !boot_->Ended()) boot_->Stop();
  }

  // A machine with `options`, powered on.
  void PowerOn(const sim::erase::EraseMachineOptions &options = {}) {
    erase_ = sim::erase::BuildEraseMachine(options);
    boot_ = &erase_.machine->PowerOn();
    mErase = SECURE_ERASE_MODULE{};
  }

  // Runs `step` inside the boot at TPL_APPLICATION; fails the test if the boot ended under it.
  template <typename F>
  void InBoot(F step) {
    ASSERT_TRUE(boot_->Run([&] {
      InitializeDriverLibrary(boot_->Platform().CoreImageHandle(), boot_->Platform().SystemTable());
      step();
    }));
  }

  sim::console::TextConsole &Console() { return *erase_.console; }
  sim::keyboard::Keyboard &Keys() { return *erase_.keyboard; }
  uint64_t NowUs() { return boot_->Platform().Clock().NowUs(); }

  sim::erase::EraseMachine erase_;
  sim::Boot *boot_ = nullptr;
};

// Console options for a display already at 800 x 600 in the 100 x 31 text mode.
inline sim::erase::EraseMachineOptions At800x600() {
  sim::erase::EraseMachineOptions options;
  options.console.videoMode = 1;
  options.console.textMode = 2;
  return options;
}

// Console options for a display that has only 640 x 480 (text 80 x 25).
inline sim::erase::EraseMachineOptions Only640x480() {
  sim::erase::EraseMachineOptions options;
  options.console.videoModes = {{640, 480}};
  return options;
}
