// Device path to text on arbitrary bytes, bounded by the input's size.
#include <cstddef>
#include <cstdint>

#include "common/lib/device_path_text.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "sim/core/platform.h"

// Runs two conversions on each input: the whole path, bounded by the input size, then its first
// node alone. Both resulting strings go straight to FreePool.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static sim::Platform *platform = [] {
    auto *p = new sim::Platform();
    InitializeDriverLibrary(p->CoreImageHandle(), p->SystemTable());
    return p;
  }();
  (void)platform;
  if (size == 0) return 0;
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(data);
  FreePool(ConvertDevicePathToTextBounded(path, size, FALSE, FALSE));
  // This converter receives no size, so the little-endian length in bytes 2 and 3 is compared with
  // the input first: 2C 00 needs 44 bytes, otherwise null is passed.
  FreePool(ConvertDeviceNodeToText(size >= 4 && static_cast<size_t>(data[2] | (data[3] << 8)) <= size ? path : nullptr,
                                   FALSE, FALSE));
  return 0;
}
