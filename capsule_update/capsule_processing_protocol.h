// CapsuleProcessingProtocol, published by CapsuleOnDiskDxe, and the shape of the
// protocols that other drivers install under a capsule's own GUID to take capsules the
// driver does not apply itself.
#pragma once

#include "common/uefi/base.h"
#include "common/uefi/system_table.h"

#define CAPSULE_PROCESSING_PROTOCOL_GUID             \
  {                                                  \
    0xefe61723, 0xf2ee, 0x4b99, {                    \
      0x8e, 0xe7, 0x57, 0x2e, 0x34, 0xa3, 0xe4, 0x29 \
    }                                                \
  }

// Runs the whole capsule sequence; may reset the system and then does not return.
typedef EFI_STATUS(EFIAPI *CAPSULE_PROCESSING_PROCESS_CAPSULES)(VOID);

struct CAPSULE_PROCESSING_PROTOCOL {
  CAPSULE_PROCESSING_PROCESS_CAPSULES ProcessCapsules;
};
static_assert(sizeof(CAPSULE_PROCESSING_PROTOCOL) == 8);

// A protocol installed under a capsule GUID: only its first member is called, with the
// interface itself, the capsule and its CapsuleImageSize. Its result is not used.
typedef EFI_STATUS(EFIAPI *CAPSULE_GUID_HANDLER)(IN VOID *This, IN EFI_CAPSULE_HEADER *Capsule, IN UINTN CapsuleSize);

struct CAPSULE_GUID_PROTOCOL {
  CAPSULE_GUID_HANDLER ProcessCapsule;
  // further members belong to the protocol's owner
};
