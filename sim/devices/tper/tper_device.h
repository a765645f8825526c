// The TPer model as a machine device: EFI_STORAGE_SECURITY_COMMAND_PROTOCOL installed at each
// boot, on a handle of its own or on one a drive model names (an ATA or NVMe drive handle).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/uefi/protocols/storage_security.h"
#include "sim/devices/tper/tper_model.h"
#include "sim/machine/machine.h"

namespace sim::tper {

// The protocol instance; the model is reached from the instance's address.
struct StorageSecurityInstance {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL protocol;
  TperModel *model;
  UINT32 mediaId;
};

// Fills the instance's members so that they reach `model`.
void InitStorageSecurity(StorageSecurityInstance &instance, TperModel &model, UINT32 mediaId = 0);

class TperDevice : public Device {
 public:
  explicit TperDevice(TperConfig config = {}, std::string name = "tper");

  std::string Name() const override { return name_; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  TperModel &Model() { return model_; }
  // The handle carrying the protocol in the current boot (null before Attach).
  EFI_HANDLE Handle() const { return handle_; }
  // Where Attach installs the protocol: a function giving an existing handle (a drive's) in
  // this boot; unset or returning null, a new handle is made.
  void SetInstallTarget(std::function<EFI_HANDLE(Boot &)> target) { target_ = std::move(target); }
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Protocol() { return &instance_.protocol; }

 private:
  std::string name_;
  TperModel model_;
  StorageSecurityInstance instance_{};
  EFI_HANDLE handle_ = nullptr;
  std::function<EFI_HANDLE(Boot &)> target_;
};

}  // namespace sim::tper
