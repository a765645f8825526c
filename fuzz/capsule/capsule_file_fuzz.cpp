// ProcessCapsule on the content of a capsule file (disk and backup path: file name recorded).
#include "fuzz/capsule/capsule_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static capsule_fuzz::Harness harness;
  harness.Process(data, size, u"FUZZ.CAP", false);
  return 0;
}
