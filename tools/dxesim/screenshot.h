// PNG screenshots of a run's console frames, one file per change of the screen.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/console/text_console.h"

namespace dxesim {

// Every frame that differs from the one before, drawn with the default console font (8 x 16
// cells, so a 100 x 31 screen is 800 x 496) as DIR/frame-NNNN-bootB.png; how many.
std::optional<size_t> WriteScreenshots(const std::vector<sim::console::ScreenFrame> &frames,
                                       const std::string &directory, std::string *error);

}  // namespace dxesim
