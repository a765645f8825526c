// The backup copy of a memory capsule in the root of the boot file system, kept while the
// capsule is applied so that an update cut short is applied again at the next boot.
#include "capsule_update/capsule_backup.h"

#include "capsule_update/boot_file_system.h"
#include "capsule_update/capsule_internal.h"
#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/simple_file_system.h"

namespace {

// An EFI_FILE_INFO larger than this is not one a file system hands out for one file.
constexpr UINTN kFileInfoMaxSize = 0x4000;

CHAR16 *BackupFileName() {
  return const_cast<CHAR16 *>(CAPSULE_BACKUP_FILE_NAME);
}

// Writes Size bytes in pieces of at most CAPSULE_BACKUP_WRITE_PIECE. A Write that reports
// success without taking a byte, or more bytes than it was given, ends the loop as a
// device error: the loop could otherwise never finish.
[[nodiscard]] EFI_STATUS WriteInPieces(IN EFI_FILE_PROTOCOL *File, IN CONST UINT8 *Bytes, IN UINTN Size) {
  UINTN Done = 0;
  while (Done < Size) {
    UINTN Piece = Size - Done < CAPSULE_BACKUP_WRITE_PIECE ? Size - Done : CAPSULE_BACKUP_WRITE_PIECE;
    UINTN Written = Piece;
    EFI_STATUS Status = File->Write(File, &Written, const_cast<UINT8 *>(Bytes + Done));
    if (EFI_ERROR(Status)) return Status;
    if (Written == 0 || Written > Piece) return EFI_DEVICE_ERROR;
    Done += Written;
  }
  return EFI_SUCCESS;
}

// The size of the open file from its EFI_FILE_INFO (low 32 bits of FileSize).
[[nodiscard]] EFI_STATUS GetBackupFileSize(IN EFI_FILE_PROTOCOL *File, OUT UINTN *FileSize) {
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &gCapsuleGuids.FileInfo, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  if (InfoSize < SIZE_OF_EFI_FILE_INFO || InfoSize > kFileInfoMaxSize) return EFI_VOLUME_CORRUPTED;
  auto *Info = static_cast<EFI_FILE_INFO *>(AllocatePool(InfoSize));
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Returned = InfoSize;
  Status = File->GetInfo(File, &gCapsuleGuids.FileInfo, &Returned, Info);
  if (!EFI_ERROR(Status) && Returned < SIZE_OF_EFI_FILE_INFO) Status = EFI_VOLUME_CORRUPTED;
  if (!EFI_ERROR(Status)) *FileSize = static_cast<UINT32>(Info->FileSize);
  FreePool(Info);
  return Status;
}

}  // namespace

BOOLEAN IsCapsuleBackupComplete(IN CONST VOID *Data, IN UINTN Size) {
  if (Data == nullptr || Size < sizeof(EFI_CAPSULE_HEADER)) return FALSE;
  EFI_CAPSULE_HEADER Header;
  CopyMem(&Header, Data, sizeof(Header));
  return Header.CapsuleImageSize >= sizeof(EFI_CAPSULE_HEADER) && Header.CapsuleImageSize <= Size ? TRUE : FALSE;
}

EFI_STATUS WriteCapsuleBackup(IN CONST VOID *Capsule, IN UINTN Size) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = OpenFileSystemRoot(mCapsule.BackupFileSystem, &Root);
  if (EFI_ERROR(Status)) return Status;

  // An earlier copy goes first. Written over in place, a copy cut short by a power loss
  // would pair this capsule's header with the old capsule's tail and look whole.
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, BackupFileName(), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (!EFI_ERROR(Status)) {
    Status = File->Delete(File);
    if (Status != EFI_SUCCESS) {
      (void)Root->Close(Root);
      return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
    }
  }

  Status =
      Root->Open(Root, &File, BackupFileName(), EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR(Status)) {
    (void)Root->Close(Root);
    return Status;
  }
  Status = WriteInPieces(File, static_cast<CONST UINT8 *>(Capsule), Size);
  if (!EFI_ERROR(Status)) Status = File->Flush(File);
  if (EFI_ERROR(Status)) {
    // A partial copy can never be applied; leave no file that claims otherwise.
    (void)File->Delete(File);
  } else {
    (void)File->Close(File);
  }
  (void)Root->Close(Root);
  return Status;
}

EFI_STATUS ReadCapsuleBackup(OUT VOID **Buffer, OUT UINTN *Size) {
  *Buffer = nullptr;
  *Size = 0;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = OpenFileSystemRoot(mCapsule.BackupFileSystem, &Root);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, BackupFileName(), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    (void)Root->Close(Root);
    return Status;
  }

  UINTN FileSize = 0;
  BOOLEAN Partial = FALSE;
  Status = GetBackupFileSize(File, &FileSize);
  if (!EFI_ERROR(Status) && FileSize != 0) {
    VOID *Data = AllocateZeroPool(FileSize);
    UINTN BytesRead = 0;
    if (Data == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      Status = ReadFileFully(File, Data, FileSize, &BytesRead);
      // A copy cut short by a power loss is shorter than its header says: it must never
      // reach ProcessCapsule.
      if (!EFI_ERROR(Status) && !IsCapsuleBackupComplete(Data, BytesRead)) {
        Partial = TRUE;
        Status = EFI_VOLUME_CORRUPTED;
      }
    }
    if (EFI_ERROR(Status)) {
      FreePool(Data);
    } else {
      *Buffer = Data;
      *Size = BytesRead;
    }
  }
  if (Partial) {
    // A partial copy can never be applied; it goes now rather than being met at every
    // boot. Reopened for writing: the read-only handle cannot delete.
    (void)File->Close(File);
    (void)DeleteCapsuleBackup();
  } else {
    (void)File->Close(File);
  }
  (void)Root->Close(Root);
  return Status;
}

EFI_STATUS DeleteCapsuleBackup(VOID) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = OpenFileSystemRoot(mCapsule.BackupFileSystem, &Root);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, BackupFileName(), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (Status == EFI_NOT_FOUND) {
    Status = EFI_SUCCESS;
  } else if (!EFI_ERROR(Status)) {
    Status = File->Delete(File);
  }
  (void)Root->Close(Root);
  return Status;
}
