#include "common/lib/timer_lib.h"

#include "common/lib/uefi_lib.h"

UINTN MicroSecondDelay(IN UINTN MicroSeconds) {
  // Stall only fails for a length it cannot time; a delay has nothing to report.
  if (gBS != nullptr) (void)gBS->Stall(MicroSeconds);
  return MicroSeconds;
}
