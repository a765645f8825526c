// The machine `dxesim` boots when it is given no description of its own: one board, one
// boot disk with an EFI system partition, one firmware device and a capsule waiting on disk.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/devices/fmp/esrt_table.h"
#include "sim/devices/fmp/fmp_device.h"
#include "sim/machine/machine.h"

namespace dxesim {

struct DefaultMachineOptions {
  std::string espDirectory;                 // a host directory to use as the EFI system partition
  std::string efivarsDirectory;             // an efivarfs dump loaded into the variable store
  std::string esrtDirectory;                // an ESRT in sysfs form: the firmware device's starting state
  std::optional<uint32_t> firmwareRefuses;  // LAST_ATTEMPT_STATUS code the device refuses with
};

struct DefaultMachine {
  std::unique_ptr<sim::Machine> machine;
  std::shared_ptr<sim::FmpDevice> firmware;
  std::shared_ptr<sim::EsrtTable> esrt;  // published at every ready-to-boot
};

// Builds the machine; on a bad option returns no machine and a reason in *error.
DefaultMachine BuildDefaultMachine(const DefaultMachineOptions &options, std::string *error);

}  // namespace dxesim
