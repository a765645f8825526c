// The dynamic PCDs of the platform's database that SetupDataDxe reads and writes, by token
// number, with their types. The platform (and the simulator's machines) define these tokens;
// the driver reaches them only through this list.
#pragma once

#include <cstddef>

#include "common/setup_variables.h"

enum SETUP_DATA_PCD_TYPE : UINT8 {
  SetupDataPcdBool,
  SetupDataPcd8,
  SetupDataPcd16,
  SetupDataPcd32,
  SetupDataPcd64,
  SetupDataPcdPointer,
};

struct SETUP_DATA_PCD {
  UINTN Token;
  SETUP_DATA_PCD_TYPE Type;
};

// Read.
inline constexpr SETUP_DATA_PCD PCD_BOARD_FACT_POINTER = {1, SetupDataPcdPointer};  // 16 bytes
inline constexpr SETUP_DATA_PCD PCD_BOARD_ID = {10, SetupDataPcd16};
inline constexpr SETUP_DATA_PCD PCD_UNIT_SELECTOR = {200, SetupDataPcd8};

// Written.
inline constexpr SETUP_DATA_PCD PCD_BOARD_FACT_POINTER_COPY = {420, SetupDataPcd64};
inline constexpr SETUP_DATA_PCD PCD_BOARD_RECORD_COUNT = {424, SetupDataPcd32};
inline constexpr SETUP_DATA_PCD PCD_GET_BOARD_ID = {441, SetupDataPcd64};  // a function pointer
inline constexpr SETUP_DATA_PCD PCD_BOARD_FACT_458 = {458, SetupDataPcd8};
inline constexpr SETUP_DATA_PCD PCD_ROOT_PORT_PRESENT = {462, SetupDataPcdBool};
inline constexpr SETUP_DATA_PCD PCD_UNIT_ACTIVE = {470, SetupDataPcdBool};
inline constexpr SETUP_DATA_PCD PCD_BOARD_FACT_473 = {473, SetupDataPcd8};
inline constexpr SETUP_DATA_PCD PCD_BOARD_RECORDS = {475, SetupDataPcd64};  // a pointer

// Where the merged defaults of each setup variable are published: a pointer to the items and
// their count, both 64-bit.
struct SETUP_DEFAULT_TOKENS {
  CONST CHAR16 *VariableName;
  UINTN ItemsToken;
  UINTN CountToken;
};
inline constexpr SETUP_DEFAULT_TOKENS gSetupDefaultTokens[] = {
    {SETUP_VARIABLE_NAME, 448, 457},     {SA_SETUP_VARIABLE_NAME, 423, 437}, {CPU_SETUP_VARIABLE_NAME, 449, 430},
    {PCH_SETUP_VARIABLE_NAME, 425, 431}, {ME_SETUP_VARIABLE_NAME, 450, 452},
};

// The tokens mirrored into the setup variables, in the order they are copied. A token missing
// from the database leaves its field as it was.
enum SETUP_MIRROR_RECORD : UINT8 { SetupMirrorVolatileData, SetupMirrorSetup };
struct SETUP_MIRRORED_PCD {
  SETUP_DATA_PCD Pcd;
  SETUP_MIRROR_RECORD Record;
  UINTN Offset;  // of the field in its record, which is as wide as the token
};
inline constexpr SETUP_MIRRORED_PCD gSetupMirroredPcds[] = {
    {PCD_BOARD_ID, SetupMirrorVolatileData, offsetof(SETUP_VOLATILE_DATA, BoardId)},
    {PCD_UNIT_SELECTOR, SetupMirrorVolatileData, offsetof(SETUP_VOLATILE_DATA, PcdToken200)},
    {{242, SetupDataPcd8}, SetupMirrorVolatileData, offsetof(SETUP_VOLATILE_DATA, PcdToken242)},
    {{24, SetupDataPcd8}, SetupMirrorVolatileData, offsetof(SETUP_VOLATILE_DATA, PcdToken24)},
    {{181, SetupDataPcdBool}, SetupMirrorVolatileData, offsetof(SETUP_VOLATILE_DATA, PcdToken181)},
    {{85, SetupDataPcd8}, SetupMirrorVolatileData, offsetof(SETUP_VOLATILE_DATA, PcdToken85)},
    {{25, SetupDataPcd16}, SetupMirrorSetup, offsetof(SETUP_DATA, PcdToken25)},
    {{309, SetupDataPcd16}, SetupMirrorSetup, offsetof(SETUP_DATA, PcdToken309)},
    {{224, SetupDataPcdBool}, SetupMirrorSetup, offsetof(SETUP_DATA, PcdToken224)},
    {{310, SetupDataPcd8}, SetupMirrorSetup, offsetof(SETUP_DATA, PcdToken310)},
    {{117, SetupDataPcd8}, SetupMirrorSetup, offsetof(SETUP_DATA, PcdToken117)},
    {{260, SetupDataPcd8}, SetupMirrorSetup, offsetof(SETUP_DATA, PcdToken260)},
    {PCD_BOARD_ID, SetupMirrorSetup, offsetof(SETUP_DATA, BoardId)},
    {{267, SetupDataPcdBool}, SetupMirrorSetup, offsetof(SETUP_DATA, PcdToken267)},
    {{276, SetupDataPcd8}, SetupMirrorSetup, offsetof(SETUP_DATA, PcdToken276)},
};

constexpr BOOLEAN MirroredPcdsAreValues() {
  for (CONST SETUP_MIRRORED_PCD &Mirrored : gSetupMirroredPcds)
    if (Mirrored.Pcd.Type == SetupDataPcdPointer) return FALSE;
  return TRUE;
}
static_assert(MirroredPcdsAreValues(), "a setup field holds a value, never a pointer");

// Every other token the driver writes.
inline constexpr SETUP_DATA_PCD gSetupDataWrittenPcds[] = {
    PCD_BOARD_RECORDS,  PCD_BOARD_RECORD_COUNT, PCD_ROOT_PORT_PRESENT,       PCD_GET_BOARD_ID,
    PCD_BOARD_FACT_458, PCD_BOARD_FACT_473,     PCD_BOARD_FACT_POINTER_COPY, PCD_UNIT_ACTIVE,
};
