// Reading the capsule result variables back on the host: the name of Capsule#### and the
// fields of its EFI_CAPSULE_RESULT_VARIABLE_HEADER + EFI_CAPSULE_RESULT_VARIABLE_FMP record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"

namespace sim {

struct CapsuleResultRecord {
  size_t bytes = 0;  // size of the variable
  uint32_t totalSize = 0;
  EFI_GUID capsuleGuid{};
  EFI_STATUS status = 0;
  uint8_t payloadIndex = 0;
  uint8_t imageIndex = 0;
  EFI_GUID imageTypeId{};
  std::u16string fileName;  // CapsuleFileName
  std::u16string target;    // CapsuleTarget
};

// u"Capsule0005" for 5.
std::u16string CapsuleResultName(unsigned index);
// Nothing when the data is shorter than the fixed 68 bytes; strings end at their NUL or at
// the end of the data.
std::optional<CapsuleResultRecord> DecodeCapsuleResult(const std::vector<uint8_t> &data);

}  // namespace sim
