// The three SKUs: their boards' tables, the chipset and processor rules, and their handlers.
#include "setup_data/boards/board_skus.h"

#include "setup_data/board_probes.h"

namespace {

// Compared with a signature whose stepping bits are already cleared, so the last digit has to stay
// 0.
constexpr UINT32 kCpuSignature806C0 = 0x806C0;

[[nodiscard]] EFI_STATUS EFIAPI NoOpHandler(VOID) {
  return EFI_SUCCESS;
}

// Needed beside the stepping tests: for other series GetPchStepping returns the raw revision, and
// a raw 0x00 would pass as below 0x10.
BOOLEAN Series2(CONST BOARD_CONDITIONS &Board) {
  return Board.PchSeries == PCH_SERIES_2;
}
BOOLEAN Cpu806C0(CONST BOARD_CONDITIONS &Board) {
  return Board.CpuSignature == kCpuSignature806C0;
}
// Device 0:20.3 on a series-2 chipset at stepping F0 or 00.
BOOLEAN Device20Table(CONST BOARD_CONDITIONS &Board) {
  // These codes stand for the raw revisions 0x00 and 0x10.
  return Board.Device20Present && Series2(Board) && (Board.PchStepping == 0xF0 || Board.PchStepping == 0x00);
}

// The search stops at the first match, so a second row for one identifier would be ignored. A
// board without a row, such as 2, still goes through the rules.
constexpr BOARD_ID_DEFAULTS mSku1Boards[] = {
    {1, DefaultTable(gSku1DefaultsBoard1)},   {3, DefaultTable(gSku1DefaultsBoard3)},
    {13, DefaultTable(gSku1DefaultsBoard3)},  {4, DefaultTable(gSku1DefaultsBoard4)},
    {15, DefaultTable(gSku1DefaultsBoard15)}, {16, DefaultTable(gSku1DefaultsBoard16)},
    {23, DefaultTable(gSku1DefaultsBoard23)},
};
// Rules are not exclusive: each one that holds is merged, in row order. On series 2, raw revision
// 0x00 has code 0xF0 and takes only the first of the three chipset stepping tables, 0x10 has code
// 0x00 and takes the second and third, and 0x20 has code 0x10 and takes just the third.
constexpr BOARD_DEFAULT_RULE mSku1Rules[] = {
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN { return Series2(B) && B.PchStepping == 0xF0; },
     DefaultTable(gSku1DefaultsPchSteppingF0)},
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN { return Series2(B) && B.PchStepping < 0x10; },
     DefaultTable(gSku1DefaultsPchBelow10)},
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN { return Series2(B) && B.PchStepping < 0x20; },
     DefaultTable(gSku1DefaultsPchBelow20)},
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN { return Cpu806C0(B) && B.CpuStepping == 0; },
     DefaultTable(gSku1DefaultsCpuStepping0)},
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN { return Cpu806C0(B) && B.CpuStepping == 1; },
     DefaultTable(gSku1DefaultsCpuStepping1)},
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN { return Cpu806C0(B) && B.CpuStepping == 2; },
     DefaultTable(gSku1DefaultsCpuStepping2)},
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN {
       // Holds along with the plain stepping 0 rule, so board 3 merges both tables, this one
       // second.
       return Cpu806C0(B) && B.CpuStepping == 0 && B.BoardId != 1 && B.BoardId != 2;
     },
     DefaultTable(gSku1DefaultsCpuStepping0OtherBoard)},
    {Device20Table, DefaultTable(gSku1DefaultsDevice20)},
};

constexpr BOARD_ID_DEFAULTS mSku2Boards[] = {
    {5, DefaultTable(gSku2DefaultsBoard5)},   {6, DefaultTable(gSku2DefaultsBoard5)},
    {7, DefaultTable(gSku2DefaultsBoard5)},   {14, DefaultTable(gSku2DefaultsBoard5)},
    {12, DefaultTable(gSku2DefaultsBoard12)},
};
// Unlike SKU 1, codes 0x10 to 0x1F and processor steppings 1 and 2 bring no table of their own.
constexpr BOARD_DEFAULT_RULE mSku2Rules[] = {
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN { return Series2(B) && B.PchStepping == 0xF0; },
     DefaultTable(gSku2DefaultsPchSteppingF0)},
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN { return Series2(B) && B.PchStepping < 0x10; },
     DefaultTable(gSku2DefaultsPchBelow10)},
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN { return Cpu806C0(B) && B.CpuStepping == 0; },
     DefaultTable(gSku2DefaultsCpuStepping0)},
    {Device20Table, DefaultTable(gSku2DefaultsDevice20)},
};

// This SKU has no board tables, so the unconditional rule supplies the common defaults. The
// series-1 test compares the raw revision: 0x1F passes, 0x20 does not.
constexpr BOARD_DEFAULT_RULE mSku3Rules[] = {
    {[](CONST BOARD_CONDITIONS &) -> BOOLEAN { return TRUE; }, DefaultTable(gSku3DefaultsCommon)},
    {[](CONST BOARD_CONDITIONS &B) -> BOOLEAN { return B.PchSeries == PCH_SERIES_1 && B.PchStepping < 0x20; },
     DefaultTable(gSku3DefaultsPchBelow20)},
};

// A notify slot takes no argument, so the SKU number is built into a separate function per
// instance, which looks up its descriptor when it runs.
template <UINTN SkuId>
constexpr BOARD_NOTIFY_PROTOCOL SkuNotify() {
  return {
      .OnPciEnumerationComplete = InitBoardSetupDataOfSku<SkuId>,
      .OnReadyToBoot = ReadyToBootHandler,
      .OnExitBootServices = NoOpHandler,
  };
}

// SkuId and the SkuNotify argument must agree within an entry, or slot 0 would run with another
// SKU's tables. SkuId minus 1 also picks the record slots in mSetupData.
constexpr BOARD_SKU mBoardSkus[] = {
    {
        .SkuId = 1,
        .BoardTables = mSku1Boards,
        .BoardTableCount = ARRAY_SIZE(mSku1Boards),
        .Rules = mSku1Rules,
        .RuleCount = ARRAY_SIZE(mSku1Rules),
        .Records = &gSku1BoardRecords,
        .BoardFact473 = 0,
        .Notify = SkuNotify<1>(),
    },
    {
        .SkuId = 2,
        .BoardTables = mSku2Boards,
        .BoardTableCount = ARRAY_SIZE(mSku2Boards),
        .Rules = mSku2Rules,
        .RuleCount = ARRAY_SIZE(mSku2Rules),
        .Records = &gSku2BoardRecords,
        .BoardFact473 = 0,
        .Notify = SkuNotify<2>(),
    },
    {
        .SkuId = 3,
        .BoardTables = nullptr,
        .BoardTableCount = 0,
        .Rules = mSku3Rules,
        .RuleCount = ARRAY_SIZE(mSku3Rules),
        .Records = &gSku3BoardRecords,
        .BoardFact473 = 17,
        .Notify = SkuNotify<3>(),
    },
};
static_assert(ARRAY_SIZE(mBoardSkus) == SETUP_DATA_SKU_COUNT);

}  // namespace

// The result points into static data, which matters because the installed protocol is the Notify
// member inside the entry, not a copy.
CONST BOARD_SKU *FindBoardSku(IN UINTN SkuId) {
  for (CONST BOARD_SKU &Sku : mBoardSkus)
    if (Sku.SkuId == SkuId) return &Sku;
  return nullptr;
}
