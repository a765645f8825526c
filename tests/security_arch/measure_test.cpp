// The measurement handler: the partition table of the image's disk, then the image, for
// every non-firmware image the other handlers allowed.
#include "tests/security_arch/security_fixture.h"

namespace security_test {
namespace {

// Loads images through the started driver and compares what reached a recording measurement
// service. A test adds its devices and settings, calls StartAfterEndOfDxe to start the driver,
// install the services and signal the event, then loads a path with LoadOnFiber. The recorder
// keeps the calls in order, so the tests can check that a partition table comes before the image
// and which part of the device path each call was given. The load status shows whether the handler
// let the image through.
constexpr EFI_GUID kEndOfDxe = EFI_EVENT_GROUP_END_OF_DXE;
using Kind = sim::MeasurementRecorder::Call::Kind;

HARDDRIVE_DEVICE_PATH Partition(uint32_t number) {
  HARDDRIVE_DEVICE_PATH node{};
  // The length is stored as two bytes, low byte first; the node's 42 bytes fit in the low one.
  node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof node, 0}};
  node.PartitionNumber = number;
  node.PartitionStart = 2048;
  node.PartitionSize = 0x10000;
  // The number also goes into the signature, so Partition(1) and Partition(2) differ in both
  // fields.
  node.Signature[0] = static_cast<uint8_t>(number);
  node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  node.SignatureType = SIGNATURE_TYPE_GUID;
  return node;
}

class MeasureTest : public SecurityArchTest {
 protected:
  // A disk and its first partition holding a PE image and a file that is none.
  void AddDisk() {
    diskPath_ = sim::DevicePathBuilder().PciRoot(0).Pci(0x17, 0).Sata(0).Build();
    // The disk's path plus one hard drive node: cutting the path at that node gives diskPath_
    // back, which is what the table measurement is compared with.
    partitionPath_ = sim::DevicePathBuilder().PciRoot(0).Pci(0x17, 0).Sata(0).HardDrive(Partition(1)).Build();
    Add(std::make_shared<sim::BlockMedia>("disk", diskPath_, false));
    partition_ = Add(std::make_shared<sim::BlockMedia>("partition", partitionPath_, false));
    partition_->AddPathFile(u"\\app.efi", image_, TestImage("app"));
    partition_->AddPathFile(u"\\notes.txt", Bytes(4096, 'x'), TestImage("text"));
  }
  // The order matters: the measurement service and, if asked for, the TCG protocol are in place
  // before the event is signalled. Devices and platform settings have to be added before this
  // call.
  void StartAfterEndOfDxe(bool tcg) {
    Start();
    ASSERT_TRUE(Run([&] {
      ASSERT_EQ(measurement_.Install(P()), EFI_SUCCESS);
      if (tcg) {
        ASSERT_EQ(sim::InstallTcgProtocol(P()), EFI_SUCCESS);
      }
      P().SignalEventGroup(kEndOfDxe);
    }));
  }
  EFI_STATUS LoadOnFiber(const Bytes &path) {
    EFI_STATUS status = EFI_NOT_STARTED;
    EXPECT_TRUE(Run([&] { status = Load(path); }));
    return status;
  }

  const Bytes image_ = ReadTestImage();
  Bytes diskPath_, partitionPath_;
  std::shared_ptr<sim::BlockMedia> partition_;
  sim::MeasurementRecorder measurement_;
};

TEST_F(MeasureTest, APartitionedDiskIsMeasuredUpToTheDiskThenTheImageWithItsWholePath) {
  AddDisk();
  StartAfterEndOfDxe(/*tcg=*/true);
  const Bytes file = partition_->FilePath(u"\\app.efi");
  EXPECT_EQ(LoadOnFiber(file), EFI_SUCCESS);
  const auto &calls = measurement_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, Kind::GptTable);
  EXPECT_EQ(calls[0].path, diskPath_);
  EXPECT_EQ(calls[1].kind, Kind::PeImage);
  EXPECT_EQ(calls[1].path, file);
  EXPECT_EQ(calls[1].imageSize, image_.size());
  EXPECT_EQ(calls[1].linkTimeBase, 0x140000000u);  // the base lld links the image for
  EXPECT_EQ(calls[1].imageType, 10u);
  // The path copies are gone again: what stays is the handler table the driver keeps.
  const auto leaks = boot_->Leaks();
  ASSERT_EQ(leaks.size(), 1u) << boot_->LeakReport();
  EXPECT_EQ(leaks[0].address, mImageVerification.Handlers.Entries);
}

