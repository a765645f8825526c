// The capsule backup file: how it is written, read and deleted, and what a power cut at any
// point of a memory-capsule update leaves for the next boot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "capsule_update/capsule_backup.h"
#include "capsule_update/capsule_dxe.h"
#include "common/lib/memory_allocation.h"
#include "tests/capsule_disk/fixtures.h"

namespace {

using namespace capsule_disk_test;

// A capsule of exactly `size` bytes whose header says so.
std::vector<uint8_t> CapsuleOfSize(size_t size, uint8_t fill) {
  // The header already declares the full size; the resize then makes the vector as long as
  // declared, with `fill` as the body.
  std::vector<uint8_t> capsule = sim::BuildCapsuleHeader(sim::TestGuid(0x77), 28, 0, static_cast<uint32_t>(size));
  capsule.resize(size, fill);
  return capsule;
}

// Runs the three backup operations in a boot of `m` with the boot file system selected.
struct BackupRun {
  // The starting values are errors, so a boot body that never ran cannot pass for a success.
  EFI_STATUS write = EFI_NOT_STARTED;
  EFI_STATUS read = EFI_NOT_STARTED;
  std::vector<uint8_t> readBack;
  // Tells a returned buffer of no bytes from no buffer at all, which readBack cannot.
  bool readBuffer = false;
};

// Writes and reads back within one boot. Faults, hooks and older copies must be set up on the
// machine before the call.
BackupRun WriteThenRead(DiskCapsuleMachine &m, const std::vector<uint8_t> &capsule) {
  BackupRun run;
  m.BootAndRun([&] {
    // Partition handles belong to one boot, so the handle is fetched inside the boot body and not
    // kept from an earlier one.
    mCapsule.BackupFileSystem = m.Disk().PartitionHandle(1);
    run.write = WriteCapsuleBackup(capsule.data(), capsule.size());
    VOID *buffer = nullptr;
    UINTN size = 0;
    run.read = ReadCapsuleBackup(&buffer, &size);
    run.readBuffer = buffer != nullptr;
    // The bytes are copied out before the pool buffer is freed, so the caller can compare them
    // after the boot.
    if (buffer != nullptr) run.readBack.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
    FreePool(buffer);
  });
  return run;
}

// Follows the sizes of the single writes, then the life of the file over a second boot.
TEST(BackupFile, WrittenInPiecesOfAtMost4096Bytes) {
  DiskCapsuleMachine m;
  std::vector<size_t> pieces;
  m.Fs().SetWriteHook([&](const sim::FsWriteCall &call) {
    // The copy is built under the second name, so only writes to that path count as pieces.
    if (call.path == kNextBackupPath) pieces.push_back(call.size);
  });
  std::vector<uint8_t> capsule = CapsuleOfSize(8192 + 808, 0x3C);
  BackupRun run = WriteThenRead(m, capsule);
  EXPECT_EQ(run.write, EFI_SUCCESS);
  // 8192 + 808 is 9000 bytes: two full pieces and a last one of 808.
  EXPECT_EQ(pieces, (std::vector<size_t>{4096, 4096, 808}));
  EXPECT_EQ(run.read, EFI_SUCCESS);
  EXPECT_EQ(run.readBack, capsule);

  EFI_STATUS first = EFI_NOT_STARTED, second = EFI_NOT_STARTED;
  // The file outlives the boot that wrote it, so deleting is tried in a new one.
  m.BootAndRun([&] {
    mCapsule.BackupFileSystem = m.Disk().PartitionHandle(1);
    first = DeleteCapsuleBackup();
    second = DeleteCapsuleBackup();  // a missing file counts as deleted
  });
  EXPECT_EQ(first, EFI_SUCCESS);
  EXPECT_EQ(second, EFI_SUCCESS);
  EXPECT_FALSE(m.Fs().Exists(kBackupPath));
}

// A write that stores nothing or reports an error must end in an error with no file left, while
// one that stores only part of its piece must be continued until the capsule is whole.
TEST(BackupFile, FailingWritesEndTheLoopAndLeaveNoPartialCopy) {
  struct Case {
    const char *label;
    sim::FsFault fault;
    bool succeeds;
  } cases[] = {
      {"write of nothing", {sim::FsOp::Write, sim::FsFault::Kind::WriteZero, EFI_SUCCESS, 0, 2, false, {}}, false},
      {"disk full", {sim::FsOp::Write, sim::FsFault::Kind::Fail, EFI_VOLUME_FULL, 0, 3, false, {}}, false},
      {"flush fails", {sim::FsOp::Flush, sim::FsFault::Kind::Fail, EFI_DEVICE_ERROR, 0, 1, false, {}}, false},
      {"short writes", {sim::FsOp::Write, sim::FsFault::Kind::WriteShort, EFI_SUCCESS, 1000, 1, true, {}}, true},
  };
  for (const Case &c : cases) {
    DiskCapsuleMachine m;
    // 12388 bytes take three full pieces and one of 100, so a fault in a later write meets a file
    // that already holds earlier pieces.
    std::vector<uint8_t> capsule = CapsuleOfSize(3 * 4096 + 100, 0x42);
    m.Fs().InjectFault(c.fault);
    BackupRun run = WriteThenRead(m, capsule);
    if (c.succeeds) {
      EXPECT_EQ(run.write, EFI_SUCCESS) << c.label;
      EXPECT_EQ(run.readBack, capsule) << c.label;
    } else {
      EXPECT_TRUE(EFI_ERROR(run.write)) << c.label;
      // Both names are checked: a partial copy must neither stay where it was built nor reach the
      // first name.
      EXPECT_FALSE(m.Fs().Exists(kBackupPath)) << c.label;
      EXPECT_FALSE(m.Fs().Exists(kNextBackupPath)) << c.label;
    }
  }
}

// The new copy is whole under its second name before the old one goes: whichever step
// after that fails or is cut, one whole copy is found, the newer one first.
TEST(BackupFile, ReplacedThroughASecondName) {
  struct Case {
    const char *label;
    sim::FsFault fault;
  } cases[] = {
      {"old copy cannot go", {sim::FsOp::Delete, sim::FsFault::Kind::Fail, EFI_WRITE_PROTECTED, 0, 1, false, {}}},
      {"rename fails", {sim::FsOp::SetInfo, sim::FsFault::Kind::Fail, EFI_DEVICE_ERROR, 0, 1, false, {}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    DiskCapsuleMachine m;
    // Old and new copies differ in length and fill, so a mix of the two or the wrong one cannot
    // compare equal.
    const std::vector<uint8_t> old = CapsuleOfSize(7000, 0x11);
    m.Fs().AddFile(kBackupPath, old);
    m.Fs().InjectFault(c.fault);
    std::vector<uint8_t> capsule = CapsuleOfSize(5000, 0x22);
    BackupRun run = WriteThenRead(m, capsule);
    // The caller is told of the failure although the new copy is whole under the second name, and
    // the read in the same boot still finds it there. In the case where the old copy cannot be
    // deleted, both files exist, and getting 5000 bytes of 0x22 back shows which one is preferred.
    EXPECT_TRUE(EFI_ERROR(run.write));
    EXPECT_EQ(m.Fs().ReadFile(kNextBackupPath), capsule);
    EXPECT_EQ(run.read, EFI_SUCCESS);
    EXPECT_EQ(run.readBack, capsule);
  }
  // Once renamed, only the first name is left.
  DiskCapsuleMachine m;
  m.Fs().AddFile(kBackupPath, CapsuleOfSize(7000, 0x11));
  std::vector<uint8_t> capsule = CapsuleOfSize(5000, 0x22);
  BackupRun run = WriteThenRead(m, capsule);
  EXPECT_EQ(run.write, EFI_SUCCESS);
  EXPECT_FALSE(m.Fs().Exists(kNextBackupPath));
  EXPECT_EQ(m.Fs().ReadFile(kBackupPath), capsule);
}

TEST(BackupFile, LongerOldCopyIsReplacedNotWrittenOver) {
  DiskCapsuleMachine m;
  // Writing 5000 bytes over this file in place would leave 15000 old bytes behind them.
  m.Fs().AddFile(kBackupPath, CapsuleOfSize(20000, 0x11));
  std::vector<uint8_t> capsule = CapsuleOfSize(5000, 0x22);
  BackupRun run = WriteThenRead(m, capsule);
  EXPECT_EQ(run.write, EFI_SUCCESS);
  EXPECT_EQ(m.Fs().ReadFile(kBackupPath), capsule);
}

// Both kinds of unusable copy are deleted as they are met.
TEST(BackupFile, EmptyCopyReadsAsNothingAndPartialCopyIsRefused) {
  DiskCapsuleMachine m;
  m.Fs().AddFile(kBackupPath, {});
  BackupRun empty;
  m.BootAndRun([&] {
    mCapsule.BackupFileSystem = m.Disk().PartitionHandle(1);
    // Both outputs start with values that are not empty, so the test sees whether the read clears
    // them itself. The pointer is only compared, never followed or freed.
    VOID *buffer = &empty;
    UINTN size = 1;
    empty.read = ReadCapsuleBackup(&buffer, &size);
    // True if either output was left set, so the one check below covers the pointer and the size.
    empty.readBuffer = buffer != nullptr || size != 0;
  });
  EXPECT_EQ(empty.read, EFI_SUCCESS);
  EXPECT_FALSE(empty.readBuffer);
  EXPECT_FALSE(m.Fs().Exists(kBackupPath));

  // The three lengths stop inside the header, right behind its 28 bytes, and within the body. In
  // the last two the header is complete and still declares 9000 bytes, so only a comparison with
  // the file's real length can refuse them.
  for (size_t kept : {size_t{10}, size_t{28}, size_t{5000}}) {
    std::vector<uint8_t> partial = CapsuleOfSize(9000, 0x33);
    partial.resize(kept);
    m.Fs().AddFile(kBackupPath, partial);
    BackupRun run;
    m.BootAndRun([&] {
      mCapsule.BackupFileSystem = m.Disk().PartitionHandle(1);
      VOID *buffer = nullptr;
      UINTN size = 0;
      run.read = ReadCapsuleBackup(&buffer, &size);
      run.readBuffer = buffer != nullptr;
      FreePool(buffer);
    });
    EXPECT_TRUE(EFI_ERROR(run.read)) << kept;
    EXPECT_FALSE(run.readBuffer) << kept;
    EXPECT_FALSE(m.Fs().Exists(kBackupPath)) << kept;
  }
}

// ---- Power cuts during a memory-capsule update.

size_t SetImagesInBoot(DiskCapsuleMachine &m, unsigned boot) {
  // The devices keep their records over all boots of the machine, so the count has to be narrowed
  // to one boot number.
  size_t count = 0;
  for (auto *fmp : {&m.FmpA(), &m.FmpB()}) {
    for (const auto &record : fmp->Records()) count += record.boot == boot ? 1 : 0;
  }
  return count;
}

// A boot with nothing to do changes nothing: no update, no record, no reset.
void ExpectQuietBoot(DiskCapsuleMachine &m) {
  // Both values are taken before the boot and compared after it, so the check also works when
  // earlier updates have left records behind.
  auto lastBefore = m.CapsuleLast();
  auto recordsBefore = m.RecordIndexes();
  sim::Boot &boot = m.BootAndProcess();
  EXPECT_FALSE(boot.Ended());
  EXPECT_EQ(SetImagesInBoot(m, boot.Number()), 0u);
  EXPECT_EQ(m.CapsuleLast(), lastBefore);
  EXPECT_EQ(m.RecordIndexes(), recordsBefore);
}

// Cuts the power on entry to each of the two image updates in turn. The next boot has no memory
// capsule and must finish the work from the backup file alone.
TEST(PowerLoss, CutAtEverySetImageIsAppliedAgainFromTheBackup) {
  const std::vector<uint8_t> capsule = FmpCapsule({ImageTypeA(), ImageTypeB()}, 6000, 7);
  for (size_t cutAt = 1; cutAt <= 2; ++cutAt) {
    DiskCapsuleMachine m;
    size_t calls = 0;
    auto cut = [&](const sim::SetImageRecord &record) {
      // The count runs over both devices, so cutAt 1 stops at the first image and cutAt 2 at the
      // second. Calls of later boots are not counted and never cut.
      if (record.boot == 1 && ++calls == cutAt) sim::Boot::Active()->CutPower();
    };
    m.FmpA().SetEnterHook(cut);
    m.FmpB().SetEnterHook(cut);
    m.SetMemoryCapsules({capsule});
    sim::Boot &first = m.BootAndProcess();
    ASSERT_TRUE(first.PowerCut()) << cutAt;
    // The backup has to stay whole until the last image is done; deleting it earlier would lose
    // the rest of the update.
    EXPECT_EQ(m.Fs().ReadFile(kBackupPath), capsule) << cutAt;

    // The memory capsule is gone with the power; the backup brings it back.
    m.SetMemoryCapsules({});
    sim::Boot &second = m.BootAndProcess();
    ASSERT_TRUE(second.Reset().has_value()) << cutAt;
    EXPECT_EQ(second.Reset()->type, EfiResetCold);
    // The backup is replayed from its start: with cutAt 2 the first image is set once more
    // although the first boot had got past it.
    EXPECT_EQ(SetImagesInBoot(m, second.Number()), 2u) << cutAt;
    EXPECT_EQ(m.FmpA().Records().back().image, PayloadImage(6000, 7, 0));
    EXPECT_EQ(m.FmpB().Records().back().image, PayloadImage(6000, 7, 1));
    EXPECT_FALSE(m.Fs().Exists(kBackupPath)) << cutAt;
    auto indexes = m.RecordIndexes();
    ASSERT_GE(indexes.size(), 2u);
    // The first boot may have left a record too, so the pair is counted back from the newest
    // index. With last at 2, records 1 and 2 are checked for payloads 0 and 1.
    unsigned last = indexes.back();
    EXPECT_EQ(m.CapsuleLast(), RecordName(last));
    for (unsigned k = 0; k < 2; ++k) {
      auto record = m.Record(last - 1 + k);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->payloadIndex, k);
      EXPECT_EQ(record->status, EFI_SUCCESS);
      // A capsule that came from memory, or from its backup, has no file to name.
      EXPECT_EQ(record->fileName, u"");
    }
    ExpectQuietBoot(m);
  }
}

TEST(PowerLoss, CutInsideEveryBackupWriteIsRefusedAndDoesNotBlockTheNextCapsule) {
  const std::vector<uint8_t> first = FmpCapsule({ImageTypeA()}, 3 * 4096, 1);  // four pieces
  const std::vector<uint8_t> later = FmpCapsule({ImageTypeB()}, 5000, 9);
  // Rounds up, so that the last, shorter piece counts as a write of its own.
  const size_t writes = (first.size() + 4095) / 4096;
  for (size_t nth = 1; nth <= writes; ++nth) {
    // Full pieces are 4096 bytes; the last is what remains after the earlier ones.
    size_t piece = std::min<size_t>(4096, first.size() - (nth - 1) * 4096);
    // The cut write leaves either nothing of its piece or half of it, which is 2048 bytes for a
    // full piece.
    for (size_t keep : {size_t{0}, piece / 2}) {
      std::string label = "write " + std::to_string(nth) + " keeping " + std::to_string(keep);
      DiskCapsuleMachine m;
      m.SetMemoryCapsules({first});
      m.Fs().CutPowerAtWrite(nth, keep);
      sim::Boot &cut = m.BootAndProcess();
      ASSERT_TRUE(cut.PowerCut()) << label;
      // No image may be set before the backup is complete, or a cut during the update could not be
      // recovered.
      EXPECT_EQ(SetImagesInBoot(m, cut.Number()), 0u) << label;

      // Next boot: only the partial copy is left. It is never applied.
      m.SetMemoryCapsules({});
      sim::Boot &after = m.BootAndProcess();
      EXPECT_FALSE(after.Ended()) << label;
      EXPECT_EQ(SetImagesInBoot(m, after.Number()), 0u) << label;
      EXPECT_TRUE(m.RecordIndexes().empty()) << label;
      // A missing file and an empty one are both accepted, as neither holds anything to apply.
      auto left = m.Fs().ReadFile(kBackupPath);
      EXPECT_TRUE(!left.has_value() || left->empty()) << label;

      // A later memory capsule is backed up whole and applied.
      std::optional<std::vector<uint8_t>> backupDuringUpdate;
      // The file is gone once the update ends, so its content is taken while the image is being
      // set.
      m.FmpB().SetEnterHook([&](const sim::SetImageRecord &) { backupDuringUpdate = m.Fs().ReadFile(kBackupPath); });
      m.SetMemoryCapsules({later});
      sim::Boot &next = m.BootAndProcess();
      ASSERT_TRUE(next.Reset().has_value()) << label;
      EXPECT_EQ(SetImagesInBoot(m, next.Number()), 1u) << label;
      EXPECT_EQ(backupDuringUpdate, later) << label;
      EXPECT_FALSE(m.Fs().Exists(kBackupPath)) << label;
      EXPECT_EQ(m.Record(0)->status, EFI_SUCCESS) << label;
      // Covers all three boots: the capsule whose backup was cut was never applied in any of them.
      EXPECT_TRUE(m.FmpA().Records().empty()) << label;

      // Without the memory capsule, another update in this boot could only come from a leftover
      // backup.
      m.SetMemoryCapsules({});
      ExpectQuietBoot(m);
    }
  }
}

}  // namespace
