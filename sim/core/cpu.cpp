// The host instance of CpuDeadLoop (common/lib/io.h): a stopped processor ends the boot as
// a hang, visibly and at once, instead of spinning the host.
#include "common/lib/io.h"
#include "sim/core/platform.h"

VOID CpuDeadLoop(VOID) {
  sim::Platform *platform = sim::Platform::Active();
  if (platform == nullptr) __builtin_trap();
  platform->Hang("CpuDeadLoop: the processor stopped");
}
