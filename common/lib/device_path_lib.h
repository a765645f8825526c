// Device path helpers (DevicePathLib). Paths that come from outside the driver should be
// checked with IsDevicePathValid or measured with GetDevicePathSizeBounded first; the
// node accessors below trust the node they are given.
#pragma once

#include "common/uefi/device_path.h"

#define END_DEVICE_PATH_LENGTH (sizeof(EFI_DEVICE_PATH_PROTOCOL))

UINT8 DevicePathType(IN CONST VOID *Node);
UINT8 DevicePathSubType(IN CONST VOID *Node);
UINTN DevicePathNodeLength(IN CONST VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(IN CONST VOID *Node);
BOOLEAN IsDevicePathEndType(IN CONST VOID *Node);
// The end of the entire path (0x7F/0xFF).
BOOLEAN IsDevicePathEnd(IN CONST VOID *Node);
// The end of one instance of a multi-instance path (0x7F/0x01).
BOOLEAN IsDevicePathEndInstance(IN CONST VOID *Node);
// Writes a 4-byte end-of-entire-path node.
VOID SetDevicePathEndNode(OUT VOID *Node);
// Stores Length (which must fit 16 bits) in the node header; returns it.
UINT16 SetDevicePathNodeLength(IN OUT VOID *Node, IN UINTN Length);

// TRUE when the path is a chain of nodes of at least 4 bytes each, all within MaxSize
// bytes (0: no limit), ending in a 4-byte end-of-entire-path node.
BOOLEAN IsDevicePathValid(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize);

// Bytes of the path including its end node; 0 for NULL or a malformed path.
UINTN GetDevicePathSize(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// The same, reading no byte at or past MaxSize; 0 when the path does not end within it.
UINTN GetDevicePathSizeBounded(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize);

// Pool copies; NULL when out of pool or when an input path is malformed.
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// First followed by Second. A NULL side counts as an empty path; both NULL gives a path
// that is only an end node.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath OPTIONAL,
                                           IN CONST EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath OPTIONAL);
// DevicePath followed by the single node DevicePathNode (its own length, at least 4).
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL,
                                               IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePathNode OPTIONAL);

// The device path protocol on Handle, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(IN EFI_HANDLE Handle);
