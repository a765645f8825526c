// The security handler table and its dispatch through the Security and Security2 protocols,
// and the platform load policy handler.
#include <string>
#include <vector>

#include "common/lib/uefi_lib.h"
#include "tests/security_arch/security_fixture.h"

namespace security_test {
namespace {

std::vector<std::string> gCalls;

template <const char *Name>
EFI_STATUS EFIAPI Recorder(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, BOOLEAN) {
  gCalls.push_back(Name);
  return EFI_SUCCESS;
}
constexpr char kA[] = "A", kB[] = "B", kM1[] = "M1", kM2[] = "M2", kM3[] = "M3", kLate[] = "late";

// Registers a verify handler on its first call: it lands in front of the measurement block,
// at or before the entry running now.
EFI_STATUS EFIAPI MeasureThatRegisters(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, BOOLEAN) {
  gCalls.push_back("M-registers");
  static bool registered = false;
  if (!registered) {
    registered = true;
    EXPECT_EQ(AddSecurityHandler(Recorder<kLate>, SECURITY_OP_VERIFY_IMAGE), EFI_SUCCESS);
  }
  return EFI_SUCCESS;
}
// Registers a measurement handler: it lands behind the running entry and runs in this call.
EFI_STATUS EFIAPI VerifyThatRegistersMeasure(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, BOOLEAN) {
  gCalls.push_back("V-registers");
  EXPECT_EQ(AddSecurityHandler(Recorder<kLate>, SECURITY_OP_MEASURE_IMAGE), EFI_SUCCESS);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Refuse(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, BOOLEAN) {
  gCalls.push_back("refuse");
  return EFI_SECURITY_VIOLATION;
}

std::vector<SECURITY_HANDLER> TableHandlers() {
  std::vector<SECURITY_HANDLER> handlers;
  for (UINT32 i = 0; i < mImageVerification.Handlers.Count; i++)
    handlers.push_back(mImageVerification.Handlers.Entries[i].Handler);
  return handlers;
}

class DispatchTest : public SecurityArchTest {
 protected:
  void SetUp() override {
    gCalls.clear();
    boot_ = &machine_.PowerOn();
    // An empty table on a running platform, without the driver's own handlers.
    ASSERT_TRUE(Run([&] {
      InitializeDriverLibrary(P().CoreImageHandle(), P().SystemTable());
      mImageVerification = {};
    }));
  }
  void TearDown() override {
    (void)Run([] { mImageVerification = {}; });
  }
  const EFI_SECURITY2_ARCH_PROTOCOL security2_{FileAuthentication};
  const EFI_SECURITY_ARCH_PROTOCOL security_{FileAuthenticationState};
  uint8_t image_[16] = {};
  const Bytes fvPath_ = sim::Concat({sim::FvNode(Guid(1)), sim::FvFileNode(Guid(2)), sim::EndNode()});
};

TEST_F(DispatchTest, MeasurementHandlersStayLast) {
  ASSERT_TRUE(Run([&] {
    ASSERT_EQ(AddSecurityHandler(Recorder<kM1>, SECURITY_OP_MEASURE_IMAGE), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(Recorder<kM2>, SECURITY_OP_MEASURE_IMAGE | SECURITY_OP_IMAGE_REQUIRED), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(Recorder<kA>, SECURITY_OP_VERIFY_IMAGE), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(Recorder<kB>, SECURITY_OP_CONNECT_POLICY), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(Recorder<kM3>, SECURITY_OP_MEASURE_IMAGE), EFI_SUCCESS);
    EXPECT_EQ(TableHandlers(),
              (std::vector<SECURITY_HANDLER>{Recorder<kA>, Recorder<kB>, Recorder<kM1>, Recorder<kM2>, Recorder<kM3>}));
    EXPECT_EQ(mImageVerification.Handlers.MeasureCount, 3u);
    // The table grows in steps of 16 and keeps its order across the growth.
    for (int i = 0; i < 20; i++) ASSERT_EQ(AddSecurityHandler(Recorder<kB>, SECURITY_OP_VERIFY_IMAGE), EFI_SUCCESS);
    EXPECT_EQ(mImageVerification.Handlers.Capacity, 32u);
    EXPECT_EQ(TableHandlers().back(), Recorder<kM3>);
    EXPECT_EQ(TableHandlers()[0], Recorder<kA>);
  }));
}

TEST_F(DispatchTest, EligibilityFollowsTheBufferAndTheOperation) {
  ASSERT_TRUE(Run([&] {
    auto *path = AsPath(fvPath_);
    // Nothing registered: anything with a path or a buffer passes; neither is refused.
    EXPECT_EQ(security2_.FileAuthentication(&security2_, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(security_.FileAuthenticationState(&security_, 0, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(security_.FileAuthenticationState(&security_, 0, path), EFI_SUCCESS);
    EXPECT_EQ(RunSecurityHandlers(SECURITY_OP_VERIFY_IMAGE, 0, nullptr, image_, sizeof image_, FALSE), EFI_SUCCESS);

    ASSERT_EQ(AddSecurityHandler(Recorder<kA>, SECURITY_OP_VERIFY_IMAGE | SECURITY_OP_CONNECT_POLICY), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(Recorder<kB>, SECURITY_OP_VERIFY_IMAGE | SECURITY_OP_IMAGE_REQUIRED), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(Recorder<kM1>, SECURITY_OP_MEASURE_IMAGE | SECURITY_OP_IMAGE_REQUIRED), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(Recorder<kM2>, SECURITY_OP_AUTHENTICATION_STATE), EFI_SUCCESS);

    // A connection (no buffer) runs only connect-policy and authentication-state handlers
    // that share a bit with the call.
    gCalls.clear();
    EXPECT_EQ(security2_.FileAuthentication(&security2_, path, nullptr, 0, FALSE), EFI_SUCCESS);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"A"}));
    gCalls.clear();
    EXPECT_EQ(security_.FileAuthenticationState(&security_, 0, path), EFI_SUCCESS);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"M2"}));
    // An image runs every handler registered for image content, in table order.
    gCalls.clear();
    EXPECT_EQ(RunSecurityHandlers(0x0F, 0, path, image_, sizeof image_, FALSE), EFI_SUCCESS);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"A", "B", "M1"}));
  }));
}

