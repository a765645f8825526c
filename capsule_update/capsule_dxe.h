// CapsuleOnDiskDxe: the entry point, CapsuleProcessingProtocol's function and the module
// state, for the platform that loads the driver (and starts it afresh by zeroing mCapsule).
#pragma once

#include "capsule_update/firmware_update_ui_protocol.h"
#include "common/uefi/base.h"
#include "common/uefi/protocols/device_path_to_text.h"
#include "common/uefi/system_table.h"

// What the UI progress reporter remembers between Begin, Update and End.
struct CAPSULE_PROGRESS_STATE {
  FIRMWARE_UPDATE_UI_PROTOCOL *Ui;  // located for each SetImage call
  CONST CHAR16 *Title;
  UINTN Context;
  UINTN OutValue1;  // handed to every ShowProgress call, never read
  UINTN OutValue2;
};

// Everything the driver keeps between calls; zero at load.
struct CAPSULE_MODULE_STATE {
  EFI_HANDLE ImageHandle;         // parent of the drivers that capsules carry
  EFI_HANDLE ProtocolHandle;      // where CapsuleProcessingProtocol lives
  EFI_HANDLE *FmpHandlesAtStart;  // FMP handles when ProcessCapsules started (pool)
  UINTN FmpHandlesAtStartCount;
  BOOLEAN FmpHandlesAtStartKnown;  // FALSE when the list could not be taken
  EFI_HANDLE *FmpHandlesNow;       // FMP handles after a capsule's drivers ran (pool)
  UINTN FmpHandlesNowCount;
  EFI_HANDLE BackupFileSystem;   // holds the backup file; looked up on first need
  EFI_HANDLE CapsuleFileSystem;  // boot file system found by the disk step
  BOOLEAN ResetRequired;         // an FMP capsule was processed; never cleared
  CHAR16 *FlashImageName;        // flash image capsule file found on disk (pool)
  UINTN FlashImageSize;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText;  // cached after the first lookup
  CAPSULE_PROGRESS_STATE Progress;
};

extern CAPSULE_MODULE_STATE mCapsule;

// Installs CapsuleProcessingProtocol on a new handle; nothing else happens until its
// ProcessCapsules is called.
[[nodiscard]] EFI_STATUS EFIAPI CapsuleOnDiskDxeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
// The one member of CapsuleProcessingProtocol: memory capsules, disk capsules,
// CapsuleMax, flash image hand-over. May end in a reset; otherwise EFI_SUCCESS.
EFI_STATUS EFIAPI ProcessCapsules(VOID);
