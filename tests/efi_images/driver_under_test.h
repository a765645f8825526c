// The driver a scenario boots: the one linked into the test, or, when the test runs with
// DXE_DRIVERS=efi (CTest registers each such test a second time, suffixed "/efi"), the same
// driver loaded from its PE32+ image in DXE_EFI_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/core/image.h"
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

}  // namespace efi_test

// For a test that reaches into the linked driver's module state, which an image keeps to itself.
#define SKIP_WITH_DRIVER_IMAGES(why) \
  if (efi_test::DriversFromImages()) GTEST_SKIP() << why
