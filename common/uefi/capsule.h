// UEFI capsule layouts beyond EFI_CAPSULE_HEADER: the FMP capsule and the capsule result
// variables (UEFI specification, "Firmware Update and Reporting" and "Capsule Status Reporting").
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/uefi/base.h"
#include "common/uefi/system_table.h"

#define EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID      \
  {                                                  \
    0x6dcbd5ed, 0xe82d, 0x4c44, {                    \
      0xbd, 0xa1, 0x71, 0x94, 0x19, 0x9a, 0xd9, 0x2a \
    }                                                \
  }
#define EFI_CAPSULE_REPORT_GUID                      \
  {                                                  \
    0x39b68c46, 0xf7fb, 0x441b, {                    \
      0xb6, 0xec, 0x16, 0xb0, 0xf6, 0x98, 0x21, 0xf3 \
    }                                                \
  }

#define EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION 0x00000001u
#define EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_INIT_VERSION 0x00000003u

// Bits of ImageCapsuleSupport (image header version 3)
#define CAPSULE_SUPPORT_AUTHENTICATION 0x0000000000000001ULL
#define CAPSULE_SUPPORT_DEPENDENCY 0x0000000000000002ULL

#pragma pack(push, 1)
// Follows the capsule header at HeaderSize; ItemOffsetList has EmbeddedDriverCount +
// PayloadItemCount entries, each relative to the start of this header.
struct EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER {
  UINT32 Version;
  UINT16 EmbeddedDriverCount;
  UINT16 PayloadItemCount;
  // UINT64 ItemOffsetList[];
};
#pragma pack(pop)
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, Version) == 0);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, EmbeddedDriverCount) == 4);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, PayloadItemCount) == 6);
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER) == 8);

#pragma pack(push, 1)
// Version 1 ends at UpdateVendorCodeSize (32 bytes), version 2 adds UpdateHardwareInstance
// (40 bytes), version 3 ImageCapsuleSupport (48 bytes).
struct EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER {
  UINT32 Version;
  EFI_GUID UpdateImageTypeId;
  UINT8 UpdateImageIndex;
  UINT8 reserved_bytes[3];
  UINT32 UpdateImageSize;
  UINT32 UpdateVendorCodeSize;
  UINT64 UpdateHardwareInstance;
  UINT64 ImageCapsuleSupport;
};
#pragma pack(pop)
#define EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V1 32
#define EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V2 40
#define EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V3 48
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, Version) == 0);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageTypeId) == 4);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageIndex) == 20);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, reserved_bytes) == 21);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageSize) == 24);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateVendorCodeSize) == 28);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateHardwareInstance) == 32);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, ImageCapsuleSupport) == 40);
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER) ==
              EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V3);

#pragma pack(push, 1)
// Data of a Capsule#### variable; VariableTotalSize counts the whole record.
struct EFI_CAPSULE_RESULT_VARIABLE_HEADER {
  UINT32 VariableTotalSize;
  UINT32 Reserved;
  EFI_GUID CapsuleGuid;
  EFI_TIME CapsuleProcessed;
  EFI_STATUS CapsuleStatus;
};
#pragma pack(pop)
static_assert(offsetof(EFI_CAPSULE_RESULT_VARIABLE_HEADER, VariableTotalSize) == 0);
static_assert(offsetof(EFI_CAPSULE_RESULT_VARIABLE_HEADER, Reserved) == 4);
static_assert(offsetof(EFI_CAPSULE_RESULT_VARIABLE_HEADER, CapsuleGuid) == 8);
static_assert(offsetof(EFI_CAPSULE_RESULT_VARIABLE_HEADER, CapsuleProcessed) == 24);
static_assert(offsetof(EFI_CAPSULE_RESULT_VARIABLE_HEADER, CapsuleStatus) == 40);
static_assert(sizeof(EFI_CAPSULE_RESULT_VARIABLE_HEADER) == 48);

#pragma pack(push, 1)
// Follows the result header for FMP capsules; then two NUL-terminated CHAR16 strings,
// CapsuleFileName and CapsuleTarget.
struct EFI_CAPSULE_RESULT_VARIABLE_FMP {
  UINT16 Version;
  UINT8 PayloadIndex;
  UINT8 UpdateImageIndex;
  EFI_GUID UpdateImageTypeId;
  // CHAR16 CapsuleFileName[];
  // CHAR16 CapsuleTarget[];
};
#pragma pack(pop)
#define EFI_CAPSULE_RESULT_VARIABLE_FMP_VERSION 0x0001
static_assert(offsetof(EFI_CAPSULE_RESULT_VARIABLE_FMP, Version) == 0);
static_assert(offsetof(EFI_CAPSULE_RESULT_VARIABLE_FMP, PayloadIndex) == 2);
static_assert(offsetof(EFI_CAPSULE_RESULT_VARIABLE_FMP, UpdateImageIndex) == 3);
static_assert(offsetof(EFI_CAPSULE_RESULT_VARIABLE_FMP, UpdateImageTypeId) == 4);
static_assert(sizeof(EFI_CAPSULE_RESULT_VARIABLE_FMP) == 20);
// With both strings empty a record is 72 bytes.
static_assert(sizeof(EFI_CAPSULE_RESULT_VARIABLE_HEADER) + sizeof(EFI_CAPSULE_RESULT_VARIABLE_FMP) == 68);
