// PE/COFF and TE image headers (Microsoft PE/COFF specification; TE from the PI
// specification), as they lie in the file.
#pragma once

#include <cstddef>

#include "common/uefi/base.h"

// Maps the headers of an executable image onto its raw bytes. For a PE file the path runs from the
// DOS header through e_lfanew to the 4-byte signature, then the file header, the optional header
// and the section table; Magic decides which of the two optional header layouts applies. A TE
// image starts with its own signature instead and has no DOS or optional header. The structs only
// give the layout, so code that reads them has to hold every offset, count and size against the
// length of the file first.
#define EFI_IMAGE_DOS_SIGNATURE 0x5A4Du        // "MZ"
#define EFI_IMAGE_NT_SIGNATURE 0x00004550u     // "PE\0\0"
#define EFI_TE_IMAGE_HEADER_SIGNATURE 0x5A56u  // "VZ"
#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x10Bu
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x20Bu

// When this bit is set in the file header's Characteristics the image has no base relocations, so
// it can run only at its ImageBase.
#define EFI_IMAGE_FILE_RELOCS_STRIPPED 0x0001u

#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES 16
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY 4  // a file offset, not an RVA
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC 5
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG 6

#pragma pack(push, 1)
struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT8 Reserved[0x3A];
  // With e_lfanew = 0x80 the signature lies at 0x80, the file header at 0x84 and the optional
  // header at 0x84 + 20 = 0x98.
  UINT32 e_lfanew;  // file offset of the PE signature
};

struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // The section table is found by adding this value to the start of the optional header, not by
  // adding sizeof of a struct, since a file may carry fewer data directories. An optional header
  // at 0x98 with size 240 puts the table at 0x188.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};

// Agrees with the 64-bit layout up to BaseOfCode and again from SectionAlignment at 32 to
// DllCharacteristics at 70. ImageBase and everything from the stack sizes on must be read through
// the struct that matches Magic.
struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  // The Authenticode digest skips this field and the security directory entry, because signing a
  // file changes both.
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // Number of directory entries the file really has; compare it with an index before touching
  // DataDirectory. A value of 5 makes entries 0 to 4 valid, so the security entry exists but the
  // base relocation entry does not.
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};

struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Eight bytes from offset 24, the space that BaseOfData and the 32-bit ImageBase share in the
  // other layout; this is why the fields after it line up again.
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};

struct EFI_IMAGE_SECTION_HEADER {
  // Padded with NULs, but a name of exactly eight characters has no terminator, so it must not be
  // handled as a C string.
  UINT8 Name[8];
  // Size in memory. Where it exceeds SizeOfRawData the loader fills the rest with zeros: 0x1800
  // against 0x1000 leaves 0x800 zero bytes.
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};

// A PE image with its headers cut down: StrippedSize bytes of the original headers are
// replaced by this header; the section table follows it.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // Offsets and RVAs still refer to the original image, so they need adjusting by StrippedSize
  // less the 40 bytes of this header. With StrippedSize = 0x1C0, original offset 0x1000 lies at
  // 0x1000 - 0x1C0 + 0x28 = 0xE68 from the start of the TE header.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  // Indexed 0 and 1 here; the EFI_IMAGE_DIRECTORY_ENTRY_ values 5 and 6 apply to PE optional
  // headers and would run past this array.
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];  // base relocations, debug
};
#pragma pack(pop)

static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C);
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections) == 2);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, Characteristics) == 18);
// 96 bytes of fixed fields plus 16 directories of 8 bytes; the 64-bit header has 112 + 128 = 240.
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint) == 16);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment) == 32);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections) == 4);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, Subsystem) == 5);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);
