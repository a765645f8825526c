// The driver a scenario boots: the one linked into the test, or, when the test runs with
// DXE_DRIVERS=efi (CTest registers each such test a second time, suffixed "/efi"), the same
// driver loaded from its PE32+ image in DXE_EFI_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/core/image.h"
#include "sim/core/image_cpu.h"
#include "sim/loader/driver_file.h"

namespace efi_test {

inline bool DriversFromImages() {
  const char *drivers = std::getenv("DXE_DRIVERS");
  return drivers != nullptr && std::strcmp(drivers, "efi") == 0;
}

inline std::string ImagePath(const std::string &name) {
  return std::string(DXE_EFI_DIR) + "/" + name + ".efi";
}

// `linked`, or its image of the same name.
inline sim::DriverImage DriverUnderTest(const sim::DriverImage &linked) {
  if (!DriversFromImages()) return linked;
  std::string error;
  std::optional<sim::DriverImage> image = sim::DriverFromEfiFile(linked.name, ImagePath(linked.name), &error);
  if (!image) {
    ADD_FAILURE() << error;
    return linked;
  }
  return *image;
}

// For drivers that read CPUID: their /efi run is skipped on a host whose processor or kernel
// has no CPUID faulting, where image code would see the host's CPUID instead of the model's.
// Register once per test executable with ::testing::AddGlobalTestEnvironment.
class CpuidModelRequired : public ::testing::Environment {
 public:
  void SetUp() override {
    if (DriversFromImages() && !sim::ImageCpuidReachesModel())
      GTEST_SKIP() << "no CPUID faulting here: image code cannot reach the CPUID model";
  }
};

}  // namespace efi_test
