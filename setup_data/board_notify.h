// BOARD_NOTIFY_PROTOCOL: the board's handlers for the three boot points this driver
// watches. Installed once per load with the table of the active SKU.
#pragma once

#include "common/uefi/base.h"

#define BOARD_NOTIFY_PROTOCOL_GUID                   \
  {                                                  \
    0x78dbcabf, 0xc544, 0x4e6f, {                    \
      0xaf, 0x3a, 0x71, 0x17, 0xd9, 0x42, 0x4e, 0xd1 \
    }                                                \
  }

typedef EFI_STATUS(EFIAPI *BOARD_NOTIFY_FUNCTION)(VOID);

// Each member may be null; the dispatcher then skips it.
struct BOARD_NOTIFY_PROTOCOL {
  BOARD_NOTIFY_FUNCTION OnPciEnumerationComplete;
  BOARD_NOTIFY_FUNCTION OnReadyToBoot;
  BOARD_NOTIFY_FUNCTION OnExitBootServices;
};
static_assert(sizeof(BOARD_NOTIFY_PROTOCOL) == 3 * sizeof(VOID *));

// Installs the protocol with Interface on a new handle. EFI_INVALID_PARAMETER for a null
// table, else the status of InstallProtocolInterface.
[[nodiscard]] EFI_STATUS RegisterBoardNotify(IN CONST BOARD_NOTIFY_PROTOCOL *Interface);
