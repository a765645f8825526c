// What the board handlers learn from the chipset and the processor: bus-0 configuration
// reads through the PCI Express window, sideband reads through the private configuration
// window, and CPUID leaf 1.
#pragma once

#include "common/uefi/base.h"

inline constexpr UINT8 PCH_SERIES_1 = 1;
inline constexpr UINT8 PCH_SERIES_2 = 2;
inline constexpr UINT8 PCH_SERIES_UNKNOWN = 255;

// ECAM address of a bus-0 configuration register.
constexpr UINTN PciExpressAddress(UINTN Device, UINTN Function, UINTN Register) {
  return 0xC0000000u + (Device << 15) + (Function << 12) + Register;
}

// Private configuration window address of a sideband port register.
constexpr UINTN SidebandAddress(UINTN Port, UINTN Offset) {
  return 0xFD000000u + (Port << 16) + Offset;
}

// From the LPC/eSPI bridge 0:31.0 device ID.
UINT8 GetPchSeries(VOID);
// Revision ID of 0:31.0; series 2 revisions map to their stepping codes.
UINT8 GetPchStepping(VOID);
// CPUID(1).EAX with stepping and reserved bits cleared, and its stepping.
UINT32 GetCpuSignature(VOID);
UINT8 GetCpuStepping(VOID);
// TRUE when the root port function selected by sideband port 0x80 is present and reports
// bit 6 of its register 0x5A. FALSE for a PCH series without that port.
BOOLEAN RootPortDevicePresent(VOID);
// Device 0:20.3 answers configuration reads.
BOOLEAN PchDevice20Function3Present(VOID);
// 1 when the host bridge 0:0.0 has bit 23 of register 0xE4 clear, else 0.
UINT8 GetHostBridgeCapability(VOID);
