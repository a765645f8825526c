// Slot 0 of every SKU: board defaults, board records and board facts once PCI enumeration
// is complete, then the refresh of the volatile setup data.
#include "common/lib/base_memory.h"
#include "common/lib/debug_lib.h"
#include "common/lib/pcd_lib.h"
#include "common/setup_variables.h"
#include "setup_data/board_probes.h"
#include "setup_data/boards/board_skus.h"
#include "setup_data/setup_data_dxe.h"
#include "setup_data/setup_data_pcds.h"
#include "setup_data/setup_defaults.h"

namespace {

BOARD_CONDITIONS ProbeBoard() {
  BOARD_CONDITIONS Board;
  Board.BoardId = LibPcdGet16(PCD_BOARD_ID.Token);
  Board.PchSeries = GetPchSeries();
  Board.PchStepping = GetPchStepping();
  Board.CpuSignature = GetCpuSignature();
  Board.CpuStepping = GetCpuStepping();
  Board.Device20Present = PchDevice20Function3Present();
  return Board;
}

// The merged list of one handler run.
struct MERGED_DEFAULTS {
  SETUP_DEFAULT_LIST *List;
  UINTN Count;
};

VOID Merge(MERGED_DEFAULTS *Merged, CONST BOARD_DEFAULT_TABLE &Table) {
  MergeSetupDefaults(&Merged->List, &Merged->Count, Table.Lists, Table.Count);
}

// A missing token reads as 0; its mirrored field then keeps the value it had.
BOOLEAN PcdDefined(UINTN Token) {
  return LibPcdGetSize(Token) != 0;
}

template <typename T>
VOID Store(UINT8 *Field, T Value) {
  CopyMem(Field, &Value, sizeof(Value));
}

// Reads the token into its field, which is as wide as the token's type.
VOID ReadPcdInto(CONST SETUP_DATA_PCD &Pcd, UINT8 *Field) {
  switch (Pcd.Type) {
    case SetupDataPcdBool:
      return Store(Field, LibPcdGetBool(Pcd.Token));
    case SetupDataPcd8:
      return Store(Field, LibPcdGet8(Pcd.Token));
    case SetupDataPcd16:
      return Store(Field, LibPcdGet16(Pcd.Token));
    case SetupDataPcd32:
      return Store(Field, LibPcdGet32(Pcd.Token));
    case SetupDataPcd64:
      return Store(Field, LibPcdGet64(Pcd.Token));
    case SetupDataPcdPointer:  // no setup field holds one
      return;
  }
}

BOOLEAN EFIAPI FillSetupRecords(IN OUT SETUP_VOLATILE_DATA *VolatileData, IN OUT SETUP_DATA *Setup, IN VOID *Context) {
  VolatileData->HostBridgeCapability = GetHostBridgeCapability();
  VolatileData->FixedValue = SETUP_VOLATILE_FIXED_VALUE;
  for (CONST SETUP_MIRRORED_PCD &Mirrored : gSetupMirroredPcds) {
    if (!PcdDefined(Mirrored.Pcd.Token)) continue;
    UINT8 *Record = Mirrored.Record == SetupMirrorSetup ? reinterpret_cast<UINT8 *>(Setup)
                                                        : reinterpret_cast<UINT8 *>(VolatileData);
    ReadPcdInto(Mirrored.Pcd, Record + Mirrored.Offset);
  }
  return TRUE;
}

// Everything after the merge, the same for every SKU.
VOID PublishBoardData(MERGED_DEFAULTS *Merged, CONST BOARD_SKU &Sku) {
  (void)PublishSetupDefaults(Merged->List, Merged->Count);
  FreeSetupDefaults(&Merged->List, &Merged->Count);

  ASSERT(Sku.SkuId >= 1 && Sku.SkuId <= SETUP_DATA_SKU_COUNT);
  BOARD_RECORD(&Slots)[BOARD_RECORD_SLOTS] = mSetupData.BoardRecords[Sku.SkuId - 1];
  UINT32 RecordCount = 0;
  if (!EFI_ERROR(AppendBoardRecords(Slots, &RecordCount, *Sku.Records, sizeof(*Sku.Records)))) {
    (void)LibPcdSet64S(PCD_BOARD_RECORDS.Token, static_cast<UINT64>(reinterpret_cast<UINTN>(&Slots[0])));
    (void)LibPcdSet32S(PCD_BOARD_RECORD_COUNT.Token, RecordCount);
  }

  (void)LibPcdSetBoolS(PCD_ROOT_PORT_PRESENT.Token, RootPortDevicePresent());
  (void)LibPcdSet64S(PCD_GET_BOARD_ID.Token, static_cast<UINT64>(reinterpret_cast<UINTN>(&GetBoardId)));
  (void)LibPcdSet8S(PCD_BOARD_FACT_458.Token, 9);
  if (Sku.BoardFact473 != 0) (void)LibPcdSet8S(PCD_BOARD_FACT_473.Token, Sku.BoardFact473);
  // A token that does not exist has no pointer to hand on.
  VOID *FactPointer = LibPcdGetPtr(PCD_BOARD_FACT_POINTER.Token);
  if (FactPointer != nullptr)
    (void)LibPcdSet64S(PCD_BOARD_FACT_POINTER_COPY.Token, static_cast<UINT64>(reinterpret_cast<UINTN>(FactPointer)));

  RefreshVolatileSetupData();
}

}  // namespace

EFI_STATUS AppendBoardRecords(IN OUT BOARD_RECORD (&Slots)[BOARD_RECORD_SLOTS], IN OUT UINT32 *Count,
                              IN CONST BOARD_RECORD *Table, IN UINTN TableSize) {
  if (Count == nullptr || Table == nullptr || TableSize == 0 || *Count >= BOARD_RECORD_SLOTS)
    return EFI_INVALID_PARAMETER;
  const UINTN Records = TableSize / sizeof(BOARD_RECORD);
  if (Records > BOARD_RECORD_SLOTS - *Count) return EFI_INVALID_PARAMETER;
  for (UINTN Index = 0; Index < Records; ++Index) {
    if (Table[Index].Skip != 0) continue;
    CopyMem(&Slots[*Count], &Table[Index], sizeof(BOARD_RECORD));
    *Count += 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetBoardId(OUT UINT16 *BoardId) {
  if (BoardId == nullptr) return EFI_INVALID_PARAMETER;
  *BoardId = LibPcdGet16(PCD_BOARD_ID.Token);
  return EFI_SUCCESS;
}

VOID RefreshVolatileSetupData(VOID) {
  // Either variable missing, or a failed write of SetupVolatileData, leaves Setup alone.
  (void)UpdateSetupRecords(FillSetupRecords, nullptr);
}

// Without the PCD protocol no table can be chosen and every mirrored value would be made
// up, so the handlers then change nothing.
EFI_STATUS InitBoardSetupData(IN CONST BOARD_SKU &Sku) {
  if (!PcdProtocolPresent()) return EFI_SUCCESS;
  const BOARD_CONDITIONS Board = ProbeBoard();
  MERGED_DEFAULTS Merged = {nullptr, 0};

  for (UINTN Index = 0; Index < Sku.BoardTableCount; ++Index) {
    if (Sku.BoardTables[Index].BoardId != Board.BoardId) continue;
    Merge(&Merged, Sku.BoardTables[Index].Table);
    break;
  }
  for (UINTN Index = 0; Index < Sku.RuleCount; ++Index)
    if (Sku.Rules[Index].Applies(Board)) Merge(&Merged, Sku.Rules[Index].Table);

  PublishBoardData(&Merged, Sku);
  return EFI_SUCCESS;
}
