// The file name LoadImage takes from a device path's file path nodes: boot options and
// callers hand it any path; whatever the walk accepts must stay inside the path.
#include <cstddef>
#include <cstdint>

#include "sim/core/platform_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(data);
  if (size < 4 || sim::DevicePathSize(path, size) == 0) return 0;
  (void)sim::ImageFileName(path);
  return 0;
}
