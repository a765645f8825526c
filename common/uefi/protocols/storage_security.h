// EFI_STORAGE_SECURITY_COMMAND_PROTOCOL (UEFI specification, "Storage Security Command
// Protocol"): the IF-SEND / IF-RECV path to a drive's security protocols.
#pragma once

#include "common/uefi/base.h"

#define EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID   \
  {                                                  \
    0xc88b0b6d, 0x0dfc, 0x49a7, {                    \
      0x9c, 0xb4, 0x49, 0x07, 0x4b, 0x4c, 0x3a, 0x78 \
    }                                                \
  }

struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL;

// Timeout is in 100 ns units, 0 waits forever. SecurityProtocolSpecificData is sent to the
// device in big-endian order, so a little-endian caller passes it byte-swapped.
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_RECEIVE_DATA)(IN EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                              IN UINT32 MediaId, IN UINT64 Timeout,
                                                              IN UINT8 SecurityProtocolId,
                                                              IN UINT16 SecurityProtocolSpecificData,
                                                              IN UINTN PayloadBufferSize, OUT VOID *PayloadBuffer,
                                                              OUT UINTN *PayloadTransferSize);

typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_SEND_DATA)(IN EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                           IN UINT32 MediaId, IN UINT64 Timeout,
                                                           IN UINT8 SecurityProtocolId,
                                                           IN UINT16 SecurityProtocolSpecificData,
                                                           IN UINTN PayloadBufferSize, IN VOID *PayloadBuffer);

struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL {
  EFI_STORAGE_SECURITY_RECEIVE_DATA ReceiveData;
  EFI_STORAGE_SECURITY_SEND_DATA SendData;
};
