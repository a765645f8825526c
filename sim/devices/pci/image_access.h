// How code inside a loaded PE image reaches the simulated chipset and processor.
//
// A driver image carries the hardware instance of common/lib/io.h: plain loads from the
// ECAM and sideband windows and the cpuid instruction, exactly what it would run on a board.
// The host answers those instructions as a hypervisor does. Both windows are kept
// inaccessible in the host's address space, so every load from them faults; while any PE
// image is loaded, CPUID faulting (arch_prctl ARCH_SET_CPUID) makes cpuid fault as well. The
// SIGSEGV handler takes only faults raised by instructions inside a loaded image (and cpuid
// anywhere, which it runs for host code as the processor would), decodes the load or cpuid,
// answers from the active PciModel (so reads are recorded as for linked drivers), writes the
// destination register and steps over the instruction. A processor that image code stops
// ends the boot as the host instances of DebugAssert and CpuDeadLoop do: cli/hlt (the
// hardware DebugAssert) fault and are turned into that call, and a processor-time timer finds
// image code spinning in CpuDeadLoop's pause loop (as a hypervisor's pause-loop exiting
// would). Other faults go to the handler that was installed before (the sanitizers') or end
// the process as usual.
#pragma once

namespace sim {

// Installs the handler and reserves the windows; once per process, later calls do nothing.
void EnableImageHardwareAccess();
// Whether cpuid in image code reaches the model: false where the processor or kernel has no
// CPUID faulting, in which case image code sees the host processor's CPUID.
bool ImageCpuidReachesModel();

}  // namespace sim
