// CapsuleLast values of any length and content: the next record index stays in the ring.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capsule_update/capsule_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> value(data, data + size);
  UINTN index = NextCapsuleResultIndex(value.data(), value.size());
  if (index > CAPSULE_RESULT_MAX_INDEX) std::abort();
  if (size > CAPSULE_RESULT_NAME_SIZE && index != 0) std::abort();
  return 0;
}
