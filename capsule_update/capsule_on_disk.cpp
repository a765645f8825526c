// Capsules that an operating system left as files in \EFI\UpdateCapsule of the boot disk.
#include "capsule_update/capsule_on_disk.h"

#include "capsule_update/boot_file_system.h"
#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_guids.h"
#include "capsule_update/capsule_processing.h"
#include "common/lib/base_lib.h"
#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/sort_lib.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/simple_file_system.h"

namespace {

// Attributes that keep a file from being opened, applied or deleted.
constexpr UINT64 kSkippedFileAttributes =
    EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_RESERVED | EFI_FILE_DIRECTORY;

constexpr UINTN kListingInitialEntries = 100;
constexpr UINTN kListingGrowthEntries = 50;

BOOLEAN IsName(IN CONST CHAR16 *Name, IN CONST CHAR16 *Wanted) {
  return StrCmp(Name, Wanted) == 0 ? TRUE : FALSE;
}

// Index of the extension separator (the last full stop at index 1 or later), or Length
// when the name has no extension.
UINTN ExtensionSeparator(IN CONST CHAR16 *Name, IN UINTN Length) {
  for (UINTN Index = Length; Index > 1; --Index) {
    if (Name[Index - 1] == u'.') return Index - 1;
  }
  return Length;
}

// CompareTextPadded over two counted runs of text; the shorter run reads as padded with
// spaces, without building the padded copy.
INTN CompareCountedText(IN CONST CHAR16 *A, IN UINTN LengthA, IN CONST CHAR16 *B, IN UINTN LengthB) {
  UINTN Length = LengthA > LengthB ? LengthA : LengthB;
  for (UINTN Index = 0; Index < Length; ++Index) {
    UINT16 CharA = FoldToUpper(Index < LengthA ? A[Index] : u' ');
    UINT16 CharB = FoldToUpper(Index < LengthB ? B[Index] : u' ');
    if (CharA != CharB) return static_cast<INTN>(CharA) - static_cast<INTN>(CharB);
  }
  return 0;
}

// Appends Entry, growing the listing by kListingGrowthEntries when it is full. FALSE when
// the pool cannot hold a bigger listing.
BOOLEAN AppendEntry(IN OUT EFI_FILE_INFO ***Listing, IN OUT UINTN *Capacity, IN OUT UINTN *Count,
                    IN EFI_FILE_INFO *Entry) {
  if (*Count == *Capacity) {
    UINTN NewCapacity = *Capacity + kListingGrowthEntries;
    auto **Grown = static_cast<EFI_FILE_INFO **>(AllocatePool(NewCapacity * sizeof(EFI_FILE_INFO *)));
    if (Grown == nullptr) return FALSE;
    CopyMem(Grown, *Listing, *Count * sizeof(EFI_FILE_INFO *));
    FreePool(*Listing);
    *Listing = Grown;
    *Capacity = NewCapacity;
  }
  (*Listing)[(*Count)++] = Entry;
  return TRUE;
}

// The next directory entry by the buffer-too-small protocol; NULL at the end of the
// directory or on a read error. *Valid is FALSE for an entry that was read but is
// malformed (the caller drops it and reads on).
EFI_FILE_INFO *ReadDirectoryEntry(IN EFI_FILE_PROTOCOL *Directory, OUT BOOLEAN *Valid) {
  *Valid = FALSE;
  UINTN Size = 0;
  EFI_STATUS Status = Directory->Read(Directory, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;  // end of directory or an error
  if (Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || Size > CAPSULE_DIRECTORY_ENTRY_MAX_SIZE) return nullptr;
  auto *Entry = static_cast<EFI_FILE_INFO *>(AllocatePool(Size));
  if (Entry == nullptr) return nullptr;
  UINTN Returned = Size;
  Status = Directory->Read(Directory, &Returned, Entry);
  if (EFI_ERROR(Status) || Returned == 0) {
    FreePool(Entry);
    return nullptr;
  }
  *Valid = Returned <= Size && IsDirectoryEntryValid(Entry, Returned) ? TRUE : FALSE;
  return Entry;
}

}  // namespace

BOOLEAN IsDirectoryEntryValid(IN CONST EFI_FILE_INFO *Entry, IN UINTN BufferSize) {
  if (Entry == nullptr || BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return FALSE;
  UINT64 Size = Entry->Size;
  if (Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || Size > BufferSize) return FALSE;
  UINTN NameMax = static_cast<UINTN>((Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16));
  CONST auto *Name = reinterpret_cast<CONST UINT8 *>(Entry) + SIZE_OF_EFI_FILE_INFO;
  for (UINTN Index = 0; Index < NameMax; ++Index) {
    if (Name[2 * Index] == 0 && Name[2 * Index + 1] == 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN IsPlainFileName(IN CONST CHAR16 *Name) {
  if (Name == nullptr || Name[0] == 0 || IsName(Name, u".") || IsName(Name, u"..")) return FALSE;
  for (CONST CHAR16 *Char = Name; *Char != 0; ++Char) {
    if (*Char == u'\\' || *Char == u'/') return FALSE;
  }
  return TRUE;
}

CHAR16 FoldToUpper(IN CHAR16 Char) {
  if (Char >= u'a' && Char <= u'z') return static_cast<CHAR16>(Char - 0x20);
  if (Char >= 0x00E0 && Char <= 0x00FE && Char != 0x00F7) return static_cast<CHAR16>(Char - 0x20);
  return Char;
}

INTN CompareTextPadded(IN CONST CHAR16 *A, IN CONST CHAR16 *B) {
  return CompareCountedText(A, StrLen(A), B, StrLen(B));
}

INTN CompareFileNames(IN CONST CHAR16 *A, IN CONST CHAR16 *B) {
  UINTN LengthA = StrLen(A);
  UINTN LengthB = StrLen(B);
  UINTN DotA = ExtensionSeparator(A, LengthA);
  UINTN DotB = ExtensionSeparator(B, LengthB);
  BOOLEAN HasExtensionA = DotA < LengthA ? TRUE : FALSE;
  BOOLEAN HasExtensionB = DotB < LengthB ? TRUE : FALSE;

  if (!HasExtensionA && !HasExtensionB) return CompareCountedText(A, LengthA, B, LengthB);
  // A name without extension sorts right before the names that have it as their base.
  if (!HasExtensionA) return CompareCountedText(A, LengthA, B, DotB) <= 0 ? -1 : 1;
  if (!HasExtensionB) return CompareCountedText(A, DotA, B, LengthB) < 0 ? -1 : 1;
  INTN Result = CompareCountedText(A, DotA, B, DotB);
  if (Result != 0) return Result;
  return CompareCountedText(A + DotA + 1, LengthA - DotA - 1, B + DotB + 1, LengthB - DotB - 1);
}

INTN EFIAPI CompareDirectoryEntries(IN CONST VOID *A, IN CONST VOID *B) {
  CONST EFI_FILE_INFO *EntryA = *static_cast<EFI_FILE_INFO * CONST *>(A);
  CONST EFI_FILE_INFO *EntryB = *static_cast<EFI_FILE_INFO * CONST *>(B);
  if (IsName(EntryA->FileName, u"..")) return -1;
  if (IsName(EntryB->FileName, u"..")) return 1;
  BOOLEAN DirectoryA = (EntryA->Attribute & EFI_FILE_DIRECTORY) != 0 ? TRUE : FALSE;
  BOOLEAN DirectoryB = (EntryB->Attribute & EFI_FILE_DIRECTORY) != 0 ? TRUE : FALSE;
  if (DirectoryA != DirectoryB) return DirectoryA ? -1 : 1;
  return CompareFileNames(EntryA->FileName, EntryB->FileName);
}

EFI_FILE_INFO **ListCapsuleDirectory(IN EFI_FILE_PROTOCOL *Directory) {
  UINTN Capacity = kListingInitialEntries;
  UINTN Count = 0;
  auto **Listing = static_cast<EFI_FILE_INFO **>(AllocatePool(Capacity * sizeof(EFI_FILE_INFO *)));
  if (Listing == nullptr) return nullptr;

  // Bounded by the most entries a directory holds, so a volume that never reports the
  // end cannot keep the loop going.
  for (UINTN Reads = 0; Reads < CAPSULE_DIRECTORY_MAX_ENTRIES; ++Reads) {
    BOOLEAN Valid = FALSE;
    EFI_FILE_INFO *Entry = ReadDirectoryEntry(Directory, &Valid);
    if (Entry == nullptr) break;
    BOOLEAN Listed =
        Valid && !IsName(Entry->FileName, u".") && (Entry->Attribute & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM)) == 0;
    if (!Listed) {
      FreePool(Entry);
      continue;
    }
    if (!AppendEntry(&Listing, &Capacity, &Count, Entry)) {
      FreePool(Entry);
      break;
    }
  }

  PerformQuickSort(Listing, Count, sizeof(EFI_FILE_INFO *), CompareDirectoryEntries);
  // The terminator needs a slot of its own; without pool for it the last entry gives way.
  if (Count == Capacity) {
    auto **Grown = static_cast<EFI_FILE_INFO **>(AllocatePool((Capacity + 1) * sizeof(EFI_FILE_INFO *)));
    if (Grown != nullptr) {
      CopyMem(Grown, Listing, Count * sizeof(EFI_FILE_INFO *));
      FreePool(Listing);
      Listing = Grown;
    } else {
      FreePool(Listing[--Count]);
    }
  }
  Listing[Count] = nullptr;
  return Listing;
}

VOID ProcessCapsuleFile(IN EFI_FILE_PROTOCOL *Directory, IN EFI_FILE_INFO *Entry) {
  if ((Entry->Attribute & kSkippedFileAttributes) != 0) return;
  // The name comes from the volume; one that reaches outside the directory is not opened.
  if (!IsPlainFileName(Entry->FileName)) return;
  UINT64 FileSize = Entry->FileSize;
  if (FileSize == 0) return;

  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(Directory->Open(Directory, &File, Entry->FileName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    return;
  }
  auto *Buffer = static_cast<UINT8 *>(AllocatePool(static_cast<UINTN>(FileSize)));
  if (Buffer == nullptr) {
    (void)File->Close(File);
    return;
  }
  UINTN BytesRead = 0;
  if (EFI_ERROR(ReadFileFully(File, Buffer, static_cast<UINTN>(FileSize), &BytesRead)) || BytesRead == 0) {
    FreePool(Buffer);
    (void)File->Close(File);
    return;
  }

  EFI_CAPSULE_HEADER Header;
  ZeroMem(&Header, sizeof(Header));
  if (BytesRead >= sizeof(Header)) CopyMem(&Header, Buffer, sizeof(Header));
  if (BytesRead < sizeof(Header) || BytesRead != Header.CapsuleImageSize) {
    (void)File->Delete(File);
  } else if (IsGuidInTable(Header.CapsuleGuid, kFlashImageCapsuleGuids)) {
    CHAR16 *Name = static_cast<CHAR16 *>(AllocateCopyPool(StrSize(Entry->FileName), Entry->FileName));
    if (Name != nullptr) {
      FreePool(mCapsule.FlashImageName);
      mCapsule.FlashImageName = Name;
      mCapsule.FlashImageSize = BytesRead;
    }
    (void)File->Close(File);
  } else {
    // The file goes whatever became of its capsule, so it is not retried at every boot.
    (void)ProcessCapsule(reinterpret_cast<CONST EFI_CAPSULE_HEADER *>(Buffer), BytesRead, Entry->FileName, FALSE);
    (void)File->Delete(File);
  }
  FreePool(Buffer);
}

VOID ProcessCapsulesOnDisk(VOID) {
  UINT64 OsIndications = 0;
  UINT32 Attributes = 0;
  UINTN Size = sizeof(OsIndications);
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(u"OsIndications"), &kGlobalVariableGuid, &Attributes, &Size,
                                       &OsIndications);
  if (EFI_ERROR(Status) || (OsIndications & EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED) == 0) return;
  // Consumed before any file is touched, so an interrupted run does not restart by itself.
  OsIndications &= ~EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED;
  Status =
      gRT->SetVariable(const_cast<CHAR16 *>(u"OsIndications"), &kGlobalVariableGuid, Attributes, Size, &OsIndications);
  if (EFI_ERROR(Status)) return;

  mCapsule.CapsuleFileSystem = FindBootFileSystem();
  if (mCapsule.CapsuleFileSystem == nullptr) return;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(OpenFileSystemRoot(mCapsule.CapsuleFileSystem, &Root))) return;
  EFI_FILE_PROTOCOL *Directory = nullptr;
  if (EFI_ERROR(Root->Open(Root, &Directory, const_cast<CHAR16 *>(u"\\EFI\\UpdateCapsule"), EFI_FILE_MODE_READ, 0))) {
    (void)Root->Close(Root);
    return;
  }

  EFI_FILE_INFO **Listing = ListCapsuleDirectory(Directory);
  if (Listing != nullptr) {
    for (UINTN Index = 0; Listing[Index] != nullptr; ++Index) {
      ProcessCapsuleFile(Directory, Listing[Index]);
      FreePool(Listing[Index]);
    }
    FreePool(Listing);
  }
  (void)Directory->Close(Directory);
  (void)Root->Close(Root);
}
