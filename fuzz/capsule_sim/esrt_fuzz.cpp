// Input: the ESRT in its memory layout, and the same bytes as the files of one sysfs
// directory (fields separated by NUL: the three table files, then entry0's seven). What
// parses must write back and read back to the same table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/runtime/esrt_sysfs.h"
#include "tests/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const char *const kFiles[] = {"fw_resource_count",
                              "fw_resource_count_max",
                              "fw_resource_version",
                              "entries/entry0/fw_class",
                              "entries/entry0/fw_type",
                              "entries/entry0/fw_version",
                              "entries/entry0/lowest_supported_fw_version",
                              "entries/entry0/capsule_flags",
                              "entries/entry0/last_attempt_version",
                              "entries/entry0/last_attempt_status"};

// One directory of this run's own, removed when the run ends.
fs::path Scratch(const char *name) {
  static const testutil::ScratchDir root;
  return root / name;
}

void RoundTrip(const sim::Esrt &esrt) {
  const fs::path again = Scratch("again");
  if (!sim::WriteEsrtSysfs(esrt, again.string()).ok) std::abort();
  sim::EsrtSysfsResult result;
  auto back = sim::ReadEsrtSysfs(again.string(), &result);
  if (!back || sim::EncodeEsrt(*back) != sim::EncodeEsrt(esrt)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (auto decoded = sim::DecodeEsrt(data, size)) {
    if (decoded->entries.size() <= 16) RoundTrip(*decoded);
  }

  const fs::path dir = Scratch("input");
  fs::remove_all(dir);
  fs::create_directories(dir / "entries" / "entry0");
  size_t start = 0;
  for (const char *file : kFiles) {
    if (start > size) break;
    const auto *nul = static_cast<const uint8_t *>(std::memchr(data + start, 0, size - start));
    size_t end = nul ? static_cast<size_t>(nul - data) : size;
    std::ofstream(dir / file, std::ios::binary).write(reinterpret_cast<const char *>(data + start), end - start);
    start = end + 1;
  }
  sim::EsrtSysfsResult result;
  if (auto parsed = sim::ReadEsrtSysfs(dir.string(), &result)) {
    if (!result.ok) std::abort();
    RoundTrip(*parsed);
  } else if (result.ok || result.errors.empty()) {
    std::abort();  // a refusal always says why
  }
  return 0;
}
