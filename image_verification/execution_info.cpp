// The image execution information table. Each append builds a new table and installs it
// before the old one is freed, so a reader holding the old pointer sees a whole table.
#include "image_verification/execution_info.h"

#include "common/lib/base_lib.h"
#include "common/lib/base_memory.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/image_authentication.h"
#include "image_verification/signature_service_protocol.h"

namespace {

constexpr EFI_GUID kImageExecutionInfoTableGuid = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr EFI_GUID kCertX509Guid = EFI_CERT_X509_GUID;
// BuildSignatureList places the payload this many bytes into the buffer and adds the same amount
// to the size it reports.
constexpr UINTN kListHeaderSize = sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_SIGNATURE_DATA);

// The size is in bytes and includes the terminator: a three-character name takes 8, and a null
// name takes 2, the same as an empty one. AddImageExecutionInfo relies on that to write a
// terminated name into each entry.
UINTN NameSizeOf(IN CONST CHAR16 *Name) {
  if (Name == nullptr) return sizeof(CHAR16);
  UINTN Length = 0;
  while (Name[Length] != 0) ++Length;
  return (Length + 1) * sizeof(CHAR16);
}

// The copy lets callers read a field at any alignment; they must know that four bytes are there.
UINT32 Read32(IN CONST UINT8 *Bytes) {
  UINT32 Value;
  CopyMem(&Value, Bytes, sizeof(Value));
  return Value;
}

// Bytes of the table's header and entries; each entry is trusted no further than the
// table's own sizes allow (an entry too small for its header ends the count).
UINTN TableSize(IN CONST UINT8 *Table) {
  UINTN Count;
  CopyMem(&Count, Table, sizeof(Count));
  // The sum starts past the table header, so the result is also the offset at which the next entry
  // is appended. With an 8-byte header and entries of 60 and 100 bytes it is 168.
  UINTN Size = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINT32 InfoSize = Read32(Table + Size + offsetof(EFI_IMAGE_EXECUTION_INFO, InfoSize));
    // An InfoSize of 0 would leave Size where it is and read the same entry again for the rest of
    // the count.
    if (InfoSize < sizeof(EFI_IMAGE_EXECUTION_INFO)) break;
    Size += InfoSize;
  }
  return Size;
}

// An entry with the same name whose signature list starts with the same type, entry size
// and first entry.
BOOLEAN IsDuplicate(IN CONST UINT8 *Table, IN CONST CHAR16 *Name, IN UINTN NameSize, IN UINTN DevicePathSize,
                    IN CONST EFI_SIGNATURE_LIST *Signature) {
  UINTN Count;
  CopyMem(&Count, Table, sizeof(Count));
  CONST UINT8 *Entry = Table + sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  // Widened to 64 bits so that a huge 32-bit size cannot wrap the sum it is compared in below.
  UINT64 SignatureSize = Signature->SignatureSize;
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINT32 InfoSize = Read32(Entry + offsetof(EFI_IMAGE_EXECUTION_INFO, InfoSize));
    if (InfoSize < sizeof(EFI_IMAGE_EXECUTION_INFO)) break;
    // An entry stores only its total size, so the place of its signature list is worked out from
    // the new entry's name and path sizes: with an 8-byte header, an 8-byte name and a 40-byte
    // path it is offset 56. The path bytes themselves are not compared.
    UINT64 SignatureAt = sizeof(EFI_IMAGE_EXECUTION_INFO) + NameSize + DevicePathSize;
    // The order matters: the first test keeps the name comparison inside the entry, and the last
    // does the same for the signature comparisons. NameSize covers the terminator, so a name that
    // is only a prefix of another does not match.
    if (InfoSize > NameSize + sizeof(EFI_IMAGE_EXECUTION_INFO) &&
        CompareMem(Entry + sizeof(EFI_IMAGE_EXECUTION_INFO), Name, NameSize) == 0 &&
        InfoSize >= SignatureAt + sizeof(EFI_SIGNATURE_LIST) + SignatureSize) {
      // Compared bytewise: entries follow one another at any byte offset.
      CONST UINT8 *Existing = Entry + SignatureAt;
      CONST auto *New = reinterpret_cast<CONST UINT8 *>(Signature);
      if (CompareMem(Existing + offsetof(EFI_SIGNATURE_LIST, SignatureType), New, sizeof(EFI_GUID)) == 0 &&
          CompareMem(Existing + offsetof(EFI_SIGNATURE_LIST, SignatureSize),
                     New + offsetof(EFI_SIGNATURE_LIST, SignatureSize), sizeof(UINT32)) == 0 &&
          CompareMem(Existing + sizeof(EFI_SIGNATURE_LIST), New + sizeof(EFI_SIGNATURE_LIST), SignatureSize) == 0)
        return TRUE;
    }
    Entry += InfoSize;
  }
  return FALSE;
}

}  // namespace

