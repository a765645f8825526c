// Times ProcessCapsules on a simulated machine for a directory of capsule files (500 and
// 5,000, created in shuffled order so the listing arrives unsorted) and for one 64 MiB
// capsule handed over in memory, as a file and as the backup file, and reports the boot's peak pool use
// against the capsule's size. Goals: the directory well under a second, growing no faster
// than n log n; peak pool at most 2.1 times the capsule (its file buffer and one payload
// copy).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/capsule_disk/fixtures.h"

namespace {

using namespace capsule_disk_test;
using Clock = std::chrono::steady_clock;

struct Result {
  double seconds = 0;
  size_t peakPool = 0;
  size_t applied = 0;
};

// One boot that runs ProcessCapsules: wall time, the boot's peak pool, images applied.
Result Measure(DiskCapsuleMachine &m) {
  auto start = Clock::now();
  sim::Boot &boot = m.BootAndProcess();
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.peakPool = boot.Platform().Memory().PeakBytes();
  result.applied = m.FmpA().Records().size();
  return result;
}

Result ProcessDirectory(unsigned files) {
  DiskCapsuleMachine m;
  std::vector<unsigned> order(files);
  for (unsigned i = 0; i < files; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(files));
  const std::vector<uint8_t> capsule = FmpCapsule({ImageTypeA()}, 256);
  for (unsigned i : order) {
    char name[32];
    std::snprintf(name, sizeof(name), "CAP%05u.CAP", i);
    m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\" + std::u16string(name, name + std::char_traits<char>::length(name)),
                   capsule);
  }
  m.Fs().SetTraced(false);
  m.FmpA().Config().progressSteps.clear();
  m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
  return Measure(m);
}

enum class Source { Memory, File, Backup };

Result ProcessLargeCapsule(Source source, size_t *capsuleSize) {
  DiskCapsuleMachine m;
  m.Fs().SetTraced(false);
  m.FmpA().Config().progressSteps.clear();
  const std::vector<uint8_t> capsule = FmpCapsule({ImageTypeA()}, size_t{64} << 20);
  *capsuleSize = capsule.size();
  if (source == Source::File) {
    m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\BIG.CAP", capsule);
    m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
  } else if (source == Source::Backup) {
    m.Fs().AddFile(kBackupPath, capsule);  // left by an update cut short
  } else {
    m.SetMemoryCapsules({capsule});
  }
  return Measure(m);
}

}  // namespace

int main() {
  Result small = ProcessDirectory(500);
  Result large = ProcessDirectory(5000);
  double ratio = large.seconds / small.seconds;
  double nlogn = (5000.0 * std::log2(5000.0)) / (500.0 * std::log2(500.0));
  std::printf("directory   500 files: %8.3f s  peak pool %8zu bytes  applied %zu\n", small.seconds, small.peakPool,
              small.applied);
  std::printf("directory  5000 files: %8.3f s  peak pool %8zu bytes  applied %zu\n", large.seconds, large.peakPool,
              large.applied);
  std::printf("time ratio 5000/500: %.2f (n log n: %.2f)  goal: 5000 files well under 1 s\n", ratio, nlogn);

  const char *names[] = {"memory", "file", "backup"};
  for (Source source : {Source::Memory, Source::File, Source::Backup}) {
    size_t size = 0;
    Result r = ProcessLargeCapsule(source, &size);
    std::printf(
        "64 MiB capsule from %-6s: %8.3f s  peak pool %10zu bytes = %.3f x capsule (goal <= 2.1)  applied %zu\n",
        names[static_cast<int>(source)], r.seconds, r.peakPool, static_cast<double>(r.peakPool) / size, r.applied);
  }
  return 0;
}
