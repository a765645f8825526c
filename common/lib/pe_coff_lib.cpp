// PeCoffLoaderGetImageInfo: the image's headers, read through the caller's read function
// and checked against one another before anything is reported.
#include "common/lib/pe_coff_lib.h"

#include "common/lib/base_memory.h"
#include "common/uefi/pe_image.h"

namespace {

// The largest section table a header may declare (the COFF limit).
constexpr UINT32 kMaxSections = 96;

// Reads exactly Size bytes at Offset; a failed or short read is a truncated image.
[[nodiscard]] bool ReadExact(PE_COFF_LOADER_IMAGE_CONTEXT &Context, UINT64 Offset, UINTN Size, VOID *Buffer) {
  if (Offset > MAX_UINTN || Size > MAX_UINTN - Offset) return false;
  UINTN ReadSize = Size;
  const EFI_STATUS Status = Context.ImageRead(Context.Handle, static_cast<UINTN>(Offset), &ReadSize, Buffer);
  return !EFI_ERROR(Status) && ReadSize == Size;
}

// Whether the file holds the bytes [Offset, Offset + Size): their last one can be read.
[[nodiscard]] bool FileCovers(PE_COFF_LOADER_IMAGE_CONTEXT &Context, UINT64 Offset, UINT64 Size) {
  if (Size == 0) return true;
  UINT8 Byte = 0;
  return Offset + Size >= Offset && ReadExact(Context, Offset + Size - 1, 1, &Byte);
}

[[nodiscard]] EFI_STATUS Refuse(PE_COFF_LOADER_IMAGE_CONTEXT &Context, UINT32 Error) {
  Context.ImageError = Error;
  return EFI_UNSUPPORTED;
}

bool IsPowerOfTwo(UINT32 Value) {
  return Value != 0 && (Value & (Value - 1)) == 0;
}

// The fields both optional header kinds share, taken from whichever the image has.
struct OPTIONAL_FIELDS {
  UINT64 ImageBase;
  UINT32 AddressOfEntryPoint;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT16 Subsystem;
  UINT32 NumberOfRvaAndSizes;
  const EFI_IMAGE_DATA_DIRECTORY *Directories;
};

// The sections lie inside the image in memory and, where they have file data, in the file.
[[nodiscard]] EFI_STATUS CheckSections(PE_COFF_LOADER_IMAGE_CONTEXT &Context, UINT64 TableOffset, UINT32 Count,
                                       UINT64 ImageEnd, INT64 FileBias, UINT64 HeadersEnd, UINT64 *HighestEnd) {
  *HighestEnd = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    EFI_IMAGE_SECTION_HEADER Section;
    if (!ReadExact(Context, TableOffset + UINT64{Index} * sizeof Section, sizeof Section, &Section))
      return Refuse(Context, IMAGE_ERROR_IMAGE_READ);
    const UINT64 End = UINT64{Section.VirtualAddress} + Section.VirtualSize;
    if (End > ImageEnd) return Refuse(Context, IMAGE_ERROR_INVALID_IMAGE_SIZE);
    if (End > *HighestEnd) *HighestEnd = End;
    if (Section.SizeOfRawData == 0) continue;
    // Raw data lies behind the headers and within the file.
    const INT64 FileOffset = static_cast<INT64>(Section.PointerToRawData) + FileBias;
    if (FileOffset < 0 || static_cast<UINT64>(FileOffset) < HeadersEnd)
      return Refuse(Context, IMAGE_ERROR_SECTION_NOT_LOADED);
    if (!FileCovers(Context, static_cast<UINT64>(FileOffset), Section.SizeOfRawData))
      return Refuse(Context, IMAGE_ERROR_IMAGE_READ);
  }
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS GetPeInfo(PE_COFF_LOADER_IMAGE_CONTEXT &Context, UINT32 PeOffset) {
  EFI_IMAGE_FILE_HEADER File;
  if (!ReadExact(Context, UINT64{PeOffset} + 4, sizeof File, &File)) return Refuse(Context, IMAGE_ERROR_IMAGE_READ);
  const UINT64 OptionalOffset = UINT64{PeOffset} + 4 + sizeof File;
  UINT16 Magic = 0;
  if (File.SizeOfOptionalHeader < sizeof Magic || !ReadExact(Context, OptionalOffset, sizeof Magic, &Magic))
    return Refuse(Context, IMAGE_ERROR_IMAGE_READ);

  // Read no more of the optional header than the image declares, and no more than the
  // structure holds; what is missing stays zero and is checked below.
  OPTIONAL_FIELDS Fields;
  UINTN FixedSize;
  EFI_IMAGE_OPTIONAL_HEADER32 Pe32 = {};
  EFI_IMAGE_OPTIONAL_HEADER64 Pe64 = {};
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    FixedSize = offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
    const UINTN Size = File.SizeOfOptionalHeader < sizeof Pe32 ? File.SizeOfOptionalHeader : sizeof Pe32;
    if (File.SizeOfOptionalHeader < FixedSize || !ReadExact(Context, OptionalOffset, Size, &Pe32))
      return Refuse(Context, IMAGE_ERROR_IMAGE_READ);
    Fields = {Pe32.ImageBase,     Pe32.AddressOfEntryPoint, Pe32.SectionAlignment,
              Pe32.FileAlignment, Pe32.SizeOfImage,         Pe32.SizeOfHeaders,
              Pe32.Subsystem,     Pe32.NumberOfRvaAndSizes, Pe32.DataDirectory};
  } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    FixedSize = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
    const UINTN Size = File.SizeOfOptionalHeader < sizeof Pe64 ? File.SizeOfOptionalHeader : sizeof Pe64;
    if (File.SizeOfOptionalHeader < FixedSize || !ReadExact(Context, OptionalOffset, Size, &Pe64))
      return Refuse(Context, IMAGE_ERROR_IMAGE_READ);
    Fields = {Pe64.ImageBase,     Pe64.AddressOfEntryPoint, Pe64.SectionAlignment,
              Pe64.FileAlignment, Pe64.SizeOfImage,         Pe64.SizeOfHeaders,
              Pe64.Subsystem,     Pe64.NumberOfRvaAndSizes, Pe64.DataDirectory};
  } else {
    // Neither kind: no field can be read at a known offset.
    return Refuse(Context, IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE);
  }

  if (Fields.NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      File.SizeOfOptionalHeader < FixedSize + Fields.NumberOfRvaAndSizes * sizeof(EFI_IMAGE_DATA_DIRECTORY))
    return Refuse(Context, IMAGE_ERROR_UNSUPPORTED);
  if (!IsPowerOfTwo(Fields.SectionAlignment) || !IsPowerOfTwo(Fields.FileAlignment))
    return Refuse(Context, IMAGE_ERROR_INVALID_SECTION_ALIGNMENT);
  if (File.NumberOfSections > kMaxSections) return Refuse(Context, IMAGE_ERROR_UNSUPPORTED);

  // The headers hold the section table and lie within the image.
  const UINT64 SectionTable = OptionalOffset + File.SizeOfOptionalHeader;
  const UINT64 TableEnd = SectionTable + UINT64{File.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (Fields.SizeOfImage == 0 || Fields.SizeOfHeaders < TableEnd || Fields.SizeOfHeaders > Fields.SizeOfImage)
    return Refuse(Context, IMAGE_ERROR_INVALID_IMAGE_SIZE);
  if (!FileCovers(Context, 0, Fields.SizeOfHeaders)) return Refuse(Context, IMAGE_ERROR_IMAGE_READ);
  if (Fields.AddressOfEntryPoint >= Fields.SizeOfImage) return Refuse(Context, IMAGE_ERROR_INVALID_IMAGE_ADDRESS);

  // Directories other than the certificate table (a file offset) name parts of the image.
  for (UINT32 Index = 0; Index < Fields.NumberOfRvaAndSizes; Index++) {
    const EFI_IMAGE_DATA_DIRECTORY &Directory = Fields.Directories[Index];
    if (Index == EFI_IMAGE_DIRECTORY_ENTRY_SECURITY || Directory.Size == 0) continue;
    if (UINT64{Directory.VirtualAddress} + Directory.Size > Fields.SizeOfImage)
      return Refuse(Context, IMAGE_ERROR_INVALID_IMAGE_ADDRESS);
  }

  UINT64 HighestEnd = 0;
  if (const EFI_STATUS Status =
          CheckSections(Context, SectionTable, File.NumberOfSections, Fields.SizeOfImage, 0, TableEnd, &HighestEnd);
      EFI_ERROR(Status))
    return Status;

  Context.IsTeImage = FALSE;
  Context.IsPe32Plus = Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  Context.Machine = File.Machine;
  Context.ImageType = Fields.Subsystem;
  Context.ImageAddress = Fields.ImageBase;
  Context.ImageSize = Fields.SizeOfImage;
  Context.EntryPoint = Fields.AddressOfEntryPoint;
  Context.SectionAlignment = Fields.SectionAlignment;
  Context.SizeOfHeaders = Fields.SizeOfHeaders;
  Context.PeCoffHeaderOffset = PeOffset;
  Context.RelocationsStripped = (File.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0;
  Context.DebugDirectoryEntryRva = Fields.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_DEBUG &&
                                           Fields.Directories[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG].Size != 0
                                       ? Fields.Directories[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress
                                       : 0;
  return EFI_SUCCESS;
}

// A TE image keeps the section table of the PE image it came from; the StrippedSize bytes
// of PE headers it dropped shift every file offset and place the TE header in memory.
[[nodiscard]] EFI_STATUS GetTeInfo(PE_COFF_LOADER_IMAGE_CONTEXT &Context, UINT32 TeOffset) {
  EFI_TE_IMAGE_HEADER Te;
  if (!ReadExact(Context, TeOffset, sizeof Te, &Te)) return Refuse(Context, IMAGE_ERROR_IMAGE_READ);
  if (Te.StrippedSize < sizeof Te) return Refuse(Context, IMAGE_ERROR_INVALID_IMAGE_SIZE);
  const UINT64 Shift = Te.StrippedSize - sizeof Te;  // memory offset of the TE header
  const UINT64 TableOffset = UINT64{TeOffset} + sizeof Te;
  const UINT64 TableEnd = TableOffset + UINT64{Te.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (Te.NumberOfSections > kMaxSections) return Refuse(Context, IMAGE_ERROR_UNSUPPORTED);

  // The image in memory ends with its last section; nothing may point past it.
  UINT64 HighestEnd = 0;
  const INT64 FileBias = static_cast<INT64>(TeOffset) - static_cast<INT64>(Shift);
  if (const EFI_STATUS Status =
          CheckSections(Context, TableOffset, Te.NumberOfSections, UINT64{MAX_UINT32}, FileBias, TableEnd, &HighestEnd);
      EFI_ERROR(Status))
    return Status;
  if (HighestEnd <= Shift || Te.AddressOfEntryPoint >= HighestEnd ||
      (Te.AddressOfEntryPoint != 0 && Te.AddressOfEntryPoint < Shift))
    return Refuse(Context, IMAGE_ERROR_INVALID_IMAGE_ADDRESS);
  for (const EFI_IMAGE_DATA_DIRECTORY &Directory : Te.DataDirectory)
    if (Directory.Size != 0 && UINT64{Directory.VirtualAddress} + Directory.Size > HighestEnd)
      return Refuse(Context, IMAGE_ERROR_INVALID_IMAGE_ADDRESS);

  Context.IsTeImage = TRUE;
  Context.IsPe32Plus = FALSE;
  Context.Machine = Te.Machine;
  Context.ImageType = Te.Subsystem;
  Context.ImageAddress = Te.ImageBase + Shift;
  Context.ImageSize = HighestEnd - Shift;
  Context.EntryPoint = Te.AddressOfEntryPoint;
  Context.SectionAlignment = 0;
  Context.SizeOfHeaders = static_cast<UINT32>(TableEnd - TeOffset);
  Context.PeCoffHeaderOffset = TeOffset;
  Context.RelocationsStripped = Te.DataDirectory[0].Size == 0;
  Context.DebugDirectoryEntryRva = Te.DataDirectory[1].Size != 0 ? Te.DataDirectory[1].VirtualAddress : 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PeCoffLoaderGetImageInfo(IN OUT PE_COFF_LOADER_IMAGE_CONTEXT *ImageContext) {
  if (ImageContext == nullptr || ImageContext->ImageRead == nullptr) return EFI_INVALID_PARAMETER;
  PE_COFF_LOADER_IMAGE_CONTEXT &Context = *ImageContext;
  Context.ImageError = IMAGE_ERROR_SUCCESS;

  // A DOS stub names where the PE header is; without one the image starts with it.
  UINT32 HeaderOffset = 0;
  UINT16 DosMagic = 0;
  if (!ReadExact(Context, 0, sizeof DosMagic, &DosMagic)) return Refuse(Context, IMAGE_ERROR_IMAGE_READ);
  if (DosMagic == EFI_IMAGE_DOS_SIGNATURE &&
      !ReadExact(Context, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), sizeof HeaderOffset, &HeaderOffset))
    return Refuse(Context, IMAGE_ERROR_IMAGE_READ);

  UINT32 Signature = 0;
  if (!ReadExact(Context, HeaderOffset, sizeof(UINT16), &Signature)) return Refuse(Context, IMAGE_ERROR_IMAGE_READ);
  if (Signature == EFI_TE_IMAGE_HEADER_SIGNATURE) return GetTeInfo(Context, HeaderOffset);
  if (!ReadExact(Context, HeaderOffset, sizeof Signature, &Signature)) return Refuse(Context, IMAGE_ERROR_IMAGE_READ);
  if (Signature != EFI_IMAGE_NT_SIGNATURE) return Refuse(Context, IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE);
  return GetPeInfo(Context, HeaderOffset);
}
