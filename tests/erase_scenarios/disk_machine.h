// An erase machine (console, keyboard, management controller, Setup asking for a real erase)
// with disks on it: ATA controllers and drives, NVMe controllers and namespaces, TPers on
// any of them. Boots run the whole SecureEraseDxe driver, linked or from its image.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "secure_erase/erase_settings.h"
#include "sim/devices/ata/ata_controller.h"
#include "sim/devices/nvme/nvme_controller.h"
#include "sim/devices/tper/tper_device.h"
#include "sim/erase_machine/erase_machine.h"
#include "tests/efi_images/driver_under_test.h"

namespace erase_scenario {

using Bytes = std::vector<uint8_t>;

inline const std::string kTemporary = TemporaryAtaPassword;
inline const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;

inline Bytes B(const std::string &text) {
  return Bytes(text.begin(), text.end());
}
inline std::string Reversed(const std::string &text) {
  return std::string(text.rbegin(), text.rend());
}

// Management messages of a run with this failure code (0: success).
inline std::vector<Bytes> Reports(uint8_t code) {
  if (code == 0) {
    return {
        {0x03, 0x02, 0x15, 0x10},
        {0x04, 0x10, 0x16, 0x10, 0x0F, 0x6F, 0x05, 0x68, 0x08, 0xFF, 0xFF, 0x22, 0xFF, 0xAA, 0x20, 0x00, 0x00, 0x00},
        {0x03, 0x06, 0x19, 0x10, 0x00, 0x00, 0x00, 0x00}};
  }
  return {{0x04, 0x10, 0x16, 0x10, 0x0F, 0x6F, 0x03, 0x68, 0x10, 0xFF, 0xFF, 0x22, 0xFF, 0xAA, 0x20, code, 0x00, 0x00},
          {0x03, 0x06, 0x19, 0x10, 0xFF, 0xFF, code, 0x00}};
}

class DiskMachine : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }
  void TearDown() override {
    if (last_.boot != nullptr && !last_.boot->Ended()) last_.boot->Stop();
  }

  // A new erase machine; `remote` is what the management controller hands out as the
  // erase password (none when empty).
  void Build(const std::string &remote, bool recordFrames = true) {
    sim::erase::EraseMachineOptions options;
    if (!remote.empty()) options.remotePassword = remote;
    options.console.recordFrames = recordFrames;
    erase_ = sim::erase::BuildEraseMachine(options);
    last_ = {};
  }
  sim::Machine &Machine() { return *erase_.machine; }

  std::shared_ptr<sim::ata::AtaController> AddAta(std::string name = "ata0") {
    auto controller = std::make_shared<sim::ata::AtaController>(std::move(name));
    Machine().AddDevice(controller);
    return controller;
  }
  std::shared_ptr<sim::ata::AtaDrive> AddDrive(sim::ata::AtaController &controller, uint16_t port,
                                               sim::ata::AtaDriveConfig config = {}) {
    auto drive = std::make_shared<sim::ata::AtaDrive>(std::move(config));
    controller.AddDrive(port, drive);
    return drive;
  }
  std::shared_ptr<sim::nvme::NvmeController> AddNvme(sim::nvme::NvmeControllerConfig config = {}) {
    auto controller = std::make_shared<sim::nvme::NvmeController>(std::move(config));
    Machine().AddDevice(controller);
    return controller;
  }
  std::shared_ptr<sim::tper::TperDevice> AddTper(sim::tper::TperConfig config = {}, std::string name = "tper") {
    auto tper = std::make_shared<sim::tper::TperDevice>(std::move(config), std::move(name));
    Machine().AddDevice(tper);
    return tper;
  }
  // Keys typed at the prompts: each password followed by Enter.
  void Type(const std::vector<std::string> &passwords) {
    for (const std::string &password : passwords) {
      erase_.keyboard->Type(std::u16string(password.begin(), password.end()));
      erase_.keyboard->Enter();
    }
  }

  // One boot of the machine through the whole erase run.
  const sim::erase::EraseBootResult &Boot() {
    if (last_.boot != nullptr && !last_.boot->Ended()) last_.boot->Stop();
    sentBefore_ = erase_.management ? erase_.management->Sent().size() : 0;
    last_ = sim::erase::RunEraseBoot(erase_, efi_test::DriverUnderTest(sim::erase::SecureEraseDriverImage()));
    return last_;
  }
  EFI_STATUS ResetStatus() const {
    EXPECT_TRUE(last_.reset.has_value()) << "the run did not end in ResetSystem";
    return last_.reset ? last_.reset->status : EFI_NOT_STARTED;
  }
  bool RequestSet() {
    const auto *setup = Machine().Variables().Find(SETUP_VARIABLE_NAME, kSetupGuid);
    return setup != nullptr && setup->data[0x756] != 0;
  }
  // What the last boot sent the management controller.
  std::vector<Bytes> Sent() {
    std::vector<Bytes> all = erase_.management->Sent();
    return std::vector<Bytes>(all.begin() + long(sentBefore_), all.end());
  }

  // No secret of the boot is left in its pool memory or on its stack.
  void ExpectNoSecrets(const std::vector<std::string> &secrets) {
    ASSERT_NE(last_.boot, nullptr);
    for (const std::string &secret : secrets) {
      EXPECT_FALSE(last_.boot->MemoryContains(secret)) << "pool holds a " << secret.size() << "-byte secret";
      EXPECT_FALSE(last_.boot->StackContains(secret)) << "stack holds a " << secret.size() << "-byte secret";
    }
  }

  sim::erase::EraseMachine erase_;
  sim::erase::EraseBootResult last_;
  size_t sentBefore_ = 0;
};

}  // namespace erase_scenario
