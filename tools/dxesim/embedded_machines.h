// The machines dxesim carries inside itself, made at build time from examples/: "default"
// (what `dxesim run` boots without a machine file) and "demo".
#pragma once

#include <string_view>

namespace dxesim {

// Empty for a name it does not carry.
std::string_view EmbeddedMachine(std::string_view name);

}  // namespace dxesim
