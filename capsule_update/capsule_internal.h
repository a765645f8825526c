// Shared definitions of CapsuleOnDiskDxe: the module state and every function the
// driver's files call in one another.
#pragma once

#include "capsule_update/firmware_update_ui_protocol.h"
#include "common/lib/device_path_text.h"
#include "common/uefi/base.h"
#include "common/uefi/capsule.h"
#include "common/uefi/device_path.h"
#include "common/uefi/protocols/firmware_management.h"
#include "common/uefi/protocols/simple_file_system.h"
#include "common/uefi/system_table.h"

// Name of the backup copy kept in the root of BackupFileSystem while a memory capsule is
// applied.
#define CAPSULE_BACKUP_FILE_NAME u"CapUptBkTemp"
// A new backup is written whole under this name, then renamed to CAPSULE_BACKUP_FILE_NAME.
#define CAPSULE_BACKUP_NEXT_FILE_NAME u"CapUptBkNext"

// Where the image of a payload item of ItemSize bytes starts. The item's own size decides
// where it can: the UEFI header size of its version (32, 40, 48 for versions 1 to 3) or
// byte 40, whichever leaves exactly UpdateImageSize + UpdateVendorCodeSize bytes behind
// it; for an item padded at its end the UEFI size (versions 1 to 3) or byte 40 (any other
// version), as long as the image and vendor code fit behind it. EFI_INVALID_PARAMETER
// when no start leaves room for them, so no image is ever handed on shifted.
[[nodiscard]] EFI_STATUS CapsulePayloadImageOffset(IN UINT32 Version, IN UINTN ItemSize, IN UINT32 ImageSize,
                                                   IN UINT32 VendorCodeSize, OUT UINTN *ImageOffset);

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

// GUIDs the driver hands to boot and runtime services (which take them non-const).
struct CAPSULE_GUID_TABLE {
  EFI_GUID FirmwareManagementProtocol;
  EFI_GUID SimpleFileSystemProtocol;
  EFI_GUID DevicePathProtocol;
  EFI_GUID BlockIoProtocol;
  EFI_GUID FileInfo;
  EFI_GUID GlobalVariable;
  EFI_GUID CapsuleReport;
  EFI_GUID FmpCapsule;
  EFI_GUID CapsuleProcessingProtocol;
  EFI_GUID FirmwareUpdateUiProtocol;
  EFI_GUID FlashUpdateImageName;
  EFI_GUID DevicePathToTextProtocol;
};

extern CAPSULE_GUID_TABLE gCapsuleGuids;

// The six wrapper capsule GUIDs, in the order they are compared.
extern CONST EFI_GUID mWrapperCapsuleGuids[6];

// ---------------------------------------------------------------------------------------
// Entry and trigger (capsule_dxe.cpp)

EFI_STATUS EFIAPI CapsuleOnDiskDxeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
// The one member of CapsuleProcessingProtocol: memory capsules, disk capsules,
// CapsuleMax, flash image hand-over. May end in a reset; otherwise EFI_SUCCESS.
EFI_STATUS EFIAPI ProcessCapsules(VOID);
// Capsule HOBs in list order, then the backup file; cold reset when ResetRequired.
VOID ProcessMemoryCapsules(VOID);

// ---------------------------------------------------------------------------------------
// One capsule (capsule_processing.cpp)

// Handles one capsule that lies in AvailableSize readable bytes at Capsule (the file
// size for files and the backup; see ProcessMemoryCapsules for capsule HOBs).
// FileName is the bare name of a capsule file, NULL for memory and backup capsules.
// Returns EFI_SUCCESS when the capsule was handled (FMP capsule applied, or a non-FMP
// capsule handed to its protocol); EFI_NOT_FOUND for a non-FMP capsule nobody takes;
// EFI_INVALID_PARAMETER for a malformed capsule and EFI_UNSUPPORTED for a wrapper inside a
// wrapper, both refused before anything is loaded, written, recorded or a reset requested.
[[nodiscard]] EFI_STATUS ProcessCapsule(IN CONST EFI_CAPSULE_HEADER *Capsule, IN UINTN AvailableSize,
                                        IN CONST CHAR16 *FileName OPTIONAL, IN BOOLEAN FromMemory);
