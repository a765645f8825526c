// EFI_DEFERRED_IMAGE_LOAD_PROTOCOL (PI specification, DXE volume): the images a security
// driver refused before end-of-DXE, for the boot manager to load again.
#pragma once

#include "common/uefi/system_table.h"

// Gives access, by index, to images whose loading was put off, so that a caller can go through
// them and try each one again.
#define EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID        \
  {                                                  \
    0x15853d7c, 0x3ddf, 0x43e0, {                    \
      0xa1, 0xcb, 0xeb, 0xf8, 0x5b, 0x8f, 0x87, 0x2c \
    }                                                \
  }

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL;

// Count ImageIndex up from 0 until the call returns EFI_NOT_FOUND, as no member gives the number
// of images. Several drivers may install this protocol, so walk every handle that carries it.
typedef EFI_STATUS(EFIAPI *EFI_DEFERRED_IMAGE_LOAD_GET_IMAGE_INFO)(IN EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This,
                                                                   IN UINTN ImageIndex,
                                                                   OUT EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath,
                                                                   OUT VOID **Image, OUT UINTN *ImageSize,
                                                                   OUT BOOLEAN *BootOption);

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_DEFERRED_IMAGE_LOAD_GET_IMAGE_INFO GetImageInfo;
};
