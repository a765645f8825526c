// Screen frames for people: plain text (UTF-8, one line per row, trailing blanks dropped)
// and text with ANSI colour escapes for a terminal.
#pragma once

#include <string>

#include "sim/devices/console/text_console.h"

namespace sim::console {

std::string RenderPlain(const ScreenFrame &frame);
// Every row starts with its own colours and ends with a reset, so rows can be printed alone.
std::string RenderAnsi(const ScreenFrame &frame);

}  // namespace sim::console