TEST_F(DispatchTest, TheFirstRefusalEndsTheDispatch) {
  ASSERT_TRUE(Run([&] {
    ASSERT_EQ(AddSecurityHandler(Recorder<kA>, SECURITY_OP_VERIFY_IMAGE), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(Refuse, SECURITY_OP_VERIFY_IMAGE), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(Recorder<kM1>, SECURITY_OP_MEASURE_IMAGE), EFI_SUCCESS);
    EXPECT_EQ(RunSecurityHandlers(0x0F, 0, AsPath(fvPath_), image_, sizeof image_, FALSE), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"A", "refuse"}));
  }));
}

TEST_F(DispatchTest, AHandlerRegisteredDuringDispatchRunsAtMostOnce) {
  ASSERT_TRUE(Run([&] {
    ASSERT_EQ(AddSecurityHandler(Recorder<kA>, SECURITY_OP_VERIFY_IMAGE), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(MeasureThatRegisters, SECURITY_OP_MEASURE_IMAGE), EFI_SUCCESS);
    ASSERT_EQ(AddSecurityHandler(Recorder<kM2>, SECURITY_OP_MEASURE_IMAGE), EFI_SUCCESS);
    // The new verify handler lands in front of the running measurement handler: this call
    // has passed its place, and the entries that shift up are not run again.
    EXPECT_EQ(RunSecurityHandlers(0x0F, 0, AsPath(fvPath_), image_, sizeof image_, FALSE), EFI_SUCCESS);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"A", "M-registers", "M2"}));
    gCalls.clear();
    EXPECT_EQ(RunSecurityHandlers(0x0F, 0, AsPath(fvPath_), image_, sizeof image_, FALSE), EFI_SUCCESS);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"A", "late", "M-registers", "M2"}));
  }));
}

TEST_F(DispatchTest, AHandlerRegisteredBehindTheRunningOneRunsInTheSameCall) {
  ASSERT_TRUE(Run([&] {
    ASSERT_EQ(AddSecurityHandler(VerifyThatRegistersMeasure, SECURITY_OP_VERIFY_IMAGE), EFI_SUCCESS);
    EXPECT_EQ(RunSecurityHandlers(0x0F, 0, AsPath(fvPath_), image_, sizeof image_, FALSE), EFI_SUCCESS);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"V-registers", "late"}));
  }));
}

