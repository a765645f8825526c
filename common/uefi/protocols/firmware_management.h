// EFI_FIRMWARE_MANAGEMENT_PROTOCOL (UEFI specification, "Firmware Update and Reporting").
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/uefi/base.h"

// Describes the binary contract through which firmware images on a device are listed, read,
// checked and replaced. A caller starts with GetImageInfo, which fills an array of descriptors,
// and then passes a descriptor's ImageIndex to GetImage, CheckImage or SetImage. The package calls
// work on the version and attributes of the whole set rather than on one image. There is no
// executable code here: the layout assertions are what keep these declarations in step with the
// firmware on the other side.
#define EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID        \
  {                                                  \
    0x86c77a67, 0x0b97, 0x4633, {                    \
      0xa1, 0x87, 0x49, 0x10, 0x4d, 0x06, 0x85, 0xc7 \
    }                                                \
  }

// Image attribute bits (AttributesSupported / AttributesSetting)
#define IMAGE_ATTRIBUTE_IMAGE_UPDATABLE 0x0000000000000001ULL
// A bit in AttributesSetting means something only if the same bit is set in AttributesSupported. A
// clear setting with a clear supported bit says "unknown", not "off".
#define IMAGE_ATTRIBUTE_RESET_REQUIRED 0x0000000000000002ULL
#define IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED 0x0000000000000004ULL
#define IMAGE_ATTRIBUTE_IN_USE 0x0000000000000008ULL
#define IMAGE_ATTRIBUTE_UEFI_IMAGE 0x0000000000000010ULL
#define IMAGE_ATTRIBUTE_DEPENDENCY 0x0000000000000020ULL

// Belongs in the Compatibilities field. It has the same value as IMAGE_ATTRIBUTE_IMAGE_UPDATABLE,
// so the compiler can't catch a mix-up between the two fields.
#define IMAGE_COMPATIBILITY_CHECK_SUPPORTED 0x0000000000000001ULL

// CheckImage results
#define IMAGE_UPDATABLE_VALID 0x0000000000000001ULL
// These constants are 64 bits wide, but CheckImage reports through a UINT32. All five fit in the
// low five bits, so comparing them loses nothing.
#define IMAGE_UPDATABLE_INVALID 0x0000000000000002ULL
#define IMAGE_UPDATABLE_INVALID_TYPE 0x0000000000000004ULL
#define IMAGE_UPDATABLE_INVALID_OLD 0x0000000000000008ULL
#define IMAGE_UPDATABLE_VALID_WITH_VENDOR_CODE 0x0000000000000010ULL

// Package attribute bits
#define PACKAGE_ATTRIBUTE_VERSION_UPDATABLE 0x0000000000000001ULL
// Reported by GetPackageInfo. The reset and authentication bits sit at the same positions as their
// image counterparts, but the lowest bit here concerns the package version, not an image.
#define PACKAGE_ATTRIBUTE_RESET_REQUIRED 0x0000000000000002ULL
#define PACKAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED 0x0000000000000004ULL

// LastAttemptStatus values
#define LAST_ATTEMPT_STATUS_SUCCESS 0x00000000u
// These are consecutive codes, not flags: 3 is an incorrect version, not 1 and 2 combined, so
// compare with equality.
#define LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL 0x00000001u
#define LAST_ATTEMPT_STATUS_ERROR_INSUFFICIENT_RESOURCES 0x00000002u
#define LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION 0x00000003u
#define LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT 0x00000004u
#define LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR 0x00000005u
#define LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_AC 0x00000006u
#define LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_BATT 0x00000007u
#define LAST_ATTEMPT_STATUS_ERROR_UNSATISFIED_DEPENDENCIES 0x00000008u

// Descriptor versions: 1 ends at Compatibilities, 2 adds LowestSupportedImageVersion,
// 3 adds LastAttemptVersion, LastAttemptStatus and HardwareInstance.
#define EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION 3
// Each size is the end of that version's last field, rounded up to 8 bytes. Version 1 ends at 80 +
// 8 = 88; version 2 adds four bytes, giving 92, which rounds up to 96; version 3 ends at 104 + 8 =
// 112.
#define EFI_FIRMWARE_IMAGE_DESCRIPTOR_SIZE_V1 88
#define EFI_FIRMWARE_IMAGE_DESCRIPTOR_SIZE_V2 96
#define EFI_FIRMWARE_IMAGE_DESCRIPTOR_SIZE_V3 112

