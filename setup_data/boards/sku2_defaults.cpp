// Board default values of the SKU 2 boards. Board data: the values ship with the board's build.
#include "setup_data/boards/board_defaults.h"

namespace {

// Shared by every board listed for SKU 2, namely 5, 6, 7, 12 and 14. No other SKU 2 table has
// Setup rows, so these values meet no second entry.
constexpr SETUP_DEFAULT_ITEM mSku2SetupShared[] = {
    {2, 0x074, 0x2DA}, {1, 0x076, 0xA0}, {4, 0x078, 0x10460}, {1, 0x07C, 0xA2},
    {2, 0x07E, 0x2E6}, {1, 0x080, 0xA4}, {1, 0x081, 0xA5},    {2, 0x082, 0x2EF},
};
// Also common to all five boards. The three Pch tables below name some of these offsets again, so
// look there too before changing a value: 0x0D3 is 0xA7 here and 0xC1 in the 0xF0 table.
constexpr SETUP_DEFAULT_ITEM mSku2PchShared[] = {
    {1, 0x0D3, 0xA7},  {4, 0x0D4, 0x10491}, {1, 0x0D8, 0xA9},    {2, 0x0DA, 0x2FB}, {1, 0x0DC, 0xAB},  {1, 0x0DD, 0xAC},
    {2, 0x0DE, 0x304}, {1, 0x0E0, 0xAE},    {4, 0x0E4, 0x104C2}, {1, 0x0E8, 0xB0},  {2, 0x0EA, 0x310}, {1, 0x0EC, 0xB2},
};
constexpr SETUP_DEFAULT_ITEM mSku2SaBoard5[] = {
    {1, 0x076, 0xB3}, {2, 0x078, 0x319}, {1, 0x07A, 0xB5}, {4, 0x07C, 0x104F3}, {1, 0x080, 0xB7}, {2, 0x082, 0x325},
};
constexpr SETUP_DEFAULT_ITEM mSku2SaBoard12[] = {
    {1, 0x084, 0xB9},    {1, 0x085, 0xBA}, {2, 0x086, 0x32E}, {1, 0x088, 0xBC},
    {4, 0x08C, 0x10524}, {1, 0x090, 0xBE}, {2, 0x092, 0x33A}, {1, 0x094, 0xC0},
};
// The first four rows repeat offsets of the shared Pch rows, and the rest begin at 0x0ED, just
// past the last shared one.
constexpr SETUP_DEFAULT_ITEM mSku2PchSteppingF0[] = {
    {1, 0x0D3, 0xC1},  {2, 0x0DA, 0x343},   {2, 0x0DE, 0x346},   {1, 0x0E8, 0xC4},  {1, 0x0ED, 0xC5},
    {2, 0x0EE, 0x34F}, {1, 0x0F0, 0xC7},    {4, 0x0F4, 0x10571}, {1, 0x0F8, 0xC9},  {2, 0x0FA, 0x35B},
    {1, 0x0FC, 0xCB},  {1, 0x0FD, 0xCC},    {2, 0x0FE, 0x364},   {1, 0x100, 0xCE},  {4, 0x104, 0x105A2},
    {1, 0x108, 0xD0},  {2, 0x10A, 0x370},   {1, 0x10C, 0xD2},    {1, 0x10D, 0xD3},  {2, 0x10E, 0x379},
    {1, 0x110, 0xD5},  {4, 0x114, 0x105D3}, {1, 0x118, 0xD7},    {2, 0x11A, 0x385},
};
// Repeats the shared offsets 0x0D4, 0x0DC, 0x0E0 and 0x0EA, none of which the 0xF0 table names. A
// run merges at most one of these two tables.
constexpr SETUP_DEFAULT_ITEM mSku2PchSteppingBelow10[] = {
    {4, 0x0D4, 0x105E8}, {1, 0x0DC, 0xDA}, {1, 0x0E0, 0xDB},    {2, 0x0EA, 0x391}, {1, 0x11C, 0xDD},  {1, 0x11D, 0xDE},
    {2, 0x11E, 0x39A},   {1, 0x120, 0xE0}, {4, 0x124, 0x10620}, {1, 0x128, 0xE2},  {2, 0x12A, 0x3A6}, {1, 0x12C, 0xE4},
};
// One table for both board groups: 0x076 meets a row of boards 5, 6, 7 and 14 (0xB3), and 0x085
// meets one of board 12 (0xBA). The last two offsets are in neither.
constexpr SETUP_DEFAULT_ITEM mSku2SaCpuStepping0[] = {
    {1, 0x076, 0xE5},
    {1, 0x085, 0xE6},
    {1, 0x095, 0xE7},
    {2, 0x096, 0x3B5},
};
// 0x0D8 is also in the shared Pch rows, as 0xA9. 0x11C is also in the below-0x10 table, as 0xDD,
// so it is named twice at code 0x00 but only here at code 0xF0.
constexpr SETUP_DEFAULT_ITEM mSku2PchDevice20[] = {
    {1, 0x11C, 0xE9},
    {1, 0x0D8, 0xEA},
    {1, 0x12D, 0xEB},
    {4, 0x130, 0x1066D},
};

}  // namespace

// Boards 5, 6, 7 and 14.
constinit CONST SETUP_DEFAULT_LIST gSku2DefaultsBoard5[] = {
    BoardDefaults(SetupVariableSetup, mSku2SetupShared),
    BoardDefaults(SetupVariableSa, mSku2SaBoard5),
    BoardDefaults(SetupVariablePch, mSku2PchShared),
    BoardNoDefaults(SetupVariableMe),
};

// Board 12. Its SaSetup entry stands last.
constinit CONST SETUP_DEFAULT_LIST gSku2DefaultsBoard12[] = {
    BoardDefaults(SetupVariableSetup, mSku2SetupShared),
    BoardDefaults(SetupVariablePch, mSku2PchShared),
    BoardNoDefaults(SetupVariableMe),
    BoardDefaults(SetupVariableSa, mSku2SaBoard12),
};

// Series-2 PCH of stepping code 0xF0.
constinit CONST SETUP_DEFAULT_LIST gSku2DefaultsPchSteppingF0[] = {
    BoardDefaults(SetupVariablePch, mSku2PchSteppingF0),
    BoardNoDefaults(SetupVariableMe),
};

// Series-2 PCH below stepping code 0x10.
constinit CONST SETUP_DEFAULT_LIST gSku2DefaultsPchBelow10[] = {
    BoardDefaults(SetupVariablePch, mSku2PchSteppingBelow10),
};

// Processor 0x806C0, stepping 0.
constinit CONST SETUP_DEFAULT_LIST gSku2DefaultsCpuStepping0[] = {
    BoardDefaults(SetupVariableSa, mSku2SaCpuStepping0),
};

// Device 0:20.3 present on a series-2 PCH of stepping code 0xF0 or 0x00.
constinit CONST SETUP_DEFAULT_LIST gSku2DefaultsDevice20[] = {
    BoardDefaults(SetupVariablePch, mSku2PchDevice20),
};