TEST_F(MeasureTest, AFailedPartitionTableMeasurementTriesTheNextHardDriveNode) {
  AddDisk();
  // Dropping the last 4 bytes removes the end node, so the path can go on with a second hard drive
  // node: disk, partition 1, partition 2, file.
  const Bytes nested = sim::DevicePathBuilder()
                           .Append(std::vector<uint8_t>(partitionPath_.begin(), partitionPath_.end() - 4))
                           .HardDrive(Partition(2))
                           .FilePath(u"\\app.efi")
                           .Build();
  auto inner = Add(std::make_shared<sim::BlockMedia>(
      "inner",
      sim::DevicePathBuilder()
          .Append(std::vector<uint8_t>(partitionPath_.begin(), partitionPath_.end() - 4))
          .HardDrive(Partition(2))
          .Build(),
      false));
  inner->AddPathFile(u"\\app.efi", image_, TestImage("app"));
  // The cut before partition 1 leaves diskPath_ and fails; the cut before partition 2 leaves
  // partitionPath_ and succeeds. The failed try is recorded too, which makes three calls with the
  // image.
  measurement_.SetGptAnswer([&](const Bytes &path) { return path == diskPath_ ? EFI_DEVICE_ERROR : EFI_SUCCESS; });
  StartAfterEndOfDxe(true);
  EXPECT_EQ(LoadOnFiber(nested), EFI_SUCCESS);
  const auto &calls = measurement_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, diskPath_);
  EXPECT_EQ(calls[1].path, partitionPath_);
  EXPECT_EQ(calls[2].kind, Kind::PeImage);
  EXPECT_EQ(calls[2].path, nested);  // restored after the cuts
}

TEST_F(MeasureTest, WithoutAHardDriveNodeOnlyTheImageIsMeasured) {
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 7};
  auto nic = Add(std::make_shared<sim::LoadFileSource>(
      "nic",
      sim::Concat({sim::DevicePathBuilder().PciRoot(0).Pci(0x1F, 6).Build(false), sim::MacNode(mac), sim::EndNode()})));
  // The file's remaining path is a bare end node, so the network device's own path loads it, and
  // that path has no hard drive node to cut at.
  nic->AddFile({sim::EndNode(), image_, TestImage("netboot")});
  StartAfterEndOfDxe(true);
  EXPECT_EQ(LoadOnFiber(nic->PathTo(sim::EndNode())), EFI_SUCCESS);
  ASSERT_EQ(measurement_.Calls().size(), 1u);
  EXPECT_EQ(measurement_.Calls()[0].kind, Kind::PeImage);
}

TEST_F(MeasureTest, PartitionTablesNeedTheTcgProtocolOrThePlatformSetting) {
  AddDisk();
  StartAfterEndOfDxe(/*tcg=*/false);
  EXPECT_EQ(LoadOnFiber(partition_->FilePath(u"\\app.efi")), EFI_SUCCESS);
  ASSERT_EQ(measurement_.Calls().size(), 1u);
  EXPECT_EQ(measurement_.Calls()[0].kind, Kind::PeImage);
}

TEST_F(MeasureTest, ThePlatformSettingMeasuresPartitionTablesWithoutTcg) {
  AddDisk();
  // Defined before the driver starts, so the setting holds from its entry point on.
  machine_.Pcds().Define(468, sim::PcdType::Bool, 1);
  StartAfterEndOfDxe(false);
  EXPECT_EQ(LoadOnFiber(partition_->FilePath(u"\\app.efi")), EFI_SUCCESS);
  ASSERT_EQ(measurement_.Calls().size(), 2u);
  EXPECT_EQ(measurement_.Calls()[0].kind, Kind::GptTable);
}

TEST_F(MeasureTest, AFileThatIsNoPeImageFailsTheLoad) {
  AddDisk();
  StartAfterEndOfDxe(true);
  EXPECT_EQ(LoadOnFiber(partition_->FilePath(u"\\notes.txt")), EFI_UNSUPPORTED);
  // The disk is partitioned and TCG is present, yet not even the table was recorded: the image is
  // parsed before anything is measured.
  EXPECT_TRUE(measurement_.Calls().empty());
}

TEST_F(MeasureTest, FirmwareImagesAreParsedButNotMeasured) {
  auto fv = Add(std::make_shared<sim::FirmwareVolume>("fv", Guid(1)));
  fv->AddVolumeFile(Guid(0x100), image_, TestImage("driver"));
  fv->AddVolumeFile(Guid(0x101), Bytes(100, 0), TestImage("broken"));
  // The record marks volume Guid(1) as trusted by its name, which makes both of its files firmware
  // images.
  machine_.Hobs().AddGuid(kRegionHobGuid, RegionHobData({RegionRecord(Guid(1), 0xFF000000, 0x1000, true)}));
  StartAfterEndOfDxe(true);
  EXPECT_EQ(LoadOnFiber(fv->FilePath(Guid(0x100))), EFI_SUCCESS);
  // 100 zero bytes are no PE image, so the load fails although a firmware image would not have
  // been measured anyway.
  EXPECT_EQ(LoadOnFiber(fv->FilePath(Guid(0x101))), EFI_UNSUPPORTED);
  EXPECT_TRUE(measurement_.Calls().empty());
}

TEST_F(MeasureTest, WithoutTheServiceNothingIsMeasuredAndEveryImageIsAllowed) {
  AddDisk();
  // Start() is called directly because StartAfterEndOfDxe would install the service. The text file
  // that fails with EFI_UNSUPPORTED when the service is there now loads.
  Start();
  ASSERT_TRUE(Run([&] { P().SignalEventGroup(kEndOfDxe); }));
  EXPECT_EQ(LoadOnFiber(partition_->FilePath(u"\\notes.txt")), EFI_SUCCESS);
}

}  // namespace
}  // namespace security_test
