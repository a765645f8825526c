// Non-firmware images before end-of-DXE: refused and queued once, handed to the boot manager
// afterwards, and the stop when one runs before SMM is locked.
#include "common/uefi/protocols/deferred_image_load.h"
#include "sim/boot_manager/boot_manager.h"
#include "tests/security_arch/security_fixture.h"

namespace security_test {
namespace {

constexpr EFI_GUID kEndOfDxe = EFI_EVENT_GROUP_END_OF_DXE;
constexpr EFI_GUID kCallerId = {0xf80697e9, 0x7fd6, 0x4665, {0x86, 0x46, 0x88, 0xe3, 0x3e, 0xf7, 0x1d, 0xfc}};

class DeferralTest : public SecurityArchTest {
 protected:
  // Start comes last, so the disk, the firmware volume and the hand-off block are in place when
  // the machine starts. The region record carries the same Guid(1) as the volume, while nothing in
  // it refers to the disk.
  void SetUp() override {
    const Bytes sata = sim::DevicePathBuilder().PciRoot(0).Pci(0x17, 0).Sata(0).Build();
    disk_ = Add(std::make_shared<sim::BlockMedia>("disk", sata, false));
    for (const char16_t *name : {u"\\a.efi", u"\\b.efi", u"\\c.efi"})
      disk_->AddPathFile(name, ReadTestImage(), TestImage("app"));
    firmware_ = Add(std::make_shared<sim::FirmwareVolume>("fv", Guid(1)));
    firmware_->AddVolumeFile(Guid(0x100), ReadTestImage(), TestImage("driver"));
    machine_.Hobs().AddGuid(kRegionHobGuid, RegionHobData({RegionRecord(Guid(1), 0xFF000000, 0x1000, true)}));
    Start();
  }
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *Deferred() {
    return static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *>(
        P().FindProtocol(EFI_GUID(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID)));
  }
  struct Info {
    EFI_STATUS status;
    Bytes path;
    bool bootOption;
  };
  // Asks the driver for one queue entry. On any status but EFI_SUCCESS the path stays empty and
  // bootOption false, so tests check the status where the entry might be absent.
  Info GetImageInfo(UINTN index) {
    Info info{};
    EXPECT_TRUE(Run([&] {
      EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
      // Image and size start with values other than null and 0, so the checks below prove that the
      // driver wrote them: an entry names its image by path and supplies no buffer.
      VOID *image = &info;
      UINTN size = 1;
      BOOLEAN bootOption = FALSE;
      info.status = Deferred()->GetImageInfo(Deferred(), index, &path, &image, &size, &bootOption);
      if (info.status == EFI_SUCCESS) {
        info.path = sim::DevicePathBytes(path);
        info.bootOption = bootOption;
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(size, 0u);
      }
    }));
    return info;
  }
  EFI_STATUS LoadOnFiber(const Bytes &path, bool bootPolicy = false) {
    // A status no load is expected to return, so a load that never ran cannot pass for a result.
    EFI_STATUS status = EFI_NOT_STARTED;
    EXPECT_TRUE(Run([&] { status = Load(path, bootPolicy); }));
    return status;
  }
  Bytes A() const { return disk_->FilePath(u"\\a.efi"); }
  Bytes B() const { return disk_->FilePath(u"\\b.efi"); }
  Bytes C() const { return disk_->FilePath(u"\\c.efi"); }

