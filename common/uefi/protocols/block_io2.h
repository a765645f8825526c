// EFI_BLOCK_IO2_PROTOCOL (UEFI specification, "Block I/O 2 Protocol").
#pragma once

#include "common/uefi/protocols/block_io.h"
#include "common/uefi/system_table.h"

// Declares the non-blocking counterpart of block_io.h, sharing its media description and its rules
// for MediaId, size and alignment. A caller passes a token with each read, write or flush, and
// learns the outcome from the token once its event is signalled.
#define EFI_BLOCK_IO2_PROTOCOL_GUID                  \
  {                                                  \
    0xa77b2472, 0xe282, 0x4e9f, {                    \
      0xa2, 0x45, 0xc2, 0xc0, 0xe2, 0x7b, 0xbc, 0xc1 \
    }                                                \
  }

struct EFI_BLOCK_IO2_TOKEN {
  // With a null Event the request runs as a blocking one.
  EFI_EVENT Event;
  // Holds the result only after Event is signalled; the call's own return value then tells just
  // whether the request was queued. Token and buffer must live until that point.
  EFI_STATUS TransactionStatus;
};

struct EFI_BLOCK_IO2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET_EX)(IN EFI_BLOCK_IO2_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ_EX)(IN EFI_BLOCK_IO2_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                              IN OUT EFI_BLOCK_IO2_TOKEN *Token, IN UINTN BufferSize, OUT VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE_EX)(IN EFI_BLOCK_IO2_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                               IN OUT EFI_BLOCK_IO2_TOKEN *Token, IN UINTN BufferSize, IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH_EX)(IN EFI_BLOCK_IO2_PROTOCOL *This, IN OUT EFI_BLOCK_IO2_TOKEN *Token);

struct EFI_BLOCK_IO2_PROTOCOL {
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET_EX Reset;
  EFI_BLOCK_READ_EX ReadBlocksEx;
  EFI_BLOCK_WRITE_EX WriteBlocksEx;
  EFI_BLOCK_FLUSH_EX FlushBlocksEx;
};
