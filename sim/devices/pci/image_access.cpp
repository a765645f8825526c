// The chipset model as the bus image code reaches (sim/core/image_cpu.h): the ECAM and
// sideband windows, kept inaccessible in the host's address space, and CPUID.
#include <sys/mman.h>

#include <utility>

#include "sim/core/image_cpu.h"
#include "sim/devices/pci/pci_model.h"

namespace sim {

namespace {

bool Claims(uint64_t address) {
  return (address >= PciModel::kEcamBase && address - PciModel::kEcamBase < PciModel::kEcamSize) ||
         (address >= PciModel::kSidebandBase && address - PciModel::kSidebandBase < PciModel::kSidebandSize);
}

uint32_t Read(uint64_t address, unsigned width) {
  PciModel *model = PciModel::Active();
  if (model == nullptr) return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;  // no chipset: all ones
  return model->Read(address, width);
}

void Cpuid(uint32_t leaf, uint32_t, uint32_t registers[4]) {
  PciModel *model = PciModel::Active();
  const CpuidResult r = model != nullptr ? model->Cpuid(leaf) : CpuidResult{};
  registers[0] = r.eax, registers[1] = r.ebx, registers[2] = r.ecx, registers[3] = r.edx;
}

constexpr ImageBus kPciBus = {Claims, Read, Cpuid};

}  // namespace

void ConnectPciModelToImages() {
  static const bool reserved = [] {
    // Keep the windows from ever holding host memory. Under AddressSanitizer they already lie
    // in its protected shadow gap, which faults just the same.
    for (auto [base, size] : {std::pair{PciModel::kEcamBase, PciModel::kEcamSize},
                              std::pair{PciModel::kSidebandBase, PciModel::kSidebandSize}}) {
      void *at = mmap(reinterpret_cast<void *>(base), size, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (at != MAP_FAILED && at != reinterpret_cast<void *>(base)) munmap(at, size);  // taken as a hint
    }
    return true;
  }();
  (void)reserved;
  SetImageBus(&kPciBus);
}

}  // namespace sim
