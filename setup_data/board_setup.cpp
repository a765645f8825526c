// The slot-0 handlers: board defaults, board records and board facts once PCI enumeration
// is complete, then the refresh of the volatile setup data.
#include "common/lib/base_memory.h"
#include "common/lib/pcd_lib.h"
#include "common/setup_variables.h"
#include "setup_data/board_probes.h"
#include "setup_data/boards/board_defaults.h"
#include "setup_data/setup_data_dxe.h"
#include "setup_data/setup_defaults.h"

namespace {

// Dynamic PCD tokens of this platform's database.
constexpr UINTN kPcdBoardId = 10;
constexpr UINTN kPcdBoardFactPointer = 1;
constexpr UINTN kPcdBoardRecords = 475;
constexpr UINTN kPcdBoardRecordCount = 424;
constexpr UINTN kPcdRootPortPresent = 462;
constexpr UINTN kPcdGetBoardId = 441;
constexpr UINTN kPcdBoardFact458 = 458;
constexpr UINTN kPcdBoardFact473 = 473;
constexpr UINTN kPcdBoardFactPointerCopy = 420;

constexpr UINT32 kCpuSignature806C0 = 0x806C0;

// What decides which default tables a board merges.
struct BOARD_CONDITIONS {
  UINT16 BoardId;
  UINT8 PchSeries;
  UINT8 PchStepping;
  UINT32 CpuSignature;
  UINT8 CpuStepping;
  BOOLEAN Device20Present;
};

BOARD_CONDITIONS ProbeBoard() {
  BOARD_CONDITIONS Board;
  Board.BoardId = LibPcdGet16(kPcdBoardId);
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

template <UINTN N>
VOID Merge(MERGED_DEFAULTS *Merged, CONST SETUP_DEFAULT_LIST (&Table)[N]) {
  MergeSetupDefaults(&Merged->List, &Merged->Count, Table, N);
}

// A missing token reads as 0; its mirrored field then keeps the value it had.
BOOLEAN PcdDefined(UINTN Token) {
  return LibPcdGetSize(Token) != 0;
}

BOOLEAN EFIAPI FillSetupRecords(IN OUT SETUP_VOLATILE_DATA *VolatileData, IN OUT SETUP_DATA *Setup, IN VOID *Context) {
  if (PcdDefined(10)) VolatileData->BoardId = LibPcdGet16(10);
  if (PcdDefined(200)) VolatileData->PcdToken200 = LibPcdGet8(200);
  if (PcdDefined(242)) VolatileData->PcdToken242 = LibPcdGet8(242);
  if (PcdDefined(24)) VolatileData->PcdToken24 = LibPcdGet8(24);
  VolatileData->HostBridgeCapability = GetHostBridgeCapability();
  VolatileData->FixedValue = SETUP_VOLATILE_FIXED_VALUE;
  if (PcdDefined(181)) VolatileData->PcdToken181 = LibPcdGetBool(181);
  if (PcdDefined(85)) VolatileData->PcdToken85 = LibPcdGet8(85);

  if (PcdDefined(25)) Setup->PcdToken25 = LibPcdGet16(25);
  if (PcdDefined(309)) Setup->PcdToken309 = LibPcdGet16(309);
  if (PcdDefined(224)) Setup->PcdToken224 = LibPcdGetBool(224);
  if (PcdDefined(310)) Setup->PcdToken310 = LibPcdGet8(310);
  if (PcdDefined(117)) Setup->PcdToken117 = LibPcdGet8(117);
  if (PcdDefined(260)) Setup->PcdToken260 = LibPcdGet8(260);
  if (PcdDefined(10)) Setup->BoardId = LibPcdGet16(10);
  if (PcdDefined(267)) Setup->PcdToken267 = LibPcdGetBool(267);
  if (PcdDefined(276)) Setup->PcdToken276 = LibPcdGet8(276);
  return TRUE;
}

// Everything after the merge, the same for every SKU. SkuId is 1, 2 or 3.
VOID PublishBoardData(MERGED_DEFAULTS *Merged, UINTN SkuId, CONST BOARD_RECORD (&Records)[BOARD_RECORDS_PER_SKU]) {
  (void)PublishSetupDefaults(Merged->List, Merged->Count);
  FreeSetupDefaults(&Merged->List, &Merged->Count);

  BOARD_RECORD(&Slots)[BOARD_RECORD_SLOTS] = mSetupData.BoardRecords[SkuId - 1];
  UINT32 RecordCount = 0;
  if (!EFI_ERROR(AppendBoardRecords(Slots, &RecordCount, Records, sizeof(Records)))) {
    (void)LibPcdSet64S(kPcdBoardRecords, static_cast<UINT64>(reinterpret_cast<UINTN>(&Slots[0])));
    (void)LibPcdSet32S(kPcdBoardRecordCount, RecordCount);
  }

  (void)LibPcdSetBoolS(kPcdRootPortPresent, RootPortDevicePresent());
  (void)LibPcdSet64S(kPcdGetBoardId, static_cast<UINT64>(reinterpret_cast<UINTN>(&GetBoardId)));
  (void)LibPcdSet8S(kPcdBoardFact458, 9);
  if (SkuId == 3) (void)LibPcdSet8S(kPcdBoardFact473, 17);
  // A token that does not exist has no pointer to hand on.
  VOID *FactPointer = LibPcdGetPtr(kPcdBoardFactPointer);
  if (FactPointer != nullptr)
    (void)LibPcdSet64S(kPcdBoardFactPointerCopy, static_cast<UINT64>(reinterpret_cast<UINTN>(FactPointer)));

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
  *BoardId = LibPcdGet16(kPcdBoardId);
  return EFI_SUCCESS;
}

VOID RefreshVolatileSetupData(VOID) {
  // Either variable missing, or a failed write of SetupVolatileData, leaves Setup alone.
  (void)UpdateSetupRecords(FillSetupRecords, nullptr);
}

// Without the PCD protocol no table can be chosen and every mirrored value would be made
// up, so the handlers then change nothing.

EFI_STATUS EFIAPI InitBoardSetupDataSku1(VOID) {
  if (!PcdProtocolPresent()) return EFI_SUCCESS;
  const BOARD_CONDITIONS Board = ProbeBoard();
  MERGED_DEFAULTS Merged = {nullptr, 0};

  switch (Board.BoardId) {
    case 1:
      Merge(&Merged, gSku1DefaultsBoard1);
      break;
    case 3:
    case 13:
      Merge(&Merged, gSku1DefaultsBoard3);
      break;
    case 4:
      Merge(&Merged, gSku1DefaultsBoard4);
      break;
    case 15:
      Merge(&Merged, gSku1DefaultsBoard15);
      break;
    case 16:
      Merge(&Merged, gSku1DefaultsBoard16);
      break;
    case 23:
      Merge(&Merged, gSku1DefaultsBoard23);
      break;
    default:
      break;
  }
  const BOOLEAN Series2 = Board.PchSeries == PCH_SERIES_2;
  const BOOLEAN Cpu806C0 = Board.CpuSignature == kCpuSignature806C0;
  if (Series2 && Board.PchStepping == 0xF0) Merge(&Merged, gSku1DefaultsPchSteppingF0);
  if (Series2 && Board.PchStepping < 0x10) Merge(&Merged, gSku1DefaultsPchBelow10);
  if (Series2 && Board.PchStepping < 0x20) Merge(&Merged, gSku1DefaultsPchBelow20);
  if (Cpu806C0 && Board.CpuStepping == 0) Merge(&Merged, gSku1DefaultsCpuStepping0);
  if (Cpu806C0 && Board.CpuStepping == 1) Merge(&Merged, gSku1DefaultsCpuStepping1);
  if (Cpu806C0 && Board.CpuStepping == 2) Merge(&Merged, gSku1DefaultsCpuStepping2);
  if (Cpu806C0 && Board.CpuStepping == 0 && Board.BoardId != 1 && Board.BoardId != 2)
    Merge(&Merged, gSku1DefaultsCpuStepping0OtherBoard);
  if (Board.Device20Present && Series2 && (Board.PchStepping == 0xF0 || Board.PchStepping == 0x00))
    Merge(&Merged, gSku1DefaultsDevice20);

  PublishBoardData(&Merged, 1, gSku1BoardRecords);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InitBoardSetupDataSku2(VOID) {
  if (!PcdProtocolPresent()) return EFI_SUCCESS;
  const BOARD_CONDITIONS Board = ProbeBoard();
  MERGED_DEFAULTS Merged = {nullptr, 0};

  switch (Board.BoardId) {
    case 5:
    case 6:
    case 7:
    case 14:
      Merge(&Merged, gSku2DefaultsBoard5);
      break;
    case 12:
      Merge(&Merged, gSku2DefaultsBoard12);
      break;
    default:
      break;
  }
  const BOOLEAN Series2 = Board.PchSeries == PCH_SERIES_2;
  if (Series2 && Board.PchStepping == 0xF0) Merge(&Merged, gSku2DefaultsPchSteppingF0);
  if (Series2 && Board.PchStepping < 0x10) Merge(&Merged, gSku2DefaultsPchBelow10);
  if (Board.CpuSignature == kCpuSignature806C0 && Board.CpuStepping == 0) Merge(&Merged, gSku2DefaultsCpuStepping0);
  if (Board.Device20Present && Series2 && (Board.PchStepping == 0xF0 || Board.PchStepping == 0x00))
    Merge(&Merged, gSku2DefaultsDevice20);

  PublishBoardData(&Merged, 2, gSku2BoardRecords);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InitBoardSetupDataSku3(VOID) {
  if (!PcdProtocolPresent()) return EFI_SUCCESS;
  MERGED_DEFAULTS Merged = {nullptr, 0};

  Merge(&Merged, gSku3DefaultsCommon);
  if (GetPchSeries() == PCH_SERIES_1 && GetPchStepping() < 0x20) Merge(&Merged, gSku3DefaultsPchBelow20);

  PublishBoardData(&Merged, 3, gSku3BoardRecords);
  return EFI_SUCCESS;
}
