// PE/COFF image information (BasePeCoffLib PeCoffLoaderGetImageInfo) for PE32, PE32+ and TE
// images. The image is reached only through the caller's read function, so a caller can
// bound every read to the buffer it holds.
#pragma once

#include "common/uefi/base.h"

// Reads *ReadSize bytes at FileOffset of the image behind FileHandle into Buffer. On
// success *ReadSize holds the bytes read; fewer than asked is a truncated image.
typedef EFI_STATUS(EFIAPI *PE_COFF_LOADER_READ_FILE)(IN VOID *FileHandle, IN UINTN FileOffset, IN OUT UINTN *ReadSize,
                                                     OUT VOID *Buffer);

// What ImageError says went wrong.
#define IMAGE_ERROR_SUCCESS 0
#define IMAGE_ERROR_IMAGE_READ 1
#define IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE 2
#define IMAGE_ERROR_INVALID_MACHINE_TYPE 3
#define IMAGE_ERROR_INVALID_SUBSYSTEM 4
#define IMAGE_ERROR_INVALID_IMAGE_ADDRESS 5
#define IMAGE_ERROR_INVALID_IMAGE_SIZE 6
#define IMAGE_ERROR_INVALID_SECTION_ALIGNMENT 7
#define IMAGE_ERROR_SECTION_NOT_LOADED 8
#define IMAGE_ERROR_FAILED_RELOCATION 9
#define IMAGE_ERROR_FAILED_ICACHE_FLUSH 10
#define IMAGE_ERROR_UNSUPPORTED 11

// Subsystem values of the images these drivers meet.
#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION 10
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12

// Machine types.
#define IMAGE_FILE_MACHINE_I386 0x014C
#define IMAGE_FILE_MACHINE_IA64 0x0200
#define IMAGE_FILE_MACHINE_X64 0x8664
#define IMAGE_FILE_MACHINE_ARMTHUMB_MIXED 0x01C2
#define IMAGE_FILE_MACHINE_ARM64 0xAA64

// The caller fills Handle and ImageRead; PeCoffLoaderGetImageInfo fills the rest.
struct PE_COFF_LOADER_IMAGE_CONTEXT {
  EFI_PHYSICAL_ADDRESS ImageAddress;  // the base the image was linked for (TE: adjusted as loaded)
  UINT64 ImageSize;                   // SizeOfImage (TE: from the section table)
  EFI_PHYSICAL_ADDRESS DestinationAddress;
  EFI_PHYSICAL_ADDRESS EntryPoint;
  PE_COFF_LOADER_READ_FILE ImageRead;
  VOID *Handle;
  UINT32 SectionAlignment;
  UINT32 PeCoffHeaderOffset;  // file offset of the PE signature or the TE header
  UINT32 DebugDirectoryEntryRva;
  UINT32 SizeOfHeaders;
  UINT16 Machine;
  UINT16 ImageType;  // the subsystem
  BOOLEAN RelocationsStripped;
  BOOLEAN IsTeImage;
  BOOLEAN IsPe32Plus;
  UINT32 ImageError;
};

// Fills ImageContext from the image's headers. EFI_INVALID_PARAMETER for a null context
// or read function; EFI_UNSUPPORTED (ImageError saying why) for anything that is not a
// well-formed PE32, PE32+ or TE image: a read that fails or comes back short, a bad
// signature, an unknown optional-header magic, headers or sections that do not fit the
// sizes the image declares.
[[nodiscard]] EFI_STATUS PeCoffLoaderGetImageInfo(IN OUT PE_COFF_LOADER_IMAGE_CONTEXT *ImageContext);
