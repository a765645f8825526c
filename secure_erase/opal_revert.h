// Opal revert flow: locked TCG Opal and Pyrite drives are unlocked with their admin password
// and reverted to their factory state before they are erased.
#pragma once

#include "common/uefi/base.h"

// Typed admin passwords tried per drive before the flow gives up.
#define OPAL_REVERT_PROMPT_ATTEMPTS 5u

// RemotePassword: 33 bytes, empty when its first byte is 0; it gets exactly one try.
[[nodiscard]] EFI_STATUS RevertLockedOpalDevices(IN CONST CHAR8 *RemotePassword);
