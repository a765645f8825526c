// The backup copy of a memory capsule in the root of the boot file system, kept while the
// capsule is applied so that an update cut short is applied again at the next boot.
#include "capsule_update/capsule_backup.h"

#include "capsule_update/boot_file_system.h"
#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_guids.h"
#include "common/lib/base_lib.h"
#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/simple_file_system.h"

namespace {

// The copy kept in the root of BackupFileSystem while a memory capsule is applied, and
// the name a new copy is written under whole before it takes over.
constexpr CHAR16 kBackupFileName[] = u"CapUptBkTemp";
constexpr CHAR16 kNextBackupFileName[] = u"CapUptBkNext";

// An EFI_FILE_INFO larger than this is not one a file system hands out for one file.
constexpr UINTN kFileInfoMaxSize = 0x4000;

CHAR16 *BackupFileName() {
  return const_cast<CHAR16 *>(kBackupFileName);
}
CHAR16 *NextBackupFileName() {
  return const_cast<CHAR16 *>(kNextBackupFileName);
}

// Deletes Name from Root; a missing file counts as deleted.
[[nodiscard]] EFI_STATUS DeleteNamed(IN EFI_FILE_PROTOCOL *Root, IN CHAR16 *Name) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  Status = File->Delete(File);
  // Delete's warning means the file stayed.
  return Status == EFI_SUCCESS ? EFI_SUCCESS : (EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR);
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
  EFI_STATUS Status = File->GetInfo(File, &kFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  if (InfoSize < SIZE_OF_EFI_FILE_INFO || InfoSize > kFileInfoMaxSize) return EFI_VOLUME_CORRUPTED;
  auto *Info = static_cast<EFI_FILE_INFO *>(AllocatePool(InfoSize));
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Returned = InfoSize;
  Status = File->GetInfo(File, &kFileInfoGuid, &Returned, Info);
  if (!EFI_ERROR(Status) && Returned < SIZE_OF_EFI_FILE_INFO) Status = EFI_VOLUME_CORRUPTED;
  if (!EFI_ERROR(Status)) *FileSize = static_cast<UINT32>(Info->FileSize);
  FreePool(Info);
  return Status;
}

// Renames the open File to Name through SetInfo on its own EFI_FILE_INFO.
[[nodiscard]] EFI_STATUS RenameOpenFile(IN EFI_FILE_PROTOCOL *File, IN CONST CHAR16 *Name) {
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &kFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  if (InfoSize < SIZE_OF_EFI_FILE_INFO || InfoSize > kFileInfoMaxSize) return EFI_VOLUME_CORRUPTED;
  UINTN NameSize = StrSize(Name);
  UINTN NewSize = SIZE_OF_EFI_FILE_INFO + NameSize;
  UINTN BufferSize = InfoSize > NewSize ? InfoSize : NewSize;
  auto *Info = static_cast<EFI_FILE_INFO *>(AllocateZeroPool(BufferSize));
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Returned = BufferSize;
  Status = File->GetInfo(File, &kFileInfoGuid, &Returned, Info);
  if (!EFI_ERROR(Status) && Returned < SIZE_OF_EFI_FILE_INFO) Status = EFI_VOLUME_CORRUPTED;
  if (!EFI_ERROR(Status)) {
    ZeroMem(reinterpret_cast<UINT8 *>(Info) + SIZE_OF_EFI_FILE_INFO, BufferSize - SIZE_OF_EFI_FILE_INFO);
    CopyMem(reinterpret_cast<UINT8 *>(Info) + SIZE_OF_EFI_FILE_INFO, Name, NameSize);
    Info->Size = NewSize;
    Status = File->SetInfo(File, &kFileInfoGuid, NewSize, Info);
  }
  FreePool(Info);
  return Status;
}

// Reads the backup copy Name. EFI_NOT_FOUND when there is none. A copy that can never be
// applied is deleted so that it is not met at every boot: an empty one reads as success
// without a buffer, one shorter than its header says as EFI_VOLUME_CORRUPTED. Any other
// error leaves the copy for the next boot.
[[nodiscard]] EFI_STATUS ReadBackupNamed(IN EFI_FILE_PROTOCOL *Root, IN CHAR16 *Name, OUT VOID **Buffer,
                                         OUT UINTN *Size) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;

  UINTN FileSize = 0;
  BOOLEAN Unusable = FALSE;
  Status = GetBackupFileSize(File, &FileSize);
  BOOLEAN Empty = !EFI_ERROR(Status) && FileSize == 0 ? TRUE : FALSE;
  if (!EFI_ERROR(Status) && FileSize != 0) {
    VOID *Data = AllocateZeroPool(FileSize);
    UINTN BytesRead = 0;
    if (Data == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      Status = ReadFileFully(File, Data, FileSize, &BytesRead);
      // A copy cut short by a power loss is shorter than its header says: it must never
      // reach ProcessCapsule.
      if (!EFI_ERROR(Status) && !IsCapsuleBackupComplete(Data, BytesRead)) Unusable = TRUE;
    }
    if (EFI_ERROR(Status) || Unusable) {
      FreePool(Data);
    } else {
      *Buffer = Data;
      *Size = BytesRead;
    }
  }
  (void)File->Close(File);
  if (!Unusable && !Empty) return Status;
  // Reopened for writing: the read-only handle cannot delete.
  (void)DeleteNamed(Root, Name);
  return Empty ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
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

  // The new copy is written whole under a second name before the old one goes, so that a
  // power cut at any point leaves one complete copy. A leftover under the second name is
  // removed first: written over in place, it would pair this capsule's header with an
  // older tail.
  Status = DeleteNamed(Root, NextBackupFileName());
  EFI_FILE_PROTOCOL *File = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = Root->Open(Root, &File, NextBackupFileName(),
                        EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  }
  if (EFI_ERROR(Status)) {
    (void)Root->Close(Root);
    return Status;
  }
  Status = WriteInPieces(File, static_cast<CONST UINT8 *>(Capsule), Size);
  if (!EFI_ERROR(Status)) Status = File->Flush(File);
  BOOLEAN Whole = !EFI_ERROR(Status) ? TRUE : FALSE;
  if (Whole) Status = DeleteNamed(Root, BackupFileName());
  if (!EFI_ERROR(Status)) Status = RenameOpenFile(File, BackupFileName());
  if (Whole) {
    // A whole copy that could not take its final name is still found under the second.
    (void)File->Close(File);
  } else {
    // A partial copy can never be applied; leave no file that claims otherwise.
    (void)File->Delete(File);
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
  // A complete copy under the second name is the newer one: the write was cut before it
  // took over the first name.
  Status = ReadBackupNamed(Root, NextBackupFileName(), Buffer, Size);
  if (Status == EFI_NOT_FOUND || Status == EFI_VOLUME_CORRUPTED || (Status == EFI_SUCCESS && *Buffer == nullptr)) {
    Status = ReadBackupNamed(Root, BackupFileName(), Buffer, Size);
  }
  (void)Root->Close(Root);
  return Status;
}

EFI_STATUS DeleteCapsuleBackup(VOID) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = OpenFileSystemRoot(mCapsule.BackupFileSystem, &Root);
  if (EFI_ERROR(Status)) return Status;
  Status = DeleteNamed(Root, NextBackupFileName());
  EFI_STATUS Primary = DeleteNamed(Root, BackupFileName());
  (void)Root->Close(Root);
  return EFI_ERROR(Status) ? Status : Primary;
}
