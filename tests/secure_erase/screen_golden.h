// Whole-frame comparison against golden files in frames/: the characters of every row, then
// a line "--", then one letter per cell for its attribute (B band 0x1F, M message 0x0F,
// P pattern 0x4E, C caption 0x70, U pop-up 0x17, . power-on 0x07). Run with
// ERASE_UPDATE_FRAMES=1 to write the files from what the console shows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/devices/console/text_console.h"

std::string FrameText(const sim::console::ScreenFrame &frame);
::testing::AssertionResult MatchesGolden(const sim::console::ScreenFrame &frame, const std::string &name);
