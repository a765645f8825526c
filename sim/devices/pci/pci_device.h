// The chipset and processor of a simulated machine as a Device: the machine keeps one
// configuration, and every boot starts from a fresh copy of it with its own read record.
#pragma once

#include <string>

#include "sim/devices/pci/pci_model.h"
#include "sim/machine/machine.h"

namespace sim {

class PciDevice : public Device {
 public:
  std::string Name() const override { return "pci"; }
  // What every later boot starts from.
  PciModel &Config() { return config_; }
  // The current (or last) boot's model, with the reads that boot made.
  PciModel &Live() { return live_; }

  void Attach(Boot &boot) override {
    live_ = config_;
    live_.ClearReads();
    live_.Activate();
  }
  void Detach(Boot &boot) override { live_.Deactivate(); }

 private:
  PciModel config_;
  PciModel live_;
};

}  // namespace sim
