// Turns a machine description into a simulated machine with its devices, and keeps the
// handles the boot flow and the report need.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/ata/ata_controller.h"
#include "sim/devices/ata/ata_drive.h"
#include "sim/devices/capsule/capsule_devices.h"
#include "sim/devices/console/text_console.h"
#include "sim/devices/disk/disk.h"
#include "sim/devices/fmp/esrt_table.h"
#include "sim/devices/fmp/fmp_device.h"
#include "sim/devices/fs/file_system.h"
#include "sim/devices/keyboard/keyboard.h"
#include "sim/devices/management/management_controller.h"
#include "sim/devices/nvme/nvme_controller.h"
#include "sim/devices/tper/tper_device.h"
#include "sim/machine/machine.h"
#include "tools/dxesim/machine_description.h"

namespace dxesim {

struct BuildOptions {
  // Variables (efivarfs layout, in efivars/) and the ESP (esp/) kept here between runs: made
  // from the description on the first run, taken as they are on later ones.
  std::string stateDirectory;
  std::string espDirectory;  // a host directory as the ESP, instead of the description's
  // An efivarfs dump loaded over the description's variables; it speaks for the operating
  // system, so OsIndications is what it holds (none: no capsule-on-disk request).
  std::string efivarsDirectory;
  std::string esrtDirectory;                // an ESRT in sysfs form: the FMP devices' starting state
  std::optional<uint32_t> firmwareRefuses;  // every FMP device refuses with this last-attempt status
};

struct BuiltMachine {
  MachineDescription description;
  // Before the machine, so the capsules its HOBs point at outlive it.
  std::unique_ptr<sim::CapsuleMemory> capsuleMemory;
  std::unique_ptr<sim::Machine> machine;
  std::vector<std::shared_ptr<sim::FmpDevice>> fmp;
  std::shared_ptr<sim::EsrtTable> esrt;  // published at every ready-to-boot
  std::shared_ptr<sim::FileSystem> esp;
  std::shared_ptr<sim::Disk> bootDisk;
  // The erase platform, when the machine asks for one.
  std::shared_ptr<sim::console::TextConsole> console;
  std::shared_ptr<sim::keyboard::Keyboard> keyboard;
  std::shared_ptr<sim::management::ManagementController> management;
  std::vector<std::shared_ptr<sim::ata::AtaDrive>> ataDrives;
  std::vector<std::shared_ptr<sim::nvme::NvmeController>> nvme;
  std::vector<std::shared_ptr<sim::tper::TperDevice>> tpers;  // ATA ones first, in file order
  // What the next boot's HOB list holds besides the memory capsules.
  std::function<void(sim::HobListBuilder &)> platformHobs;
  std::string espHostDirectory;  // empty when the ESP is in memory
};

// Nothing and a reason in *error when a directory cannot be used.
std::optional<BuiltMachine> BuildMachine(const MachineDescription &description, const BuildOptions &options,
                                         std::string *error);

}  // namespace dxesim
