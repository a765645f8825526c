// Library functions that read outside data: number parsing of variable-name suffixes and
// file names, and device paths from boot options and images. The first byte picks one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/lib/base_lib.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"

namespace {

// A zero-size request still gets one byte, so a null buffer can only mean that malloc failed.
EFI_STATUS EFIAPI FuzzAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  *buffer = std::malloc(size == 0 ? 1 : size);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI FuzzFreePool(VOID *buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}

// The extra element stays zero and terminates the text; an odd last byte is dropped. Five input
// bytes give two characters and the terminator at index 2.
void ParseNumbers(const uint8_t *data, size_t size) {
  std::vector<CHAR16> text(size / 2 + 1, 0);
  std::memcpy(text.data(), data, size / 2 * 2);
  UINTN value = 0;
  CHAR16 *end = nullptr;
  (void)StrHexToUintnS(text.data(), &end, &value);
  // The parse status is ignored, so even a rejected number must leave end within the text, at the
  // terminator at the furthest.
  if (end < text.data() || end > text.data() + size / 2) std::abort();
  (void)StrDecimalToUintnS(text.data(), &end, &value);
  if (end < text.data() || end > text.data() + size / 2) std::abort();
  (void)StrnLenS(text.data(), text.size());
}

void WalkDevicePath(const uint8_t *data, size_t size) {
  // Exactly the input, so any read past it is caught.
  std::vector<uint8_t> bytes(data, data + size);
  auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
  UINTN pathSize = size == 0 ? 0 : GetDevicePathSizeBounded(path, size);
  if (pathSize > size) std::abort();
  if (pathSize == 0) return;
  if (!IsDevicePathValid(path, size)) std::abort();
  EFI_DEVICE_PATH_PROTOCOL *joined = AppendDevicePath(path, path);
  // Both sizes count an end node but the joined path keeps one: with 4-byte end nodes, two 10-byte
  // paths join to 16.
  if (joined == nullptr || GetDevicePathSize(joined) != 2 * pathSize - END_DEVICE_PATH_LENGTH) std::abort();
  // The append leaves joined allocated, so both results are freed.
  EFI_DEVICE_PATH_PROTOCOL *withNode = AppendDevicePathNode(joined, path);
  FreePool(withNode);
  FreePool(joined);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Static, because systemTable keeps a pointer to it across runs. Only the pool services are set;
  // a parser calling another one would jump through null.
  static EFI_BOOT_SERVICES bootServices = [] {
    EFI_BOOT_SERVICES bs{};
    bs.AllocatePool = FuzzAllocatePool;
    bs.FreePool = FuzzFreePool;
    return bs;
  }();
  static EFI_SYSTEM_TABLE systemTable = [] {
    EFI_SYSTEM_TABLE st{};
    st.BootServices = &bootServices;
    return st;
  }();
  InitializeDriverLibrary(nullptr, &systemTable);
  if (size == 0) return 0;
  // An odd first byte picks number parsing, an even one the device path walk.
  if (data[0] & 1) {
    ParseNumbers(data + 1, size - 1);
  } else {
    WalkDevicePath(data + 1, size - 1);
  }
  return 0;
}
