// MEASUREMENT_SERVICE_PROTOCOL: measures images and partition tables on the driver's behalf
// (produced by another firmware component). This driver calls the first and third members.
#pragma once

#include "common/uefi/device_path.h"
#include "common/uefi/system_table.h"

#define MEASUREMENT_SERVICE_PROTOCOL_GUID            \
  {                                                  \
    0x8c4c9a41, 0xbf56, 0x4627, {                    \
      0x9e, 0x0a, 0xc8, 0x38, 0x6d, 0x66, 0x11, 0x5c \
    }                                                \
  }

// Context is always null and Reserved always 0 here; the result is not looked at.
typedef EFI_STATUS(EFIAPI *MEASUREMENT_SERVICE_MEASURE_PE_IMAGE)(IN VOID *Context, IN VOID *ImageBuffer,
                                                                 IN UINTN ImageSize, IN UINTN LinkTimeBase,
                                                                 IN UINT16 ImageType, IN UINTN Reserved,
                                                                 IN CONST EFI_DEVICE_PATH_PROTOCOL *FilePath);
// Any event the service logs of its own; not called by this driver.
typedef EFI_STATUS(EFIAPI *MEASUREMENT_SERVICE_MEASURE_EVENT)(IN UINT32 EventType, IN CONST VOID *Data,
                                                              IN UINTN DataSize);
// Success: the partition table of the disk DiskPath names was measured (now or before).
typedef EFI_STATUS(EFIAPI *MEASUREMENT_SERVICE_MEASURE_GPT_TABLE)(IN CONST EFI_DEVICE_PATH_PROTOCOL *DiskPath);

struct MEASUREMENT_SERVICE_PROTOCOL {
  MEASUREMENT_SERVICE_MEASURE_PE_IMAGE MeasurePeImage;
  MEASUREMENT_SERVICE_MEASURE_EVENT MeasureEvent;
  MEASUREMENT_SERVICE_MEASURE_GPT_TABLE MeasureGptTable;
};

// EFI_TCG_PROTOCOL: only whether it is installed matters here.
#define EFI_TCG_PROTOCOL_GUID                        \
  {                                                  \
    0xf541796d, 0xa62e, 0x4954, {                    \
      0xa7, 0x75, 0x95, 0x84, 0xf6, 0x1b, 0x9c, 0xdd \
    }                                                \
  }
