// A machine that asks for a disk erase: the platform capability HOB, the Setup variable with
// its two erase bytes, optionally ERASE_REQUEST_PROTOCOL, a text console on an 800 x 600
// capable display, a scripted keyboard and the management controller. RunEraseBoot plays
// the platform's part of one boot: load the driver, then signal that consoles and
// controllers are connected, which starts the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/setup_variables.h"
#include "secure_erase/secure_erase_dxe.h"
#include "sim/devices/console/text_console.h"
#include "sim/devices/erase_platform/erase_platform.h"
#include "sim/devices/keyboard/keyboard.h"
#include "sim/devices/management/management_controller.h"
#include "sim/machine/machine.h"

namespace sim::erase {

struct EraseMachineOptions {
  std::optional<erase_platform::CapabilityHob> capability = erase_platform::CapabilityHob{};  // unset: no HOB
  std::optional<bool> eraseRequestProtocol;  // unset: the protocol is not installed
  bool setupVariable = true;
  uint8_t diskEraseMode = DISK_ERASE_MODE_REAL;
  uint8_t diskEraseRequest = 1;
  size_t setupSize = SETUP_DATA_SIZE;  // stored size; larger than the record makes every read fail
  uint32_t setupAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  bool managementController = true;
  std::optional<std::string> remotePassword;  // queued as the controller's password reply
  console::ConsoleConfig console;
};

struct EraseMachine {
  std::unique_ptr<Machine> machine;
  std::shared_ptr<console::TextConsole> console;
  std::shared_ptr<keyboard::Keyboard> keyboard;
  std::shared_ptr<management::ManagementController> management;      // null when absent
  std::shared_ptr<erase_platform::EraseRequestDevice> eraseRequest;  // null when absent
};

EraseMachine BuildEraseMachine(const EraseMachineOptions &options = {});

// The Setup record as a machine with these options stores it (zero apart from the erase bytes).
SETUP_DATA InitialSetup(const EraseMachineOptions &options);

struct EraseBootResult {
  Boot *boot = nullptr;
  EFI_STATUS entryStatus = EFI_NOT_STARTED;
  std::optional<ResetRecord> reset;  // ResetSystem ended the boot
  std::string hangReason;            // the boot was ended by the platform instead (the no-OS idle loop)
};

// Default bound on a boot's virtual time: the no-OS ending idles until it passes.
constexpr uint64_t kEraseBootTimeLimitUs = 10ull * 60 * 1000000;

// Powers the machine on, loads `driver` as the DXE dispatcher would, then installs
// CONNECT_COMPLETE_PROTOCOL. The run ends in ResetSystem or when the boot passes
// `timeLimitUs` of virtual time; a boot that is still running afterwards is stopped.
// `beforeConnect`, when given, runs on the host between the two (to change what the run finds).
EraseBootResult RunEraseBoot(EraseMachine &machine, const DriverImage &driver,
                             uint64_t timeLimitUs = kEraseBootTimeLimitUs,
                             const std::function<void(Boot &)> &beforeConnect = {});

// The SecureEraseDxe image; inline, so only its users link the driver.
inline DriverImage SecureEraseDriverImage() {
  return {"SecureEraseDxe", SecureEraseEntryPoint, &mErase, sizeof mErase};
}

}  // namespace sim::erase
