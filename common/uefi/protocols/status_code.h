// The PI status code protocol (DXE phase) and the status code type and value encodings.
#pragma once

#include "common/uefi/base.h"

// EFI_STATUS_CODE_PROTOCOL; EDK II names it the status code runtime protocol.
#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID        \
  {                                                  \
    0xd2b2b828, 0x0826, 0x48a7, {                    \
      0xb3, 0xdf, 0x98, 0x3c, 0x00, 0x60, 0x24, 0xf0 \
    }                                                \
  }

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Extended data header; HeaderSize bytes of header, then Size bytes of data of kind Type.
#pragma pack(push, 1)
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
#pragma pack(pop)
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Size) == 2);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4);

// Type: code kind in the low byte, severity in the high byte.
#define EFI_STATUS_CODE_TYPE_MASK 0x000000FFu
#define EFI_STATUS_CODE_SEVERITY_MASK 0xFF000000u
#define EFI_STATUS_CODE_RESERVED_MASK 0x00FFFF00u

#define EFI_PROGRESS_CODE 0x00000001u
#define EFI_ERROR_CODE 0x00000002u
#define EFI_DEBUG_CODE 0x00000003u

#define EFI_ERROR_MINOR 0x40000000u
#define EFI_ERROR_MAJOR 0x80000000u
#define EFI_ERROR_UNRECOVERED 0x90000000u
#define EFI_ERROR_UNCONTAINED 0xA0000000u

// Value: class, subclass, operation.
#define EFI_STATUS_CODE_CLASS_MASK 0xFF000000u
#define EFI_STATUS_CODE_SUBCLASS_MASK 0x00FF0000u
#define EFI_STATUS_CODE_OPERATION_MASK 0x0000FFFFu

#define EFI_COMPUTING_UNIT 0x00000000u
#define EFI_PERIPHERAL 0x01000000u
#define EFI_IO_BUS 0x02000000u
#define EFI_SOFTWARE 0x03000000u

#define EFI_SOFTWARE_UNSPECIFIED (EFI_SOFTWARE | 0x00000000u)
#define EFI_SOFTWARE_DXE_CORE (EFI_SOFTWARE | 0x00040000u)
#define EFI_SOFTWARE_DXE_BS_DRIVER (EFI_SOFTWARE | 0x00050000u)
#define EFI_SOFTWARE_DXE_RT_DRIVER (EFI_SOFTWARE | 0x00060000u)
#define EFI_SOFTWARE_EFI_BOOT_SERVICE (EFI_SOFTWARE | 0x00100000u)

#define EFI_SUBCLASS_SPECIFIC 0x1000u
#define EFI_OEM_SPECIFIC 0x8000u

// Error operations shared by every software subclass.
#define EFI_SW_EC_NON_SPECIFIC 0x00000000u
#define EFI_SW_EC_LOAD_ERROR 0x00000001u
#define EFI_SW_EC_INVALID_PARAMETER 0x00000002u
#define EFI_SW_EC_UNSUPPORTED 0x00000003u
#define EFI_SW_EC_INVALID_BUFFER 0x00000004u
#define EFI_SW_EC_OUT_OF_RESOURCES 0x00000005u
#define EFI_SW_EC_ABORTED 0x00000006u
#define EFI_SW_EC_ILLEGAL_SOFTWARE_STATE 0x00000007u
#define EFI_SW_EC_ILLEGAL_HARDWARE_STATE 0x00000008u

struct EFI_STATUS_CODE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                                   IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL,
                                                   IN CONST EFI_STATUS_CODE_DATA *Data OPTIONAL);

struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
