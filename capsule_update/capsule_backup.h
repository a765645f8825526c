// The backup copy of a memory capsule in the root of BackupFileSystem.
#pragma once

#include "common/uefi/base.h"

// Bytes handed to each Write of the backup file.
#define CAPSULE_BACKUP_WRITE_PIECE 4096u

// TRUE when Size bytes at Data hold a whole capsule: a capsule header whose
// CapsuleImageSize covers the header and lies within Size. A backup cut short by a power
// loss fails this.
BOOLEAN IsCapsuleBackupComplete(IN CONST VOID *Data, IN UINTN Size);

// The three work on mCapsule.BackupFileSystem, which the caller has set.
[[nodiscard]] EFI_STATUS WriteCapsuleBackup(IN CONST VOID *Capsule, IN UINTN Size);
// On success *Buffer is a new pool buffer (NULL when there is no usable copy) of *Size
// bytes. A copy that can never be applied is deleted; one that could not be read stays.
[[nodiscard]] EFI_STATUS ReadCapsuleBackup(OUT VOID **Buffer, OUT UINTN *Size);
// Deletes the copy under both its names; a missing file counts as success.
[[nodiscard]] EFI_STATUS DeleteCapsuleBackup(VOID);
