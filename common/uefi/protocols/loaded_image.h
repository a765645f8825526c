// EFI_LOADED_IMAGE_PROTOCOL (UEFI specification, "Image Services").
#pragma once

#include "common/uefi/system_table.h"

#define EFI_LOADED_IMAGE_PROTOCOL_GUID               \
  {                                                  \
    0x5b1b31a1, 0x9562, 0x11d2, {                    \
      0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b \
    }                                                \
  }
// The interface under this GUID is a bare device path, not the struct below.
#define EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID   \
  {                                                  \
    0xbc62157e, 0x3e33, 0x4fec, {                    \
      0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf \
    }                                                \
  }
#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000

// Shared with firmware as raw memory, so field order and widths must not change; on 64-bit targets
// four padding bytes after Revision put ParentHandle at offset 8.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Counts bytes, not CHAR16 units: a four-character option string with its terminator gives 10.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Null unless the image supports unloading, so test it before a call.
  EFI_STATUS(EFIAPI *Unload)(IN EFI_HANDLE ImageHandle);
};
