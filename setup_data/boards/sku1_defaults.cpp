// Board default values of the SKU 1 boards. Board data: the values ship with the board's build.
#include "setup_data/boards/board_defaults.h"

namespace {

// The rows follow a pattern of width in bytes, offset and value: width 2 goes with even offsets
// and width 4 with multiples of four, so the last row covers 0x042 and 0x043. Boards 1, 3, 4, 13,
// 16 and 23 share this array, and an edit reaches them all. BoardDefaults takes the row count from
// the array, so adding a row needs no other change.
constexpr SETUP_DEFAULT_ITEM mSku1SetupShared[] = {
    {1, 0x040, 0x4},
    {1, 0x041, 0x5},
    {2, 0x042, 0x10F},
};
// Merged for boards 3, 4, 13, 16 and 23 ahead of the chipset tables, some of which name the same
// offsets: 0x040 is 0x7 here and 0x69 in the 0xF0 table.
constexpr SETUP_DEFAULT_ITEM mSku1PchShared[] = {
    {1, 0x040, 0x7},   {4, 0x044, 0x10031}, {1, 0x048, 0x9},     {2, 0x04A, 0x11B}, {1, 0x04C, 0xB},   {1, 0x04D, 0xC},
    {2, 0x04E, 0x124}, {1, 0x050, 0xE},     {4, 0x054, 0x10062}, {1, 0x058, 0x10},  {2, 0x05A, 0x130}, {1, 0x05C, 0x12},
};
// Serves boards 3 and 13. The processor stepping 0 table names 0x020 and 0x022 again, with 0x8F
// and 0x2AD.
constexpr SETUP_DEFAULT_ITEM mSku1SaBoard3[] = {
    {1, 0x020, 0x13}, {2, 0x022, 0x139}, {1, 0x024, 0x15}, {4, 0x028, 0x10093}, {1, 0x02C, 0x17}, {2, 0x02E, 0x145},
};
constexpr SETUP_DEFAULT_ITEM mSku1SaBoard4[] = {
    {1, 0x030, 0x19},    {1, 0x031, 0x1A}, {2, 0x032, 0x14E}, {1, 0x034, 0x1C},
    {4, 0x038, 0x100C4}, {1, 0x03C, 0x1E}, {2, 0x03E, 0x15A}, {1, 0x040, 0x20},
};
// Board 15 takes these rows instead of the shared Setup rows, and they start at 0x044. On this
// board 0x040 to 0x042 are therefore named only by the processor stepping 1 and 2 tables.
constexpr SETUP_DEFAULT_ITEM mSku1SetupBoard15[] = {
    {1, 0x044, 0x21},    {2, 0x046, 0x163}, {1, 0x048, 0x23},  {4, 0x04C, 0x100F5}, {1, 0x050, 0x25},
    {2, 0x052, 0x16F},   {1, 0x054, 0x27},  {1, 0x055, 0x28},  {2, 0x056, 0x178},   {1, 0x058, 0x2A},
    {4, 0x05C, 0x10126}, {1, 0x060, 0x2C},  {2, 0x062, 0x184}, {1, 0x064, 0x2E},    {1, 0x065, 0x2F},
    {2, 0x066, 0x18D},   {1, 0x068, 0x31},
};
constexpr SETUP_DEFAULT_ITEM mSku1SaBoard15[] = {
    {4, 0x044, 0x10157}, {1, 0x048, 0x33},  {2, 0x04A, 0x199}, {1, 0x04C, 0x35},
    {1, 0x04D, 0x36},    {2, 0x04E, 0x1A2}, {1, 0x050, 0x38},
};
// The only SKU 1 row for the Cpu variable; the other tables list that variable without items or
// leave it out.
constexpr SETUP_DEFAULT_ITEM mSku1CpuBoard15[] = {
    {4, 0x030, 0x10188},
};
// The first eight rows use the same offsets as the shared Pch rows with other values. After that
// the sets part: 0x054, 0x058, 0x05A and 0x05C are not named here, though the 0xF0 table still
// brings 0x054 and 0x05A.
constexpr SETUP_DEFAULT_ITEM mSku1PchBoard15[] = {
    {1, 0x040, 0x3A},  {4, 0x044, 0x10196}, {1, 0x048, 0x3C},  {2, 0x04A, 0x1B4},   {1, 0x04C, 0x3E},
    {1, 0x04D, 0x3F},  {2, 0x04E, 0x1BD},   {1, 0x050, 0x41},  {1, 0x05D, 0x42},    {2, 0x05E, 0x1C6},
    {1, 0x060, 0x44},  {1, 0x061, 0x45},    {2, 0x062, 0x1CF}, {1, 0x064, 0x47},    {4, 0x068, 0x101F1},
    {1, 0x06C, 0x49},  {2, 0x06E, 0x1DB},   {1, 0x070, 0x4B},  {1, 0x071, 0x4C},    {2, 0x072, 0x1E4},
    {1, 0x074, 0x4E},  {4, 0x078, 0x10222}, {1, 0x07C, 0x50},  {2, 0x07E, 0x1F0},   {1, 0x080, 0x52},
    {1, 0x081, 0x53},  {2, 0x082, 0x1F9},   {1, 0x084, 0x55},  {4, 0x088, 0x10253}, {1, 0x08C, 0x57},
    {2, 0x08E, 0x205}, {1, 0x090, 0x59},
};
constexpr SETUP_DEFAULT_ITEM mSku1SaBoard16[] = {
    {1, 0x051, 0x5A}, {2, 0x052, 0x20E}, {1, 0x054, 0x5C}, {4, 0x058, 0x10284},
    {1, 0x05C, 0x5E}, {2, 0x05E, 0x21A}, {1, 0x060, 0x60},
};
constexpr SETUP_DEFAULT_ITEM mSku1SaBoard23[] = {
    {1, 0x061, 0x61}, {2, 0x062, 0x223}, {1, 0x064, 0x63}, {4, 0x068, 0x102B5},
    {1, 0x06C, 0x65}, {2, 0x06E, 0x22F}, {1, 0x070, 0x67}, {1, 0x071, 0x68},
};
// Meets the shared Pch rows at 0x040, 0x048, 0x04C, 0x04E, 0x054 and 0x05A. It is never merged in
// the same run as the below-0x10 table, since 0xF0 is not below 0x10, and the two have no offset
// in common.
constexpr SETUP_DEFAULT_ITEM mSku1PchSteppingF0[] = {
    {1, 0x040, 0x69},    {1, 0x048, 0x6A},  {1, 0x04C, 0x6B},    {2, 0x04E, 0x241},   {4, 0x054, 0x102F4},
    {2, 0x05A, 0x247},   {2, 0x092, 0x24A}, {1, 0x094, 0x70},    {4, 0x098, 0x10310}, {1, 0x09C, 0x72},
    {2, 0x09E, 0x256},   {1, 0x0A0, 0x74},  {1, 0x0A1, 0x75},    {2, 0x0A2, 0x25F},   {1, 0x0A4, 0x77},
    {4, 0x0A8, 0x10341}, {1, 0x0AC, 0x79},  {2, 0x0AE, 0x26B},   {1, 0x0B0, 0x7B},    {1, 0x0B1, 0x7C},
    {2, 0x0B2, 0x274},   {1, 0x0B4, 0x7E},  {4, 0x0B8, 0x10372}, {1, 0x0BC, 0x80},
};
// Whenever this table is merged, the below-0x20 table follows it. Both name 0x0BE, with 0x28C here
// and 0x2A4 there.
constexpr SETUP_DEFAULT_ITEM mSku1PchSteppingBelow10[] = {
    {4, 0x044, 0x10380}, {2, 0x04A, 0x283}, {1, 0x04D, 0x83}, {1, 0x050, 0x84},    {2, 0x0BE, 0x28C}, {1, 0x0C0, 0x86},
    {1, 0x0C1, 0x87},    {2, 0x0C2, 0x295}, {1, 0x0C4, 0x89}, {4, 0x0C8, 0x103BF}, {1, 0x0CC, 0x8B},  {2, 0x0CE, 0x2A1},
};
// For codes 0x10 to 0x1F this is the only chipset stepping table merged.
constexpr SETUP_DEFAULT_ITEM mSku1PchSteppingBelow20[] = {
    {2, 0x0BE, 0x2A4},
    {1, 0x0D0, 0x8E},
};
// 0x020 and 0x022 also occur in the Sa rows of boards 3 and 13, while 0x072 and 0x074 occur in no
// board's table.
constexpr SETUP_DEFAULT_ITEM mSku1SaCpuStepping0[] = {
    {1, 0x020, 0x8F},
    {2, 0x022, 0x2AD},
    {1, 0x072, 0x91},
    {2, 0x074, 0x2B3},
};
constexpr SETUP_DEFAULT_ITEM mSku1SetupCpuStepping1[] = {
    {1, 0x040, 0x93},
};
// 0x041 and 0x042 are also in the shared Setup rows. The others, from 0x069 on, lie past the last
// Setup row of board 15, at 0x068.
constexpr SETUP_DEFAULT_ITEM mSku1SetupCpuStepping2[] = {
    {1, 0x041, 0x94}, {2, 0x042, 0x2BC}, {1, 0x069, 0x96}, {4, 0x06C, 0x1041A}, {1, 0x070, 0x98}, {2, 0x072, 0x2C8},
};
// Merged after the stepping 0 rows, which give 0x91 for this same offset. Boards 1 and 2 get only
// that earlier value.
constexpr SETUP_DEFAULT_ITEM mSku1SaCpuStepping0OtherBoard[] = {
    {1, 0x072, 0x9A},
};
// The below-0x10 table gives 0x86 for 0x0C0 and the below-0x20 table 0x8E for 0x0D0. At code 0x00
// all three are merged, this one last; at code 0xF0 these four offsets come from here alone.
constexpr SETUP_DEFAULT_ITEM mSku1PchDevice20[] = {
    {1, 0x0C0, 0x9B},
    {1, 0x0D0, 0x9C},
    {1, 0x0D1, 0x9D},
    {1, 0x0D2, 0x9E},
};

}  // namespace

