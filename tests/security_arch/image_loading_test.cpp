// The simulated DXE core's image loading as the security protocols see it: Security2 judges
// the file, then Security judges the authentication status of a file that a firmware volume
// delivered; a refusal other than a security violation leaves no image behind.
#include <string>
#include <vector>

#include "tests/security_arch/security_fixture.h"

namespace security_test {
namespace {

// Checks which security protocol the simulated core asks, in what order, and what a refusal leaves
// behind. Two callbacks act as Security2 and Security: they log their calls in one global record
// and answer with the status a test has stored there. A test first calls InstallSecurity, sets the
// answers it wants, loads a file from the volume or the disk through LoadOnFiber, then compares
// the log and the image handle.
struct Recorded {
  std::vector<std::string> calls;
  std::vector<UINT32> states;
  EFI_STATUS security2 = EFI_SUCCESS;
  EFI_STATUS security = EFI_SUCCESS;
} gRecorded;

EFI_STATUS EFIAPI RecordAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, VOID *,
                                       UINTN, BOOLEAN) {
  gRecorded.calls.push_back("Security2");
  return gRecorded.security2;
}
EFI_STATUS EFIAPI RecordState(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32 status, const EFI_DEVICE_PATH_PROTOCOL *) {
  gRecorded.calls.push_back("Security");
  gRecorded.states.push_back(status);
  return gRecorded.security;
}

class ImageLoadingTest : public SecurityArchTest {
 protected:
  void SetUp() override {
    // The record is global and outlives the fixture, so a refusal or a log left by one test would
    // reach the next without this reset.
    gRecorded = {};
    fv_ = Add(std::make_shared<sim::FirmwareVolume>("fv", Guid(1)));
    fv_->AddVolumeFile(Guid(0x100), ReadTestImage(), TestImage("driver"), /*authenticationStatus=*/0x2);
    disk_ = Add(std::make_shared<sim::BlockMedia>(
        "disk", sim::DevicePathBuilder().PciRoot(0).Pci(0x17, 0).Sata(0).Build(), false));
    disk_->AddPathFile(u"\\app.efi", ReadTestImage(), TestImage("app"));
    boot_ = &machine_.PowerOn();
  }
  void InstallSecurity(bool withSecurity2) {
    ASSERT_TRUE(Run([&] {
      // Starting from null, the first install creates the handle and the second joins it; without
      // Security2 the Security install creates it instead.
      EFI_HANDLE handle = nullptr;
      if (withSecurity2) {
        ASSERT_EQ(P().InstallProtocolInterface(&handle, &kSecurity2Guid, EFI_NATIVE_INTERFACE, &security2_),
                  EFI_SUCCESS);
      }
      ASSERT_EQ(P().InstallProtocolInterface(&handle, &kSecurityGuid, EFI_NATIVE_INTERFACE, &security_), EFI_SUCCESS);
    }));
  }
  EFI_STATUS LoadOnFiber(const Bytes &path, EFI_HANDLE *image) {
    // A start value that no test expects: if the lambda never runs, the result cannot pass for a
    // success or for an expected refusal.
    EFI_STATUS status = EFI_NOT_STARTED;
    EXPECT_TRUE(Run([&] { status = Load(path, false, image); }));
    return status;
  }
  static constexpr EFI_GUID kSecurityGuid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
  static constexpr EFI_GUID kSecurity2Guid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
  EFI_SECURITY2_ARCH_PROTOCOL security2_{RecordAuthentication};
  EFI_SECURITY_ARCH_PROTOCOL security_{RecordState};
  std::shared_ptr<sim::FirmwareVolume> fv_;
  std::shared_ptr<sim::BlockMedia> disk_;
};

TEST_F(ImageLoadingTest, AVolumeFileIsJudgedBySecurity2ThenByItsAuthenticationStatus) {
  InstallSecurity(true);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadOnFiber(fv_->FilePath(Guid(0x100)), &image), EFI_SUCCESS);
  EXPECT_EQ(gRecorded.calls, (std::vector<std::string>{"Security2", "Security"}));
  EXPECT_EQ(gRecorded.states, std::vector<UINT32>{0x2});
  ASSERT_TRUE(Run([&] {
    EXPECT_EQ(P().StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(P().ImageName(image), "driver");
  }));
  // A file from a disk has no volume status to judge.
  gRecorded.calls.clear();
  EXPECT_EQ(LoadOnFiber(disk_->FilePath(u"\\app.efi"), &image), EFI_SUCCESS);
  // Just the call log was cleared; states still holds 0x2 from the volume file, so it is not
  // compared here.
  EXPECT_EQ(gRecorded.calls, std::vector<std::string>{"Security2"});
  ASSERT_TRUE(Run([&] { EXPECT_EQ(P().UnloadImage(image), EFI_SUCCESS); }));
}

TEST_F(ImageLoadingTest, ARefusalEndsTheLoadAndAViolationLoadsAnImageThatCannotStart) {
  InstallSecurity(true);
  gRecorded.security2 = EFI_ACCESS_DENIED;
  // Deliberately a non-null handle, so the null check below proves that the failed load cleared
  // it.
  EFI_HANDLE image = &image;
  EXPECT_EQ(LoadOnFiber(fv_->FilePath(Guid(0x100)), &image), EFI_ACCESS_DENIED);
  EXPECT_EQ(image, nullptr);
  // The file carries a volume status, yet Security is not asked once Security2 has refused.
  EXPECT_EQ(gRecorded.calls, std::vector<std::string>{"Security2"});
  gRecorded.security2 = EFI_SUCCESS;
  gRecorded.security = EFI_SECURITY_VIOLATION;
  EXPECT_EQ(LoadOnFiber(fv_->FilePath(Guid(0x100)), &image), EFI_SECURITY_VIOLATION);
  // A violation, unlike the denial above, hands out a handle: starting it is refused with the same
  // status, and it can still be unloaded.
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(Run([&] {
    EXPECT_EQ(P().StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(P().UnloadImage(image), EFI_SUCCESS);
  }));
}

TEST_F(ImageLoadingTest, WithoutSecurity2OnlyVolumeFilesAreJudged) {
  InstallSecurity(false);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadOnFiber(disk_->FilePath(u"\\app.efi"), &image), EFI_SUCCESS);
  // Checked before the volume load, which adds its own entry to the same log.
  EXPECT_TRUE(gRecorded.calls.empty());
  EXPECT_EQ(LoadOnFiber(fv_->FilePath(Guid(0x100)), &image), EFI_SUCCESS);
  EXPECT_EQ(gRecorded.calls, std::vector<std::string>{"Security"});
}

}  // namespace
}  // namespace security_test
