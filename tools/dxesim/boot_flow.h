// The boot flow a platform runs, step by step, over a built machine: DXE dispatch of the
// drivers, then the platform events and calls that make them work. A reset or power cut
// ends a boot and the next one follows, up to the boot limit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/dxesim/machine_builder.h"

namespace dxesim {

// Which part of the flow produced a run of transcript entries, and the driver it drives.
struct StepRecord {
  std::string name;       // "dispatch", "pci-enumeration-complete", "process-capsules", ...
  std::string driver;     // the driver the step runs or whose notification it triggers; "platform"
  size_t firstEntry = 0;  // transcript entries [firstEntry, endEntry)
  size_t endEntry = 0;
};

struct BootRecord {
  unsigned number = 0;
  std::string end;        // "reset", "power cut", "hang", "finished"
  std::string resetType;  // "cold", "warm", "shutdown", "platform-specific" for a reset
  std::string detail;     // a hang's reason
  std::vector<StepRecord> steps;
};

struct RunRecord {
  std::vector<BootRecord> boots;
  bool hung = false;
};

// Called as each step starts (the live transcript prints a heading).
using StepObserver = std::function<void(unsigned boot, const StepRecord &step)>;

// The drivers this build carries, linked in, in dispatch order.
std::vector<sim::DriverImage> LinkedDrivers();
std::vector<std::string> DriverNames();

// Boots with `drivers` (default: the linked ones).
RunRecord RunBoots(BuiltMachine &built, unsigned maxBoots, const StepObserver &onStep = {},
                   const std::vector<sim::DriverImage> &drivers = LinkedDrivers());

}  // namespace dxesim
