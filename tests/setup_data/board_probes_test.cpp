// What the board handlers learn from the chipset: the series-2 stepping codes and the root
// port that sideband port 0x80 selects, read through the simulated configuration windows.
#include <gtest/gtest.h>

#include "setup_data/board_probes.h"
#include "sim/devices/pci/pci_model.h"

namespace {

constexpr uint16_t kSeries2 = 0xA09F;

TEST(BoardProbes, Series2RevisionsMapToSteppingCodes) {
  const struct Case {
    uint8_t revision;
    uint8_t stepping;
  } cases[] = {{0x00, 0xF0}, {0x01, 0xF1}, {0x10, 0x00}, {0x11, 0x01}, {0x20, 0x10}, {0x21, 0x11},
               {0x30, 0x20}, {0x31, 0x21}, {0x40, 0x30}, {0x41, 0x31}, {0x42, 0x42}, {0x50, 0x50}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "revision 0x" << std::hex << int(c.revision));
    sim::PciModel model;
    model.AddFunction(31, 0, 0x8086, kSeries2);
    model.SetConfig8(31, 0, 8, c.revision);
    model.Activate();
    EXPECT_EQ(GetPchSeries(), PCH_SERIES_2);
    EXPECT_EQ(GetPchStepping(), c.stepping);
  }
}

// Bits 8-10 of the sideband register select the function of device 0:28 to ask.
TEST(BoardProbes, RootPortFunctionFromAllThreeSelectBits) {
  for (unsigned function = 0; function < 8; ++function) {
    SCOPED_TRACE(function);
    sim::PciModel model;
    model.AddFunction(31, 0, 0x8086, kSeries2);
    model.SetSideband32(0x80, 0, (function << 8) | 0xF8FF0000u);
    model.AddFunction(28, function, 0x8086, 0x7AB8);
    model.SetConfig16(28, function, 0x5A, 0x0040);
    model.Activate();
    EXPECT_TRUE(RootPortDevicePresent());
    EXPECT_TRUE(model.WasRead(sim::PciModel::ConfigAddress(28, function, 0x5A)));
  }
}

}  // namespace
