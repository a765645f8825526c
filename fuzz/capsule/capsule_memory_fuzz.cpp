// ProcessCapsule on a capsule handed over in memory (HOB path: backup copy, reset request).
#include "fuzz/capsule/capsule_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static capsule_fuzz::Harness harness;
  harness.Process(data, size, nullptr, true);
  return 0;
}
