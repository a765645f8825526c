// The platform setup variables: names, vendor GUIDs and sizes of all five, the records of
// the two that drivers read and write (Setup and SetupVolatileData), and the
// read-modify-write helpers every writer goes through. Every byte a record does not
// name belongs to the setup program and is written back exactly as it was read.
#pragma once

#include <cstddef>

#include "common/uefi/base.h"

#define SETUP_VARIABLE_GUID                          \
  {                                                  \
    0xec87d643, 0xeba4, 0x4bb5, {                    \
      0xa1, 0xe5, 0x3f, 0x3e, 0x36, 0xb2, 0x0d, 0xa9 \
    }                                                \
  }
#define SA_SETUP_VARIABLE_GUID                       \
  {                                                  \
    0x72c5e28c, 0x7783, 0x43a1, {                    \
      0x87, 0x67, 0xfa, 0xd7, 0x3f, 0xcc, 0xaf, 0xa4 \
    }                                                \
  }
#define CPU_SETUP_VARIABLE_GUID                      \
  {                                                  \
    0xb08f97ff, 0xe6e8, 0x4193, {                    \
      0xa9, 0x97, 0x5e, 0x9e, 0x9b, 0x0a, 0xdb, 0x32 \
    }                                                \
  }
#define PCH_SETUP_VARIABLE_GUID                      \
  {                                                  \
    0x4570b7f1, 0xade8, 0x4943, {                    \
      0x8d, 0xc3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84 \
    }                                                \
  }
#define ME_SETUP_VARIABLE_GUID                       \
  {                                                  \
    0x5432122d, 0xd034, 0x49d2, {                    \
      0xa6, 0xde, 0x65, 0xa8, 0x29, 0xeb, 0x4c, 0x74 \
    }                                                \
  }

inline constexpr CHAR16 SETUP_VARIABLE_NAME[] = u"Setup";
inline constexpr CHAR16 SETUP_VOLATILE_DATA_VARIABLE_NAME[] = u"SetupVolatileData";
inline constexpr CHAR16 SA_SETUP_VARIABLE_NAME[] = u"SaSetup";
inline constexpr CHAR16 CPU_SETUP_VARIABLE_NAME[] = u"CpuSetup";
inline constexpr CHAR16 PCH_SETUP_VARIABLE_NAME[] = u"PchSetup";
inline constexpr CHAR16 ME_SETUP_VARIABLE_NAME[] = u"MeSetup";

inline constexpr UINTN SETUP_DATA_SIZE = 2722;
inline constexpr UINTN SETUP_VOLATILE_DATA_SIZE = 177;
inline constexpr UINTN SA_SETUP_SIZE = 1089;
inline constexpr UINTN CPU_SETUP_SIZE = 586;
inline constexpr UINTN PCH_SETUP_SIZE = 1740;
inline constexpr UINTN ME_SETUP_SIZE = 53;

// Setup and SetupVolatileData share one vendor GUID.
extern CONST EFI_GUID gSetupVariableGuid;
extern CONST EFI_GUID gSaSetupVariableGuid;
extern CONST EFI_GUID gCpuSetupVariableGuid;
extern CONST EFI_GUID gPchSetupVariableGuid;
extern CONST EFI_GUID gMeSetupVariableGuid;

// One of the five setup variables, for code that addresses them by byte offset.
struct SETUP_VARIABLE_INFO {
  CONST CHAR16 *Name;
  EFI_GUID Guid;
  UINTN Size;
};

enum SETUP_VARIABLE_ID {
  SetupVariableSetup,
  SetupVariableSa,
  SetupVariableCpu,
  SetupVariablePch,
  SetupVariableMe,
  SetupVariableCount
};

// Indexed by SETUP_VARIABLE_ID.
inline constexpr SETUP_VARIABLE_INFO gSetupVariableTable[SetupVariableCount] = {
    {SETUP_VARIABLE_NAME, SETUP_VARIABLE_GUID, SETUP_DATA_SIZE},
    {SA_SETUP_VARIABLE_NAME, SA_SETUP_VARIABLE_GUID, SA_SETUP_SIZE},
    {CPU_SETUP_VARIABLE_NAME, CPU_SETUP_VARIABLE_GUID, CPU_SETUP_SIZE},
    {PCH_SETUP_VARIABLE_NAME, PCH_SETUP_VARIABLE_GUID, PCH_SETUP_SIZE},
    {ME_SETUP_VARIABLE_NAME, ME_SETUP_VARIABLE_GUID, ME_SETUP_SIZE},
};

