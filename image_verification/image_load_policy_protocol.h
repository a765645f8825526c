// IMAGE_LOAD_POLICY_PROTOCOL: the platform's verdict on an image or device path, produced
// by another firmware component. This driver calls only GetImagePolicy.
#pragma once

#include "common/uefi/device_path.h"
#include "common/uefi/system_table.h"

#define IMAGE_LOAD_POLICY_PROTOCOL_GUID              \
  {                                                  \
    0x38d65ec3, 0x8f39, 0x4660, {                    \
      0xb8, 0xa6, 0xf3, 0x6a, 0xa3, 0x92, 0x54, 0x75 \
    }                                                \
  }

// The verdict that forbids the image or device.
#define IMAGE_LOAD_POLICY_DENY 1u

struct IMAGE_LOAD_POLICY_PROTOCOL;

typedef EFI_STATUS(EFIAPI *IMAGE_LOAD_POLICY_GET_IMAGE_POLICY)(IN IMAGE_LOAD_POLICY_PROTOCOL *This,
                                                               IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                               OUT UINT32 *Verdict);

struct IMAGE_LOAD_POLICY_PROTOCOL {
  UINT64 Revision;
  IMAGE_LOAD_POLICY_GET_IMAGE_POLICY GetImagePolicy;
};
