// Shared definitions of ImageVerificationDxe: the handler table, origin classes, the
// verification context and every function the driver's files call in one another.
#pragma once

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"
#include "common/uefi/protocols/deferred_image_load.h"
#include "common/uefi/protocols/security_arch.h"
#include "common/uefi/system_table.h"

// ---------------------------------------------------------------------------------------
// Security handlers

// Operation bits: what a handler was registered for, and what a call asks.
#define SECURITY_OP_VERIFY_IMAGE 0x00000001u
#define SECURITY_OP_DEFER_IMAGE_LOAD 0x00000002u
#define SECURITY_OP_MEASURE_IMAGE 0x00000004u
#define SECURITY_OP_CONNECT_POLICY 0x00000008u
#define SECURITY_OP_AUTHENTICATION_STATE 0x00000010u
#define SECURITY_OP_IMAGE_REQUIRED 0x80000000u  // recorded only
// Handlers that judge image content, and those that judge a path without content.
#define SECURITY_OPS_WITH_IMAGE 0x00000007u
#define SECURITY_OPS_WITHOUT_IMAGE 0x00000018u

// An error status refuses the image or connection.
typedef EFI_STATUS(EFIAPI *SECURITY_HANDLER)(IN UINT32 AuthenticationStatus,
                                             IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL,
                                             IN VOID *FileBuffer OPTIONAL, IN UINTN FileSize, IN BOOLEAN BootPolicy);

struct SECURITY_HANDLER_ENTRY {
  UINT32 Operations;
  SECURITY_HANDLER Handler;
};

#define SECURITY_HANDLER_TABLE_GROWTH 16

// One RunSecurityHandlers call in progress (they nest when a handler loads an image).
// Index is the entry running now; a registration at or before it moves it along with the
// entry, so that no handler runs twice in one call.
struct SECURITY_DISPATCH {
  UINT32 Index;
  SECURITY_DISPATCH *Outer;
};

// Measurement handlers form the tail of Entries, so that they run after every other one.
struct SECURITY_HANDLER_TABLE {
  SECURITY_HANDLER_ENTRY *Entries;  // boot-services pool
  UINT32 Count;
  UINT32 Capacity;
  UINT32 MeasureCount;
  SECURITY_DISPATCH *Dispatch;  // innermost call in progress, null when none
};

// ---------------------------------------------------------------------------------------
// Image origins

enum IMAGE_ORIGIN : UINT32 {
  ORIGIN_UNKNOWN = 0,
  ORIGIN_FIRMWARE = 1,
  ORIGIN_OPTION_ROM = 2,
  ORIGIN_REMOVABLE_MEDIA = 3,
  ORIGIN_FIXED_MEDIA = 4,
};
#define IMAGE_ORIGIN_COUNT 5

// ---------------------------------------------------------------------------------------
// Firmware regions

// The firmware region HOB of an earlier boot phase (a GUID extension HOB, also found as a
// configuration table holding the whole HOB): a 40-byte header, then entries of
// EntryStride bytes, each 8 bytes not read here and RecordSize bytes of record.
#define FIRMWARE_REGION_HOB_GUID                     \
  {                                                  \
    0x00781ca1, 0x5de3, 0x405f, {                    \
      0xab, 0xb8, 0x37, 0x9c, 0x3c, 0x07, 0x69, 0x84 \
    }                                                \
  }
#define FIRMWARE_REGION_HOB_HEADER_SIZE 40u
#define FIRMWARE_REGION_HOB_RECORD_SIZE_OFFSET 28u
#define FIRMWARE_REGION_HOB_ENTRY_STRIDE_OFFSET 32u
#define FIRMWARE_REGION_ENTRY_SKIP 8u

// A region record (RecordSize bytes, of which these 40 are read).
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

// ---------------------------------------------------------------------------------------
// Verification (one image at a time)

#define VERIFICATION_DIGEST_MAX 64

struct VERIFICATION_CONTEXT {
  UINT8 SecureBoot;  // 1 until verification is armed
  UINT8 AuditMode;
  VOID *SignatureService;  // SIGNATURE_SERVICE_PROTOCOL, null when absent
  UINT8 *ImageBase;
  UINTN ImageSize;
  UINT32 PeHeaderOffset;
  UINT8 *NtHeaders;
  UINT32 DigestAlgorithm;  // 0 SHA-1, 1 SHA-256, 2 SHA-384, 3 SHA-512, 4 none
  UINT8 Digest[VERIFICATION_DIGEST_MAX];
  UINTN DigestSize;
  EFI_GUID DigestCertType;
  UINT32 MatchOffset;  // the db entry that verified a signature
  UINT32 MatchSize;
  INT32 SigningTime;                  // of the last timestamp a dbt entry verified, seconds since 1970
  UINT32 Policy[IMAGE_ORIGIN_COUNT];  // by origin class: 0 run unverified, 4 verify
};

// ---------------------------------------------------------------------------------------
// Handler table and the security protocols (security_handlers.cpp)

