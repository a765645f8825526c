// Authenticode region building over arbitrary image bytes: every region it returns lies in
// the buffer, and there are never more than the limit.
#include <cstdint>
#include <cstring>
#include <vector>

#include "image_verification/image_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that any read past the image is a heap overflow.
  std::vector<uint8_t> image(data, data + size);
  uint32_t peOffset = 0;
  if (size >= 0x40 && data[0] == 'M' && data[1] == 'Z') std::memcpy(&peOffset, data + 0x3C, sizeof(peOffset));
  HASH_REGIONS regions;
  if (!BuildImageHashRegions(image.data(), image.size(), peOffset, &regions)) return 0;
  if (regions.Count > HASH_REGION_LIMIT) __builtin_trap();
  for (size_t i = 0; i < regions.Count; ++i) {
    auto *start = static_cast<const uint8_t *>(regions.Address[i]);
    if (start < image.data() || regions.Length[i] > size || start + regions.Length[i] > image.data() + size)
      __builtin_trap();
  }
  return 0;
}