// Board 1.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard1[] = {
    BoardDefaults(SetupVariableSetup, mSku1SetupShared),
    BoardNoDefaults(SetupVariableSa),
    BoardNoDefaults(SetupVariableCpu),
    BoardNoDefaults(SetupVariablePch),
    BoardNoDefaults(SetupVariableMe),
};

// Boards 3 and 13.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard3[] = {
    BoardDefaults(SetupVariableSetup, mSku1SetupShared),
    BoardDefaults(SetupVariableSa, mSku1SaBoard3),
    BoardNoDefaults(SetupVariableCpu),
    BoardDefaults(SetupVariablePch, mSku1PchShared),
    BoardNoDefaults(SetupVariableMe),
};

// Board 4.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard4[] = {
    BoardDefaults(SetupVariableSetup, mSku1SetupShared),
    BoardDefaults(SetupVariableSa, mSku1SaBoard4),
    BoardDefaults(SetupVariablePch, mSku1PchShared),
    BoardNoDefaults(SetupVariableMe),
};

// Board 15.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard15[] = {
    BoardDefaults(SetupVariableSetup, mSku1SetupBoard15),
    BoardDefaults(SetupVariableSa, mSku1SaBoard15),
    BoardDefaults(SetupVariableCpu, mSku1CpuBoard15),
    BoardDefaults(SetupVariablePch, mSku1PchBoard15),
    BoardNoDefaults(SetupVariableMe),
};

