// ImageVerificationDxe: the security architecture driver. It produces the Security and
// Security2 architectural protocols and the deferred image load protocol, dispatches image
// loads and connections to its security handlers, defers non-firmware images until
// end-of-DXE, verifies images against the Secure Boot databases and has them measured.
// The module state and the entry point.
#pragma once

#include "common/uefi/system_table.h"
#include "image_verification/image_verification_internal.h"

// A firmware region record as the earlier boot phase lays it out (RecordSize bytes, of
// which these 40 are read).
#define FIRMWARE_REGION_TRUSTED 0x200u
#define FIRMWARE_REGION_RECORD_MIN_SIZE 40u

#pragma pack(push, 1)
struct FIRMWARE_REGION_RECORD {
  EFI_GUID Name;  // the firmware volume the region holds
  UINT64 Base;
  UINT32 Reserved1;
  UINT32 Size;
  UINT32 Reserved2;
  UINT32 Attributes;
};
#pragma pack(pop)
static_assert(sizeof(FIRMWARE_REGION_RECORD) == FIRMWARE_REGION_RECORD_MIN_SIZE);
static_assert(offsetof(FIRMWARE_REGION_RECORD, Name) == 0);
static_assert(offsetof(FIRMWARE_REGION_RECORD, Base) == 16);
static_assert(offsetof(FIRMWARE_REGION_RECORD, Reserved1) == 24);
static_assert(offsetof(FIRMWARE_REGION_RECORD, Size) == 28);
static_assert(offsetof(FIRMWARE_REGION_RECORD, Reserved2) == 32);
static_assert(offsetof(FIRMWARE_REGION_RECORD, Attributes) == 36);

// The records copied from the region HOB, RecordSize bytes each.
struct FIRMWARE_REGION_TABLE {
  UINT8 *Records;  // boot-services pool; null when there is no table
  UINTN Count;
  UINT32 RecordSize;
};

#define TRUSTED_VOLUME_LIST_GROWTH 10

// Handles carrying EFI_FIRMWARE_VOLUME2_PROTOCOL found trusted before ready-to-boot.
struct TRUSTED_VOLUME_LIST {
  EFI_HANDLE *Handles;  // boot-services pool
  UINTN Count;
  UINTN Capacity;
  EFI_EVENT VolumeEvent;  // closed at ready-to-boot
  VOID *VolumeRegistration;
  EFI_EVENT ReadyToBootEvent;
};

struct DEFERRED_IMAGE_ENTRY {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // the queue's own pool copy
  BOOLEAN BootPolicy;                    // of the first refused load
  BOOLEAN Loaded;                        // loaded again after end-of-DXE
};

struct DEFERRED_IMAGE_QUEUE {
  DEFERRED_IMAGE_ENTRY *Entries;  // boot-services pool, Count entries
  UINTN Count;
  BOOLEAN EndOfDxe;
  BOOLEAN LoadedAfterEndOfDxe;  // a non-firmware image was judged after end-of-DXE
  EFI_EVENT EndOfDxeEvent;
  EFI_EVENT ReadyToLockEvent;
  VOID *ReadyToLockRegistration;
  VOID *StatusCode;  // EFI_STATUS_CODE_PROTOCOL, cached after the first lookup
};

// Everything the driver keeps between calls; zero at load.
struct IMAGE_VERIFICATION_MODULE {
  SECURITY_HANDLER_TABLE Handlers;
  VOID *ImageLoadPolicy;  // IMAGE_LOAD_POLICY_PROTOCOL, cached once found
  VERIFICATION_CONTEXT Verification;
  FIRMWARE_REGION_TABLE Regions;
  TRUSTED_VOLUME_LIST TrustedVolumes;
  DEFERRED_IMAGE_QUEUE Deferred;
  VOID *MeasurementService;   // MEASUREMENT_SERVICE_PROTOCOL, cached once found
  EFI_HANDLE SecurityHandle;  // Security2 and Security
  EFI_HANDLE DeferredImageLoadHandle;
};

extern IMAGE_VERIFICATION_MODULE mImageVerification;

[[nodiscard]] EFI_STATUS EFIAPI ImageVerificationDxeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
