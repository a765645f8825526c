// Reports each driver image the build made: file size, loaded size and the share of each
// section, against the goal of staying under 64 KiB per image in the release build; and the
// time the simulator's loader takes to map, relocate and protect each. Reports; asserts
// nothing. Run it from the release build: the debug build's images are larger.
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "sim/loader/pe_loader.h"
#include "tests/efi_images/pe_file.h"

namespace {

constexpr size_t kGoalBytes = 64 * 1024;
constexpr int kLoads = 2000;

void Report(const std::string &name) {
  const std::string path = std::string(DXE_EFI_DIR) + "/" + name + ".efi";
  const std::vector<uint8_t> file = efi_test::ReadFile(path);
  const efi_test::PeLayout layout = efi_test::ReadLayout(file);
  if (!layout.ok) {
    std::printf("%-22s missing or not a PE image: %s\n", name.c_str(), path.c_str());
    return;
  }
  const uint32_t loaded = efi_test::Field<uint32_t>(file, layout.optional + 56);
  std::printf("%-22s %7zu bytes in the file, %7u loaded  %s\n", name.c_str(), file.size(), loaded,
              file.size() < kGoalBytes ? "under 64 KiB" : "OVER 64 KiB");
  for (const efi_test::PeSection &s : layout.sections)
    std::printf("  %-8s %7u bytes (%4.1f%% of the file)\n", s.name.c_str(), s.virtualSize,
                100.0 * s.rawSize / static_cast<double>(file.size()));

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLoads; ++i) {
    std::shared_ptr<sim::PeImage> image;
    if (sim::LoadPeImage(file.data(), file.size(), name, &image) != EFI_SUCCESS) {
      std::printf("  the loader refuses it\n");
      return;
    }
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("  load: %.1f us per image\n", us / kLoads);
}

}  // namespace

int main() {
  std::stringstream names(DXE_EFI_DRIVER_NAMES);
  for (std::string name; std::getline(names, name, ',');)
    if (!name.empty()) Report(name);
  return 0;
}