// Board 16.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard16[] = {
    BoardDefaults(SetupVariableSetup, mSku1SetupShared),
    BoardDefaults(SetupVariableSa, mSku1SaBoard16),
    BoardNoDefaults(SetupVariableCpu),
    BoardDefaults(SetupVariablePch, mSku1PchShared),
    BoardNoDefaults(SetupVariableMe),
};

// Board 23.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsBoard23[] = {
    BoardDefaults(SetupVariableSetup, mSku1SetupShared),
    BoardDefaults(SetupVariableSa, mSku1SaBoard23),
    BoardDefaults(SetupVariablePch, mSku1PchShared),
    BoardNoDefaults(SetupVariableMe),
};

// Series-2 PCH of stepping code 0xF0.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsPchSteppingF0[] = {
    BoardDefaults(SetupVariablePch, mSku1PchSteppingF0),
    BoardNoDefaults(SetupVariableMe),
};

// Series-2 PCH below stepping code 0x10.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsPchBelow10[] = {
    BoardDefaults(SetupVariablePch, mSku1PchSteppingBelow10),
};

// Series-2 PCH below stepping code 0x20.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsPchBelow20[] = {
    BoardDefaults(SetupVariablePch, mSku1PchSteppingBelow20),
};

// Processor 0x806C0, stepping 0.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsCpuStepping0[] = {
    BoardDefaults(SetupVariableSa, mSku1SaCpuStepping0),
};

// Processor 0x806C0, stepping 1.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsCpuStepping1[] = {
    BoardDefaults(SetupVariableSetup, mSku1SetupCpuStepping1),
};

// Processor 0x806C0, stepping 2.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsCpuStepping2[] = {
    BoardDefaults(SetupVariableSetup, mSku1SetupCpuStepping2),
};

// Processor 0x806C0, stepping 0, on boards other than 1 and 2.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsCpuStepping0OtherBoard[] = {
    BoardDefaults(SetupVariableSa, mSku1SaCpuStepping0OtherBoard),
};

// Device 0:20.3 present on a series-2 PCH of stepping code 0xF0 or 0x00.
constinit CONST SETUP_DEFAULT_LIST gSku1DefaultsDevice20[] = {
    BoardDefaults(SetupVariablePch, mSku1PchDevice20),
};
