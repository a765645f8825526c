// Images from a trusted firmware volume run unverified and leave no entry; the same file in
// an untrusted volume is verified like any other.
#include <gtest/gtest.h>

#include "image_verification/signature_service_protocol.h"
#include "image_verification/verification_start_protocol.h"
#include "sim/services/signature_service/signature_service.h"
#include "tests/secure_boot/fixtures.h"
#include "tests/security_arch/security_fixture.h"

namespace {

using security_test::Guid;

constexpr EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE;
constexpr EFI_GUID kImageSecurityDatabaseGuid = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr EFI_GUID kSignatureServiceGuid = SIGNATURE_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID kVerificationStartGuid = VERIFICATION_START_PROTOCOL_GUID;
constexpr EFI_GUID kEndOfDxeGuid = EFI_EVENT_GROUP_END_OF_DXE;

class FirmwareVolumeVerification : public security_test::SecurityArchTest {};

// Both volumes hold the same unsigned bytes under the same file GUID, so the region records are
// what sets the two loads apart.
TEST_F(FirmwareVolumeVerification, ATrustedVolumesImagesAreNotVerified) {
  auto unsigned_ = fixtures::File("unsigned.efi");
  auto trusted = Add(std::make_shared<sim::FirmwareVolume>("trusted", Guid(1)));
  auto untrusted = Add(std::make_shared<sim::FirmwareVolume>("untrusted", Guid(2)));
  trusted->AddVolumeFile(Guid(0x100), unsigned_, security_test::TestImage("driver"));
  untrusted->AddVolumeFile(Guid(0x100), unsigned_, security_test::TestImage("driver"));
  // Ties each volume's GUID to a region; the last argument is true for the first volume and false
  // for the second.
  machine_.Hobs().AddGuid(
      security_test::kRegionHobGuid,
      security_test::RegionHobData({security_test::RegionRecord(Guid(1), 0xFF000000, 0x10000, true),
                                    security_test::RegionRecord(Guid(2), 0xFF100000, 0x10000, false)}));
  // Secure Boot on, audit mode on: any verification would leave entries.
  machine_.Variables().Put(u"SecureBoot", kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                           std::vector<uint8_t>{1});
  machine_.Variables().Put(u"AuditMode", kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, std::vector<uint8_t>{1});
  // Declared outside Run because its protocol stays installed and is used by the loads further
  // down.
  sim::SignatureService service;
  Start();
  ASSERT_TRUE(Run([&] {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(P().InstallProtocolInterface(&handle, &kSignatureServiceGuid, EFI_NATIVE_INTERFACE, service.Protocol()),
              EFI_SUCCESS);
    // By now the signature service is installed, and the start protocol follows the signal.
    P().SignalEventGroup(kEndOfDxeGuid);
    // Installed with a null interface: there is nothing to call through it, so its presence alone
    // is the message.
    EFI_HANDLE start = nullptr;
    ASSERT_EQ(P().InstallProtocolInterface(&start, &kVerificationStartGuid, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
  }));
  // Starts as a value that neither check below accepts, so a load that never set it cannot pass as
  // a success.
  EFI_STATUS status = EFI_NOT_STARTED;
  ASSERT_TRUE(Run([&] { status = Load(trusted->FilePath(Guid(0x100))); }));
  EXPECT_EQ(status, EFI_SUCCESS);
  // These two checks must come before the second load, which raises the same counter to 1 and
  // creates the table.
  EXPECT_EQ(service.Stats().hashCalls[1], 0u) << "nothing was hashed";
  EXPECT_EQ(P().ConfigurationTable(kImageSecurityDatabaseGuid), nullptr);

  ASSERT_TRUE(Run([&] { status = Load(untrusted->FilePath(Guid(0x100))); }));
  EXPECT_EQ(status, EFI_SUCCESS) << "audit mode refuses nothing";
  // The counter was 0 after the trusted load, so this one call belongs to the untrusted volume's
  // image.
  EXPECT_EQ(service.Stats().hashCalls[1], 1u);
  EXPECT_NE(P().ConfigurationTable(kImageSecurityDatabaseGuid), nullptr);
}

}  // namespace
