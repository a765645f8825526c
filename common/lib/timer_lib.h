// Delays (TimerLib), through the Stall boot service.
#pragma once

#include "common/uefi/base.h"

// Waits at least MicroSeconds; returns MicroSeconds.
UINTN MicroSecondDelay(IN UINTN MicroSeconds);
