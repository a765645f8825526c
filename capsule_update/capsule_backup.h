// Checks the backup file's content must pass before it is handed on.
#pragma once

#include "common/uefi/base.h"

// Bytes handed to each Write of the backup file.
#define CAPSULE_BACKUP_WRITE_PIECE 4096u

// TRUE when Size bytes at Data hold a whole capsule: a capsule header whose
// CapsuleImageSize covers the header and lies within Size. A backup cut short by a power
// loss fails this.
BOOLEAN IsCapsuleBackupComplete(IN CONST VOID *Data, IN UINTN Size);
