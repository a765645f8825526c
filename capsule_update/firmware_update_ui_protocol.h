// FirmwareUpdateUiProtocol: the platform's firmware update display. The capsule driver
// uses two of its members; the others belong to the platform and are only placeholders
// here so that the two lie at their fixed offsets.
#pragma once

#include <cstddef>

#include "common/uefi/base.h"

#define FIRMWARE_UPDATE_UI_PROTOCOL_GUID             \
  {                                                  \
    0x8a91b1e1, 0x56c7, 0x4adc, {                    \
      0xab, 0xeb, 0x1c, 0x2c, 0xa1, 0x72, 0x9e, 0xff \
    }                                                \
  }

// Action codes of ShowProgress.
#define FIRMWARE_UPDATE_UI_PROGRESS_BEGIN 1
#define FIRMWARE_UPDATE_UI_PROGRESS_UPDATE 2
#define FIRMWARE_UPDATE_UI_PROGRESS_END 3

// Flag the capsule driver passes to ShowMessage for an update failure.
#define FIRMWARE_UPDATE_UI_MESSAGE_ERROR 1

typedef EFI_STATUS(EFIAPI *FIRMWARE_UPDATE_UI_SHOW_MESSAGE)(IN CONST CHAR16 *Message, IN CONST CHAR16 *Detail,
                                                            IN UINT8 Flag, OUT UINTN *OutValue);
typedef EFI_STATUS(EFIAPI *FIRMWARE_UPDATE_UI_SHOW_PROGRESS)(IN UINT8 Action, IN CONST CHAR16 *Title, IN UINTN Context,
                                                             IN UINTN Reserved, IN UINTN Completion,
                                                             OUT UINTN *OutValue1, OUT UINTN *OutValue2);

struct FIRMWARE_UPDATE_UI_PROTOCOL {
  VOID *PlatformMembers0[4];
  FIRMWARE_UPDATE_UI_SHOW_MESSAGE ShowMessage;
  VOID *PlatformMembers5[10];
  FIRMWARE_UPDATE_UI_SHOW_PROGRESS ShowProgress;
};
static_assert(offsetof(FIRMWARE_UPDATE_UI_PROTOCOL, ShowMessage) == 0x20);
static_assert(offsetof(FIRMWARE_UPDATE_UI_PROTOCOL, ShowProgress) == 0x78);
static_assert(sizeof(FIRMWARE_UPDATE_UI_PROTOCOL) == 0x80);
