// A capsule that carries a real driver image: the capsule driver loads and starts it through
// LoadImage/StartImage, the FMP instance it installs takes the payload, and the instance goes
// again afterwards. A carried image that cannot be loaded is passed over.
#include <gtest/gtest.h>

#include "tests/capsule_update/capsule_fixture.h"
#include "tests/efi_images/driver_under_test.h"
#include "tests/efi_images/fixtures/fmp_driver.h"
#include "tests/efi_images/pe_file.h"

namespace efi_test {
namespace {

constexpr EFI_GUID kFmpProtocolGuid = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;

TEST(CapsuleCarriedImage, ItsFmpInstanceTakesThePayloadAndIsRemoved) {
  const std::vector<uint8_t> driver = ReadFile(ImagePath("FixtureFmpDriver"));
  ASSERT_TRUE(ReadLayout(driver).ok);
  struct Case {
    const char *what;
    std::vector<uint8_t> image;
    bool applied;
  };
  const Case cases[] = {
      {"the image as built", driver, true},
      {"the image cut short", std::vector<uint8_t>(driver.begin(), driver.begin() + driver.size() / 2), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    capsule_test::CapsuleMachine m;
    const sim::FmpPayload payload = capsule_test::Payload(kFixtureFmpImageType);
    sim::FmpCapsuleBuilder builder;
    builder.AddDriver(c.image).AddPayload(payload);
    m.PutDiskCapsule(u"PEDRIVER.CAP", builder.Build());

    size_t instancesAfter = 99;
    capsule_test::RunOutcome run =
        m.Run([&](sim::Boot &boot) { instancesAfter = boot.Platform().HandlesWith(kFmpProtocolGuid).size(); });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(run.leaks, "");
    EXPECT_EQ(instancesAfter, 0u);
    const auto written = m.Variable(kFixtureFmpImageVariable, kFixtureFmpImageType);
    const auto records = m.Records();
    ASSERT_EQ(records.size(), 1u);
    if (c.applied) {
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(*written, capsule_test::ExpectedImage(payload));
      EXPECT_EQ(records[0].status, EFI_SUCCESS);
    } else {
      EXPECT_FALSE(written.has_value());
      EXPECT_NE(records[0].status, EFI_SUCCESS);
    }
  }
}

}  // namespace
}  // namespace efi_test
