/*
 * Reads the chipset and processor facts behind the board's default tables and published board
 * data, afresh on each call with nothing cached. The PCH series comes first in the chain:
 * GetPchStepping needs it to interpret the revision byte, and RootPortDevicePresent checks it
 * before it touches the sideband window.
 */
#include "setup_data/board_probes.h"

#include "common/lib/io.h"

namespace {

constexpr UINTN kPchDevice = 31;
constexpr UINT16 kPchSeries1DeviceId = 0x4380;
constexpr UINT16 kPchSeries2DeviceId = 0xA080;
constexpr UINT16 kPchDeviceIdMask = 0xFFE0;

struct STEPPING_MAP {
  UINT8 RevisionId;
  UINT8 SteppingCode;
};

// The codes do not rise with the revision: 0x00 becomes 0xF0 while 0x10 becomes 0x00, so a test
// for codes below 0x10 leaves the lowest revisions out.
constexpr STEPPING_MAP mSeries2Steppings[] = {
    {0x00, 0xF0}, {0x01, 0xF1}, {0x10, 0x00}, {0x11, 0x01}, {0x20, 0x10},
    {0x21, 0x11}, {0x30, 0x20}, {0x31, 0x21}, {0x40, 0x30}, {0x41, 0x31},
};

constexpr UINTN kRootPortSelectPort = 0x80;
constexpr UINTN kRootPortDevice = 28;
constexpr UINTN kRootPortStatusRegister = 0x5A;
constexpr UINT16 kRootPortPresentBit = 0x40;

constexpr UINT16 kNoDevice = 0xFFFF;

UINT32 CpuidSignature() {
  UINT32 Eax = 0;
  (void)AsmCpuid(1, &Eax, nullptr, nullptr, nullptr);
  return Eax;
}

}  // namespace

UINT8 GetPchSeries(VOID) {
  // The mask drops the low five bits, so 0xA080 to 0xA09F all count as series 2.
  const UINT16 DeviceId = MmioRead16(PciExpressAddress(kPchDevice, 0, 2)) & kPchDeviceIdMask;
  if (DeviceId == kPchSeries1DeviceId) return PCH_SERIES_1;
  if (DeviceId == kPchSeries2DeviceId) return PCH_SERIES_2;
  return PCH_SERIES_UNKNOWN;
}

UINT8 GetPchStepping(VOID) {
  const UINT8 RevisionId = MmioRead8(PciExpressAddress(kPchDevice, 0, 8));
  if (GetPchSeries() != PCH_SERIES_2) return RevisionId;
  for (CONST STEPPING_MAP &Map : mSeries2Steppings)
    if (Map.RevisionId == RevisionId) return Map.SteppingCode;
  return RevisionId;
}

UINT32 GetCpuSignature(VOID) {
  // An EAX of 0x806C1 gives 0x806C0 here and 1 from GetCpuStepping.
  return CpuidSignature() & 0x0FFF0FF0u;
}

UINT8 GetCpuStepping(VOID) {
  return static_cast<UINT8>(CpuidSignature() & 0xFu);
}

BOOLEAN RootPortDevicePresent(VOID) {
  const UINT8 Series = GetPchSeries();
  if (Series != PCH_SERIES_1 && Series != PCH_SERIES_2) return FALSE;
  const UINT32 Select = MmioRead32(SidebandAddress(kRootPortSelectPort, 0));
  const UINTN Function = (Select >> 8) & 7;
  // An absent function reads as all ones, which would pass the bit test below, so it is ruled out
  // first.
  if (MmioRead16(PciExpressAddress(kRootPortDevice, Function, 0)) == kNoDevice) return FALSE;
  return (MmioRead16(PciExpressAddress(kRootPortDevice, Function, kRootPortStatusRegister)) & kRootPortPresentBit) != 0
             ? TRUE
             : FALSE;
}

BOOLEAN PchDevice20Function3Present(VOID) {
  return MmioRead16(PciExpressAddress(20, 3, 0)) != kNoDevice ? TRUE : FALSE;
}

UINT8 GetHostBridgeCapability(VOID) {
  return (MmioRead32(PciExpressAddress(0, 0, 0xE4)) & (1u << 23)) == 0 ? 1 : 0;
}
