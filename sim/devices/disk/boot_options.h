// Boot option variables (Boot####, BootOrder, BootNext under EFI_GLOBAL_VARIABLE) and the
// device paths they carry, well-formed and deliberately malformed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"
#include "sim/runtime/variable_store.h"

namespace sim {

#define LOAD_OPTION_ACTIVE 0x00000001u

// Device path bytes, node by node; Build() appends the end node.
class DevicePathBuilder {
 public:
  DevicePathBuilder &PciRoot(uint32_t uid = 0);
  DevicePathBuilder &Pci(uint8_t device, uint8_t function);
  DevicePathBuilder &Sata(uint16_t port, uint16_t multiplier = 0xFFFF, uint16_t lun = 0);
  DevicePathBuilder &Nvme(uint32_t namespaceId, uint64_t eui = 0);
  DevicePathBuilder &VendorHardware(const EFI_GUID &guid);
  DevicePathBuilder &HardDrive(const HARDDRIVE_DEVICE_PATH &node);
  DevicePathBuilder &FilePath(std::u16string_view path);
  // Any node; `length` is written into the header as given (0, 1, 3 or an overrun for tests),
  // followed by `body`.
  DevicePathBuilder &RawNode(uint8_t type, uint8_t subType, uint16_t length, std::span<const uint8_t> body = {});
  DevicePathBuilder &Append(std::span<const uint8_t> bytes);
  std::vector<uint8_t> Build(bool withEnd = true) const;

 private:
  std::vector<uint8_t> bytes_;
};

// EFI_LOAD_OPTION: Attributes, FilePathListLength, Description with its NUL, FilePathList,
// OptionalData.
std::vector<uint8_t> MakeLoadOption(std::u16string_view description, std::span<const uint8_t> filePathList,
                                    uint32_t attributes = LOAD_OPTION_ACTIVE,
                                    std::span<const uint8_t> optionalData = {});
// Malformed records an operating system might leave behind.
// The description runs to the end of the variable without a NUL.
std::vector<uint8_t> MakeLoadOptionUnterminated(std::u16string_view description);
// FilePathListLength and the nodes claim the whole of `filePathList` while only its first
// `actualBytes` are present: the path overruns the variable.
std::vector<uint8_t> MakeLoadOptionTruncatedPath(std::u16string_view description, std::span<const uint8_t> filePathList,
                                                 size_t actualBytes);
// Only the 6-byte fixed part, or less.
std::vector<uint8_t> MakeLoadOptionHeaderOnly(size_t bytes = 6);

// Variable helpers; all with NV+BS+RT attributes.
void PutBootOption(VariableStore &variables, uint16_t number, std::span<const uint8_t> loadOption);
void PutBootOrder(VariableStore &variables, const std::vector<uint16_t> &order);
void PutBootNext(VariableStore &variables, uint16_t number);
std::u16string BootOptionName(uint16_t number);  // u"Boot0003"

}  // namespace sim
