// The file system the machine is about to boot from, found through the boot option
// variables that an operating system may have written.
#include "capsule_update/boot_file_system.h"

#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_guids.h"
#include "common/lib/base_memory.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/print_lib.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/simple_file_system.h"

namespace {

// Attributes (4 bytes) and FilePathListLength (2 bytes) precede the description.
constexpr UINTN kLoadOptionDescriptionOffset = 6;
// A device path of a handle longer than this is not one the firmware built.
constexpr UINTN kHandlePathMaxSize = 0x10000;

// The first UINT16 of BootNext or BootOrder; FALSE when the variable is missing or too
// short to hold one.
BOOLEAN ReadFirstBootNumber(IN CONST CHAR16 *Name, OUT UINT16 *Number) {
  VOID *Value = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(GetEfiGlobalVariable2(Name, &Value, &Size)) || Value == nullptr) return FALSE;
  BOOLEAN Found = Size >= sizeof(UINT16) ? TRUE : FALSE;
  if (Found) CopyMem(Number, Value, sizeof(UINT16));
  FreePool(Value);
  return Found;
}

// The last node before the end of a handle's device path, or NULL for a path that is
// malformed or holds only the end node.
CONST EFI_DEVICE_PATH_PROTOCOL *LastDevicePathNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!IsDevicePathValid(Path, kHandlePathMaxSize)) return nullptr;
  CONST EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    Last = Node;
  }
  return Last;
}

// The file system on the partition whose device path ends in exactly Partition.
EFI_HANDLE FindFileSystemByPartition(IN CONST HARDDRIVE_DEVICE_PATH *Partition) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &kBlockIoProtocolGuid, nullptr, &HandleCount, &Handles))) {
    return nullptr;
  }
  UINTN WantedLength = DevicePathNodeLength(Partition);
  EFI_HANDLE Result = nullptr;
  for (UINTN Index = 0; Index < HandleCount && Result == nullptr; ++Index) {
    VOID *FileSystem = nullptr;
    VOID *Path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &kSimpleFileSystemProtocolGuid, &FileSystem)) ||
        EFI_ERROR(gBS->HandleProtocol(Handles[Index], &kDevicePathProtocolGuid, &Path))) {
      continue;
    }
    CONST EFI_DEVICE_PATH_PROTOCOL *Last = LastDevicePathNode(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
    if (Last == nullptr) continue;
    // Nodes of different lengths differ in their length field already; comparing only
    // equal lengths never reads past the shorter node.
    UINTN Length = DevicePathNodeLength(Last);
    if (Length == WantedLength && CompareMem(Last, Partition, Length) == 0) Result = Handles[Index];
  }
  FreePool(Handles);
  return Result;
}

}  // namespace

EFI_STATUS GetBootOptionFilePath(IN CONST VOID *Option, IN UINTN OptionSize,
                                 OUT CONST EFI_DEVICE_PATH_PROTOCOL **FilePath, OUT UINTN *FilePathSize) {
  if (Option == nullptr || FilePath == nullptr || FilePathSize == nullptr) return EFI_INVALID_PARAMETER;
  CONST auto *Bytes = static_cast<CONST UINT8 *>(Option);
  // The description is read byte-wise: the variable need not be CHAR16-aligned.
  UINTN PathOffset = 0;
  for (UINTN Offset = kLoadOptionDescriptionOffset;
       OptionSize >= sizeof(CHAR16) && Offset <= OptionSize - sizeof(CHAR16); Offset += sizeof(CHAR16)) {
    if (Bytes[Offset] == 0 && Bytes[Offset + 1] == 0) {
      PathOffset = Offset + sizeof(CHAR16);
      break;
    }
  }
  if (PathOffset == 0) return EFI_INVALID_PARAMETER;
  CONST auto *Path = reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Bytes + PathOffset);
  UINTN PathSize = GetDevicePathSizeBounded(Path, OptionSize - PathOffset);
  if (PathSize == 0) return EFI_INVALID_PARAMETER;
  *FilePath = Path;
  *FilePathSize = PathSize;
  return EFI_SUCCESS;
}

EFI_HANDLE FindBootFileSystem(VOID) {
  UINT16 OptionNumber = 0;
  if (!ReadFirstBootNumber(u"BootNext", &OptionNumber) && !ReadFirstBootNumber(u"BootOrder", &OptionNumber)) {
    return nullptr;
  }
  CHAR16 OptionName[9];
  (void)UnicodeSPrintAsciiFormat(OptionName, sizeof(OptionName), "Boot%4X", static_cast<UINT32>(OptionNumber));

  VOID *Option = nullptr;
  UINTN OptionSize = 0;
  if (EFI_ERROR(GetEfiGlobalVariable2(OptionName, &Option, &OptionSize)) || Option == nullptr) return nullptr;

  EFI_HANDLE Result = nullptr;
  CONST EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr;
  UINTN FilePathSize = 0;
  if (!EFI_ERROR(GetBootOptionFilePath(Option, OptionSize, &FilePath, &FilePathSize))) {
    if (DevicePathType(FilePath) == MEDIA_DEVICE_PATH && DevicePathSubType(FilePath) == MEDIA_HARDDRIVE_DP) {
      // A hard-drive node of another length is not one; it is compared as a whole.
      if (DevicePathNodeLength(FilePath) == sizeof(HARDDRIVE_DEVICE_PATH)) {
        HARDDRIVE_DEVICE_PATH Partition;
        CopyMem(&Partition, FilePath, sizeof(Partition));
        Result = FindFileSystemByPartition(&Partition);
      }
    } else {
      auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
      EFI_HANDLE Handle = nullptr;
      if (!EFI_ERROR(gBS->LocateDevicePath(&kSimpleFileSystemProtocolGuid, &Remaining, &Handle))) {
        Result = Handle;
      }
    }
  }
  FreePool(Option);
  return Result;
}

EFI_STATUS OpenFileSystemRoot(IN EFI_HANDLE FileSystem, OUT EFI_FILE_PROTOCOL **Root) {
  if (FileSystem == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(FileSystem, &kSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status)) return Status;
  return Volume->OpenVolume(Volume, Root);
}

EFI_STATUS ReadFileFully(IN EFI_FILE_PROTOCOL *File, OUT VOID *Buffer, IN UINTN Size, OUT UINTN *BytesRead) {
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  UINTN Done = 0;
  *BytesRead = 0;
  // Every round either ends the loop or moves on by at least one byte.
  while (Done < Size) {
    UINTN Chunk = Size - Done;
    EFI_STATUS Status = File->Read(File, &Chunk, Bytes + Done);
    if (EFI_ERROR(Status)) return Status;
    if (Chunk == 0) break;
    if (Chunk > Size - Done) return EFI_DEVICE_ERROR;  // claims more than it was given room for
    Done += Chunk;
  }
  *BytesRead = Done;
  return EFI_SUCCESS;
}
