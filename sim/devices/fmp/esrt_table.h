// The platform's EFI System Resource Table: at ready-to-boot of every boot it is built from
// the first image descriptor of each FMP instance present (one entry per image type, the
// first instance winning) and installed as a configuration table, as the firmware does
// for the operating system. The last table built stays readable after the boot, for
// writing it out in the sysfs form (sim/runtime/esrt_sysfs.h).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "sim/devices/fmp/fmp_device.h"
#include "sim/machine/machine.h"
#include "sim/runtime/esrt_sysfs.h"

namespace sim {

class EsrtTable : public Device {
 public:
  // `devices` supply what descriptors do not carry (FwType, CapsuleFlags) for their image
  // types; other instances get ESRT_FW_TYPE_DEVICEFIRMWARE and no flags.
  explicit EsrtTable(std::vector<std::shared_ptr<FmpDevice>> devices = {});
  std::string Name() const override { return "esrt"; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  // Builds and installs the table in `platform` now (what ready-to-boot does).
  void Publish(Platform &platform);
  // The table of the latest Publish; none before the first.
  const std::optional<Esrt> &Last() const { return last_; }

 private:
  static void EFIAPI OnReadyToBoot(EFI_EVENT event, VOID *context);

  std::vector<std::shared_ptr<FmpDevice>> devices_;
  std::optional<Esrt> last_;
  std::vector<uint8_t> installed_;  // the bytes the configuration table points at
  Platform *platform_ = nullptr;
};

// Takes an ESRT (for example one read back from sysfs) as the starting state of `device`:
// each descriptor whose image type has an entry gets its version, lowest supported
// version and last attempt from it. Returns how many descriptors took an entry.
size_t SeedFromEsrt(FmpDevice &device, const Esrt &esrt);

}  // namespace sim