TEST_F(DispatchTest, ATableThatCannotGrowRegistersNothing) {
  ASSERT_TRUE(Run([&] {
    P().Memory().FailNth(1);
    EXPECT_EQ(AddSecurityHandler(Recorder<kA>, SECURITY_OP_VERIFY_IMAGE), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(mImageVerification.Handlers.Count, 0u);
    EXPECT_EQ(RunSecurityHandlers(0x0F, 0, AsPath(fvPath_), image_, sizeof image_, FALSE), EFI_SUCCESS);
    EXPECT_TRUE(gCalls.empty());
  }));
}

// The driver itself: the policy handler over IMAGE_LOAD_POLICY_PROTOCOL.
class PolicyTest : public SecurityArchTest {};

TEST_F(PolicyTest, TheLoadPolicyRefusesOnlyAVerdictOfOneWithSuccess) {
  const Bytes path = sim::DevicePathBuilder().PciRoot(0).Pci(0x1C, 0).Build();
  auto policy = std::make_shared<sim::ImageLoadPolicy>();
  Start();
  ASSERT_TRUE(Run([&] {
    auto *security2 =
        static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(P().FindProtocol(EFI_GUID(EFI_SECURITY2_ARCH_PROTOCOL_GUID)));
    ASSERT_NE(security2, nullptr);
    // Absent: every connection is allowed, and it is looked for again next time.
    EXPECT_EQ(security2->FileAuthentication(security2, AsPath(path), nullptr, 0, FALSE), EFI_SUCCESS);
    ASSERT_EQ(policy->Install(P()), EFI_SUCCESS);
    struct Case {
      EFI_STATUS status;
      UINT32 verdict;
      EFI_STATUS expected;
    };
    const Case cases[] = {
        {EFI_SUCCESS, 1, EFI_SECURITY_VIOLATION},    {EFI_SUCCESS, 0, EFI_SUCCESS},      {EFI_SUCCESS, 2, EFI_SUCCESS},
        {EFI_WARN_BUFFER_TOO_SMALL, 1, EFI_SUCCESS}, {EFI_DEVICE_ERROR, 1, EFI_SUCCESS},
    };
    for (const Case &c : cases) {
      policy->SetDefault({c.status, c.verdict});
      EXPECT_EQ(security2->FileAuthentication(security2, AsPath(path), nullptr, 0, FALSE), c.expected)
          << "status " << std::hex << c.status << " verdict " << c.verdict;
    }
    EXPECT_EQ(policy->Queries().size(), std::size(cases));
    EXPECT_EQ(policy->Queries().front(), path);
    // Without a path there is nothing to ask about.
    EXPECT_EQ(ConnectPolicyHandler(0, nullptr, nullptr, 0, FALSE), EFI_SUCCESS);
  }));
}

TEST_F(PolicyTest, TheDriverRegistersPolicyThenMeasurementAndInstallsItsProtocols) {
  Start();
  EXPECT_EQ(TableHandlers(), (std::vector<SECURITY_HANDLER>{ConnectPolicyHandler, MeasureImageHandler}));
  EXPECT_EQ(mImageVerification.Handlers.Entries[0].Operations, 0x00000009u);
  EXPECT_EQ(mImageVerification.Handlers.Entries[1].Operations, 0x80000004u);
  ASSERT_TRUE(Run([&] {
    EXPECT_NE(P().FindProtocol(EFI_GUID(EFI_SECURITY_ARCH_PROTOCOL_GUID)), nullptr);
    EXPECT_NE(P().FindProtocol(EFI_GUID(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID)), nullptr);
    EXPECT_EQ(P().ProtocolOn(mImageVerification.SecurityHandle, EFI_GUID(EFI_SECURITY2_ARCH_PROTOCOL_GUID)),
              P().FindProtocol(EFI_GUID(EFI_SECURITY2_ARCH_PROTOCOL_GUID)));
    // Verification is armed by an installation after start-up, each time.
    ASSERT_EQ(sim::InstallVerificationStart(P()), EFI_SUCCESS);
  }));
  EXPECT_EQ(TableHandlers(),
            (std::vector<SECURITY_HANDLER>{ConnectPolicyHandler, VerifyImageHandler, MeasureImageHandler}));
}

// The whole chain once verification is armed: the first refusal ends the load before the
// image is measured; a firmware image passes every handler and is left to the firmware.
TEST_F(PolicyTest, ARefusedImageIsNeitherLoadedNorMeasured) {
  auto disk = Add(std::make_shared<sim::BlockMedia>(
      "disk", sim::DevicePathBuilder().PciRoot(0).Pci(0x17, 0).Sata(0).Build(), false));
  disk->AddPathFile(u"\\app.efi", ReadTestImage(), TestImage("app"));
  auto fv = Add(std::make_shared<sim::FirmwareVolume>("fv", Guid(1)));
  fv->AddVolumeFile(Guid(0x100), ReadTestImage(), TestImage("driver"));
  machine_.Hobs().AddGuid(kRegionHobGuid, RegionHobData({RegionRecord(Guid(1), 0xFF000000, 0x1000, true)}));
  sim::MeasurementRecorder measurement;
  Start();
  ASSERT_TRUE(Run([&] {
    ASSERT_EQ(measurement.Install(P()), EFI_SUCCESS);
    P().SignalEventGroup(EFI_GUID(EFI_EVENT_GROUP_END_OF_DXE));
    ASSERT_EQ(sim::InstallSmmReadyToLock(P()), EFI_SUCCESS);
    // No SecureBoot variable counts as Secure Boot on; without the signature service every
    // checked image is refused.
    ASSERT_EQ(sim::InstallVerificationStart(P()), EFI_SUCCESS);
    EFI_HANDLE image = &image;
    EXPECT_EQ(Load(disk->FilePath(u"\\app.efi"), false, &image), EFI_ACCESS_DENIED);
    EXPECT_EQ(image, nullptr);
    EXPECT_TRUE(measurement.Calls().empty());
    EXPECT_EQ(Load(fv->FilePath(Guid(0x100)), false, &image), EFI_SUCCESS);
    EXPECT_TRUE(measurement.Calls().empty());
  }));
  EXPECT_FALSE(boot_->Ended());
}

}  // namespace
}  // namespace security_test