  std::shared_ptr<sim::BlockMedia> disk_;
  std::shared_ptr<sim::FirmwareVolume> firmware_;
};

TEST_F(DeferralTest, BeforeEndOfDxeAnImageIsRefusedAndQueuedOnceWithItsFirstBootPolicy) {
  auto measurement = std::make_shared<sim::MeasurementRecorder>();
  ASSERT_TRUE(Run([&] { ASSERT_EQ(measurement->Install(P()), EFI_SUCCESS); }));
  EXPECT_EQ(LoadOnFiber(A(), true), EFI_ACCESS_DENIED);
  EXPECT_EQ(LoadOnFiber(A(), false), EFI_ACCESS_DENIED);
  EXPECT_EQ(LoadOnFiber(B(), false), EFI_ACCESS_DENIED);
  // Firmware images are not deferred.
  EXPECT_EQ(LoadOnFiber(firmware_->FilePath(Guid(0x100))), EFI_SUCCESS);
  // Three refusals but two entries: the second request for A matched the one already queued.
  EXPECT_EQ(mImageVerification.Deferred.Count, 2u);
  const Info first = GetImageInfo(0);
  ASSERT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(first.path, A());
  // The later request for A came with FALSE and did not change the stored value.
  EXPECT_TRUE(first.bootOption);
  EXPECT_EQ(GetImageInfo(1).path, B());
  EXPECT_EQ(GetImageInfo(2).status, EFI_NOT_FOUND);
  // A refused image reaches no handler: nothing was measured.
  EXPECT_TRUE(measurement->Calls().empty());
  ASSERT_TRUE(Run([&] {
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    VOID *image = nullptr;
    UINTN size = 0;
    // Index 0 exists, so it is the null output pointer that is refused.
    EXPECT_EQ(Deferred()->GetImageInfo(Deferred(), 0, &path, &image, &size, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Deferred()->GetImageInfo(nullptr, 0, &path, &image, &size, nullptr), EFI_INVALID_PARAMETER);
  }));
}

TEST_F(DeferralTest, AfterEndOfDxeLoadedImagesLeaveTheQueueOnlyWhenIndexZeroIsAsked) {
  EXPECT_EQ(LoadOnFiber(A()), EFI_ACCESS_DENIED);
  EXPECT_EQ(LoadOnFiber(B()), EFI_ACCESS_DENIED);
  ASSERT_TRUE(Run([&] { P().SignalEventGroup(kEndOfDxe); }));
  // Loading marks A's entry but does not remove it yet, so the order of the next three queries
  // matters.
  EXPECT_EQ(LoadOnFiber(A()), EFI_SUCCESS);
  // Index 1 does not compact: it still names the second entry of the whole queue.
  EXPECT_EQ(GetImageInfo(1).path, B());
  // Asking for index 0 first drops the loaded A, which moves B from index 1 to 0 and leaves index
  // 1 empty.
  EXPECT_EQ(GetImageInfo(0).path, B());
  EXPECT_EQ(GetImageInfo(1).status, EFI_NOT_FOUND);
  // An image never queued passes and leaves nothing but the flag.
  EXPECT_EQ(LoadOnFiber(C()), EFI_SUCCESS);
  // The one entry is B: C was first loaded after end-of-DXE and was never queued.
  EXPECT_EQ(mImageVerification.Deferred.Count, 1u);
  EXPECT_TRUE(mImageVerification.Deferred.LoadedAfterEndOfDxe);
}

TEST_F(DeferralTest, ANonFirmwareImageBeforeSmmIsLockedStopsTheMachineWithItsStatusCode) {
  ASSERT_TRUE(Run([&] { P().SignalEventGroup(kEndOfDxe); }));
  EXPECT_EQ(LoadOnFiber(A()), EFI_SUCCESS);
  // The load itself succeeded; the stop comes when the lock is installed. Run returns false
  // because that call never comes back, so its status is of no use.
  EXPECT_FALSE(Run([&] { (void)sim::InstallSmmReadyToLock(P()); }));
  EXPECT_TRUE(boot_->Ended());
  EXPECT_NE(boot_->HangReason().find("CpuDeadLoop"), std::string::npos) << boot_->HangReason();
  const auto &reports = boot_->StatusCodes().Reports();
  // The report has to go out before the dead loop, since nothing runs after it.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].type, 0x90000002u);
  EXPECT_EQ(reports[0].value, 0x03050007u);
  EXPECT_EQ(reports[0].instance, 0u);
  ASSERT_TRUE(reports[0].callerId.has_value());
  EXPECT_EQ(std::memcmp(&*reports[0].callerId, &kCallerId, sizeof kCallerId), 0);
  EXPECT_FALSE(reports[0].hadData);
}

TEST_F(DeferralTest, AfterSmmIsLockedTheSameImageLoadsWithoutAStop) {
  ASSERT_TRUE(Run([&] {
    P().SignalEventGroup(kEndOfDxe);
    // Only firmware ran before the lock.
    ASSERT_EQ(Load(firmware_->FilePath(Guid(0x100))), EFI_SUCCESS);
    ASSERT_EQ(sim::InstallSmmReadyToLock(P()), EFI_SUCCESS);
    EXPECT_EQ(Load(A()), EFI_SUCCESS);
    // The check ran once; a second installation does not run it again.
    ASSERT_EQ(sim::InstallSmmReadyToLock(P()), EFI_SUCCESS);
  }));
  // A was loaded between the two installations, so a check that ran again would have found it and
  // stopped the machine.
  EXPECT_FALSE(boot_->Ended());
  EXPECT_TRUE(boot_->StatusCodes().Reports().empty());
}

TEST_F(DeferralTest, ThePlatformBootManagerLoadsTheDeferredImagesAfterLockingSmm) {
  EXPECT_EQ(LoadOnFiber(A()), EFI_ACCESS_DENIED);
  EXPECT_EQ(LoadOnFiber(B(), true), EFI_ACCESS_DENIED);
  sim::BootManagerReport report;
  sim::BootManagerOptions options;
  options.bootOption = C();
  // The test does not signal end-of-DXE, so the boot manager must do so itself, or the loads below
  // would be refused.
  ASSERT_TRUE(Run([&] { report = sim::RunBootManager(P(), options); }));
  ASSERT_EQ(report.deferred.size(), 2u);
  // Entries come back in the order they were refused, each with the boot policy of its request.
  EXPECT_EQ(report.deferred[0].path, A());
  EXPECT_EQ(report.deferred[0].load, EFI_SUCCESS);
  EXPECT_EQ(report.deferred[0].start, EFI_SUCCESS);
  EXPECT_TRUE(report.deferred[1].bootPolicy);
  EXPECT_EQ(report.bootOption.load, EFI_SUCCESS);
  // Asking for index 0 drops the loaded entries, and here that empties the queue.
  EXPECT_EQ(GetImageInfo(0).status, EFI_NOT_FOUND);
}

TEST_F(DeferralTest, ABootManagerThatLoadsDeferredImagesBeforeTheLockStopsTheBoot) {
  EXPECT_EQ(LoadOnFiber(A()), EFI_ACCESS_DENIED);
  sim::BootManagerOptions options;
  // The deferred image now runs while SMM is still open, so the later lock finds it and ends the
  // boot.
  options.lockSmmBeforeDeferredImages = false;
  EXPECT_FALSE(Run([&] { (void)sim::RunBootManager(P(), options); }));
  EXPECT_EQ(boot_->StatusCodes().Reports().size(), 1u);
  EXPECT_FALSE(boot_->HangReason().empty());
}

TEST_F(DeferralTest, APathThatIsNoDevicePathIsRefusedButNeverQueuedNorMatched) {
  EXPECT_EQ(LoadOnFiber(A()), EFI_ACCESS_DENIED);
  // The node gives its length as 2, less than the 4 bytes of its own header, so the path cannot be
  // walked.
  const Bytes broken = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0, 0, 0};
  uint8_t image[64] = {};
  auto *security2 =
      static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(P().FindProtocol(EFI_GUID(EFI_SECURITY2_ARCH_PROTOCOL_GUID)));
  ASSERT_TRUE(Run([&] {
    EXPECT_EQ(security2->FileAuthentication(security2, AsPath(broken), image, sizeof image, FALSE), EFI_ACCESS_DENIED);
    // The one entry is A, queued above; the broken path was refused without adding another.
    EXPECT_EQ(mImageVerification.Deferred.Count, 1u);
    P().SignalEventGroup(kEndOfDxe);
    // Not taken for the first queued image either: that one stays to be loaded.
    (void)security2->FileAuthentication(security2, AsPath(broken), image, sizeof image, FALSE);
    EXPECT_FALSE(mImageVerification.Deferred.Entries[0].Loaded);
    // No path at all is nothing to defer.
    EXPECT_EQ(DeferNonFirmwareImage(nullptr, FALSE), EFI_SUCCESS);
  }));
}

TEST_F(DeferralTest, AnImageThatCannotBeQueuedIsStillRefused) {
  ASSERT_TRUE(Run([&] {
    // Fails the next allocation, so the queue gets no room for an entry. The image must be refused
    // all the same, or a lack of memory would let it run early.
    P().Memory().FailNth(1);
    EXPECT_EQ(Load(A()), EFI_ACCESS_DENIED);
    EXPECT_EQ(mImageVerification.Deferred.Count, 0u);
    P().Memory().FailNth(2);  // the path copy
    EXPECT_EQ(Load(A()), EFI_ACCESS_DENIED);
    // An entry counted without its path would be offered to the boot manager with nothing to load.
    EXPECT_EQ(mImageVerification.Deferred.Count, 0u);
  }));
}

}  // namespace
}  // namespace security_test