// Registers Handler for Operations: measurement handlers at the end, any other just before
// them. EFI_OUT_OF_RESOURCES when the table cannot grow (nothing is registered then).
[[nodiscard]] EFI_STATUS AddSecurityHandler(IN SECURITY_HANDLER Handler, IN UINT32 Operations);
// Runs the eligible handlers for Operation in table order; the first error ends the run.
[[nodiscard]] EFI_STATUS RunSecurityHandlers(IN UINT32 Operation, IN UINT32 AuthenticationStatus,
                                             IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL,
                                             IN VOID *FileBuffer OPTIONAL, IN UINTN FileSize, IN BOOLEAN BootPolicy);
// The members of the Security and Security2 protocols the driver installs.
EFI_STATUS EFIAPI FileAuthenticationState(IN CONST EFI_SECURITY_ARCH_PROTOCOL *This, IN UINT32 AuthenticationStatus,
                                          IN CONST EFI_DEVICE_PATH_PROTOCOL *File);
EFI_STATUS EFIAPI FileAuthentication(IN CONST EFI_SECURITY2_ARCH_PROTOCOL *This,
                                     IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL, IN VOID *FileBuffer OPTIONAL,
                                     IN UINTN FileSize, IN BOOLEAN BootPolicy);
// Asks IMAGE_LOAD_POLICY_PROTOCOL whether File may be used.
EFI_STATUS EFIAPI ConnectPolicyHandler(IN UINT32 AuthenticationStatus, IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL,
                                       IN VOID *FileBuffer OPTIONAL, IN UINTN FileSize, IN BOOLEAN BootPolicy);

// ---------------------------------------------------------------------------------------
// Verification (verify_image.cpp and the files beside it)

// Notify function of VERIFICATION_START_PROTOCOL: reads SecureBoot, locates the signature
// service and registers VerifyImageHandler.
VOID EFIAPI ArmImageVerification(IN EFI_EVENT Event, IN VOID *Context);
// Secure Boot verification of one image by its origin.
EFI_STATUS EFIAPI VerifyImageHandler(IN UINT32 AuthenticationStatus, IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL,
                                     IN VOID *FileBuffer OPTIONAL, IN UINTN FileSize, IN BOOLEAN BootPolicy);

// ---------------------------------------------------------------------------------------
// Image origins and trusted volumes (image_origin.cpp, firmware_volumes.cpp)

// The origin class of DevicePath; ORIGIN_UNKNOWN for null or a path that does not end.
IMAGE_ORIGIN ClassifyImageOrigin(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// The region table from the configuration table or, failing that, the HOB list (whose copy
// is then installed as the configuration table).
VOID LoadFirmwareRegions(VOID);
// Copies the records of a region HOB of at most MaxSize readable bytes into the region
// table. EFI_INVALID_PARAMETER, leaving the table empty, for a HOB whose lengths break its
// layout (shorter than its header or MaxSize, a record below 40 bytes, entries that cannot
// hold their record); EFI_OUT_OF_RESOURCES likewise.
[[nodiscard]] EFI_STATUS ReadFirmwareRegionHob(IN CONST VOID *Hob, IN UINTN MaxSize);
// First record, in table order, named Name / holding Address (Base to Base + Size, both
// ends included); null when none.
CONST FIRMWARE_REGION_RECORD *FindRegionByName(IN CONST EFI_GUID *Name);
CONST FIRMWARE_REGION_RECORD *FindRegionByAddress(IN UINT64 Address);
// Whether Handle was found trusted before ready-to-boot.
BOOLEAN IsTrustedVolumeListed(IN EFI_HANDLE Handle);
// Watches firmware volumes appear until ready-to-boot.
VOID StartVolumeTracking(VOID);
BOOLEAN IsTrustedVolume(IN EFI_HANDLE Handle);
EFI_HANDLE FindVolumeByName(IN CONST EFI_GUID *Name);
VOID EFIAPI OnVolumeInstalled(IN EFI_EVENT Event, IN VOID *Context);
VOID EFIAPI OnReadyToBootStopTracking(IN EFI_EVENT Event, IN VOID *Context);
// The interface of Protocol on the device DevicePath leads to, or null. *Remaining is where
// the device's own path ends within DevicePath.
VOID *LocateOnPath(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN CONST EFI_GUID *Protocol,
                   OUT CONST EFI_DEVICE_PATH_PROTOCOL **Remaining, OUT EFI_HANDLE *Handle OPTIONAL);

// ---------------------------------------------------------------------------------------
// Deferred images (deferred_images.cpp)

// The protocol the driver installs; GetImageInfo compacts the queue when asked for index 0.
extern EFI_DEFERRED_IMAGE_LOAD_PROTOCOL mDeferredImageLoad;
// Refuses and queues a non-firmware image before end-of-DXE; EFI_SUCCESS after it.
[[nodiscard]] EFI_STATUS DeferNonFirmwareImage(IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL, IN BOOLEAN BootPolicy);
VOID RegisterDeferralEvents(VOID);
VOID EFIAPI OnEndOfDxe(IN EFI_EVENT Event, IN VOID *Context);
VOID EFIAPI OnSmmReadyToLock(IN EFI_EVENT Event, IN VOID *Context);

// ---------------------------------------------------------------------------------------
// Measurement (measure_image.cpp)

// Has the partition table and the image measured for every non-firmware image.
EFI_STATUS EFIAPI MeasureImageHandler(IN UINT32 AuthenticationStatus, IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL,
                                      IN VOID *FileBuffer OPTIONAL, IN UINTN FileSize, IN BOOLEAN BootPolicy);
