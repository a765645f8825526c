// A simulated machine for the capsule driver's disk and backup tests: one SATA disk with a
// GPT partition holding a memory file system, Boot0001 naming that partition, two FMP
// devices, and the helpers to boot it and look at what the driver left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/capsule.h"
#include "sim/capsule_builder/capsule_builder.h"
#include "sim/capsule_builder/capsule_result.h"
#include "sim/devices/capsule/capsule_devices.h"
#include "sim/devices/disk/disk.h"
#include "sim/devices/fmp/fmp_device.h"
#include "sim/devices/fs/file_system.h"
#include "sim/machine/machine.h"

namespace capsule_disk_test {

inline constexpr EFI_GUID kTestCapsuleReportGuid = EFI_CAPSULE_REPORT_GUID;
inline constexpr EFI_GUID kTestGlobalVariableGuid = EFI_GLOBAL_VARIABLE;
inline constexpr char16_t kBackupPath[] = u"\\CapUptBkTemp";
inline constexpr char16_t kNextBackupPath[] = u"\\CapUptBkNext";  // a new copy before it takes over

// An EFI_FILE_INFO record as a file system hands it out.
std::vector<uint8_t> MakeEntry(const std::u16string &name, uint64_t attributes, uint64_t fileSize = 0);

// Image types the two FMP devices update.
EFI_GUID ImageTypeA();
EFI_GUID ImageTypeB();
// An FMP capsule with one payload per image type given, each image `imageSize` bytes of a
// pattern seeded by `seed`.
std::vector<uint8_t> PayloadImage(size_t imageSize, uint8_t seed, size_t payloadIndex);
std::vector<uint8_t> FmpCapsule(const std::vector<EFI_GUID> &imageTypes, size_t imageSize = 64, uint8_t seed = 1);

using CapsuleRecord = sim::CapsuleResultRecord;

class DiskCapsuleMachine {
 public:
  DiskCapsuleMachine();

  sim::Machine &Machine() { return machine_; }
  sim::MemoryFileSystem &Fs() { return *fs_; }
  sim::Disk &Disk() { return *disk_; }
  sim::FmpDevice &FmpA() { return *fmpA_; }
  sim::FmpDevice &FmpB() { return *fmpB_; }

  // Capsules handed over in memory at the next boot (replacing any earlier ones).
  void SetMemoryCapsules(const std::vector<std::vector<uint8_t>> &capsules);
  void PutOsIndications(uint64_t value, uint32_t attributes = 7);
  void PutCapsuleLast(const std::u16string &name);

  // Powers on, loads the driver and calls ProcessCapsules as the platform's boot flow
  // would. The boot has ended if the driver reset or the power was cut.
  sim::Boot &BootAndProcess();
  // Powers on, loads the driver and runs `step` on the boot's fiber.
  sim::Boot &BootAndRun(const std::function<void()> &step);

  std::optional<std::vector<uint8_t>> Variable(const std::u16string &name, const EFI_GUID &guid);
  std::optional<std::u16string> CapsuleLast();
  std::optional<CapsuleRecord> Record(unsigned index);
  // Every Capsule#### variable, by index.
  std::vector<unsigned> RecordIndexes();

 private:
  sim::Machine machine_;
  std::shared_ptr<sim::MemoryFileSystem> fs_;
  std::shared_ptr<sim::Disk> disk_;
  std::shared_ptr<sim::FmpDevice> fmpA_;
  std::shared_ptr<sim::FmpDevice> fmpB_;
  sim::CapsuleMemory memory_;
};

inline std::u16string RecordName(unsigned index) {
  return sim::CapsuleResultName(index);
}

}  // namespace capsule_disk_test
