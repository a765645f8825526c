// Boot options as an operating system may write them: the driver must find the file path
// list only inside the variable, ending in an end node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capsule_update/boot_file_system.h"
#include "common/lib/device_path_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that any read behind the variable is caught.
  std::vector<uint8_t> option(data, data + size);
  const EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  UINTN pathSize = 0;
  if (GetBootOptionFilePath(option.data(), option.size(), &path, &pathSize) != EFI_SUCCESS) return 0;
  const auto *start = reinterpret_cast<const uint8_t *>(path);
  if (start < option.data() + 8 || pathSize < 4 || start + pathSize > option.data() + option.size()) std::abort();
  const uint8_t *end = start + pathSize - 4;
  if (end[0] != END_DEVICE_PATH_TYPE || end[1] != END_ENTIRE_DEVICE_PATH_SUBTYPE) std::abort();
  return 0;
}
