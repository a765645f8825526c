// One descriptor per SKU: which default tables its boards merge and when, the board records
// it publishes, and its board handlers. Slot 0 of every SKU runs InitBoardSetupData with its
// descriptor.
#pragma once

#include "setup_data/board_notify.h"
#include "setup_data/boards/board_defaults.h"

// What decides which default tables a board merges, probed once per run of slot 0.
struct BOARD_CONDITIONS {
  UINT16 BoardId;
  UINT8 PchSeries;
  UINT8 PchStepping;
  UINT32 CpuSignature;
  UINT8 CpuStepping;
  BOOLEAN Device20Present;
};

// A run of default lists merged together.
struct BOARD_DEFAULT_TABLE {
  CONST SETUP_DEFAULT_LIST *Lists;
  UINTN Count;
};
template <UINTN N>
constexpr BOARD_DEFAULT_TABLE DefaultTable(CONST SETUP_DEFAULT_LIST (&Lists)[N]) {
  return {Lists, N};
}

// The table of one board identifier.
struct BOARD_ID_DEFAULTS {
  UINT16 BoardId;
  BOARD_DEFAULT_TABLE Table;
};

// A table merged when Applies holds for the probed board.
struct BOARD_DEFAULT_RULE {
  BOOLEAN (*Applies)(CONST BOARD_CONDITIONS &Board);
  BOARD_DEFAULT_TABLE Table;
};

struct BOARD_SKU {
  UINTN SkuId;  // 1, 2 or 3
  // The board's own table first (at most one, by identifier), then every rule that holds,
  // in this order.
  CONST BOARD_ID_DEFAULTS *BoardTables;
  UINTN BoardTableCount;
  CONST BOARD_DEFAULT_RULE *Rules;
  UINTN RuleCount;
  CONST BOARD_RECORD (*Records)[BOARD_RECORDS_PER_SKU];
  UINT8 BoardFact473;  // written to PCD 473 when not 0
  BOARD_NOTIFY_PROTOCOL Notify;
};

// The SKU of that identifier, or null.
CONST BOARD_SKU *FindBoardSku(IN UINTN SkuId);

// Slot 0 of the SKU: merges and publishes the board defaults, board records and board facts,
// then refreshes the volatile setup data.
[[nodiscard]] EFI_STATUS InitBoardSetupData(IN CONST BOARD_SKU &Sku);
template <UINTN SkuId>
[[nodiscard]] EFI_STATUS EFIAPI InitBoardSetupDataOfSku(VOID) {
  CONST BOARD_SKU *Sku = FindBoardSku(SkuId);
  return Sku == nullptr ? EFI_NOT_FOUND : InitBoardSetupData(*Sku);
}
