// The chipset model as the bus that code in loaded PE images reaches (sim/core/image_cpu.h).
#pragma once

namespace sim {

// Reserves the ECAM and sideband windows in the host's address space and makes the active
// PciModel answer image code's loads from them and its cpuid. Idempotent.
void ConnectPciModelToImages();

}  // namespace sim
