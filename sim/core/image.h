// What a driver image is to the host: an entry point and the module state to zero before it
// runs; and how a boot ended by ResetSystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/uefi/system_table.h"

namespace sim {

struct DriverImage {
  std::string name;
  EFI_IMAGE_ENTRY_POINT entry = nullptr;
  void *moduleState = nullptr;  // zeroed before the entry runs (a fresh load); may be null
  size_t moduleStateSize = 0;
};

struct ResetRecord {
  EFI_RESET_TYPE type = EfiResetCold;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> data;  // ResetData as passed (DataSize bytes)
  // The NUL-terminated string ResetData starts with, when there is one within DataSize.
  std::u16string description;
};

}  // namespace sim
