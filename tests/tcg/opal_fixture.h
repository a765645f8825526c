// A machine with one TPer device and an Opal session record aimed at it; test steps run on
// the boot's own stack with the driver library set up as a driver's entry point would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/lib/uefi_lib.h"
#include "secure_erase/tcg/opal_operations.h"
#include "sim/devices/tper/tper_device.h"
#include "sim/machine/machine.h"

class OpalFixture : public ::testing::Test {
 protected:
  // A fresh machine whose one drive has `config`, powered on.
  void Start(sim::tper::TperConfig config = {}) {
    if (boot_ != nullptr) boot_->Stop();
    machine_ = std::make_unique<sim::Machine>();
    drive_ = std::make_shared<sim::tper::TperDevice>(std::move(config));
    machine_->AddDevice(drive_);
    boot_ = &machine_->PowerOn();
    session_ = {};
    session_.SecurityCommand = drive_->Protocol();
    session_.ComId = drive_->Model().Config().baseComId;
    session_.MediaId = 0;
  }
  void TearDown() override {
    if (boot_ != nullptr) boot_->Stop();
  }

  // Runs `step` inside the boot; fails the test if the boot ended under it.
  template <typename F>
  void InBoot(F step) {
    ASSERT_TRUE(boot_->Run([&] {
      InitializeDriverLibrary(boot_->Platform().CoreImageHandle(), boot_->Platform().SystemTable());
      step();
    }));
  }

  uint64_t NowUs() { return boot_->Platform().Clock().NowUs(); }
  sim::tper::TperModel &Model() { return drive_->Model(); }
  std::vector<std::string> Lines() const { return drive_->Model().ExchangeLines(); }

  std::unique_ptr<sim::Machine> machine_;
  std::shared_ptr<sim::tper::TperDevice> drive_;
  sim::Boot *boot_ = nullptr;
  OPAL_SESSION_RECORD session_{};
};

inline sim::tper::Bytes B(const std::string &text) {
  return sim::tper::Bytes(text.begin(), text.end());
}
