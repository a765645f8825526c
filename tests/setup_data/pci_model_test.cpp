// The chipset model behind the hardware-access functions: what firmware reads through the
// two windows and CPUID, and that each boot starts from the machine's configuration.
#include <gtest/gtest.h>

#include "common/lib/io.h"
#include "sim/devices/pci/pci_model.h"

namespace {

using sim::PciModel;

// The model is configured first and then activated, after which the MmioRead functions and
// AsmCpuid answer from it.
TEST(PciModel, ReadRules) {
  PciModel model;
  model.AddFunction(0, 0, 0x8086, 0x4660);
  model.SetConfig32(0, 0, 0xE4, 0x12800034);
  model.AddFunction(31, 0, 0x8086, 0xA082);
  model.SetConfig8(31, 0, 8, 0x11);
  model.SetSideband32(0x80, 0, 0x00000311);
  model.SetCpuid(1, {0x000806C1, 1, 2, 3});
  model.Activate();

  struct Case {
    const char *what;
    UINTN address;
    unsigned width;
    uint32_t value;
  };
  // A register left unset reads 0 if its function is present, but an absent function reads all
  // ones in the width of the access. The bus 1 row adds bit 20 to the address of a function that
  // exists on bus 0, so only the bus differs.
  const Case cases[] = {
      {"vendor ID", PciModel::ConfigAddress(31, 0, 0), 2, 0x8086},
      {"device ID", PciModel::ConfigAddress(31, 0, 2), 2, 0xA082},
      {"revision", PciModel::ConfigAddress(31, 0, 8), 1, 0x11},
      {"little-endian dword", PciModel::ConfigAddress(0, 0, 0xE4), 4, 0x12800034},
      {"unset register of a present function", PciModel::ConfigAddress(31, 0, 0x40), 4, 0},
      {"absent function", PciModel::ConfigAddress(20, 3, 0), 2, 0xFFFF},
      {"bus 1", PciModel::ConfigAddress(31, 0, 0) + (1u << 20), 2, 0xFFFF},
      {"sideband register", PciModel::SidebandAddress(0x80, 0), 4, 0x311},
      {"unset sideband register", PciModel::SidebandAddress(0x80, 4), 4, 0xFFFFFFFF},
      {"outside both windows", 0xFEC00000, 4, 0xFFFFFFFF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t got = c.width == 1   ? MmioRead8(c.address)
                         : c.width == 2 ? MmioRead16(c.address)
                                        : MmioRead32(c.address);
    EXPECT_EQ(got, c.value);
    // Checks the last byte of the access: a dword read at 0xE4 must also mark 0xE7 as read.
    EXPECT_TRUE(model.WasRead(c.address + c.width - 1));
  }
  EXPECT_FALSE(model.WasRead(PciModel::ConfigAddress(28, 0, 0)));

  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  EXPECT_EQ(AsmCpuid(1, &eax, &ebx, &ecx, &edx), 1u);
  EXPECT_EQ(eax, 0x000806C1u);
  EXPECT_EQ(edx, 3u);
  // Leaf 7 was not configured: eax is overwritten with 0, and null output pointers are accepted.
  EXPECT_EQ(AsmCpuid(7, &eax, nullptr, nullptr, nullptr), 7u);
  EXPECT_EQ(eax, 0u);

  // The same address gave 0x8086 while the model was active.
  model.Deactivate();
  EXPECT_EQ(MmioRead16(PciModel::ConfigAddress(31, 0, 0)), 0xFFFF);  // no hardware: all ones
}

TEST(PciModel, ConfigurationMistakesThrow) {
  PciModel model;
  // Must come before function 3.0 is added below, since the error depends on its absence.
  EXPECT_THROW(model.SetConfig8(3, 0, 0, 1), std::logic_error);
  EXPECT_THROW(model.AddFunction(32, 0, 1, 2), std::out_of_range);
  model.AddFunction(3, 0, 1, 2);
  // A dword at 4094 would run to byte 4097, past the 4096 bytes of a function's configuration
  // space.
  EXPECT_THROW(model.SetConfig32(3, 0, 4094, 1), std::out_of_range);
  EXPECT_THROW(model.SetSideband32(0x100, 0, 1), std::out_of_range);
}

}  // namespace
