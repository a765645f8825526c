// Which boot runs now, in one place. Firmware code reaches the simulator through EFIAPI
// thunks and the host instances of common/lib (MMIO, CPUID, DebugAssert), none of which is
// handed a context pointer; they read the instance they need from here. A Boot fills in its
// platform, PCD database and status code service whenever it runs and clears them when it is
// destroyed; the PCI device fills in its model when it attaches, and the device models whose
// protocol members get no instance pointer (capsule drivers, update display, device path text,
// management controller, erase request) fill in theirs as they attach to a boot. A Platform, PcdDatabase,
// StatusCodeService or PciModel used alone (in a unit test) makes itself current in its own
// slot with Activate, and clears its slot when deactivated or destroyed.
#pragma once

namespace sim {

class Boot;
class PciModel;
class PcdDatabase;
class Platform;
class StatusCodeService;
class CapsuleDrivers;
class FirmwareUpdateUi;
class DevicePathToText;
namespace management {
class ManagementController;
}
namespace erase_platform {
class EraseRequestDevice;
}

struct CurrentBoot {
  Boot *boot = nullptr;
  Platform *platform = nullptr;
  PcdDatabase *pcds = nullptr;
  StatusCodeService *statusCodes = nullptr;
  PciModel *pci = nullptr;
  CapsuleDrivers *capsuleDrivers = nullptr;
  FirmwareUpdateUi *updateUi = nullptr;
  DevicePathToText *devicePathToText = nullptr;
  management::ManagementController *management = nullptr;
  erase_platform::EraseRequestDevice *eraseRequest = nullptr;
};

inline CurrentBoot &CurrentBootContext() {
  static constinit CurrentBoot current;
  return current;
}

// Clears `slot` if it still names `self`: an instance that ends takes only itself out.
template <typename T>
void ClearCurrent(T *&slot, const T *self) {
  if (slot == self) slot = nullptr;
}

}  // namespace sim
