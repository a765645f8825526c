// A simulated machine for CapsuleOnDiskDxe: one SATA disk whose GPT partition 1 holds an
// in-memory ESP named by Boot0001/BootOrder, FMP devices, capsule HOBs, and a run that
// loads the driver and calls ProcessCapsules through its protocol as the boot flow would.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/capsule.h"
#include "sim/capsule_builder/capsule_builder.h"
#include "sim/capsule_builder/capsule_result.h"
#include "sim/devices/capsule/capsule_devices.h"
#include "sim/devices/disk/boot_options.h"
#include "sim/devices/disk/disk.h"
#include "sim/devices/fmp/fmp_device.h"
#include "sim/devices/fs/file_system.h"
#include "sim/machine/machine.h"

namespace capsule_test {

inline constexpr EFI_GUID kCapsuleReportGuid = EFI_CAPSULE_REPORT_GUID;
inline constexpr EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE;

// One Capsule#### record, decoded, with its variable name.
struct ResultRecord : sim::CapsuleResultRecord {
  std::u16string name;
};

struct RunOutcome {
  bool returned = false;  // ProcessCapsules returned (no reset, no power cut)
  EFI_STATUS entryStatus = EFI_NOT_STARTED;
  EFI_STATUS status = EFI_NOT_STARTED;
  std::optional<sim::ResetRecord> reset;
  std::string leaks;  // pool the run left behind, when it returned
};

class CapsuleMachine {
 public:
  // `devicePathToText` false: a platform without EFI_DEVICE_PATH_TO_TEXT_PROTOCOL.
  explicit CapsuleMachine(bool devicePathToText = true);

  // A FMP device for image type `type`, appended to the machine (handle order = call order).
  std::shared_ptr<sim::FmpDevice> AddFmp(const std::string &name, const EFI_GUID &type, uint32_t descriptorVersion = 3,
                                         uint64_t hardwareInstance = 0);
  std::shared_ptr<sim::FmpDevice> AddFmp(sim::FmpConfig config);

  // The next boot gets these capsules as HOBs, in call order.
  void AddHobCapsule(const std::vector<uint8_t> &capsule);
  // A HOB whose Length is `length`, for capsule bytes the fixture keeps alive.
  void AddHobCapsuleWithLength(const std::vector<uint8_t> &capsule, uint64_t length);
  void ClearHobs();
  // A file in \EFI\UpdateCapsule and OsIndications with the file-capsule bit.
  void PutDiskCapsule(const std::u16string &name, const std::vector<uint8_t> &capsule);
  void SetOsIndications(uint64_t value);
  std::optional<uint64_t> OsIndications() const;

  // Boots, loads the driver and calls ProcessCapsules; `afterProcess` runs inside the boot
  // once the call has returned.
  RunOutcome Run(const std::function<void(sim::Boot &)> &afterProcess = {});

  std::vector<ResultRecord> Records() const;  // Capsule0000..Capsule0064 present, by name
  std::optional<std::vector<uint8_t>> Variable(const std::u16string &name, const EFI_GUID &guid) const;
  bool BackupExists() { return esp->Exists(u"\\CapUptBkTemp"); }

  // Runs inside each boot right before ProcessCapsules is called (fault injection).
  std::function<void(sim::Boot &)> beforeProcess;

  sim::Machine machine;
  std::shared_ptr<sim::MemoryFileSystem> esp;
  std::shared_ptr<sim::Disk> disk;
  std::shared_ptr<sim::CapsuleDrivers> drivers;
  std::shared_ptr<sim::DevicePathToText> pathToText;  // null without the protocol
  sim::CapsuleMemory memory;

 private:
  std::vector<std::unique_ptr<std::vector<uint8_t>>> rawCapsules_;
};

// A payload for `type` with a recognisable image, behind a version 2 (40-byte) header by
// default.
sim::FmpPayload Payload(const EFI_GUID &type, uint32_t headerVersion = 2, uint64_t hardwareInstance = 0,
                        size_t imageSize = 64, uint8_t fill = 0x5A);
std::vector<uint8_t> FmpCapsule(const std::vector<sim::FmpPayload> &payloads);
std::vector<uint8_t> Pattern(size_t size, uint8_t seed);

}  // namespace capsule_test

namespace capsule_test {
// The image bytes SetImage must get for `payload`: right behind the image header of its
// version, as long as its header says.
std::vector<uint8_t> ExpectedImage(const sim::FmpPayload &payload);
}  // namespace capsule_test
