/*
 * Checks the simulated disk and the boot variables that refer to it. Partitions must show up as
 * handles with a device path, block access and, where there is one, a file system, all agreeing
 * with the GPT on the disk. Boot options are compared byte for byte, including the malformed
 * forms. The last test cuts the power inside a file write and checks that the content, unlike the
 * open handles, carries over to the next boot.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/uefi/protocols/block_io.h"
#include "common/uefi/protocols/simple_file_system.h"
#include "sim/core/platform.h"
#include "sim/devices/disk/boot_options.h"
#include "sim/devices/disk/disk.h"
#include "sim/machine/machine.h"

namespace {
constexpr EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kBlockIo = EFI_BLOCK_IO_PROTOCOL_GUID;
constexpr EFI_GUID kSimpleFs = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;

// Builds a disk with two partitions. The first starts at block 2048 and covers 0x10000 blocks, so
// it ends before 0x10800 and leaves a gap up to the second at 0x12000. Only the first gets the
// file system that the caller passes in.
std::shared_ptr<sim::Disk> MakeDisk(std::shared_ptr<sim::FileSystem> fs) {
  sim::DiskConfig config;
  config.diskGuid = sim::TestGuid(100);
  config.blockCount = 0x100000;
  config.partitions.push_back({1, 2048, 0x10000, sim::TestGuid(1), {}, u"ESP", fs});
  config.partitions.push_back({2, 0x12000, 0x1000, sim::TestGuid(2), {}, u"Data", nullptr});
  return std::make_shared<sim::Disk>(config);
}
}  // namespace

TEST(Disk, PartitionHandlesCarryHardDriveNodesAndFileSystems) {
  auto fs = std::make_shared<sim::MemoryFileSystem>();
  auto disk = MakeDisk(fs);
  sim::Machine machine;
  machine.AddDevice(disk);
  sim::Boot &boot = machine.PowerOn();
  sim::Platform &p = boot.Platform();

  HARDDRIVE_DEVICE_PATH node = disk->PartitionNode(1);
  const uint8_t expected[42] = {4,    1,    42,   0,                                 // header
                                1,    0,    0,    0,                                 // partition 1
                                0x00, 0x08, 0,    0, 0,    0,    0,    0,            // start 2048
                                0x00, 0x00, 0x01, 0, 0,    0,    0,    0,            // 0x10000 blocks
                                1,    0,    0,    0, 0x49, 0x53, 0x44, 0x4D,         // TestGuid(1)
                                0x49, 0x53, 0x4B, 0, 0,    0,    0,    1,    2, 2};  // GPT, GUID signature
  // The node is compared as raw bytes, because boot options store it in this form; 2048 is 0x0800
  // and appears as 00 08.
  EXPECT_EQ(std::memcmp(&node, expected, 42), 0);

  EFI_HANDLE part = disk->PartitionHandle(1);
  ASSERT_NE(part, nullptr);
  auto *path = static_cast<uint8_t *>(p.ProtocolOn(part, kDevicePath));
  std::vector<uint8_t> want = disk->PartitionDevicePath(1);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(path, path + want.size()), want);
  // The end node takes the last 4 bytes, so the 42-byte partition node starts 46 bytes before the
  // end of the path.
  EXPECT_EQ(std::memcmp(path + want.size() - 4 - 42, expected, 42), 0);  // last node before the end
  EXPECT_EQ(p.ProtocolOn(part, kSimpleFs), fs->Protocol());
  // Partition 2 was configured without a file system, so its handle must not offer one.
  EXPECT_EQ(p.ProtocolOn(disk->PartitionHandle(2), kSimpleFs), nullptr);
  // One for the whole disk and one for each of the two partitions.
  EXPECT_EQ(p.HandlesWith(kBlockIo).size(), 3u);

  // LocateDevicePath from the partition's full path finds the file system.
  EFI_DEVICE_PATH_PROTOCOL *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(want.data());
  EFI_HANDLE found = nullptr;
  // The call moves the remaining pointer along the path, which is why it gets a separate variable
  // and not the vector's own pointer.
  EXPECT_EQ(p.LocateDevicePath(&kSimpleFs, &remaining, &found), EFI_SUCCESS);
  EXPECT_EQ(found, part);

  // Block I/O: the partition's LBA 0 is the disk's 2048; the GPT header is real.
  auto *whole = static_cast<EFI_BLOCK_IO_PROTOCOL *>(p.ProtocolOn(disk->DiskHandle(), kBlockIo));
  auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(p.ProtocolOn(part, kBlockIo));
  EXPECT_TRUE(bio->Media->LogicalPartition);
  // LastBlock is the last valid address, so 0x10000 blocks give 0xFFFF.
  EXPECT_EQ(bio->Media->LastBlock, 0xFFFFu);
  std::vector<uint8_t> block(512, 0x5A);
  EXPECT_EQ(bio->WriteBlocks(bio, 1, 0, 512, block.data()), EFI_SUCCESS);
  EXPECT_EQ(disk->ReadBlock(2048), block);
  // Block 0x10000 of the partition would still lie on the disk, so the limit checked here is the
  // partition's and not the disk's.
  EXPECT_EQ(bio->ReadBlocks(bio, 1, 0x10000, 512, block.data()), EFI_INVALID_PARAMETER);  // past its end
  std::vector<uint8_t> header(512);
  ASSERT_EQ(whole->ReadBlocks(whole, 1, 1, 512, header.data()), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(header.data(), "EFI PART", 8), 0);
  uint32_t crc;
  std::memcpy(&crc, header.data() + 16, 4);
  // The CRC covers the 92-byte header with its own field set to zero, so the stored value is saved
  // and cleared before the sum is computed.
  std::memset(header.data() + 16, 0, 4);
  EXPECT_EQ(crc, sim::Platform::Crc32(header.data(), 92));
  boot.Stop();
}

// A load option is 4 bytes of attributes, a 2-byte path length, the description with its
// terminator, the device path and then optional data. Firmware has to cope with damaged ones, so
// the helpers that make them are checked as well.
TEST(BootOptions, LoadOptionLayoutAndMalformedVariants) {
  std::vector<uint8_t> path = sim::DevicePathBuilder().FilePath(u"\\A").Build();
  // A 4-byte node header, 6 bytes for the two characters and their terminator, and a 4-byte end
  // node. The result, 14, is the path length in the expected bytes below.
  ASSERT_EQ(path.size(), 4u + 6 + 4);
  std::vector<uint8_t> opt = sim::MakeLoadOption(u"OS", path, LOAD_OPTION_ACTIVE, std::vector<uint8_t>{0xEE});
  const uint8_t head[] = {1,  0, 0,    0, 14,  0, 'O', 0, 'S',  0,    0, 0, 4,   4,
                          10, 0, '\\', 0, 'A', 0, 0,   0, 0x7F, 0xFF, 4, 0, 0xEE};
  EXPECT_EQ(opt, std::vector<uint8_t>(head, head + sizeof head));

  // The description ends without a terminator, so a reader must stop at the end of the 10 bytes.
  EXPECT_EQ(sim::MakeLoadOptionUnterminated(u"OS"), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 'O', 0, 'S', 0}));
  // 6 header bytes, 6 for the description with its terminator, and just 6 of the 14 path bytes.
  EXPECT_EQ(sim::MakeLoadOptionTruncatedPath(u"OS", path, 6).size(), 6u + 6 + 6);
  EXPECT_EQ(sim::MakeLoadOptionHeaderOnly(3).size(), 3u);
  // The node claims 3 bytes, less than its own 4-byte header, and no end node follows.
  std::vector<uint8_t> bad = sim::DevicePathBuilder().RawNode(4, 1, 3).Build(false);
  EXPECT_EQ(bad, (std::vector<uint8_t>{4, 1, 3, 0}));

  sim::VariableStore vars;
  sim::PutBootOption(vars, 0x3A, opt);
  sim::PutBootOrder(vars, {1, 0});
  sim::PutBootNext(vars, 3);
  // The option number becomes four upper-case hexadecimal digits in the variable name.
  ASSERT_NE(vars.Find(u"Boot003A", kGlobal), nullptr);
  EXPECT_EQ(vars.Find(u"Boot003A", kGlobal)->attributes, 7u);
  EXPECT_EQ(vars.Find(u"BootOrder", kGlobal)->data, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(vars.Find(u"BootNext", kGlobal)->data, (std::vector<uint8_t>{3, 0}));
}

TEST(Disk, FileSystemContentSurvivesAPowerCutInsideAWrite) {
  auto fs = std::make_shared<sim::MemoryFileSystem>();
  auto disk = MakeDisk(fs);
  sim::Machine machine;
  machine.AddDevice(disk);
  // The second write is cut after 100 bytes; the first one completes.
  fs->CutPowerAtWrite(2, 100);
  sim::Boot &boot = machine.PowerOn();
  // Run returns false when the power goes, and the rest of the lambda is not executed.
  bool returned = boot.Run([&] {
    EFI_FILE_PROTOCOL *root, *f;
    fs->Protocol()->OpenVolume(fs->Protocol(), &root);
    CHAR16 name[] = u"CapUptBkTemp";
    root->Open(root, &f, name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
    std::vector<uint8_t> data(4096, 0x11);
    UINTN n = data.size();
    f->Write(f, &n, data.data());
    std::fill(data.begin(), data.end(), 0x22);
    // Write uses n for both the requested and the written count, so it is set again before the
    // next call.
    n = data.size();
    f->Write(f, &n, data.data());  // the power goes here
    ADD_FAILURE() << "the write returned";
  });
  EXPECT_FALSE(returned);
  EXPECT_TRUE(boot.PowerCut());
  auto stored = fs->ReadFile(u"\\CapUptBkTemp");
  ASSERT_TRUE(stored);
  // 4096 bytes of the first write and 100 of the second. The two bytes checked next lie on either
  // side of that border.
  ASSERT_EQ(stored->size(), 4196u);
  EXPECT_EQ((*stored)[4095], 0x11);
  EXPECT_EQ((*stored)[4096], 0x22);

  // The next boot sees the same content through fresh handles.
  sim::Boot &next = machine.PowerOn();
  EXPECT_NE(fs->Protocol(), nullptr);
  // The cut boot closed neither the root nor the file; its handles must not carry over.
  EXPECT_EQ(fs->OpenHandles(), 0u);
  EXPECT_EQ(fs->ReadFile(u"\\CapUptBkTemp")->size(), 4196u);
  next.Stop();
}
