// SetupDataDxe: board setup data once PCI enumeration is complete, and the ready-to-boot
// rule for the unit information HOB. The module state and the driver's interfaces.
#pragma once

#include "common/uefi/system_table.h"
#include "setup_data/board_notify.h"

inline constexpr UINTN BOARD_RECORD_SLOTS = 8;
inline constexpr UINTN SETUP_DATA_SKU_COUNT = 3;  // SKU identifiers 1, 2 and 3

#pragma pack(push, 1)
// A board record as the readers of PCDs 475 and 424 take it.
struct BOARD_RECORD {
  UINT32 Skip;  // published only when 0
  UINT8 Payload[16];
};
#pragma pack(pop)
static_assert(sizeof(BOARD_RECORD) == 20);
static_assert(offsetof(BOARD_RECORD, Skip) == 0);
static_assert(offsetof(BOARD_RECORD, Payload) == 4);

// Everything the driver keeps between calls; zero at load.
struct SETUP_DATA_MODULE {
  EFI_HANDLE NotifyHandle;  // carries BOARD_NOTIFY_PROTOCOL
  EFI_EVENT PciEnumerationEvent;
  VOID *PciEnumerationRegistration;
  EFI_EVENT ReadyToBootEvent;
  EFI_EVENT ExitBootServicesEvent;
  // The published board records, one array per SKU; PCD 475 points into it.
  BOARD_RECORD BoardRecords[SETUP_DATA_SKU_COUNT][BOARD_RECORD_SLOTS];
};

extern SETUP_DATA_MODULE mSetupData;

[[nodiscard]] EFI_STATUS EFIAPI SetupDataDxeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Slot 1 of every SKU: sets PCD 470 when an earlier phase reported an active unit.
[[nodiscard]] EFI_STATUS EFIAPI ReadyToBootHandler(VOID);

// Slot 0 of each SKU is InitBoardSetupDataOfSku (setup_data/boards/board_skus.h).

// Copies the records of Table (TableSize bytes) whose Skip is 0 into Slots from *Count on.
// EFI_INVALID_PARAMETER for a null table or count, a size of 0, a full array, or records
// that would not fit.
[[nodiscard]] EFI_STATUS AppendBoardRecords(IN OUT BOARD_RECORD (&Slots)[BOARD_RECORD_SLOTS], IN OUT UINT32 *Count,
                                            IN CONST BOARD_RECORD *Table, IN UINTN TableSize);

// Published through PCD 441 for other modules: the board identifier (PCD 10).
[[nodiscard]] EFI_STATUS EFIAPI GetBoardId(OUT UINT16 *BoardId);

// Mirrors PCDs and hardware state into SetupVolatileData and Setup.
VOID RefreshVolatileSetupData(VOID);
