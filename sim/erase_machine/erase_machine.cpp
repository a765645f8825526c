/*
 * Sets up a simulated machine for disk erase and takes a driver through one boot on it.
 * BuildEraseMachine turns the options into HOBs, a setup variable, PCDs and devices; RunEraseBoot
 * then powers that machine on and gathers the outcome. The EraseMachine keeps its own pointers to
 * the devices, so a caller can still reach them after the run.
 */
#include "sim/erase_machine/erase_machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim::erase {
namespace {

constexpr EFI_GUID gSetupGuid = SETUP_VARIABLE_GUID;

std::string KeyCause(const EFI_INPUT_KEY &key) {
  // The character is typed into a password prompt: the frame names only the scan code.
  char text[32];
  std::snprintf(text, sizeof text, "key (scan 0x%04X)", key.ScanCode);
  return text;
}

}  // namespace

// Setup fields other than the two erase settings stay zero.
SETUP_DATA InitialSetup(const EraseMachineOptions &options) {
  SETUP_DATA setup{};
  setup.DiskEraseMode = options.diskEraseMode;
  setup.DiskEraseRequest = options.diskEraseRequest;
  return setup;
}

EraseMachine BuildEraseMachine(const EraseMachineOptions &options) {
  EraseMachine erase;
  erase.machine = std::make_unique<Machine>();
  Machine &machine = *erase.machine;
  if (options.capability) erase_platform::AddCapabilityHob(machine.Hobs(), *options.capability);
  if (options.setupVariable) {
    const SETUP_DATA setup = InitialSetup(options);
    std::vector<uint8_t> bytes(options.setupSize, 0);
    // setupSize may differ from the struct: a smaller variable gets a cut-off copy, a larger one
    // keeps zeros after it.
    std::memcpy(bytes.data(), &setup, std::min(bytes.size(), sizeof setup));
    machine.Variables().Put(SETUP_VARIABLE_NAME, gSetupGuid, options.setupAttributes, bytes);
  }
  // The platform's dynamic PCDs that the driver sets when it arms an erase.
  machine.Pcds().Define(ERASE_PCD_ARMED_FIRST, PcdType::Bool, 0);
  machine.Pcds().Define(ERASE_PCD_ARMED_SECOND, PcdType::Bool, 0);
  erase.console = std::make_shared<console::TextConsole>(options.console);
  erase.keyboard = std::make_shared<keyboard::Keyboard>();
  // The observer holds the console weakly so that the keyboard does not prolong its life; once the
  // console is gone, keys are no longer captured.
  std::weak_ptr<console::TextConsole> console = erase.console;
  erase.keyboard->SetReadObserver([console](const EFI_INPUT_KEY &key) {
    if (auto screen = console.lock()) screen->Capture(KeyCause(key));
  });
  machine.AddDevice(erase.console);
  machine.AddDevice(erase.keyboard);
  if (options.managementController) {
    erase.management = std::make_shared<management::ManagementController>();
    // Without a management controller, remotePassword has no effect.
    if (options.remotePassword) erase.management->QueueReply(management::PasswordReply(*options.remotePassword));
    machine.AddDevice(erase.management);
  }
  if (options.eraseRequestProtocol) {
    erase.eraseRequest = std::make_shared<erase_platform::EraseRequestDevice>(*options.eraseRequestProtocol);
    machine.AddDevice(erase.eraseRequest);
  }
  return erase;
}

EraseBootResult RunEraseBoot(EraseMachine &erase, const DriverImage &driver, uint64_t timeLimitUs,
                             const std::function<void(Boot &)> &beforeConnect) {
  EraseBootResult result;
  Boot &boot = erase.machine->PowerOn();
  result.boot = &boot;
  boot.Platform().SetTimeLimitUs(timeLimitUs);
  result.entryStatus = boot.RunDriver(driver);
  // The hook is optional and runs after the driver's entry point but before connect-complete is
  // installed.
  if (beforeConnect) beforeConnect(boot);
  (void)boot.Run([&boot] { (void)erase_platform::InstallConnectComplete(boot); });
  result.reset = boot.Reset();
  result.hangReason = boot.HangReason();
  // The outcome is read before this, so it describes the boot as the run left it, not as Stop
  // does.
  if (!boot.Ended()) boot.Stop();
  return result;
}

}  // namespace sim::erase
