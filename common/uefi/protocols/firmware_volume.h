// Firmware volumes (PI specification): the volume header, EFI_FIRMWARE_VOLUME2_PROTOCOL and
// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, members in the standard's order.
#pragma once

#include <cstddef>

#include "common/uefi/system_table.h"

// Lays out a firmware volume as stored in flash, along with two ways to reach it. The volume
// protocol sees files: GetNextFile yields file GUIDs, which ReadFile and ReadSection then take.
// The block protocol sees the same kind of storage as numbered blocks to be read, erased and
// written, without knowledge of files. The header ties them together, since its block map gives
// the block sizes and its length fields tell where the contents begin and end.
#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID           \
  {                                                  \
    0x220e73b6, 0x6bdb, 0x4413, {                    \
      0x84, 0x05, 0xb9, 0x74, 0xb1, 0x08, 0x61, 0x9a \
    }                                                \
  }
#define EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID     \
  {                                                  \
    0x8f644fa9, 0xe850, 0x4db1, {                    \
      0x9c, 0xe2, 0x0b, 0x44, 0x69, 0x8e, 0x8d, 0xa4 \
    }                                                \
  }

// Stored little-endian, the bytes in memory run 5F 46 56 48, which read as the text in order.
#define EFI_FVH_SIGNATURE 0x4856465Fu  // "_FVH"

#pragma pack(push, 1)
// One run of equal blocks: NumBlocks 16 with Length 0x1000 describes 64 KB. An entry with both
// fields zero ends the list.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  // Counts the whole volume in bytes, header included.
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  // Includes the full block map with its terminator. One run plus the terminator gives 56 + 8 + 8
  // = 72, so use this field rather than sizeof to skip the header.
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words across HeaderLength bytes add up to zero modulo 0x10000.
  // Changing any header field means computing it again.
  UINT16 Checksum;
  // Measured from the start of the volume; 0 means there is no extended header.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved;
  UINT8 Revision;
  // Declared with one element, but really the first of a variable number. Walk it to the zero
  // entry, within HeaderLength.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
#pragma pack(pop)
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);
// Counts just one map entry, so this is smaller than a real header with its terminator.
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);

typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
// Block attributes are 32 bits wide, while volume attributes are 64, and the two bit sets are not
// interchangeable.
typedef UINT32 EFI_FVB_ATTRIBUTES_2;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  OUT EFI_FV_ATTRIBUTES *FvAttributes);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  IN OUT EFI_FV_ATTRIBUTES *FvAttributes);
// Buffer selects the mode. Null asks for size and type only; a pointer to null makes the callee
// allocate pool memory that the caller frees; a pointer to a buffer uses BufferSize as its
// capacity. A buffer that is too small gives a truncated file and a warning status, which an
// error-only test lets through.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *NameGuid,
                                             IN OUT VOID **Buffer, IN OUT UINTN *BufferSize,
                                             OUT EFI_FV_FILETYPE *FoundType, OUT EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                             OUT UINT32 *AuthenticationStatus);
// Follows the same buffer rules as ReadFile. SectionInstance counts from 0 among sections of the
// requested type.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                IN CONST EFI_GUID *NameGuid, IN EFI_SECTION_TYPE SectionType,
                                                IN UINTN SectionInstance, IN OUT VOID **Buffer,
                                                IN OUT UINTN *BufferSize, OUT UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN UINT32 NumberOfFiles,
                                              IN UINT32 WritePolicy, IN VOID *FileData);
// Key points to KeySize bytes owned by the caller, zeroed before the first call and then passed
// back untouched. FileType is a filter on input and is overwritten with the type found, so set it
// again before each call.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT VOID *Key,
                                                 IN OUT EFI_FV_FILETYPE *FileType, OUT EFI_GUID *NameGuid,
                                                 OUT EFI_FV_FILE_ATTRIBUTES *Attributes, OUT UINTN *Size);
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            IN CONST EFI_GUID *InformationType, IN OUT UINTN *BufferSize,
                                            OUT VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            IN CONST EFI_GUID *InformationType, IN UINTN BufferSize,
                                            IN CONST VOID *Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Ends at 48 + 4 = 52; the compiler adds four bytes so that the handle after it starts at 56.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                   OUT EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_SET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                   IN OUT EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_PHYSICAL_ADDRESS)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                         OUT EFI_PHYSICAL_ADDRESS *Address);
// NumberOfBlocks counts the consecutive blocks from Lba on that share this size, so adding it to
// Lba reaches the next run.
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_BLOCK_SIZE)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, IN EFI_LBA Lba,
                                                   OUT UINTN *BlockSize, OUT UINTN *NumberOfBlocks);
// A transfer can't cross a block boundary. With 4096-byte blocks, asking for 200 bytes at offset
// 4000 reads 96, sets NumBytes to 96 and returns an error status.
typedef EFI_STATUS(EFIAPI *EFI_FVB_READ)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, IN EFI_LBA Lba,
                                         IN UINTN Offset, IN OUT UINTN *NumBytes, OUT UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FVB_WRITE)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, IN EFI_LBA Lba,
                                          IN UINTN Offset, IN OUT UINTN *NumBytes, IN UINT8 *Buffer);
// The block ranges follow as (EFI_LBA start, UINTN count) pairs ending with EFI_LBA_LIST_TERMINATOR.
typedef EFI_STATUS(EFIAPI *EFI_FVB_ERASE_BLOCKS)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...);
// Variadic arguments aren't converted to a declared type, so the terminator must itself be 64 bits
// wide. The same goes for each start and count: a plain int could leave the upper half undefined.
#define EFI_LBA_LIST_TERMINATOR 0xFFFFFFFFFFFFFFFFull

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  EFI_HANDLE ParentHandle;  // the volume this one was extracted from, if any
};
