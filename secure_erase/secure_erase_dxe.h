// SecureEraseDxe: erases every attached disk when the platform asks for it, then switches
// the machine off. The module state and the driver's entry and run.
#pragma once

#include "common/setup_variables.h"
#include "common/uefi/system_table.h"
#include "secure_erase/erase_platform_protocols.h"

// Password buffers: up to 32 ASCII characters and at least one terminating zero.
#define ERASE_PASSWORD_MAX_LENGTH 32u
#define ERASE_PASSWORD_BUFFER_SIZE 33u

// Platform capability HOB: bits 8-11 of CapabilityFlags must read 4, CapabilityEnable non-zero.
#define ERASE_CAPABILITY_HOB_GUID                    \
  {                                                  \
    0x992c52c8, 0xbc01, 0x4ecd, {                    \
      0x20, 0xbf, 0xf9, 0x57, 0x16, 0x0e, 0x9e, 0xf7 \
    }                                                \
  }
#define ERASE_CAPABILITY_FLAGS_OFFSET 28u  // from the start of the HOB data
#define ERASE_CAPABILITY_ENABLE_OFFSET 32u
#define ERASE_CAPABILITY_FLAGS_MASK 0xF00u
#define ERASE_CAPABILITY_FLAGS_VALUE 0x400u

// Dynamic boolean PCDs set when an erase is armed, in this order.
#define ERASE_PCD_ARMED_FIRST 474u
#define ERASE_PCD_ARMED_SECOND 461u

// Everything the driver keeps between calls; zero at load.
struct SECURE_ERASE_MODULE {
  // The module copy of Setup and the attributes of the last successful read.
  SETUP_DATA Setup;
  UINT32 SetupAttributes;
  // Whether the current run's own read succeeded: only then is the copy written back.
  BOOLEAN SetupReadByRun;
  EFI_EVENT ConnectCompleteEvent;
  VOID *ConnectCompleteRegistration;
  // Geometry of the erase screen, from the console's text mode at the start of a run.
  UINTN EraseScreenColumns;
  UINTN EraseScreenRows;
  CONST CHAR16 *EraseBannerText;  // NULL: the banner row stays blank
};

extern SECURE_ERASE_MODULE mErase;

// EFI_SUCCESS once the notification is armed, EFI_UNSUPPORTED when the platform capability
// HOB rules the erase out, EFI_ABORTED when no erase is requested.
[[nodiscard]] EFI_STATUS EFIAPI SecureEraseEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Notification on CONNECT_COMPLETE_PROTOCOL: runs the erase, then shuts the machine down with
// the run's status.
VOID EFIAPI OnConnectComplete(IN EFI_EVENT Event, IN VOID *Context);

// The erase run: console take-over, simulated or real erase, request cleared on success,
// reports to the management controller, final screen. Entered at TPL_CALLBACK; a run with
// DiskEraseMode 0 ends in an idle loop and never returns.
[[nodiscard]] EFI_STATUS RunDiskErase(VOID);

// Fills Password (ERASE_PASSWORD_BUFFER_SIZE bytes, zero-filled by the caller) with the
// erase password the management controller holds. EFI_UNSUPPORTED when the controller is
// not in mode 0 or its mode can't be read; the transport's error when the exchange fails;
// EFI_NOT_FOUND for a malformed reply. Password is untouched on every failure.
[[nodiscard]] EFI_STATUS GetRemoteErasePassword(IN OUT UINT8 *Password, IN MANAGEMENT_MESSAGE_PROTOCOL *Protocol);