#pragma pack(push, 1)
// Naturally aligned in UEFI; the padding is spelled out so the record can be packed.
struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  // Counts from 1, so it is not the descriptor's position in the array, which starts at 0.
  UINT8 ImageIndex;
  UINT8 Pad1[3];
  EFI_GUID ImageTypeId;
  // The GUID ends at 4 + 16 = 20, and the 64-bit ImageId needs a multiple of 8, hence four bytes
  // up to 24.
  UINT8 Pad2[4];
  UINT64 ImageId;
  // Only a pointer is stored, so copying a descriptor doesn't copy the name.
  CHAR16 *ImageIdName;
  UINT32 Version;
  UINT8 Pad3[4];
  CHAR16 *VersionName;
  // In bytes. With a size of 0, only ImageIndex and ImageTypeId can be relied on.
  UINTN Size;
  UINT64 AttributesSupported;
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  // Present from descriptor version 2 on. In a version 1 array this offset, 88, is already the
  // start of the next descriptor.
  UINT32 LowestSupportedImageVersion;
  // This and the fields after it need version 3. In a version 2 descriptor, bytes 92 to 95 are
  // tail padding, so reading them yields no version.
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
  UINT8 Pad4[4];
  // Tells apart several identical devices in one system; 0 means no instance number is given.
  UINT64 HardwareInstance;
};
#pragma pack(pop)
// Packing stops the compiler from inserting gaps, so a wrong or missing pad would silently shift
// every later field. These checks turn that into a build error.
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageIndex) == 0);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Pad1) == 1);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) == 4);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Pad2) == 20);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageId) == 24);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageIdName) == 32);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Version) == 40);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Pad3) == 44);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, VersionName) == 48);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Size) == 56);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, AttributesSupported) == 64);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, AttributesSetting) == 72);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Compatibilities) == 80);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LowestSupportedImageVersion) == 88);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LastAttemptVersion) == 92);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LastAttemptStatus) == 96);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Pad4) == 100);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, HardwareInstance) == 104);
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == EFI_FIRMWARE_IMAGE_DESCRIPTOR_SIZE_V3);

// Completion is a percentage, 1..100.
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS)(IN UINTN Completion);

// The function types below take a pointer to the table, and the table in turn holds those function
// types, so the name has to exist first.
struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL;

// Usually called twice: first with a size of 0, which fails with EFI_BUFFER_TOO_SMALL and reports
// the size needed, then with a buffer that large. Step through the result by the returned
// DescriptorSize, not by sizeof: with version 1 firmware the second entry starts at byte 88, not
// 112.
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO)(
    IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, IN OUT UINTN *ImageInfoSize,
    IN OUT EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo, OUT UINT32 *DescriptorVersion, OUT UINT8 *DescriptorCount,
    OUT UINTN *DescriptorSize, OUT UINT32 *PackageVersion, OUT CHAR16 **PackageVersionName);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE)(IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This,
                                                                       IN UINT8 ImageIndex, OUT VOID *Image,
                                                                       IN OUT UINTN *ImageSize);
// Progress may be null if no reports are wanted. When the update is aborted, AbortReason can
// receive a pool string, which the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE)(
    IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, IN UINT8 ImageIndex, IN CONST VOID *Image, IN UINTN ImageSize,
    IN CONST VOID *VendorCode, IN EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, OUT CHAR16 **AbortReason);
// The returned status only says whether the check could run. The verdict on the image is in
// ImageUpdatable, so a caller has to look at both.
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_CHECK_IMAGE)(IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This,
                                                                         IN UINT8 ImageIndex, IN CONST VOID *Image,
                                                                         IN UINTN ImageSize,
                                                                         OUT UINT32 *ImageUpdatable);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_PACKAGE_INFO)(
    IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, OUT UINT32 *PackageVersion, OUT CHAR16 **PackageVersionName,
    OUT UINT32 *PackageVersionNameMaxLen, OUT UINT64 *AttributesSupported, OUT UINT64 *AttributesSetting);
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_PACKAGE_INFO)(IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This,
                                                                              IN CONST VOID *Image, IN UINTN ImageSize,
                                                                              IN CONST VOID *VendorCode,
                                                                              IN UINT32 PackageVersion,
                                                                              IN CONST CHAR16 *PackageVersionName);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO GetImageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE GetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE SetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_CHECK_IMAGE CheckImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_PACKAGE_INFO GetPackageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_PACKAGE_INFO SetPackageInfo;
};
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL, GetImageInfo) == 0);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL, GetImage) == 8);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL, SetImage) == 16);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL, CheckImage) == 24);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL, GetPackageInfo) == 32);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL, SetPackageInfo) == 40);
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL) == 48);
