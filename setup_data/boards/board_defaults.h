// The per-SKU board default tables and board records. Each table is merged when its
// board or chipset condition holds (the rules of each SKU are in board_skus.cpp).
#pragma once

#include "common/setup_variables.h"
#include "setup_data/setup_data_dxe.h"
#include "setup_data/setup_defaults.h"

// Table entries for one setup variable (SetupVariableSetup, ...Sa, ...Cpu, ...Pch, ...Me):
// its name, GUID and size from the setup variable table, and its items (or none).
template <UINTN N>
constexpr SETUP_DEFAULT_LIST BoardDefaults(SETUP_VARIABLE_ID Variable, CONST SETUP_DEFAULT_ITEM (&Items)[N]) {
  return {gSetupVariableTable[Variable].Name, &gSetupVariableTable[Variable].Guid, gSetupVariableTable[Variable].Size,
          Items, N};
}
constexpr SETUP_DEFAULT_LIST BoardNoDefaults(SETUP_VARIABLE_ID Variable) {
  return {gSetupVariableTable[Variable].Name, &gSetupVariableTable[Variable].Guid, gSetupVariableTable[Variable].Size,
          nullptr, 0};
}

// SKU 1: one board table chosen by board identifier, then the chipset and processor tables
// in this order.
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard1[5];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard3[5];  // boards 3 and 13
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard4[4];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard15[5];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard16[5];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard23[4];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsPchSteppingF0[2];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsPchBelow10[1];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsPchBelow20[1];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsCpuStepping0[1];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsCpuStepping1[1];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsCpuStepping2[1];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsCpuStepping0OtherBoard[1];
extern CONST SETUP_DEFAULT_LIST gSku1DefaultsDevice20[1];

// SKU 2.
extern CONST SETUP_DEFAULT_LIST gSku2DefaultsBoard5[4];  // boards 5, 6, 7 and 14
extern CONST SETUP_DEFAULT_LIST gSku2DefaultsBoard12[4];
extern CONST SETUP_DEFAULT_LIST gSku2DefaultsPchSteppingF0[2];
extern CONST SETUP_DEFAULT_LIST gSku2DefaultsPchBelow10[1];
extern CONST SETUP_DEFAULT_LIST gSku2DefaultsCpuStepping0[1];
extern CONST SETUP_DEFAULT_LIST gSku2DefaultsDevice20[1];

// SKU 3.
extern CONST SETUP_DEFAULT_LIST gSku3DefaultsCommon[5];
extern CONST SETUP_DEFAULT_LIST gSku3DefaultsPchBelow20[1];  // series-1 PCH

// The three board records of each SKU.
inline constexpr UINTN BOARD_RECORDS_PER_SKU = 3;
extern CONST BOARD_RECORD gSku1BoardRecords[BOARD_RECORDS_PER_SKU];
extern CONST BOARD_RECORD gSku2BoardRecords[BOARD_RECORDS_PER_SKU];
extern CONST BOARD_RECORD gSku3BoardRecords[BOARD_RECORDS_PER_SKU];
