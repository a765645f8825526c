// How the host runs code from loaded PE images as the processor of a machine would.
//
// A driver image carries the hardware instance of common/lib/io.h: plain loads from the
// chipset's memory-mapped windows, the cpuid instruction, and cli/hlt or a pause loop to stop
// the processor, exactly what it would run on a board. The host answers those instructions as
// a hypervisor does. A machine's chipset model registers itself as the image bus and keeps its
// windows inaccessible in the host's address space, so every load from them faults; while any
// PE image is loaded, CPUID faulting (arch_prctl ARCH_SET_CPUID) makes cpuid fault as well.
// The SIGSEGV handler takes only faults raised by instructions inside a loaded image (and
// cpuid anywhere, which it runs for host code as the processor would), decodes the load or
// cpuid, answers from the bus, writes the destination register and steps over the
// instruction. A processor that image code stops ends the boot as the host instances of
// DebugAssert and CpuDeadLoop do: cli/hlt (the hardware DebugAssert) fault and are turned
// into that call, and a processor-time timer finds image code spinning in CpuDeadLoop's pause
// loop (as a hypervisor's pause-loop exiting would). Other faults go to the handler that was
// installed before (the sanitizers') or end the process as usual.
#pragma once

#include <cstdint>

namespace sim {

// The chipset and processor model that answers image code.
struct ImageBus {
  bool (*Claims)(uint64_t address);                                       // the address lies in one of its windows
  uint32_t (*Read)(uint64_t address, unsigned width);                     // width 1, 2 or 4; little-endian
  void (*Cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t registers[4]);  // EAX, EBX, ECX, EDX
};

// Installs the handlers; once per process, later calls do nothing. Loading an image calls it.
void EnableImageProcessor();
// The bus image code reaches (null: none; loads then fault as on a machine without it, and
// cpuid answers zeros). Enables the processor.
void SetImageBus(const ImageBus *bus);
// Whether cpuid in image code reaches the bus: false where the processor or kernel has no
// CPUID faulting, in which case image code sees the host processor's CPUID.
bool ImageCpuidReachesModel();

}  // namespace sim
