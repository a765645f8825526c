// Capsules from anyone, explained field by field: every read stays inside the bytes given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/dxesim/capsule_explain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly `size` bytes, so a read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  dxesim::CapsuleExplanation e = dxesim::ExplainCapsule(bytes);
  if (e.lines.empty()) __builtin_trap();  // every input gets at least one line
  return 0;
}
