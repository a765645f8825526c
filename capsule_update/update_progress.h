// Progress display around SetImage, and the FlashUpdateImageName record that hands a
// flash image capsule file to the boot phase after the warm reset.
#pragma once

#include <cstddef>

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"
#include "common/uefi/protocols/firmware_management.h"

#define FLASH_UPDATE_IMAGE_NAME_GUID                 \
  {                                                  \
    0xa4ea2f68, 0x5778, 0x40aa, {                    \
      0xb1, 0xd7, 0x60, 0x0e, 0x6e, 0x16, 0xb3, 0xcc \
    }                                                \
  }
#define FLASH_UPDATE_IMAGE_NAME_VARIABLE u"FlashUpdateImageName"
#define FLASH_UPDATE_IMAGE_NAME_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// Characters of the file's path before its NUL, at most.
#define FLASH_UPDATE_IMAGE_PATH_MAX 255u

#pragma pack(push, 1)
struct FLASH_UPDATE_IMAGE_NAME_RECORD {
  HARDDRIVE_DEVICE_PATH Partition;  // the partition that holds the file
  CHAR16 Path[256];                 // "EFI/UpdateCapsule/<name>", NUL-terminated
  UINT8 Unused[2];
  UINT32 FileSize;
};
#pragma pack(pop)
static_assert(offsetof(FLASH_UPDATE_IMAGE_NAME_RECORD, Partition) == 0);
static_assert(offsetof(FLASH_UPDATE_IMAGE_NAME_RECORD, Path) == 42);
static_assert(offsetof(FLASH_UPDATE_IMAGE_NAME_RECORD, Unused) == 554);
static_assert(offsetof(FLASH_UPDATE_IMAGE_NAME_RECORD, FileSize) == 556);
static_assert(sizeof(FLASH_UPDATE_IMAGE_NAME_RECORD) == 560);

// The operations around one SetImage call.
struct PROGRESS_REPORTER {
  VOID(EFIAPI *Begin)(IN CONST CHAR16 *Title, IN UINTN Context);
  VOID(EFIAPI *End)(VOID);
  VOID(EFIAPI *ShowError)(IN CONST CHAR16 *Message, IN CONST CHAR16 *Detail);
  EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Update;
};

// The reporter that forwards to FirmwareUpdateUiProtocol when it can be located (and
// remembered for its operations), else the one that shows nothing.
CONST PROGRESS_REPORTER *ChooseProgressReporter(VOID);
// Writes FlashUpdateImageName for the flash image file found on disk and resets warm.
VOID SetFlashUpdateImageName(VOID);
