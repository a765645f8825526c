// A machine with ImageVerificationDxe loaded and the image sources of a test. Sources added
// before Start() are installed when the boot starts, so the driver's volume tracking sees
// them as the platform's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image_verification/image_verification_dxe.h"
#include "sim/devices/disk/boot_options.h"
#include "sim/devices/image_sources/image_sources.h"
#include "sim/machine/machine.h"
#include "sim/services/image_security.h"
#include "tests/efi_images/driver_under_test.h"

namespace security_test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadTestImage(const std::string &name = "test_app_x64.efi") {
  std::ifstream in(std::string(PE_TEST_IMAGE_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline EFI_GUID Guid(uint32_t n) {
  return {n, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, static_cast<uint8_t>(n)}};
}

inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

// An image entry that only returns.
inline EFI_STATUS EFIAPI ReturnEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return EFI_SUCCESS;
}
inline sim::DriverImage TestImage(const std::string &name) {
  return sim::DriverImage(name, ReturnEntry);
}

inline sim::FirmwareRegion RegionRecord(const EFI_GUID &name, uint64_t base, uint32_t size, bool trusted) {
  return {name, base, size, trusted};
}
inline Bytes RegionHobData(const std::vector<sim::FirmwareRegion> &regions, uint32_t recordSize = 40,
                           uint32_t stride = 48, size_t trailing = 0) {
  return sim::FirmwareRegionHobData(regions, recordSize, stride, trailing);
}

inline constexpr EFI_GUID kRegionHobGuid = FIRMWARE_REGION_HOB_GUID;

class SecurityArchTest : public ::testing::Test {
 protected:
  template <typename T>
  std::shared_ptr<T> Add(std::shared_ptr<T> source) {
    machine_.AddDevice(source);
    return source;
  }
  // Powers on and runs the driver's entry.
  void Start() {
    boot_ = &machine_.PowerOn();
    const EFI_STATUS status = boot_->RunDriver(efi_test::DriverUnderTest(sim::DriverImage(
        "ImageVerificationDxe", ImageVerificationDxeEntry, &mImageVerification, sizeof mImageVerification)));
    ASSERT_EQ(status, EFI_SUCCESS);
  }
  // A platform step on the boot's fiber; false if the boot ended during it.
  bool Run(const std::function<void()> &step) { return boot_->Run(step); }
  sim::Platform &P() { return boot_->Platform(); }

  EFI_STATUS Load(const Bytes &path, bool bootPolicy = false, EFI_HANDLE *image = nullptr) {
    EFI_HANDLE handle = nullptr;
    const EFI_STATUS status = P().LoadImage(
        bootPolicy, P().CoreImageHandle(),
        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path.data())), nullptr, 0, &handle);
    if (image != nullptr) *image = handle;
    return status;
  }

  sim::Machine machine_;
  sim::Boot *boot_ = nullptr;
};

}  // namespace security_test
