// What a driver image is to the host: an entry point and the module state to zero before it
// runs; and how a boot ended by ResetSystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/uefi/system_table.h"

namespace sim {

class PeImage;

struct DriverImage {
  DriverImage() = default;
  DriverImage(std::string imageName, EFI_IMAGE_ENTRY_POINT imageEntry, void *state = nullptr, size_t stateSize = 0)
      : name(std::move(imageName)), entry(imageEntry), moduleState(state), moduleStateSize(stateSize) {}

  std::string name;
  EFI_IMAGE_ENTRY_POINT entry = nullptr;
  void *moduleState = nullptr;  // zeroed before the entry runs (a fresh load); may be null
  size_t moduleStateSize = 0;
  // A PE32+ file instead of linked code: every load maps it afresh (entry, state and base
  // come from the mapping, which the loaded image holds until it is unloaded).
  std::shared_ptr<const std::vector<uint8_t>> peFile;
  std::shared_ptr<PeImage> peImage;
};

struct ResetRecord {
  EFI_RESET_TYPE type = EfiResetCold;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> data;  // ResetData as passed (DataSize bytes)
  // The NUL-terminated string ResetData starts with, when there is one within DataSize.
  std::u16string description;
};

}  // namespace sim
