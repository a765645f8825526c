// EFI_LOAD_FILE_PROTOCOL (UEFI specification, "Load File Protocol").
#pragma once

#include "common/uefi/device_path.h"
#include "common/uefi/system_table.h"

// Obtains a file, typically a boot image, from a device that need not have a file system.
#define EFI_LOAD_FILE_PROTOCOL_GUID                  \
  {                                                  \
    0x56ec3091, 0x954c, 0x11d2, {                    \
      0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b \
    }                                                \
  }

struct EFI_LOAD_FILE_PROTOCOL;

// Calling with a null Buffer returns the needed size in BufferSize; a second call with that much
// memory loads the file.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(IN EFI_LOAD_FILE_PROTOCOL *This, IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          IN BOOLEAN BootPolicy, IN OUT UINTN *BufferSize, IN VOID *Buffer OPTIONAL);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
