// A small boot manager, as a platform runs it once the drivers are dispatched: end-of-DXE,
// the SMM ready-to-lock protocol, the images the security driver deferred (through the
// deferred image load protocol), ready-to-boot, then the boot option's image.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "sim/core/platform.h"

namespace sim {

struct BootManagerOptions {
  // A platform that gets its order wrong loads the deferred images before it locks SMM.
  bool lockSmmBeforeDeferredImages = true;
  bool lockSmm = true;
  std::vector<uint8_t> bootOption;  // device path of the boot option's image; empty: none
};

struct BootManagerReport {
  struct Load {
    std::vector<uint8_t> path;
    bool bootPolicy = false;
    EFI_STATUS load = EFI_NOT_STARTED;
    EFI_STATUS start = EFI_NOT_STARTED;
  };
  std::vector<Load> deferred;
  Load bootOption;
};

// Loads (and starts) the images the deferred image load protocol lists, as a boot manager does
// once SMM is locked; `onLoad` sees each load as it completes. None without the protocol.
std::vector<BootManagerReport::Load> LoadDeferredImages(
    Platform &platform, const std::function<void(const BootManagerReport::Load &)> &onLoad = {});

// Call on the boot's fiber (inside Boot::Run). A stop or reset on the way ends the boot.
BootManagerReport RunBootManager(Platform &platform, const BootManagerOptions &options);

}  // namespace sim
