/*
 * Reads, measures, builds and joins binary device paths, which are chains of nodes that start with
 * a header of type, subtype and length. One bounded walk checks the chain and yields its size;
 * validation, duplication and appending rest on it, so a malformed path yields 0 there and no copy
 * is made. The functions that build paths return new pool memory that the caller frees, and they
 * leave their inputs unchanged.
 */
#include "common/lib/device_path_lib.h"

#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"

namespace {

constexpr EFI_GUID kDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

CONST EFI_DEVICE_PATH_PROTOCOL *AsNode(CONST VOID *Node) {
  return static_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Node);
}

// The shared walk: MaxSize of MAX_UINTN means unbounded.
UINTN InternalPathSize(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  if (DevicePath == nullptr) return 0;
  UINTN Size = 0;
  CONST auto *Bytes = reinterpret_cast<CONST UINT8 *>(DevicePath);
  for (;;) {
    // Size does not exceed MaxSize, since a node is added only after its length was found to fit,
    // so this subtraction cannot wrap. The header must fit before its length field is read.
    if (MaxSize - Size < END_DEVICE_PATH_LENGTH) return 0;  // no room for a header
    CONST EFI_DEVICE_PATH_PROTOCOL *Node = AsNode(Bytes + Size);
    UINTN Length = DevicePathNodeLength(Node);
    // A length below 4 would not clear the node's own header, and a length of 0 would keep the
    // walk on the same node forever.
    if (Length < END_DEVICE_PATH_LENGTH || Length > MaxSize - Size) return 0;
    // An end-of-instance node is stepped over like an ordinary node, so the size covers all
    // instances of the path. A 12-byte node followed by the 4-byte end node gives 16.
    if (IsDevicePathEnd(Node)) return Length == END_DEVICE_PATH_LENGTH ? Size + Length : 0;
    Size += Length;
  }
}

}  // namespace

UINT8 DevicePathType(IN CONST VOID *Node) {
  return AsNode(Node)->Type;
}

UINT8 DevicePathSubType(IN CONST VOID *Node) {
  return AsNode(Node)->SubType;
}

UINTN DevicePathNodeLength(IN CONST VOID *Node) {
  // The length is two separate bytes, low byte first, so the node needs no alignment: 0x2A, 0x00
  // reads as 42.
  return static_cast<UINTN>(AsNode(Node)->Length[0]) | (static_cast<UINTN>(AsNode(Node)->Length[1]) << 8);
}

EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(IN CONST VOID *Node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(static_cast<CONST UINT8 *>(Node)) +
                                                      DevicePathNodeLength(Node));
}

BOOLEAN IsDevicePathEndType(IN CONST VOID *Node) {
  return DevicePathType(Node) == END_DEVICE_PATH_TYPE ? TRUE : FALSE;
}

BOOLEAN IsDevicePathEnd(IN CONST VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE ? TRUE : FALSE;
}

BOOLEAN IsDevicePathEndInstance(IN CONST VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE ? TRUE : FALSE;
}

VOID SetDevicePathEndNode(OUT VOID *Node) {
  auto *End = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  (void)SetDevicePathNodeLength(End, END_DEVICE_PATH_LENGTH);
}

UINT16 SetDevicePathNodeLength(IN OUT VOID *Node, IN UINTN Length) {
  auto *Header = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  // A Length above 0xFFFF loses its upper bits: 0x10004 would be stored and returned as 4.
  auto Value = static_cast<UINT16>(Length);
  Header->Length[0] = static_cast<UINT8>(Value);
  Header->Length[1] = static_cast<UINT8>(Value >> 8);
  return Value;
}

BOOLEAN IsDevicePathValid(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize) {
  // Zero stands for no limit here, whereas GetDevicePathSizeBounded takes 0 literally and returns
  // 0.
  return InternalPathSize(DevicePath, MaxSize == 0 ? MAX_UINTN : MaxSize) != 0 ? TRUE : FALSE;
}

UINTN GetDevicePathSize(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return InternalPathSize(DevicePath, MAX_UINTN);
}

UINTN GetDevicePathSizeBounded(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize) {
  return InternalPathSize(DevicePath, MaxSize);
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) return nullptr;
  // The size includes the end node, so the copy is a complete path of its own.
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, DevicePath));
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath OPTIONAL,
                                           IN CONST EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath OPTIONAL) {
  if (FirstDevicePath == nullptr && SecondDevicePath == nullptr) {
    auto *End = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocatePool(END_DEVICE_PATH_LENGTH));
    if (End != nullptr) SetDevicePathEndNode(End);
    return End;
  }
  if (FirstDevicePath == nullptr) return DuplicateDevicePath(SecondDevicePath);
  if (SecondDevicePath == nullptr) return DuplicateDevicePath(FirstDevicePath);
  UINTN FirstSize = GetDevicePathSize(FirstDevicePath);
  UINTN SecondSize = GetDevicePathSize(SecondDevicePath);
  if (FirstSize == 0 || SecondSize == 0) return nullptr;
  // The first path's end node is dropped; both sizes are at least the end node's.
  UINTN FirstBody = FirstSize - END_DEVICE_PATH_LENGTH;
  // Keeps the sum passed to AllocatePool from wrapping to a small number. A first path of 16 bytes
  // and a second of 10 need 12 + 10 = 22 bytes.
  if (SecondSize > MAX_UINTN - FirstBody) return nullptr;
  auto *Result = static_cast<UINT8 *>(AllocatePool(FirstBody + SecondSize));
  if (Result == nullptr) return nullptr;
  CopyMem(Result, FirstDevicePath, FirstBody);
  CopyMem(Result + FirstBody, SecondDevicePath, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL,
                                               IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePathNode OPTIONAL) {
  if (DevicePathNode == nullptr) return AppendDevicePath(DevicePath, nullptr);
  UINTN NodeLength = DevicePathNodeLength(DevicePathNode);
  // A node shorter than its own header is refused before it is copied. The length field has 16
  // bits, so adding the end node below cannot overflow.
  if (NodeLength < END_DEVICE_PATH_LENGTH) return nullptr;
  // The node is followed by an end node to make it a path of its own.
  auto *NodePath = static_cast<UINT8 *>(AllocatePool(NodeLength + END_DEVICE_PATH_LENGTH));
  if (NodePath == nullptr) return nullptr;
  CopyMem(NodePath, DevicePathNode, NodeLength);
  SetDevicePathEndNode(NodePath + NodeLength);
  EFI_DEVICE_PATH_PROTOCOL *Result =
      AppendDevicePath(DevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(NodePath));
  // AppendDevicePath returned a copy or null, so the temporary path is released in both cases.
  FreePool(NodePath);
  return Result;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(IN EFI_HANDLE Handle) {
  if (gBS == nullptr || Handle == nullptr) return nullptr;
  VOID *Interface = nullptr;
  // The result is the interface installed on the handle, not a copy, so the caller must not free
  // it.
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &kDevicePathProtocolGuid, &Interface);
  return EFI_ERROR(Status) ? nullptr : static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}
