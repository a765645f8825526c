// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL (UEFI specification, "Device Path Utilities").
#pragma once

#include <cstddef>

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"

// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL: the platform's text conversion. Strings it returns are
// pool buffers that the caller frees.
#define EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID        \
  {                                                  \
    0x8b843e20, 0x8132, 0x4852, {                    \
      0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c \
    }                                                \
  }

// Handles one node and ignores whatever follows it in memory, while the path variant below walks
// on to the end node. DisplayOnly permits a shorter text that may not parse back into a device
// path.
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_NODE)(IN CONST EFI_DEVICE_PATH_PROTOCOL *DeviceNode,
                                                       IN BOOLEAN DisplayOnly, IN BOOLEAN AllowShortcuts);
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_PATH)(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                       IN BOOLEAN DisplayOnly, IN BOOLEAN AllowShortcuts);

// Firmware fills this table and callers jump through it, so the member order is binary interface.
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};
// The offset of 8 assumes 64-bit pointers, so a 32-bit build stops here.
static_assert(offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDeviceNodeToText) == 0);
static_assert(offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText) == 8);
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);
