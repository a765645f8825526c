// The platform pieces around the erase driver: the erase request reported outside the
// setup (ERASE_REQUEST_PROTOCOL), the signal that consoles and disk controllers are
// connected (CONNECT_COMPLETE_PROTOCOL), and the platform capability HOB.
#pragma once

#include <cstdint>
#include <string>

#include "secure_erase/erase_platform_protocols.h"
#include "sim/hob/hob_builder.h"
#include "sim/machine/machine.h"

namespace sim::erase_platform {

// Installs ERASE_REQUEST_PROTOCOL at every boot; IsEraseRequested answers `requested`. Its
// member takes no instance pointer, so the device attached to the active boot answers.
class EraseRequestDevice : public Device {
 public:
  explicit EraseRequestDevice(bool requested = true) : requested_(requested) {}
  ~EraseRequestDevice() override;

  std::string Name() const override { return "erase-request"; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  void SetRequested(bool requested) { requested_ = requested; }
  unsigned Calls() const { return calls_; }

 private:
  static BOOLEAN EFIAPI IsEraseRequested(VOID);

  ERASE_REQUEST_PROTOCOL protocol_{};
  bool requested_;
  unsigned calls_ = 0;
  Boot *boot_ = nullptr;
};

// Installs CONNECT_COMPLETE_PROTOCOL (no interface) on a new handle, as the platform does
// once consoles and controllers are connected. Call inside the boot (Boot::Run).
EFI_STATUS InstallConnectComplete(Boot &boot);

struct CapabilityHob {
  uint32_t flags = 0x400;  // CapabilityFlags; bits 8-11 must read 4
  uint8_t enable = 1;      // CapabilityEnable
  size_t dataSize = 40;    // bytes of HOB data after the name GUID
};
// Adds the platform capability GUID HOB to the list the next boots start from.
void AddCapabilityHob(HobListBuilder &hobs, const CapabilityHob &hob = {});

}  // namespace sim::erase_platform
