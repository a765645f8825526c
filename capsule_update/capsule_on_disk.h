// Capsule files that an operating system left in \\EFI\\UpdateCapsule: the disk step, the
// listing and its order.
#pragma once

#include "common/uefi/base.h"

struct EFI_FILE_INFO;
struct EFI_FILE_PROTOCOL;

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

// Consumes OsIndications bit 2, then applies and deletes each capsule file in listing
// order; a flash image file is left in place and remembered.
VOID ProcessCapsulesOnDisk(VOID);
// NULL-terminated pool array of pool EFI_FILE_INFO entries, sorted; NULL when nothing
// could be listed. The caller frees each entry and the array.
EFI_FILE_INFO **ListCapsuleDirectory(IN EFI_FILE_PROTOCOL *Directory);
VOID ProcessCapsuleFile(IN EFI_FILE_PROTOCOL *Directory, IN EFI_FILE_INFO *Entry);
// PerformQuickSort comparator: A and B point to elements of the listing (EFI_FILE_INFO *).
INTN EFIAPI CompareDirectoryEntries(IN CONST VOID *A, IN CONST VOID *B);
INTN CompareFileNames(IN CONST CHAR16 *A, IN CONST CHAR16 *B);
INTN CompareTextPadded(IN CONST CHAR16 *A, IN CONST CHAR16 *B);
CHAR16 FoldToUpper(IN CHAR16 Char);
