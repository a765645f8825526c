// Direct hardware access: memory-mapped register reads by physical address, CPUID, and
// stopping the processor.
// Two instances exist: common/lib/hw/ for a real platform, and the simulator's device
// models on the host.
#pragma once

#include "common/uefi/base.h"

UINT8 MmioRead8(IN UINTN Address);
UINT16 MmioRead16(IN UINTN Address);
UINT32 MmioRead32(IN UINTN Address);

// Executes CPUID with EAX = Index (ECX = 0) and stores each register whose pointer is not
// null. Returns Index.
UINT32 AsmCpuid(IN UINT32 Index, OUT UINT32 *Eax OPTIONAL, OUT UINT32 *Ebx OPTIONAL, OUT UINT32 *Ecx OPTIONAL,
                OUT UINT32 *Edx OPTIONAL);

// Stops the processor for good: it spins in place and never returns.
[[noreturn]] VOID CpuDeadLoop(VOID);
