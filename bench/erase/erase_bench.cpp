// Times a whole SecureEraseDxe run on a mixed machine: two ATA drives (one secured, erased
// with the management controller's password; one not, erased under the temporary password),
// two NVMe controllers with two namespaces each, and one locked Opal namespace reverted
// first. Reports wall time and the boot's simulated time (sweeps, stalls and drive work all
// advance the virtual clock, which never sleeps). Goal: well under a second of wall time.
// Reports; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/ata/ata_controller.h"
#include "sim/devices/nvme/nvme_controller.h"
#include "sim/devices/tper/tper_device.h"
#include "sim/erase_machine/erase_machine.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kRemote = "bench-remote-password";

struct Result {
  double wallSeconds = 0;
  double simulatedSeconds = 0;
  bool succeeded = false;
  bool allErased = false;
};

Result RunMixedMachine() {
  sim::erase::EraseMachineOptions options;
  options.remotePassword = kRemote;
  options.console.recordFrames = false;
  sim::erase::EraseMachine erase = sim::erase::BuildEraseMachine(options);

  auto ata = std::make_shared<sim::ata::AtaController>();
  auto secured = std::make_shared<sim::ata::AtaDrive>();
  secured->SetMasterPassword(kRemote);
  secured->SetUserPassword("user");
  auto plain = std::make_shared<sim::ata::AtaDrive>();
  ata->AddDrive(0, secured);
  ata->AddDrive(1, plain);
  erase.machine->AddDevice(ata);
  std::vector<std::shared_ptr<sim::nvme::NvmeController>> nvmes;
  for (const char *name : {"nvme0", "nvme1"}) {
    sim::nvme::NvmeControllerConfig config;
    config.name = name;
    config.namespaces = sim::nvme::NvmeControllerConfig::Namespaces(2);
    nvmes.push_back(std::make_shared<sim::nvme::NvmeController>(config));
    erase.machine->AddDevice(nvmes.back());
  }
  auto tper = std::make_shared<sim::tper::TperDevice>();
  nvmes[1]->AttachTper(2, *tper);
  tper->Model().MakeLocked(sim::tper::Bytes(kRemote.rbegin(), kRemote.rend()));
  erase.machine->AddDevice(tper);

  auto start = Clock::now();
  sim::erase::EraseBootResult boot = sim::erase::RunEraseBoot(erase, sim::erase::SecureEraseDriverImage());
  Result result;
  result.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.simulatedSeconds = static_cast<double>(boot.boot->Platform().Clock().NowUs()) / 1e6;
  result.succeeded = boot.reset.has_value() && boot.reset->status == EFI_SUCCESS;
  result.allErased = secured->UserDataErased() && plain->UserDataErased() && nvmes[0]->AllErased() &&
                     nvmes[1]->AllErased() && !tper->Model().LockingSpActive();
  return result;
}

}  // namespace

int main() {
  constexpr int kRuns = 5;
  std::vector<Result> results;
  for (int i = 0; i < kRuns; ++i) results.push_back(RunMixedMachine());
  std::sort(results.begin(), results.end(),
            [](const Result &a, const Result &b) { return a.wallSeconds < b.wallSeconds; });
  const Result &median = results[kRuns / 2];
  std::printf("mixed erase machine (2 ATA, 2 NVMe x 2 namespaces, 1 locked Opal), %d runs\n", kRuns);
  std::printf("wall time: median %.6f s  best %.6f s  worst %.6f s  (goal: well under 1 s)\n", median.wallSeconds,
              results.front().wallSeconds, results.back().wallSeconds);
  std::printf("simulated time: %.1f s  run %s, every drive %s\n", median.simulatedSeconds,
              median.succeeded ? "succeeded" : "FAILED", median.allErased ? "erased" : "NOT erased");
  return median.succeeded && median.allErased ? 0 : 1;
}
