// What dxesim shows of a run: the transcript as it happens, grouped by boot and by the step
// (and driver) that produced it; a summary per driver with the records decoded; the whole
// result as JSON for tools.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/runtime/variable_store.h"
#include "tools/dxesim/boot_flow.h"

namespace dxesim {

// Prints transcript entries to `out` as they come, with a heading for each boot and step.
class LiveTranscript {
 public:
  explicit LiveTranscript(std::FILE *out) : out_(out) {}
  void Attach(sim::Machine &machine);
  void OnStep(unsigned boot, const StepRecord &step);

 private:
  void BootHeading(unsigned boot);
  std::FILE *out_;
  unsigned boot_ = 0;
};

// BootNext, BootOrder, Boot####, OsIndications and CapsuleLast as the store holds them,
// decoded, one indented line each; every read stays inside the variable's data, so a
// malformed one shows what could be read.
std::string BootVariables(const sim::VariableStore &store);

// One line per boot end and the decoded results of each driver.
std::string Summary(BuiltMachine &built, const RunRecord &run);

nlohmann::json ToJson(BuiltMachine &built, const RunRecord &run, int exitStatus);

}  // namespace dxesim
