// The GUIDs CapsuleOnDiskDxe hands to boot and runtime services, and its two tables of
// capsule GUIDs.
#pragma once

#include "capsule_update/capsule_processing_protocol.h"
#include "capsule_update/firmware_update_ui_protocol.h"
#include "capsule_update/update_progress.h"
#include "common/lib/device_path_text.h"
#include "common/uefi/base.h"
#include "common/uefi/capsule.h"
#include "common/uefi/device_path.h"
#include "common/uefi/protocols/block_io.h"
#include "common/uefi/protocols/firmware_management.h"
#include "common/uefi/protocols/simple_file_system.h"
#include "common/uefi/system_table.h"

inline constexpr EFI_GUID kFirmwareManagementProtocolGuid = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
inline constexpr EFI_GUID kSimpleFileSystemProtocolGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
inline constexpr EFI_GUID kDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
inline constexpr EFI_GUID kBlockIoProtocolGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
inline constexpr EFI_GUID kFileInfoGuid = EFI_FILE_INFO_ID;
inline constexpr EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE;
inline constexpr EFI_GUID kCapsuleReportGuid = EFI_CAPSULE_REPORT_GUID;
inline constexpr EFI_GUID kFmpCapsuleGuid = EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID;
inline constexpr EFI_GUID kCapsuleProcessingProtocolGuid = CAPSULE_PROCESSING_PROTOCOL_GUID;
inline constexpr EFI_GUID kFirmwareUpdateUiProtocolGuid = FIRMWARE_UPDATE_UI_PROTOCOL_GUID;
inline constexpr EFI_GUID kFlashUpdateImageNameGuid = FLASH_UPDATE_IMAGE_NAME_GUID;
inline constexpr EFI_GUID kDevicePathToTextProtocolGuid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;

// The capsule GUID that sits in both tables: a wrapper that is unwrapped when it comes from
// memory, and a flash image that a capsule file on disk leaves for a later boot phase.
inline constexpr EFI_GUID kWrappedFlashImageCapsuleGuid = {
    0x254ba3a1, 0x2e94, 0x4654, {0xab, 0x24, 0x5b, 0x30, 0x03, 0xc2, 0xaf, 0xba}};

// Wrapper capsules, in the order they are compared: each carries another capsule
// HeaderSize bytes after its own header.
inline constexpr EFI_GUID kWrapperCapsuleGuids[] = {
    kWrappedFlashImageCapsuleGuid,
    {0x69585d92, 0xb50a, 0x4ad7, {0xb2, 0x65, 0x2e, 0xb1, 0xae, 0x06, 0x65, 0x74}},
    {0x4e88068b, 0x41b2, 0x4e05, {0x89, 0x3c, 0xdb, 0x0b, 0x43, 0xf7, 0xd3, 0x48}},
    {0x0eab05c1, 0x766a, 0x4805, {0xa0, 0x39, 0x30, 0x81, 0xde, 0x02, 0x10, 0xc7}},
    {0x359af80a, 0x2fbf, 0x419c, {0x84, 0x5b, 0xe9, 0x98, 0x41, 0x0c, 0x18, 0xf6}},
    {0x83de4dca, 0x7ead, 0x4779, {0xbb, 0x9f, 0x05, 0xa0, 0x0a, 0x5a, 0xfa, 0x66}},
};

// Capsule files that a later boot phase flashes itself; they stay on disk.
inline constexpr EFI_GUID kFlashImageCapsuleGuids[] = {
    {0x4a3ca68b, 0x7723, 0x48fb, {0x80, 0x3d, 0x57, 0x8c, 0xc1, 0xfe, 0xc4, 0x4d}},
    kWrappedFlashImageCapsuleGuid,
};

// TRUE when Guid is one of Table's, compared in table order.
template <UINTN Count>
constexpr BOOLEAN IsGuidInTable(CONST EFI_GUID &Guid, CONST EFI_GUID (&Table)[Count]) {
  for (CONST EFI_GUID &Entry : Table) {
    if (Entry == Guid) return TRUE;
  }
  return FALSE;
}
