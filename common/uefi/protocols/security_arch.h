// The PI security architectural protocols the DXE core calls before it loads an image or
// connects a controller (PI specification, DXE volume, "Security Architectural Protocols").
#pragma once

#include "common/uefi/system_table.h"

#define EFI_SECURITY_ARCH_PROTOCOL_GUID              \
  {                                                  \
    0xa46423e3, 0x4617, 0x49f1, {                    \
      0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39 \
    }                                                \
  }
#define EFI_SECURITY2_ARCH_PROTOCOL_GUID             \
  {                                                  \
    0x94ab2f58, 0x1438, 0x4ef1, {                    \
      0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68 \
    }                                                \
  }

struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL;

// Judges the authentication status a firmware volume reported for File.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(IN CONST EFI_SECURITY_ARCH_PROTOCOL *This,
                                                                   IN UINT32 AuthenticationStatus,
                                                                   IN CONST EFI_DEVICE_PATH_PROTOCOL *File);
// Judges an image (FileBuffer non-null) or a device path about to be connected (null).
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(IN CONST EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                              IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL,
                                                              IN VOID *FileBuffer OPTIONAL, IN UINTN FileSize,
                                                              IN BOOLEAN BootPolicy);

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
