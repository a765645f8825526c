// Text form of device paths (DevicePathLib ConvertDevicePathToText), in the UEFI
// notation: nodes separated by "/", instances by ",".
//
// Known nodes: PciRoot/PcieRoot/Acpi, Pci, MemoryMapped, VenHw, VenMsg, VenMedia, Scsi,
// USB, MAC, IPv4, Sata, NVMe, HD, CDROM, file paths, Fv, FvFile, Offset; any other node in
// the generic form
// Path(Type,SubType,HexData). GUIDs are written in upper-case registry form, numbers as
// the UEFI text forms give them (hexadecimal with "0x", decimal partition numbers).
#pragma once

#include <cstddef>

#include "common/uefi/device_path.h"
#include "common/uefi/protocols/device_path_to_text.h"

// A new pool string, or NULL when the path is NULL, out of pool, or malformed: a node
// shorter than its header, a known node shorter than its fixed fields, or (for the
// bounded form) a path that does not end within MaxSize bytes. DisplayOnly and
// AllowShortcuts are accepted for compatibility; every node is written in its full form.
CHAR16 *ConvertDevicePathToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN BOOLEAN DisplayOnly,
                                IN BOOLEAN AllowShortcuts);
// The same, reading no byte at or past MaxSize bytes from DevicePath (0: no limit).
CHAR16 *ConvertDevicePathToTextBounded(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize,
                                       IN BOOLEAN DisplayOnly, IN BOOLEAN AllowShortcuts);
// One node without separators; NULL as above.
CHAR16 *ConvertDeviceNodeToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DeviceNode, IN BOOLEAN DisplayOnly,
                                IN BOOLEAN AllowShortcuts);
