// Where an image comes from: each rule of the classifier, the region table and the trusted
// volume list learnt until ready-to-boot.
#include "common/lib/uefi_lib.h"
#include "tests/security_arch/security_fixture.h"

namespace security_test {
namespace {

// Builds device paths for simulated volumes, option ROMs, media and network devices and checks the
// origin the driver gives each one. Volumes, HOBs and region records are set up first, because the
// driver reads the region HOB when it starts; Classify then runs the classifier against the state
// the driver keeps in mImageVerification. The region table tests look at that state directly:
// where the records came from, how they are laid out in memory, and which malformed HOBs are
// refused.
constexpr EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT;
// A path that opens with a vendor media node of this GUID counts as firmware without any region
// record.
constexpr EFI_GUID kBuiltInLoadFile = {0x5023b95c, 0xdb26, 0x429b, {0xa6, 0x48, 0xbd, 0x47, 0x66, 0x4c, 0x80, 0x12}};

class OriginTest : public SecurityArchTest {
 protected:
  IMAGE_ORIGIN Classify(const Bytes &path) {
    // ORIGIN_UNKNOWN is also a result many tests expect, so it is the check on Run, not this
    // value, that reveals a classifier that never ran.
    IMAGE_ORIGIN origin = ORIGIN_UNKNOWN;
    EXPECT_TRUE(Run([&] { origin = ClassifyImageOrigin(AsPath(path)); }));
    return origin;
  }
  // Has to come before Start(): records added later would miss the driver's read of the HOB.
  void AddRegions(const std::vector<sim::FirmwareRegion> &records) {
    machine_.Hobs().AddGuid(kRegionHobGuid, RegionHobData(records));
  }
  // Each volume holds the same file under the same name, so a difference in origin can come only
  // from the volume and what is recorded about it.
  std::shared_ptr<sim::FirmwareVolume> Volume(const EFI_GUID &name, bool memoryMapped = false) {
    auto fv = Add(std::make_shared<sim::FirmwareVolume>("fv", name, memoryMapped));
    fv->AddVolumeFile(Guid(0x100), ReadTestImage(), TestImage("driver"));
    return fv;
  }
  Bytes FileIn(const sim::FirmwareVolume &fv) { return fv.FilePath(Guid(0x100)); }
};

TEST_F(OriginTest, FirmwareVolumesAreFirmwareOnlyWhenTrusted) {
  auto trusted = Volume(Guid(1));
  auto untrusted = Volume(Guid(2));
  auto unlisted = Volume(Guid(3));
  auto mapped = Volume(Guid(4), /*memoryMapped=*/true);
  AddRegions({RegionRecord(Guid(1), 0xFF000000, 0x10000, true), RegionRecord(Guid(2), 0xFF100000, 0x10000, false),
              // The region ends exactly where the mapped volume starts: Base + Size still matches.
              RegionRecord(Guid(9), mapped->Address() - 0x1000, 0x1000, true)});
  Start();
  EXPECT_EQ(Classify(FileIn(*trusted)), ORIGIN_FIRMWARE);
  EXPECT_EQ(Classify(FileIn(*untrusted)), ORIGIN_UNKNOWN);
  // No record names this volume, and that counts the same as a record that is not trusted.
  EXPECT_EQ(Classify(FileIn(*unlisted)), ORIGIN_UNKNOWN);
  // Its name, Guid(4), is in no record; the match comes from its address alone, through the record
  // named Guid(9).
  EXPECT_EQ(Classify(FileIn(*mapped)), ORIGIN_FIRMWARE);
  // Only one file node and the end may follow the volume.
  const Bytes twoFiles =
      trusted->PathTo(sim::Concat({sim::FvFileNode(Guid(5)), sim::FvFileNode(Guid(6)), sim::EndNode()}));
  EXPECT_EQ(Classify(twoFiles), ORIGIN_UNKNOWN);
  // The volume's own path, with no file node behind it, is not an image in that volume.
  EXPECT_EQ(Classify(trusted->DevicePath()), ORIGIN_UNKNOWN);
}

// With the volume at address A, the region starts at A - 0x1001 and is 0x1000 long, so Base + Size
// is A - 1 and the volume lies outside. One byte more would match, as in the test above.
TEST_F(OriginTest, AMappedAddressOneBeyondTheRegionHasNone) {
  auto mapped = Volume(Guid(4), /*memoryMapped=*/true);
  AddRegions({RegionRecord(Guid(9), mapped->Address() - 0x1001, 0x1000, true)});
  Start();
  EXPECT_EQ(Classify(FileIn(*mapped)), ORIGIN_UNKNOWN);
}

TEST_F(OriginTest, AVolumeInstalledAfterReadyToBootIsNeverTrusted) {
  auto early = Volume(Guid(1));
  auto late = Volume(Guid(2));
  auto beforeReadyToBoot = Volume(Guid(3));
  // Held back from the normal start so that the test can install these two by hand, one on each
  // side of the event. All three volumes have trusted records, which leaves the time of
  // installation as the only difference.
  late->SetInstallAtBoot(false);
  beforeReadyToBoot->SetInstallAtBoot(false);
  AddRegions({RegionRecord(Guid(1), 0xFF000000, 0x1000, true), RegionRecord(Guid(2), 0xFF100000, 0x1000, true),
              RegionRecord(Guid(3), 0xFF200000, 0x1000, true)});
  Start();
  ASSERT_TRUE(Run([&] {
    ASSERT_EQ(beforeReadyToBoot->Install(P()), EFI_SUCCESS);
    P().SignalEventGroup(kReadyToBoot);
    ASSERT_EQ(late->Install(P()), EFI_SUCCESS);
  }));
  EXPECT_EQ(Classify(FileIn(*early)), ORIGIN_FIRMWARE);
  EXPECT_EQ(Classify(FileIn(*beforeReadyToBoot)), ORIGIN_FIRMWARE);
  EXPECT_EQ(Classify(FileIn(*late)), ORIGIN_UNKNOWN);
  // The driver has dropped its volume event by now, so a volume installed later is no longer
  // learnt.
  EXPECT_EQ(mImageVerification.TrustedVolumes.VolumeEvent, nullptr);
}

// None of the extracted volumes has a region record of its own; trust can only come from the
// volume they were taken from. Guid(1) is the trusted source and Guid(2) the untrusted one.
TEST_F(OriginTest, AnExtractedVolumeInheritsTheTrustOfItsSource) {
  auto parent = Volume(Guid(1));
  auto byHob = Volume(Guid(0x21), /*memoryMapped=*/true);     // named by an FV3 HOB
  auto byFv2 = Volume(Guid(0x22), /*memoryMapped=*/true);     // named by an FV2 HOB
  auto byParent = Volume(Guid(0x23), /*memoryMapped=*/true);  // the block protocol's parent
  auto notExtracted = Volume(Guid(0x24), /*memoryMapped=*/true);
  auto fromUntrusted = Volume(Guid(0x25), /*memoryMapped=*/true);
  auto untrustedParent = Volume(Guid(2));
  // This volume gets no HOB, so the parent link is its only tie to the trusted volume.
  byParent->SetParent(parent);
  AddRegions({RegionRecord(Guid(1), 0xFF000000, 0x1000, true), RegionRecord(Guid(2), 0xFF100000, 0x1000, false)});
  // The HOB ties the volume's address and length to Guid(1), the name of its source; TRUE marks it
  // as extracted.
  machine_.Hobs().AddFv3(byHob->Address(), byHob->Length(), 0, TRUE, Guid(1), Guid(0x99));
  machine_.Hobs().AddFv2(byFv2->Address(), byFv2->Length(), Guid(1), Guid(0x99));
  // Names the trusted source as well, but with the extracted flag FALSE, so that name must not
  // lend any trust.
  machine_.Hobs().AddFv3(notExtracted->Address(), notExtracted->Length(), 0, FALSE, Guid(1), Guid(0x99));
  // Properly marked as extracted, but the walk ends at Guid(2), whose record is not trusted.
  machine_.Hobs().AddFv3(fromUntrusted->Address(), fromUntrusted->Length(), 0, TRUE, Guid(2), Guid(0x99));
  Start();
  EXPECT_EQ(Classify(FileIn(*byHob)), ORIGIN_FIRMWARE);
  EXPECT_EQ(Classify(FileIn(*byFv2)), ORIGIN_FIRMWARE);
  EXPECT_EQ(Classify(FileIn(*byParent)), ORIGIN_FIRMWARE);
  EXPECT_EQ(Classify(FileIn(*notExtracted)), ORIGIN_UNKNOWN);
  EXPECT_EQ(Classify(FileIn(*fromUntrusted)), ORIGIN_UNKNOWN);
}

// Source links that lead back to their start: 0x30 names itself, and 0x31 names 0x32, which names
// 0x31 again. No volume here is trusted, so what is tested is that the classifier returns at all
// instead of following the links forever.
TEST_F(OriginTest, AVolumeThatNamesItselfAsItsSourceEndsTheWalk) {
  auto self = Volume(Guid(0x30));
  auto loopA = Volume(Guid(0x31));
  auto loopB = Volume(Guid(0x32));
  machine_.Hobs().AddFv2(self->Address(), self->Length(), Guid(0x30), Guid(0x99));
  machine_.Hobs().AddFv3(loopA->Address(), loopA->Length(), 0, TRUE, Guid(0x32), Guid(0x99));
  machine_.Hobs().AddFv3(loopB->Address(), loopB->Length(), 0, TRUE, Guid(0x31), Guid(0x99));
  Start();
  EXPECT_EQ(Classify(FileIn(*self)), ORIGIN_UNKNOWN);
  EXPECT_EQ(Classify(FileIn(*loopA)), ORIGIN_UNKNOWN);
}

TEST_F(OriginTest, OptionRomsAreFirmwareOnlyWhenEmbedded) {
  const Bytes pci = sim::DevicePathBuilder().PciRoot(0).Pci(0x1C, 0).Pci(0, 0).Build();
  const Bytes otherPci = sim::DevicePathBuilder().PciRoot(0).Pci(0x1D, 0).Build();
  auto embedded = Add(std::make_shared<sim::OptionRomDevice>("embedded", pci, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM));
  auto card = Add(std::make_shared<sim::OptionRomDevice>("card", otherPci, EFI_PCI_IO_ATTRIBUTE_MEMORY));
  Start();
  // An offset range directly followed by the end node is the form in which an image inside a
  // device's ROM is named.
  const Bytes offset = sim::Concat({sim::OffsetNode(0x0, 0x7FFF), sim::EndNode()});
  EXPECT_EQ(Classify(embedded->PathTo(offset)), ORIGIN_FIRMWARE);
  EXPECT_EQ(Classify(card->PathTo(offset)), ORIGIN_OPTION_ROM);
  // A memory-mapped range behind the device is accepted as a ROM image in the same way as an
  // offset range.
  EXPECT_EQ(Classify(card->PathTo(sim::Concat({sim::MemoryMappedNode(0xC0000, 0xC7FFF), sim::EndNode()}))),
            ORIGIN_OPTION_ROM);
  // Anything after the offset node: no proof of a ROM.
  EXPECT_EQ(
      Classify(embedded->PathTo(sim::Concat({sim::OffsetNode(0, 0x7FFF), sim::FvFileNode(Guid(1)), sim::EndNode()}))),
      ORIGIN_UNKNOWN);
  // A device that cannot report its attributes proves nothing either.
  embedded->SetAttributesStatus(EFI_DEVICE_ERROR);
  // The same path was firmware a moment ago, so the attributes are asked for at each
  // classification and not remembered. The failure gives unknown, not option ROM.
  EXPECT_EQ(Classify(embedded->PathTo(offset)), ORIGIN_UNKNOWN);
}

TEST_F(OriginTest, FilesOnMediaAreRemovableOrFixed) {
  const Bytes usbPath = sim::DevicePathBuilder()
                            .PciRoot(0)
                            .Pci(0x14, 0)
                            .RawNode(MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, std::vector<uint8_t>{3, 0})
                            .Build();
  const Bytes sataPath = sim::DevicePathBuilder().PciRoot(0).Pci(0x17, 0).Sata(0).Build();
  const Bytes nvmePath = sim::DevicePathBuilder().PciRoot(0).Pci(0x1D, 0).Nvme(1).Build();
  auto usb = Add(std::make_shared<sim::BlockMedia>("usb", usbPath, /*removable=*/true));
  auto disk = Add(std::make_shared<sim::BlockMedia>("disk", sataPath, /*removable=*/false));
  auto blockIo2Only = Add(std::make_shared<sim::BlockMedia>("nvme", nvmePath, true, false, true));
  // No device is added at this path, so the file path built on it below has no medium that could
  // be asked whether it is removable.
  const Bytes noMediaPath = sim::DevicePathBuilder().PciRoot(0).Pci(0x1E, 0).Build();
  Start();
  EXPECT_EQ(Classify(usb->FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")), ORIGIN_REMOVABLE_MEDIA);
  EXPECT_EQ(Classify(disk->FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")), ORIGIN_FIXED_MEDIA);
  EXPECT_EQ(Classify(blockIo2Only->FilePath(u"\\app.efi")), ORIGIN_REMOVABLE_MEDIA);
  // The end node, the last 4 bytes, is cut off first; otherwise the path would end before its file
  // node.
  EXPECT_EQ(Classify(sim::DevicePathBuilder()
                         .Append(std::vector<uint8_t>(noMediaPath.begin(), noMediaPath.end() - 4))
                         .FilePath(u"\\app.efi")
                         .Build()),
            ORIGIN_UNKNOWN);
}

TEST_F(OriginTest, TheFirstNodeWithARuleDecides) {
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
  const Bytes nic =
      sim::Concat({sim::DevicePathBuilder().PciRoot(0).Pci(0x1F, 6).Build(false), sim::MacNode(mac), sim::EndNode()});
  auto network = Add(std::make_shared<sim::LoadFileSource>("nic", nic));
  auto trusted = Volume(Guid(1));
  AddRegions({RegionRecord(Guid(1), 0xFF000000, 0x1000, true)});
  Start();
  // A MAC node before any other node with a rule: a network path.
  EXPECT_EQ(Classify(network->PathTo(sim::EndNode())), ORIGIN_REMOVABLE_MEDIA);
  // A trusted volume with a file follows the MAC node, yet the result stays removable media,
  // because the MAC node is met first.
  const Bytes macThenFv =
      sim::Concat({sim::MacNode(mac), sim::FvNode(Guid(1)), sim::FvFileNode(Guid(0x100)), sim::EndNode()});
  EXPECT_EQ(Classify(macThenFv), ORIGIN_REMOVABLE_MEDIA);
  // The other way round, the volume rule decides (and finds no volume behind the MAC node).
  const Bytes fvThenMac = sim::Concat({sim::FvNode(Guid(1)), sim::MacNode(mac), sim::EndNode()});
  EXPECT_EQ(Classify(fvThenMac), ORIGIN_UNKNOWN);
  // No node with a rule; a path that never ends.
  EXPECT_EQ(Classify(sim::DevicePathBuilder().PciRoot(0).Pci(1, 0).Build()), ORIGIN_UNKNOWN);
  // A node length of 2 is smaller than the 4-byte node header, so the next node cannot be found
  // from it. The node's type is that of a file path, but the broken path must not be classified by
  // it.
  EXPECT_EQ(Classify(sim::DevicePathBuilder().PciRoot(0).RawNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2).Build()),
            ORIGIN_UNKNOWN);
}

TEST_F(OriginTest, TheBuiltInLoadFilePathIsFirmware) {
  auto builtIn = Add(std::make_shared<sim::LoadFileSource>(
      "built-in", sim::Concat({sim::VendorMediaNode(kBuiltInLoadFile), sim::EndNode()})));
  auto otherVendor =
      Add(std::make_shared<sim::LoadFileSource>("other", sim::Concat({sim::VendorMediaNode(Guid(7)), sim::EndNode()})));
  Start();
  EXPECT_EQ(Classify(builtIn->PathTo(sim::EndNode())), ORIGIN_FIRMWARE);
  // One file node may follow the vendor node, just as one may follow a volume; two, as in the next
  // check, make the path unknown.
  EXPECT_EQ(Classify(builtIn->PathTo(sim::Concat({sim::FvFileNode(Guid(1)), sim::EndNode()}))), ORIGIN_FIRMWARE);
  EXPECT_EQ(
      Classify(builtIn->PathTo(sim::Concat({sim::FvFileNode(Guid(1)), sim::FvFileNode(Guid(2)), sim::EndNode()}))),
      ORIGIN_UNKNOWN);
  // The node type alone is not enough: another GUID in the same kind of node gives unknown.
  EXPECT_EQ(Classify(otherVendor->PathTo(sim::EndNode())), ORIGIN_UNKNOWN);
  // The vendor node must open the path.
  EXPECT_EQ(Classify(sim::Concat({sim::DevicePathBuilder().PciRoot(0).Build(false),
                                  sim::VendorMediaNode(kBuiltInLoadFile), sim::EndNode()})),
            ORIGIN_UNKNOWN);
}

// The region table: the configuration table first, then the HOB, whose copy is published.
class RegionTableTest : public SecurityArchTest {
 protected:
  // Records lie RecordSize bytes apart, not at the entry stride of the table they came from. With
  // a record size of 64 and a stride of 72, record 1 is at byte 64. There is no range check, so
  // the index must be below Regions.Count.
  const FIRMWARE_REGION_RECORD *Record(UINTN index) {
    return reinterpret_cast<const FIRMWARE_REGION_RECORD *>(mImageVerification.Regions.Records +
                                                            index * mImageVerification.Regions.RecordSize);
  }
};

TEST_F(RegionTableTest, TheHobIsCopiedAndPublished) {
  // Three whole entries and a partial fourth (HOBs are whole 8-byte units), which is ignored.
  machine_.Hobs().AddGuid(kRegionHobGuid, RegionHobData({RegionRecord(Guid(1), 0x1000, 0x100, true),
                                                         RegionRecord(Guid(2), 0x2000, 0x100, false),
                                                         RegionRecord(Guid(3), 0x3000, 0x100, true)},
                                                        40, 48, 40));
  Start();
  // Fatal on failure, because Record(2) below would otherwise read past the records.
  ASSERT_EQ(mImageVerification.Regions.Count, 3u);
  EXPECT_EQ(Record(2)->Base, 0x3000u);
  VOID *table = P().ConfigurationTable(kRegionHobGuid);
  ASSERT_NE(table, nullptr);
  // The published copy keeps its full length, partial entry included: 40 bytes ahead of the
  // entries, 3 * 48 for the whole ones and 40 left over, 224 in all.
  EXPECT_EQ(reinterpret_cast<EFI_HOB_GUID_TYPE *>(table)->Header.HobLength, 40u + 3 * 48 + 40);
  ASSERT_TRUE(Run([&] {
    const EFI_GUID name = Guid(2);
    // Lookups return a pointer into the driver's own table, so the addresses themselves are
    // compared.
    EXPECT_EQ(FindRegionByName(&name), Record(1));
    // The end of the region counts as inside: 0x1000 + 0x100 is 0x1100 and still matches, while
    // 0x1101 does not.
    EXPECT_EQ(FindRegionByAddress(0x1100), Record(0));
    EXPECT_EQ(FindRegionByAddress(0x1101), nullptr);
  }));
}

TEST_F(RegionTableTest, TheConfigurationTableComesFirst) {
  machine_.Hobs().AddGuid(kRegionHobGuid, RegionHobData({RegionRecord(Guid(1), 0x1000, 0x100, true)}));
  // Powered on without Start(), so that the table can be installed before the driver runs.
  boot_ = &machine_.PowerOn();
  // An earlier driver published a table with other records: that one is used.
  const Bytes data =
      RegionHobData({RegionRecord(Guid(5), 0x5000, 0x10, true), RegionRecord(Guid(6), 0x6000, 0x10, true)}, 64, 72);
  // The configuration table keeps a pointer and not a copy, so the bytes have to outlive this
  // function while the machine still exists.
  static Bytes table;
  // Leaves 24 bytes for the GUID HOB header, which is filled in last because it holds the total
  // size.
  table = Bytes(24, 0);
  table.insert(table.end(), data.begin(), data.end());
  EFI_HOB_GUID_TYPE header{{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(table.size()), 0}, kRegionHobGuid};
  std::memcpy(table.data(), &header, sizeof header);
  ASSERT_TRUE(Run([&] { ASSERT_EQ(P().InstallConfigurationTable(&kRegionHobGuid, table.data()), EFI_SUCCESS); }));
  ASSERT_EQ(boot_->RunDriver(sim::DriverImage("ImageVerificationDxe", ImageVerificationDxeEntry, &mImageVerification,
                                              sizeof mImageVerification)),
            EFI_SUCCESS);
  // The HOB holds one record and the installed table two, so the count shows which of them was
  // read.
  ASSERT_EQ(mImageVerification.Regions.Count, 2u);
  EXPECT_EQ(mImageVerification.Regions.RecordSize, 64u);
  EXPECT_EQ(Record(1)->Base, 0x6000u);
  // The entry still points to the earlier driver's table: no copy of the HOB was published over
  // it.
  EXPECT_EQ(P().ConfigurationTable(kRegionHobGuid), table.data());
}

TEST_F(RegionTableTest, AHobThatBreaksItsLayoutLeavesTheTableEmpty) {
  struct Case {
    const char *name;
    uint32_t recordSize, stride;
    // Bytes taken off the memory size passed to the reader, while the HOB's own length stays the
    // same.
    size_t maxSizeCut;
  };
  // An entry needs 8 bytes more than its record, so a record of 40 does not fit a stride of 47. In
  // 32 bits 0xFFFFFFFC + 8 wraps to 4, which would seem to fit 48 if the sum were not guarded.
  const Case cases[] = {
      {"record below 40 bytes", 39, 48, 0},
      {"entries too short for their record", 40, 47, 0},
      {"record size that wraps the entry", 0xFFFFFFFC, 48, 0},
      {"HOB longer than the memory holding it", 40, 48, 1},
  };
  boot_ = &machine_.PowerOn();
  for (const Case &c : cases) {
    Bytes data = RegionHobData({RegionRecord(Guid(1), 0x1000, 0x100, true)}, c.recordSize, c.stride);
    Bytes hob(24, 0);
    EFI_HOB_GUID_TYPE header{{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(24 + data.size()), 0}, kRegionHobGuid};
    std::memcpy(hob.data(), &header, sizeof header);
    hob.insert(hob.end(), data.begin(), data.end());
    ASSERT_TRUE(Run([&] {
      // The driver's entry point is not run here, so its library is set up by hand before the
      // reader is called directly.
      InitializeDriverLibrary(P().CoreImageHandle(), P().SystemTable());
      // In the last case the HOB states its full length but the size passed is one byte less, so
      // it must be refused before its entries are used.
      EXPECT_EQ(ReadFirmwareRegionHob(hob.data(), hob.size() - c.maxSizeCut), EFI_INVALID_PARAMETER) << c.name;
      EXPECT_EQ(mImageVerification.Regions.Count, 0u) << c.name;
      EXPECT_EQ(mImageVerification.Regions.Records, nullptr) << c.name;
    }));
  }
}

}  // namespace
}  // namespace security_test
