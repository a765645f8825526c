// Machines booted per second: the embedded machine parsed, built and booted until it stops,
// as `dxesim run` does without printing.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "tools/dxesim/boot_flow.h"
#include "tools/dxesim/embedded_machines.h"
#include "tools/dxesim/machine_builder.h"
#include "tools/dxesim/machine_file.h"

namespace {

// Parsing and building sit inside the timed loop, so each iteration pays for a fresh machine and
// no state carries over from the previous one.
void BootEmbedded(benchmark::State &state, const char *name) {
  for (auto _ : state) {
    dxesim::LoadResult loaded = dxesim::ParseMachine(dxesim::EmbeddedMachine(name), name, {});
    std::string error;
    std::optional<dxesim::BuiltMachine> built = dxesim::BuildMachine(*loaded.machine, {}, &error);
    // SkipWithError only marks the run as failed; the break is what leaves the loop.
    if (!built) {
      state.SkipWithError(error.c_str());
      break;
    }
    // One iteration performs all the boots the description asks for, so the rate below counts
    // machines, not single boots.
    dxesim::RunRecord run = dxesim::RunBoots(*built, built->description.boots);
    benchmark::DoNotOptimize(run.boots.size());
  }
  // kIsRate divides by the measured time: 200 iterations in 0.5 s report 400.
  state.counters["machines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DefaultMachine(benchmark::State &state) {
  BootEmbedded(state, "default");
}
void BM_DemoMachine(benchmark::State &state) {
  BootEmbedded(state, "demo");
}

// The unit changes only how times are printed; the counter stays per second.
BENCHMARK(BM_DefaultMachine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoMachine)->Unit(benchmark::kMillisecond);

}  // namespace
