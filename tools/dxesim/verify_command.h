// `dxesim verify`: would this firmware load this image, with these Secure Boot databases?
// And for a whole ESP and a dbx update: which boot files would the new dbx refuse?
#pragma once

#include <CLI/CLI.hpp>

namespace dxesim {

void ConfigureVerify(CLI::App &app);

}  // namespace dxesim
