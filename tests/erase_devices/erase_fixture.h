// A machine with ATA controllers, NVMe controllers and TPers, whose erase passes run inside a
// boot with the driver library set up as the driver's entry point does it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/lib/secret_buffer.h"
#include "common/lib/uefi_lib.h"
#include "secure_erase/erase_settings.h"
#include "secure_erase/secure_erase_internal.h"
#include "sim/devices/ata/ata_controller.h"
#include "sim/devices/nvme/nvme_controller.h"
#include "sim/devices/tper/tper_device.h"
#include "sim/machine/machine.h"
#include "tests/erase_devices/ui_script.h"

namespace erase_test {

inline const std::string kTemporary = TemporaryAtaPassword;

class EraseFixture : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // A new machine without devices (for one case of a table).
  void Fresh() {
    if (boot_ != nullptr) boot_->Stop();
    boot_ = nullptr;
    machine_ = std::make_unique<sim::Machine>();
    Ui().Reset();
  }
  void TearDown() override {
    if (boot_ != nullptr) boot_->Stop();
  }

  std::shared_ptr<sim::ata::AtaController> AddAta(std::string name = "ata0") {
    auto controller = std::make_shared<sim::ata::AtaController>(std::move(name));
    machine_->AddDevice(controller);
    return controller;
  }
  std::shared_ptr<sim::ata::AtaDrive> AddDrive(sim::ata::AtaController &controller, uint16_t port,
                                               sim::ata::AtaDriveConfig config = {},
                                               uint16_t multiplierPort = sim::ata::kNoPortMultiplier) {
    auto drive = std::make_shared<sim::ata::AtaDrive>(std::move(config));
    controller.AddDrive(port, drive, multiplierPort);
    return drive;
  }
  std::shared_ptr<sim::nvme::NvmeController> AddNvme(sim::nvme::NvmeControllerConfig config = {}) {
    auto controller = std::make_shared<sim::nvme::NvmeController>(std::move(config));
    machine_->AddDevice(controller);
    return controller;
  }
  // A TPer added after the drives it sits on.
  std::shared_ptr<sim::tper::TperDevice> AddTper(sim::tper::TperConfig config = {}, std::string name = "tper") {
    auto tper = std::make_shared<sim::tper::TperDevice>(std::move(config), std::move(name));
    machine_->AddDevice(tper);
    return tper;
  }

  // Powers on (a new boot) and runs `pass` with `remote` as the remote password; returns
  // its status, or EFI_ABORTED plus a failed expectation if the boot ended under it.
  template <typename PASS>
  EFI_STATUS Run(PASS pass, const std::string &remote = "") {
    if (boot_ != nullptr) boot_->Stop();
    boot_ = &machine_->PowerOn();
    EFI_STATUS status = EFI_ABORTED;
    remote_ = remote;
    bool returned = boot_->Run([&] {
      InitializeDriverLibrary(boot_->Platform().CoreImageHandle(), boot_->Platform().SystemTable());
      SecretBuffer<ERASE_PASSWORD_BUFFER_SIZE> password;
      for (size_t i = 0; i < remote_.size() && i < ERASE_PASSWORD_MAX_LENGTH; ++i) password[i] = remote_[i];
      status = pass(password.Data());
    });
    EXPECT_TRUE(returned) << "the boot ended inside the pass";
    return status;
  }

  // No secret of the run is left in pool memory or on the boot's stack.
  void ExpectNoSecrets(const std::vector<std::string> &secrets) {
    for (const std::string &secret : secrets) {
      if (secret.size() < 3) continue;
      EXPECT_FALSE(boot_->MemoryContains(secret)) << "pool holds " << secret.size() << "-byte secret";
      EXPECT_FALSE(boot_->StackContains(secret)) << "stack holds " << secret.size() << "-byte secret";
    }
  }

  std::vector<std::string> AtaLines() const { return boot_->Transcript().Lines("ata"); }

  std::unique_ptr<sim::Machine> machine_;
  sim::Boot *boot_ = nullptr;
  std::string remote_;
};

}  // namespace erase_test
