// Helpers of the capsule-on-disk step that the tests and fuzz targets reach directly.
#pragma once

#include "common/uefi/base.h"

struct EFI_FILE_INFO;

// Directory reads bigger than this are not entries any file system hands out; the
// listing ends there rather than allocating what a hostile volume asks for.
#define CAPSULE_DIRECTORY_ENTRY_MAX_SIZE 0x4000u
// FAT holds at most 65536 entries in a directory; the listing stops reading there.
#define CAPSULE_DIRECTORY_MAX_ENTRIES 0x10000u

// TRUE when Entry (BufferSize bytes as Read returned them) is an EFI_FILE_INFO whose
// Size covers its header and lies within the buffer, and whose FileName ends in a NUL
// inside that Size.
BOOLEAN IsDirectoryEntryValid(IN CONST EFI_FILE_INFO *Entry, IN UINTN BufferSize);

// TRUE when Name can be opened relative to the capsule directory without leaving it:
// not empty, not "." or "..", and without a path separator.
BOOLEAN IsPlainFileName(IN CONST CHAR16 *Name);
