// Image code that stops the processor (the hardware DebugAssert's cli/hlt, CpuDeadLoop's
// pause loop) ends its boot with the reason, as the host instances do, instead of faulting
// the test or spinning for ever.
#include <gtest/gtest.h>

#include "sim/core/assertions.h"
#include "sim/core/image_cpu.h"
#include "sim/loader/driver_file.h"
#include "sim/machine/machine.h"
#include "tests/efi_images/driver_under_test.h"

namespace efi_test {
namespace {

TEST(ImageProcessorStop, EndsTheBootWithTheReason) {
  const struct {
    const char *image;
    const char *reason;
  } cases[] = {
      {"stop_assert", "ASSERT stop_probe.cpp(42): the probe's invariant"},
      {"stop_dead_loop", "CpuDeadLoop"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.image);
    std::vector<std::string> reported;
    sim::AssertionObserver previous = sim::SetAssertionObserver([&](const std::string &m) { reported.push_back(m); });
    sim::Machine machine;
    sim::Boot &boot = machine.PowerOn();
    std::optional<sim::DriverImage> driver = sim::DriverFromEfiFile(c.image, ImagePath(c.image));
    ASSERT_TRUE(driver.has_value());
    EXPECT_EQ(boot.RunDriver(*driver), EFI_ABORTED);
    sim::SetAssertionObserver(std::move(previous));
    EXPECT_TRUE(boot.Ended());
    EXPECT_NE(boot.HangReason().find(c.reason), std::string::npos) << boot.HangReason();
  }
}

}  // namespace
}  // namespace efi_test