// DiskEraseMode values.
inline constexpr UINT8 DISK_ERASE_MODE_SIMULATE_NO_OS = 0;  // simulated erase ending on the no-OS screen
inline constexpr UINT8 DISK_ERASE_MODE_REAL = 1;            // real erase of all disks
// Any other mode: simulated erase ending in shutdown.

// SetupVolatileData.FixedValue is always written as this.
inline constexpr UINT8 SETUP_VOLATILE_FIXED_VALUE = 5;

#pragma pack(push, 1)
// The Setup variable. The PcdTokenN fields mirror the dynamic PCD of that token number.
struct SETUP_DATA {
  UINT8 Reserved0[1877];
  UINT8 DiskEraseMode;     // DISK_ERASE_MODE_*
  UINT8 DiskEraseRequest;  // 0: none; anything else: erase requested
  UINT8 Reserved1[402];
  UINT16 PcdToken25;
  UINT16 PcdToken309;
  BOOLEAN PcdToken224;
  UINT8 PcdToken310;
  UINT8 PcdToken117;
  UINT8 PcdToken260;
  UINT16 BoardId;  // PCD token 10
  BOOLEAN PcdToken267;
  UINT8 PcdToken276;
  UINT8 Reserved2[429];
};

// The SetupVolatileData variable (boot-time only).
struct SETUP_VOLATILE_DATA {
  UINT16 BoardId;  // PCD token 10
  UINT8 PcdToken200;
  UINT8 PcdToken242;
  UINT8 PcdToken24;
  // 1 when bit 23 of register 0xE4 of PCI device 0:0.0 is clear, else 0.
  UINT8 HostBridgeCapability;
  UINT8 FixedValue;  // SETUP_VOLATILE_FIXED_VALUE
  UINT8 Reserved0[70];
  BOOLEAN PcdToken181;
  UINT8 Reserved1[93];
  UINT8 PcdToken85;
  UINT8 Reserved2[5];
};
#pragma pack(pop)

static_assert(sizeof(SETUP_DATA) == SETUP_DATA_SIZE);
static_assert(offsetof(SETUP_DATA, Reserved0) == 0);
static_assert(offsetof(SETUP_DATA, DiskEraseMode) == 0x755);
static_assert(offsetof(SETUP_DATA, DiskEraseRequest) == 0x756);
static_assert(offsetof(SETUP_DATA, Reserved1) == 0x757);
static_assert(offsetof(SETUP_DATA, PcdToken25) == 0x8E9);
static_assert(offsetof(SETUP_DATA, PcdToken309) == 0x8EB);
static_assert(offsetof(SETUP_DATA, PcdToken224) == 0x8ED);
static_assert(offsetof(SETUP_DATA, PcdToken310) == 0x8EE);
static_assert(offsetof(SETUP_DATA, PcdToken117) == 0x8EF);
static_assert(offsetof(SETUP_DATA, PcdToken260) == 0x8F0);
static_assert(offsetof(SETUP_DATA, BoardId) == 0x8F1);
static_assert(offsetof(SETUP_DATA, PcdToken267) == 0x8F3);
static_assert(offsetof(SETUP_DATA, PcdToken276) == 0x8F4);
static_assert(offsetof(SETUP_DATA, Reserved2) == 0x8F5);