// Next handle of FmpHandlesNow, from *SearchPosition on, whose first image descriptor
// matches ImageTypeId (and HardwareInstance when it is not 0); NULL when none is left.
// After a match *SearchPosition points behind it.
EFI_HANDLE FindFmpInstance(IN OUT UINTN *SearchPosition, IN CONST EFI_GUID *ImageTypeId, IN UINT64 HardwareInstance);
// FindFmpInstance that also tells why it found nothing: *SearchStatus is
// EFI_OUT_OF_RESOURCES when an allocation ended the search, else EFI_SUCCESS.
EFI_HANDLE SearchFmpInstance(IN OUT UINTN *SearchPosition, IN CONST EFI_GUID *ImageTypeId, IN UINT64 HardwareInstance,
                             OUT EFI_STATUS *SearchStatus);
// Uninstalls the FMP interfaces that appeared since ProcessCapsules started and frees
// FmpHandlesNow.
VOID RemoveCapsuleFmpInstances(VOID);

// ---------------------------------------------------------------------------------------
// Capsules on disk (capsule_on_disk.cpp)

VOID ProcessCapsulesOnDisk(VOID);
// NULL-terminated pool array of pool EFI_FILE_INFO entries, sorted; NULL when nothing
// could be listed. The caller frees each entry and the array.
EFI_FILE_INFO **ListCapsuleDirectory(IN EFI_FILE_PROTOCOL *Directory);
VOID ProcessCapsuleFile(IN EFI_FILE_PROTOCOL *Directory, IN EFI_FILE_INFO *Entry);
// PerformQuickSort comparator: A and B point to elements of the listing (EFI_FILE_INFO *).
INTN EFIAPI CompareDirectoryEntries(IN CONST VOID *A, IN CONST VOID *B);
INTN CompareFileNames(IN CONST CHAR16 *A, IN CONST CHAR16 *B);
INTN CompareTextPadded(IN CONST CHAR16 *A, IN CONST CHAR16 *B);
CHAR16 FoldToUpper(IN CHAR16 Char);

// ---------------------------------------------------------------------------------------
// Result variables (capsule_result.cpp)

// One Capsule%4X record per payload item; ImageHeader lies inside the checked item.
VOID RecordCapsuleResult(IN CONST EFI_CAPSULE_HEADER *Capsule,
                         IN CONST EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER *ImageHeader, IN UINT16 PayloadIndex,
                         IN EFI_STATUS Status, IN CONST CHAR16 *FileName OPTIONAL);
VOID UpdateCapsuleMax(VOID);

// ---------------------------------------------------------------------------------------
// Progress and completion (update_progress.cpp)

// The operations around one SetImage call.
struct PROGRESS_REPORTER {
  VOID(EFIAPI *Begin)(IN CONST CHAR16 *Title, IN UINTN Context);
  VOID(EFIAPI *End)(VOID);
  VOID(EFIAPI *ShowError)(IN CONST CHAR16 *Message, IN CONST CHAR16 *Detail);
  EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Update;
};

extern CONST PROGRESS_REPORTER UiProgressReporter;
extern CONST PROGRESS_REPORTER SilentProgressReporter;

// UiProgressReporter when FirmwareUpdateUiProtocol can be located (and remembered for its
// operations), else SilentProgressReporter.
CONST PROGRESS_REPORTER *ChooseProgressReporter(VOID);
// Writes FlashUpdateImageName for the flash image file found on disk and resets warm.
VOID SetFlashUpdateImageName(VOID);

// ---------------------------------------------------------------------------------------
// Boot file system and backup file (boot_file_system.cpp, capsule_backup.cpp)

EFI_HANDLE FindBootFileSystem(VOID);
EFI_HANDLE FindFileSystemByPartition(IN CONST HARDDRIVE_DEVICE_PATH *Partition);
// The three work on mCapsule.BackupFileSystem, which the caller has set.
[[nodiscard]] EFI_STATUS WriteCapsuleBackup(IN CONST VOID *Capsule, IN UINTN Size);
// On success *Buffer is a new pool buffer (NULL for an empty file) of *Size bytes.
[[nodiscard]] EFI_STATUS ReadCapsuleBackup(OUT VOID **Buffer, OUT UINTN *Size);
// A missing file counts as success.
[[nodiscard]] EFI_STATUS DeleteCapsuleBackup(VOID);
