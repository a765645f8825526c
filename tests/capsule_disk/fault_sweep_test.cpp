// One transient fault (a failed allocation, file read, file write or variable write, or a
// power cut at a write or inside SetImage) in the boot that holds pending updates must not
// lose any of them: once the boots settle, each is applied or recorded as failed (a
// capsule file may also be left for the operating system to stage again), no record
// claims a present device is missing, and no backup copy is left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capsule_update/capsule_processing_protocol.h"
#include "tests/capsule_disk/fixtures.h"

namespace {

using namespace capsule_disk_test;

constexpr EFI_GUID kProcessing = CAPSULE_PROCESSING_PROTOCOL_GUID;

// What is pending before the faulty boot, and where.
struct Scenario {
  const char *name;
  std::function<void(DiskCapsuleMachine &)> stage;
  bool updateA;  // an update for device A is pending
  bool updateB;
  std::u16string fileA;  // the capsule file that holds it, if any
  std::u16string fileB;
};

std::vector<Scenario> Scenarios() {
  return {
      {"memory capsule", [](DiskCapsuleMachine &m) { m.SetMemoryCapsules({FmpCapsule({ImageTypeA()}, 9000, 1)}); },
       true, false, u"", u""},
      {"backup and an unrelated file",
       [](DiskCapsuleMachine &m) {
         m.Fs().AddFile(kBackupPath, FmpCapsule({ImageTypeA()}, 9000, 2));
         m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\B.CAP", FmpCapsule({ImageTypeB()}, 5000, 3));
         m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
       },
       true, true, u"", u"\\EFI\\UpdateCapsule\\B.CAP"},
      {"two capsule files",
       [](DiskCapsuleMachine &m) {
         m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\A.CAP", FmpCapsule({ImageTypeA()}, 5000, 4));
         m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\B.CAP", FmpCapsule({ImageTypeB()}, 5000, 5));
         m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
       },
       true, true, u"\\EFI\\UpdateCapsule\\A.CAP", u"\\EFI\\UpdateCapsule\\B.CAP"},
  };
}

// Boots and calls ProcessCapsules, with `inject` run inside the boot right before it.
sim::Boot &ProcessWith(DiskCapsuleMachine &m, const std::function<void(sim::Boot &)> &inject) {
  return m.BootAndRun([&] {
    sim::Boot *boot = sim::Boot::Active();
    if (inject) inject(*boot);
    VOID *interface = boot->Platform().FindProtocol(kProcessing);
    if (interface != nullptr) (void)static_cast<CAPSULE_PROCESSING_PROTOCOL *>(interface)->ProcessCapsules();
  });
}

bool Applied(sim::FmpDevice &device) {
  for (const auto &record : device.Records()) {
    if (record.status == EFI_SUCCESS) return true;
  }
  return false;
}

// Runs `scenario` with `fault` in its first boot, settles, and checks that nothing was
// lost. Returns how many pool allocations failed in the first boot (0: the fault never
// fired).
uint64_t RunAndCheck(const Scenario &scenario, const std::string &label,
                     const std::function<void(DiskCapsuleMachine &)> &beforeBoot,
                     const std::function<void(sim::Boot &)> &inBoot) {
  SCOPED_TRACE(std::string(scenario.name) + ": " + label);
  DiskCapsuleMachine m;
  scenario.stage(m);
  if (beforeBoot) beforeBoot(m);
  uint64_t failed = 0;
  sim::Boot &first = ProcessWith(m, [&](sim::Boot &boot) {
    if (inBoot) inBoot(boot);
  });
  failed = first.Platform().Memory().FailedAllocations();
  // A memory capsule is pending across a power cut only once its backup is whole; cut
  // while that copy was written, the update is gone with the memory that held it.
  bool memoryLost = false;
  if (first.PowerCut() && scenario.fileA.empty() && !scenario.updateB && !m.Fs().Exists(u"\\CapUptBkTemp")) {
    bool whole = false;
    for (const char16_t *path : {kBackupPath, kNextBackupPath}) {
      auto copy = m.Fs().ReadFile(path);
      uint32_t claimed = 0;
      if (copy && copy->size() >= 28) std::memcpy(&claimed, copy->data() + 24, sizeof claimed);
      whole = whole || (copy && copy->size() >= 28 && claimed <= copy->size());
    }
    memoryLost = !whole;
  }
  // The fault was transient; what was in memory is gone with the boot.
  m.Fs().ClearFaults();
  m.Fs().SetWriteHook({});
  m.FmpA().SetEnterHook({});
  m.FmpB().SetEnterHook({});
  m.FmpA().SetProgressHook({});
  m.FmpB().SetProgressHook({});
  m.SetMemoryCapsules({});
  for (int settle = 0; settle < 4; ++settle) {
    sim::Boot &boot = ProcessWith(m, {});
    if (!boot.Ended()) break;
  }

  bool recordA = false, recordB = false;
  for (unsigned index : m.RecordIndexes()) {
    auto record = m.Record(index);
    EXPECT_TRUE(record.has_value());
    if (!record) continue;
    EXPECT_NE(record->status, EFI_NOT_FOUND) << "record " << index << " says a present device is missing";
    recordA = recordA || record->imageTypeId == ImageTypeA();
    recordB = recordB || record->imageTypeId == ImageTypeB();
  }
  if (scenario.updateA) {
    bool left = !scenario.fileA.empty() && m.Fs().Exists(scenario.fileA);
    EXPECT_TRUE(Applied(m.FmpA()) || recordA || left || memoryLost) << "update for A lost";
  }
  if (scenario.updateB) {
    bool left = !scenario.fileB.empty() && m.Fs().Exists(scenario.fileB);
    EXPECT_TRUE(Applied(m.FmpB()) || recordB || left) << "update for B lost";
  }
  EXPECT_FALSE(m.Fs().Exists(kBackupPath)) << "backup left behind";
  EXPECT_FALSE(m.Fs().Exists(kNextBackupPath)) << "new backup copy left behind";
  return failed;
}

TEST(FaultSweep, EveryAllocationFailingOnce) {
  for (const Scenario &scenario : Scenarios()) {
    for (uint64_t n = 1; n < 400; ++n) {
      uint64_t failed = RunAndCheck(scenario, "allocation " + std::to_string(n), {},
                                    [n](sim::Boot &boot) { boot.Platform().Memory().FailNth(n); });
      if (failed == 0) break;  // the boot needed fewer allocations
    }
  }
}

TEST(FaultSweep, EveryFileReadWriteAndVariableWriteFailingOnce) {
  for (const Scenario &scenario : Scenarios()) {
    for (sim::FsOp op : {sim::FsOp::Read, sim::FsOp::Write, sim::FsOp::Open, sim::FsOp::Delete, sim::FsOp::SetInfo,
                         sim::FsOp::Flush, sim::FsOp::GetInfo}) {
      for (uint64_t nth = 1; nth <= 12; ++nth) {
        RunAndCheck(scenario, "fs op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth),
                    [&](DiskCapsuleMachine &m) {
                      m.Fs().InjectFault({op, sim::FsFault::Kind::Fail, EFI_DEVICE_ERROR, 0, nth, false, {}});
                    },
                    {});
      }
    }
    for (uint32_t skip = 0; skip < 12; ++skip) {
      RunAndCheck(scenario, "SetVariable " + std::to_string(skip),
                  [&](DiskCapsuleMachine &m) {
                    m.Machine().Variables().InjectSetFault({EFI_DEVICE_ERROR, skip, false, {}});
                  },
                  {});
    }
  }
}

TEST(FaultSweep, PowerCutAfterEveryPersistentStep) {
  for (const Scenario &scenario : Scenarios()) {
    for (uint64_t nth = 1; nth <= 8; ++nth) {
      for (size_t keep : {size_t{0}, size_t{100}}) {
        RunAndCheck(scenario, "cut at write " + std::to_string(nth) + " keeping " + std::to_string(keep),
                    [&](DiskCapsuleMachine &m) { m.Fs().CutPowerAtWrite(nth, keep); }, {});
      }
    }
    for (bool inside : {true, false}) {
      RunAndCheck(scenario, inside ? "cut entering SetImage" : "cut as SetImage completes",
                  [&](DiskCapsuleMachine &m) {
                    for (sim::FmpDevice *device : {&m.FmpA(), &m.FmpB()}) {
                      if (inside) {
                        device->SetEnterHook([](const sim::SetImageRecord &) { sim::Boot::Active()->CutPower(); });
                      } else {
                        device->SetProgressHook([](UINTN completion) {
                          if (completion == 100) sim::Boot::Active()->CutPower();
                        });
                      }
                    }
                  },
                  {});
    }
  }
}

}  // namespace
