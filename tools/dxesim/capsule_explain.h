// A capsule explained field by field, for `dxesim capsule inspect`. Reads only inside the
// bytes it is given; what is wrong with the layout is listed as faults.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dxesim {

struct CapsuleExplanation {
  std::vector<std::string> lines;
  std::vector<std::string> faults;
};

CapsuleExplanation ExplainCapsule(std::span<const uint8_t> capsule);

}  // namespace dxesim
