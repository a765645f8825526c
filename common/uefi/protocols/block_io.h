// EFI_BLOCK_IO_PROTOCOL (UEFI specification, "Block I/O Protocol").
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/uefi/base.h"

// Declares block-wise access to a disk, a partition or other media. A caller first reads Media for
// the block size, the last block and the current MediaId, then passes that MediaId with each read
// or write so that the driver can detect a changed medium. Calls are synchronous, and FlushBlocks
// pushes out data that the device still caches.
#define EFI_BLOCK_IO_PROTOCOL_GUID                   \
  {                                                  \
    0x964e5b21, 0x6459, 0x11d2, {                    \
      0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b \
    }                                                \
  }
#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000ULL
// Compare Revision with these values before reading the later media fields; a driver of the first
// revision may supply a structure that ends after LastBlock.
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001ULL
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 0x0002001FULL

#pragma pack(push, 1)
// Naturally aligned in UEFI; the padding is spelled out. Revision 2 adds LowestAlignedLba and
// LogicalBlocksPerPhysicalBlock, revision 3 OptimalTransferLengthGranularity.
struct EFI_BLOCK_IO_MEDIA {
  // Changes when the medium is replaced. A transfer with an old value fails with EFI_MEDIA_CHANGED
  // rather than touching the wrong disk.
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  // Fills offsets 9 to 11 after the five one-byte flags, so that BlockSize falls on 12.
  UINT8 Pad1[3];
  UINT32 BlockSize;
  UINT32 IoAlign;
  UINT8 Pad2[4];
  // Address of the last block, not a count, so the capacity is (LastBlock + 1) * BlockSize: 2047
  // with 512-byte blocks gives 1 MiB.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
#pragma pack(pop)
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, MediaId) == 0);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, MediaPresent) == 5);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 6);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, ReadOnly) == 7);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, Pad1) == 9);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, Pad2) == 20);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(IN EFI_BLOCK_IO_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
// BufferSize is in bytes and must be a multiple of BlockSize; 4096 bytes with 512-byte blocks read
// Lba to Lba + 7. Buffer must meet Media->IoAlign.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ)(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                           IN UINTN BufferSize, OUT VOID *Buffer);
// Where WriteCaching is set, success does not yet mean the data is on the medium; FlushBlocks has
// to follow.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE)(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                            IN UINTN BufferSize, IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(IN EFI_BLOCK_IO_PROTOCOL *This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Revision) == 0);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Reset) == 16);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, WriteBlocks) == 32);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
