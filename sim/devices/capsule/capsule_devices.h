// Platform pieces the capsule driver meets: drivers carried inside FMP capsules, protocols
// installed under a capsule's GUID, the firmware update display, and capsule HOBs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capsule_update/firmware_update_ui_protocol.h"
#include "common/lib/device_path_text.h"
#include "common/uefi/base.h"
#include "common/uefi/system_table.h"
#include "sim/devices/fmp/fmp_device.h"
#include "sim/hob/hob_builder.h"
#include "sim/machine/machine.h"

namespace sim {

// ---- Capsule-carried drivers.
// The image format the capsule builder writes for an embedded driver (see
// sim/capsule_builder): 16 bytes "SIMDRV01", UINT32 driver id, UINT32 image size, then
// padding. CapsuleDrivers registers an image loader that accepts such an image when it knows
// the id and its size field fits the LoadImage source; StartImage then runs the driver:
// it installs its FMP instances and returns its start status.
struct CapsuleDriverConfig {
  uint32_t id = 1;
  std::vector<std::shared_ptr<FmpDevice>> fmps;  // installed at start, one handle each
  EFI_STATUS startStatus = EFI_SUCCESS;          // an error: installs nothing
  bool refuseLoad = false;                       // LoadImage does not recognise the image
};

// The driver id of a capsule-carried driver image, or nothing when `source` is not one
// whose size field fits within `size`.
std::optional<uint32_t> ParseDriverImage(const void *source, size_t size);

struct CapsuleDriverRun {
  uint32_t id;
  unsigned boot;
  EFI_STATUS status;
};

class CapsuleDrivers : public Device {
 public:
  CapsuleDrivers() = default;
  ~CapsuleDrivers() override;
  std::string Name() const override { return "capsule-drivers"; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  void Add(CapsuleDriverConfig config) { configs_[config.id] = std::move(config); }
  const std::vector<CapsuleDriverRun> &Runs() const { return runs_; }
  uint64_t Loads() const { return loads_; }

 private:
  static EFI_STATUS EFIAPI Entry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
  std::map<uint32_t, CapsuleDriverConfig> configs_;
  std::vector<CapsuleDriverRun> runs_;
  uint64_t loads_ = 0;
  Platform *platform_ = nullptr;
  unsigned boot_ = 0;
};

// ---- A protocol under a capsule GUID. Its interface begins with the function the capsule
// driver calls for a non-FMP capsule: (interface, capsule header, CapsuleImageSize).
typedef EFI_STATUS(EFIAPI *SIM_CAPSULE_PROCESS)(IN VOID *This, IN EFI_CAPSULE_HEADER *Capsule, IN UINTN Size);
struct SIM_CAPSULE_HANDLER_PROTOCOL {
  SIM_CAPSULE_PROCESS Process;
};

struct CapsuleHandlerCall {
  unsigned boot;
  EFI_CAPSULE_HEADER header;   // copied from the capsule
  UINTN size;                  // the size argument
  std::vector<uint8_t> bytes;  // `size` bytes from the header on, if copyBytes
};

class CapsuleHandler : public Device {
 public:
  // copyBytes: read `size` bytes of the capsule into the record. Turn it off for capsules
  // whose size field lies about their buffer.
  explicit CapsuleHandler(const EFI_GUID &guid, EFI_STATUS result = EFI_SUCCESS, bool copyBytes = true);
  ~CapsuleHandler() override;
  std::string Name() const override { return "capsule-handler"; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;
  const std::vector<CapsuleHandlerCall> &Calls() const { return calls_; }

 private:
  struct Instance;
  EFI_GUID guid_;
  EFI_STATUS result_;
  bool copyBytes_;
  std::unique_ptr<Instance> instance_;
  std::vector<CapsuleHandlerCall> calls_;
  unsigned boot_ = 0;
};

// ---- FirmwareUpdateUiProtocol that records every call. Its members receive no interface
// pointer, so one recorder is active per boot (the one attached last).
struct UiCall {
  enum class Kind { Message, Progress } kind;
  unsigned boot;
  // Message: message, detail, flag. Progress: action, title, context, reserved, completion.
  std::u16string text;    // message or title
  std::u16string detail;  // message detail
  uint8_t flagOrAction;
  UINTN context = 0;
  UINTN reserved = 0;
  UINTN completion = 0;
  bool outPointersGiven = false;
};

class FirmwareUpdateUi : public Device {
 public:
  explicit FirmwareUpdateUi(EFI_STATUS result = EFI_SUCCESS) : result_(result) {}
  ~FirmwareUpdateUi() override;
  std::string Name() const override { return "firmware-update-ui"; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;
  const std::vector<UiCall> &Calls() const { return calls_; }
  // Status both members return (the driver must not care).
  void SetResult(EFI_STATUS result) { result_ = result; }

 private:
  static EFI_STATUS EFIAPI ShowMessage(const CHAR16 *message, const CHAR16 *detail, UINT8 flag, UINTN *out);
  static EFI_STATUS EFIAPI ShowProgress(UINT8 action, const CHAR16 *title, UINTN context, UINTN reserved,
                                        UINTN completion, UINTN *out1, UINTN *out2);
  FIRMWARE_UPDATE_UI_PROTOCOL protocol_{};
  EFI_STATUS result_;
  std::vector<UiCall> calls_;
  Platform *platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  unsigned boot_ = 0;
};

// ---- EFI_DEVICE_PATH_TO_TEXT_PROTOCOL of the platform, over the firmware library's text
// forms. Its members receive no interface pointer, so one instance is active per boot (the
// one attached last); it records the flags of every path conversion.
struct DevicePathToTextCall {
  bool displayOnly;
  bool allowShortcuts;
};

class DevicePathToText : public Device {
 public:
  DevicePathToText() = default;
  ~DevicePathToText() override;
  std::string Name() const override { return "device-path-to-text"; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;
  const std::vector<DevicePathToTextCall> &Calls() const { return calls_; }

 private:
  static CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN displayOnly, BOOLEAN allowShortcuts);
  static CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN displayOnly, BOOLEAN allowShortcuts);
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL protocol_{};
  std::vector<DevicePathToTextCall> calls_;
  EFI_HANDLE handle_ = nullptr;
  EFI_BOOT_SERVICES *bootServices_ = nullptr;  // the pool the strings come from
};

// ---- Capsules handed over in memory. Keeps each capsule's bytes at a fixed, 8-byte aligned
// host address for the object's life and adds one EFI_HOB_UEFI_CAPSULE per capsule.
class CapsuleMemory {
 public:
  // Returns the address the capsule lies at.
  const void *Place(const std::vector<uint8_t> &capsule);
  // Adds the HOBs of every placed capsule, in the order placed, to `hobs`.
  void AddHobs(HobListBuilder &hobs) const;
  // Empties `hobs` (a fresh builder) and adds the HOBs: the next boot sees exactly these.
  void ReplaceHobs(HobListBuilder &hobs) const;
  void Clear() { capsules_.clear(); }

 private:
  std::vector<std::pair<std::unique_ptr<uint64_t[]>, size_t>> capsules_;
};

}  // namespace sim
