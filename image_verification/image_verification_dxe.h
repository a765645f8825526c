// ImageVerificationDxe: the security architecture driver. It produces the Security and
// Security2 architectural protocols and the deferred image load protocol, dispatches image
// loads and connections to its security handlers, defers non-firmware images until
// end-of-DXE, verifies images against the Secure Boot databases and has them measured.
// The module state and the entry point.
#pragma once

#include "common/uefi/system_table.h"
#include "image_verification/image_verification_internal.h"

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
  BOOLEAN InstalledVolumesExamined;  // the volumes present before the registration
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
  VOID *MeasurementService;  // MEASUREMENT_SERVICE_PROTOCOL, cached once found
  EFI_EVENT VerificationStartEvent;
  VOID *VerificationStartRegistration;
  EFI_HANDLE SecurityHandle;  // Security2 and Security
  EFI_HANDLE DeferredImageLoadHandle;
};

extern IMAGE_VERIFICATION_MODULE mImageVerification;

[[nodiscard]] EFI_STATUS EFIAPI ImageVerificationDxeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
