// The file system the machine is about to boot from, and the file access the capsule
// steps share.
#pragma once

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"

struct EFI_FILE_PROTOCOL;

// Locates the FilePathList of an EFI_LOAD_OPTION of OptionSize bytes. Refuses an option
// too short for its fixed fields, a description without its NUL, and a path whose nodes
// are shorter than a node header, run past the option or never reach an end node.
// On success *FilePath points into Option and *FilePathSize counts the path with its end
// node.
[[nodiscard]] EFI_STATUS GetBootOptionFilePath(IN CONST VOID *Option, IN UINTN OptionSize,
                                               OUT CONST EFI_DEVICE_PATH_PROTOCOL **FilePath, OUT UINTN *FilePathSize);

// Opens the root directory of the EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on FileSystem.
[[nodiscard]] EFI_STATUS OpenFileSystemRoot(IN EFI_HANDLE FileSystem, OUT EFI_FILE_PROTOCOL **Root);

// Reads from the file's position until Size bytes are in Buffer or the file ends; short
// reads are continued, so a file system that hands out a file in pieces still delivers
// all of it. *BytesRead says how much arrived.
[[nodiscard]] EFI_STATUS ReadFileFully(IN EFI_FILE_PROTOCOL *File, OUT VOID *Buffer, IN UINTN Size,
                                       OUT UINTN *BytesRead);

// The handle of the boot file system named by BootNext, else the first BootOrder entry;
// NULL when there is none.
EFI_HANDLE FindBootFileSystem(VOID);
