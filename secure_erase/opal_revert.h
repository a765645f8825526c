// Opal revert flow: locked TCG Opal and Pyrite drives are unlocked with their admin password
// and reverted to their factory state before they are erased.
#pragma once

#include "secure_erase/secure_erase_internal.h"

// Typed admin passwords tried per drive before the flow gives up.
#define OPAL_REVERT_PROMPT_ATTEMPTS 5u