VOID AddImageExecutionInfo(IN UINT32 Action, IN CONST CHAR16 *Name OPTIONAL,
                           IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL, IN CONST VOID *Signature OPTIONAL,
                           IN UINTN SignatureSize) {
  if (DevicePath == nullptr) return;
  UINTN NameSize = NameSizeOf(Name);
  UINTN DevicePathSize = GetDevicePathSize(DevicePath);
  if (DevicePathSize == 0) return;
  // A size without a pointer is ignored, and the image is still recorded, just without a
  // signature.
  if (Signature == nullptr) SignatureSize = 0;
  // List must not be read before the check below has shown that a whole list header is there; its
  // second test subtracts rather than adds, so a large claimed size cannot wrap.
  auto *List = static_cast<CONST EFI_SIGNATURE_LIST *>(Signature);
  // A list too short for the header and one entry it claims carries no signature.
  if (SignatureSize != 0 &&
      (SignatureSize < sizeof(EFI_SIGNATURE_LIST) || SignatureSize - sizeof(EFI_SIGNATURE_LIST) < List->SignatureSize))
    return;

  VOID *Current = nullptr;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&kImageExecutionInfoTableGuid, &Current))) Current = nullptr;
  auto *OldTable = static_cast<UINT8 *>(Current);
  // With no table yet, the new one is still laid out as a header followed by the entry, so the
  // append offset is OldSize in both cases.
  UINTN OldSize = OldTable != nullptr ? TableSize(OldTable) : sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  // An entry without a name or without a signature is never treated as a duplicate, so repeating
  // such a call adds another entry.
  if (OldTable != nullptr && Name != nullptr && SignatureSize != 0 &&
      IsDuplicate(OldTable, Name, NameSize, DevicePathSize, List))
    return;

  UINT64 InfoSize = sizeof(EFI_IMAGE_EXECUTION_INFO) + static_cast<UINT64>(NameSize) + DevicePathSize + SignatureSize;
  // The entry's InfoSize field has 32 bits; a larger sum would be cut off and mislead whoever
  // walks the table.
  if (InfoSize > 0xFFFFFFFFu) return;
  auto *NewTable = static_cast<UINT8 *>(AllocateRuntimePool(OldSize + static_cast<UINTN>(InfoSize)));
  // Running out of memory drops this record without telling the caller; the installed table stays
  // as it was.
  if (NewTable == nullptr) return;
  UINTN Count = 0;
  if (OldTable != nullptr) {
    CopyMem(NewTable, OldTable, OldSize);
    CopyMem(&Count, OldTable, sizeof(Count));
  }
  ++Count;
  CopyMem(NewTable, &Count, sizeof(Count));

  UINT8 *Entry = NewTable + OldSize;
  EFI_IMAGE_EXECUTION_INFO Header{Action, static_cast<UINT32>(InfoSize)};
  CopyMem(Entry, &Header, sizeof(Header));
  Entry += sizeof(Header);
  if (Name != nullptr) {
    CopyMem(Entry, Name, NameSize);
  } else {
    ZeroMem(Entry, NameSize);
  }
  Entry += NameSize;
  CopyMem(Entry, DevicePath, DevicePathSize);
  Entry += DevicePathSize;
  if (SignatureSize != 0) CopyMem(Entry, Signature, SignatureSize);

  (void)gBS->InstallConfigurationTable(const_cast<EFI_GUID *>(&kImageExecutionInfoTableGuid), NewTable);
  FreePool(OldTable);
}

// On success the caller owns the list and must free it. On failure List is null and ListSize is 0,
// because both are cleared first.
EFI_STATUS BuildSignatureList(IN CONST VOID *Data, IN UINTN DataSize, IN CONST EFI_GUID *SignatureType, OUT VOID **List,
                              OUT UINTN *ListSize) {
  *List = nullptr;
  *ListSize = 0;
  // Checked before the additions, so that both 32-bit size fields in the header can hold their
  // sums.
  if (DataSize > 0xFFFFFFFFu - kListHeaderSize) return EFI_INVALID_PARAMETER;
  auto *Bytes = static_cast<UINT8 *>(AllocateZeroPool(DataSize + kListHeaderSize));
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  // The last field is the size of the single entry. It equals the list size minus the list header,
  // which is exactly what the length check in AddImageExecutionInfo accepts.
  EFI_SIGNATURE_LIST Header{*SignatureType, static_cast<UINT32>(DataSize + kListHeaderSize), 0,
                            static_cast<UINT32>(DataSize + sizeof(EFI_SIGNATURE_DATA))};
  CopyMem(Bytes, &Header, sizeof(Header));
  CopyMem(Bytes + kListHeaderSize, Data, DataSize);
  *List = Bytes;
  *ListSize = DataSize + kListHeaderSize;
  return EFI_SUCCESS;
}

VOID AddCertificateListToExecutionInfo(IN CONST UINT8 *CertList, IN UINTN CertListSize, IN UINT32 Action,
                                       IN CONST CHAR16 *Name OPTIONAL,
                                       IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL) {
  if (CertList == nullptr || CertListSize == 0) return;
  // The first byte is the number of records, at most 255, and the records follow from byte 1.
  UINTN Count = CertList[0];
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINTN At = 1 + Index * sizeof(SIGNATURE_CERTIFICATE_RECORD);
    // A count larger than the data ends the walk at the last whole record; those before it are
    // already in the table. Testing At first keeps the subtraction from wrapping.
    if (At > CertListSize || CertListSize - At < sizeof(SIGNATURE_CERTIFICATE_RECORD)) break;
    SIGNATURE_CERTIFICATE_RECORD Record;
    CopyMem(&Record, CertList + At, sizeof(Record));
    VOID *List = nullptr;
    UINTN ListSize = 0;
    // A certificate that cannot be wrapped is skipped, and the following ones are still recorded.
    if (EFI_ERROR(BuildSignatureList(Record.CertPointer, Record.CertSize, &kCertX509Guid, &List, &ListSize))) continue;
    AddImageExecutionInfo(Action, Name, DevicePath, List, ListSize);
    // AddImageExecutionInfo copies the bytes into its table, so the temporary list is done with
    // whether or not an entry was added.
    FreePool(List);
  }
}
