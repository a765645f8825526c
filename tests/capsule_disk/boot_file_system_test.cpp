// Finding the boot file system from BootNext, BootOrder and the boot options an operating
// system wrote, well-formed or not.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capsule_update/boot_file_system.h"
#include "capsule_update/capsule_dxe.h"
#include "sim/devices/disk/boot_options.h"
#include "tests/capsule_disk/fixtures.h"

namespace {

using namespace capsule_disk_test;

EFI_HANDLE FindIn(DiskCapsuleMachine &m) {
  EFI_HANDLE found = reinterpret_cast<EFI_HANDLE>(1);
  m.BootAndRun([&] { found = FindBootFileSystem(); });
  return found;
}

// Each FindIn powers on a new boot, whose partitions have new handles: the expected handle is
// read only after the search, from the boot it ran in.
::testing::AssertionResult FindsPartition1Of(DiskCapsuleMachine &m, sim::Disk &disk) {
  EFI_HANDLE found = FindIn(m);
  EFI_HANDLE expected = disk.PartitionHandle(1);
  if (found == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "found " << found << ", partition 1 of " << disk.Name() << " is " << expected;
}

std::vector<uint8_t> HardDriveOption(const HARDDRIVE_DEVICE_PATH &node) {
  return sim::MakeLoadOption(u"Disk",
                             sim::DevicePathBuilder().HardDrive(node).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build());
}

// A second disk with its own partition 1 (another signature, same number and extent).
std::shared_ptr<sim::Disk> AddSecondDisk(DiskCapsuleMachine &m) {
  sim::DiskConfig config;
  config.name = "disk1";
  config.sataPort = 1;
  config.diskGuid = sim::TestGuid(0xD2);
  sim::PartitionConfig partition;
  partition.number = 1;
  partition.sizeLba = 0x40000;
  partition.uniqueGuid = sim::TestGuid(0x52);
  partition.fileSystem = std::make_shared<sim::MemoryFileSystem>();
  config.partitions.push_back(partition);
  auto disk = std::make_shared<sim::Disk>(config);
  m.Machine().AddDevice(disk);
  return disk;
}

TEST(BootFileSystem, BootNextWinsOverBootOrder) {
  DiskCapsuleMachine m;
  auto other = AddSecondDisk(m);
  auto &vars = m.Machine().Variables();
  sim::PutBootOption(vars, 3, HardDriveOption(other->PartitionNode(1)));
  sim::PutBootOption(vars, 0, HardDriveOption(m.Disk().PartitionNode(1)));
  sim::PutBootOrder(vars, {1, 0});
  sim::PutBootNext(vars, 3);
  EFI_HANDLE found = FindIn(m);
  EXPECT_EQ(found, other->PartitionHandle(1));
  EXPECT_NE(found, m.Disk().PartitionHandle(1));
}

TEST(BootFileSystem, FirstBootOrderEntryIsUsedWithoutFallback) {
  DiskCapsuleMachine m;
  EXPECT_TRUE(FindsPartition1Of(m, m.Disk()));

  // Boot0005 names a partition no disk has; Boot0001 behind it is not tried.
  HARDDRIVE_DEVICE_PATH absent = m.Disk().PartitionNode(1);
  absent.Signature[0] ^= 0xFF;
  sim::PutBootOption(m.Machine().Variables(), 5, HardDriveOption(absent));
  sim::PutBootOrder(m.Machine().Variables(), {5, 1});
  EXPECT_EQ(FindIn(m), nullptr);

  // Boot0006 is not there at all.
  sim::PutBootOrder(m.Machine().Variables(), {6, 1});
  EXPECT_EQ(FindIn(m), nullptr);
}

TEST(BootFileSystem, HardDriveNodeMatchesOnlyItsOwnPartition) {
  DiskCapsuleMachine m;
  auto other = AddSecondDisk(m);
  sim::PutBootOption(m.Machine().Variables(), 1, HardDriveOption(other->PartitionNode(1)));
  EXPECT_TRUE(FindsPartition1Of(m, *other));
  sim::PutBootOption(m.Machine().Variables(), 1, HardDriveOption(m.Disk().PartitionNode(1)));
  EXPECT_TRUE(FindsPartition1Of(m, m.Disk()));
}

TEST(BootFileSystem, FullHardwarePathGoesThroughLocateDevicePath) {
  DiskCapsuleMachine m;
  std::vector<uint8_t> partitionPath = m.Disk().PartitionDevicePath(1);
  partitionPath.resize(partitionPath.size() - 4);  // drop the end node
  std::vector<uint8_t> path =
      sim::DevicePathBuilder().Append(partitionPath).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  sim::PutBootOption(m.Machine().Variables(), 1, sim::MakeLoadOption(u"Full path", path));
  EXPECT_TRUE(FindsPartition1Of(m, m.Disk()));

  // The whole disk carries no file system.
  std::vector<uint8_t> diskPath = m.Disk().DiskDevicePath();
  sim::PutBootOption(m.Machine().Variables(), 1, sim::MakeLoadOption(u"Disk only", diskPath));
  EXPECT_EQ(FindIn(m), nullptr);
}

TEST(BootFileSystem, MalformedBootVariablesFindNothing) {
  DiskCapsuleMachine m;
  std::vector<uint8_t> goodPath = sim::DevicePathBuilder().HardDrive(m.Disk().PartitionNode(1)).Build();
  const uint8_t shortBody[30] = {};
  std::vector<std::vector<uint8_t>> options = {
      sim::MakeLoadOptionUnterminated(u"Windows Boot Manager"),
      sim::MakeLoadOptionTruncatedPath(u"Disk", goodPath, 20),
      sim::MakeLoadOptionHeaderOnly(6),
      sim::MakeLoadOptionHeaderOnly(2),
      // A hard-drive node of the wrong length, and nodes whose length runs past the variable.
      sim::MakeLoadOption(u"Disk", sim::DevicePathBuilder().RawNode(4, 1, 34, shortBody).Build()),
      sim::MakeLoadOption(u"Disk", sim::DevicePathBuilder().RawNode(4, 1, 2, {}).Build()),
      sim::MakeLoadOption(u"Disk", sim::DevicePathBuilder().RawNode(1, 1, 0xFFFF, shortBody).Build()),
  };
  for (size_t i = 0; i < options.size(); ++i) {
    sim::PutBootOption(m.Machine().Variables(), 1, options[i]);
    EXPECT_EQ(FindIn(m), nullptr) << i;
  }

  // BootNext too short to hold a number falls back to BootOrder; so does none.
  sim::PutBootOption(m.Machine().Variables(), 1, HardDriveOption(m.Disk().PartitionNode(1)));
  const uint8_t oneByte[1] = {3};
  m.Machine().Variables().Put(u"BootNext", kTestGlobalVariableGuid, 7, oneByte);
  EXPECT_TRUE(FindsPartition1Of(m, m.Disk()));
  m.Machine().Variables().Put(u"BootOrder", kTestGlobalVariableGuid, 7, oneByte);
  EXPECT_EQ(FindIn(m), nullptr);
}

}  // namespace