static_assert(sizeof(SETUP_VOLATILE_DATA) == SETUP_VOLATILE_DATA_SIZE);
static_assert(offsetof(SETUP_VOLATILE_DATA, BoardId) == 0);
static_assert(offsetof(SETUP_VOLATILE_DATA, PcdToken200) == 2);
static_assert(offsetof(SETUP_VOLATILE_DATA, PcdToken242) == 3);
static_assert(offsetof(SETUP_VOLATILE_DATA, PcdToken24) == 4);
static_assert(offsetof(SETUP_VOLATILE_DATA, HostBridgeCapability) == 5);
static_assert(offsetof(SETUP_VOLATILE_DATA, FixedValue) == 6);
static_assert(offsetof(SETUP_VOLATILE_DATA, Reserved0) == 7);
static_assert(offsetof(SETUP_VOLATILE_DATA, PcdToken181) == 0x4D);
static_assert(offsetof(SETUP_VOLATILE_DATA, Reserved1) == 0x4E);
static_assert(offsetof(SETUP_VOLATILE_DATA, PcdToken85) == 0xAB);
static_assert(offsetof(SETUP_VOLATILE_DATA, Reserved2) == 0xAC);

// Passed as AttributesOverride: write back with the attributes GetVariable returned.
inline constexpr UINT32 SETUP_KEEP_ATTRIBUTES = 0;

// Reads a whole setup variable into Buffer (FullSize bytes), which is zero-filled first,
// so that bytes past a shorter stored copy read as zero. A stored copy larger than
// FullSize makes GetVariable fail with EFI_BUFFER_TOO_SMALL; that failure is returned
// like any other. Attributes (optional) receives what GetVariable returned.
[[nodiscard]] EFI_STATUS ReadSetupVariable(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, IN UINTN FullSize,
                                           OUT VOID *Buffer, OUT UINT32 *Attributes OPTIONAL);

// Writes FullSize bytes of Buffer back under Name and Guid with Attributes.
[[nodiscard]] EFI_STATUS WriteSetupVariable(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, IN UINT32 Attributes,
                                            IN UINTN FullSize, IN CONST VOID *Buffer);

// Changes fields of a record read by UpdateSetupVariable; returns FALSE to write nothing.
typedef BOOLEAN(EFIAPI *SETUP_VARIABLE_UPDATE)(IN OUT VOID *Data, IN UINTN DataSize, IN VOID *Context);

// Read-modify-write of one setup variable: reads it whole (as ReadSetupVariable, into
// pool), lets Update change it, and writes the full FullSize bytes back with
// AttributesOverride, or with the attributes read when that is SETUP_KEEP_ATTRIBUTES. A
// variable that cannot be read is never written, so a missing one is never created.
// Returns the read's failure, EFI_OUT_OF_RESOURCES, EFI_ABORTED when Update declined,
// or the write's status.
[[nodiscard]] EFI_STATUS UpdateSetupVariable(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, IN UINTN FullSize,
                                             IN UINT32 AttributesOverride, IN SETUP_VARIABLE_UPDATE Update,
                                             IN VOID *Context OPTIONAL);

// The Setup record, attributes as GetVariable returned them.
[[nodiscard]] EFI_STATUS ReadSetupData(OUT SETUP_DATA *Setup, OUT UINT32 *Attributes OPTIONAL);
// Writes Setup back with the attributes it was read with.
[[nodiscard]] EFI_STATUS WriteSetupData(IN CONST SETUP_DATA *Setup, IN UINT32 Attributes);
[[nodiscard]] EFI_STATUS ReadSetupVolatileData(OUT SETUP_VOLATILE_DATA *VolatileData, OUT UINT32 *Attributes OPTIONAL);
// Always EFI_VARIABLE_BOOTSERVICE_ACCESS: the record is volatile and boot-time only.
[[nodiscard]] EFI_STATUS WriteSetupVolatileData(IN CONST SETUP_VOLATILE_DATA *VolatileData);

// Fills fields of both records; returns FALSE to write nothing.
typedef BOOLEAN(EFIAPI *SETUP_RECORDS_UPDATE)(IN OUT SETUP_VOLATILE_DATA *VolatileData, IN OUT SETUP_DATA *Setup,
                                              IN VOID *Context);

// The paired refresh: reads SetupVolatileData, then Setup (either failing ends it with
// nothing written), lets Update fill both, writes SetupVolatileData with
// EFI_VARIABLE_BOOTSERVICE_ACCESS and, only if that succeeded, Setup with the
// attributes it was read with. Returns the first failure or the status of the last write.
[[nodiscard]] EFI_STATUS UpdateSetupRecords(IN SETUP_RECORDS_UPDATE Update, IN VOID *Context OPTIONAL);
