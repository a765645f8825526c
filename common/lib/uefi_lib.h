// Globals every driver reaches the firmware through, and their set-up at the entry point.
#pragma once

#include "common/uefi/system_table.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Called first by every entry point: records the tables and forgets any protocol the
// library cached from an earlier load of a driver.
VOID InitializeDriverLibrary(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
