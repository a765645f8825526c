// A driver as its PE32+ file on disk: the DriverImage a boot loads afresh from it.
#pragma once

#include <optional>
#include <string>

#include "sim/core/image.h"

namespace sim {

// Reads `path`; nothing (and *error says why) when the file cannot be read or is no PE image.
std::optional<DriverImage> DriverFromEfiFile(const std::string &name, const std::string &path,
                                             std::string *error = nullptr);

}  // namespace sim
