// Build-time settings of the erase driver.
#pragma once

#include "common/uefi/base.h"

// Master password set on ATA drives whose security is not enabled, for the time of their
// erase. A build sets its own with -DSECURE_ERASE_TEMPORARY_ATA_PASSWORD="..."; it is never
// shown, logged or reported.
#ifndef SECURE_ERASE_TEMPORARY_ATA_PASSWORD
#define SECURE_ERASE_TEMPORARY_ATA_PASSWORD "QUARTZVELVETHORIZONBLUEMAPS"
#endif

inline constexpr CHAR8 TemporaryAtaPassword[] = SECURE_ERASE_TEMPORARY_ATA_PASSWORD;
static_assert(sizeof(TemporaryAtaPassword) >= 2 && sizeof(TemporaryAtaPassword) <= 33,
              "the temporary ATA password has 1 to 32 characters");
