// EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL (UEFI specification, "NVM Express Pass Through
// Protocol"), members in the standard's order.
#pragma once

#include <cstddef>

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"

// Sends raw NVMe commands to a controller and finds the namespaces to send them to. The caller
// fills a command, points a packet at it together with the data buffers and a completion record,
// and hands the packet to PassThru. GetNextNamespace supplies namespace IDs, while BuildDevicePath
// and GetNamespace translate between an ID and a device path node.
#define EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID      \
  {                                                  \
    0x52c78312, 0x8edc, 0x4233, {                    \
      0x98, 0xf2, 0x1a, 0x1a, 0xa5, 0xe3, 0x88, 0xa5 \
    }                                                \
  }

#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL 0x0001
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL 0x0002
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO 0x0004
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM 0x0008

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  // Required alignment in bytes for the transfer and metadata buffers; 0 and 1 both mean no
  // restriction.
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};

// The three bit fields add up to 2 + 4 + 2 = 8 bits and share the second byte, leaving Cid at
// offset 2.
struct NVME_CDW0 {
  UINT8 Opcode;
  UINT8 FusedOperation : 2;
  UINT8 Reserved : 4;
  UINT8 Psdt : 2;
  UINT16 Cid;
};
static_assert(sizeof(NVME_CDW0) == 4);

// Which command dwords the caller set.
#define CDW2_VALID 0x01
// Bits follow the fields of the command structure, which has none for dwords 4 to 9, so dword 10
// comes right after dword 3. A command using dwords 10 and 11 sets 0x04 | 0x08 = 0x0C.
#define CDW3_VALID 0x02
#define CDW10_VALID 0x04
#define CDW11_VALID 0x08
#define CDW12_VALID 0x10
#define CDW13_VALID 0x20
#define CDW14_VALID 0x40
#define CDW15_VALID 0x80

struct EFI_NVM_EXPRESS_COMMAND {
  NVME_CDW0 Cdw0;
  // A single byte followed by three of padding, which puts Nsid at 8.
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Flags) == 4);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw10) == 20);
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44);

// The completion queue entry: DW3 bits 31:17 hold the status field (SC in 24:17, SCT in 27:25).
struct EFI_NVM_EXPRESS_COMPLETION {
  // For a DW3 of 0x00040000, shifting right by 17 gives 2: SC is 2 and SCT is 0, so the command
  // failed. A status field of zero is success.
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
};
static_assert(sizeof(EFI_NVM_EXPRESS_COMPLETION) == 16);

// Values for the packet's QueueType.
#define NVME_ADMIN_QUEUE 0x00
#define NVME_IO_QUEUE 0x01

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  UINT64 CommandTimeout;  // 100 ns units; 0 waits for ever
  VOID *TransferBuffer;
  // Counts bytes. Four bytes of padding follow, so that the metadata pointer is aligned at 24.
  UINT32 TransferLength;
  VOID *MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
};
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferLength) == 16);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType) == 36);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCmd) == 40);
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET) == 56);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;

// Without an event the call blocks until the command finishes. With one, on a driver that supports
// non-blocking I/O, it can return earlier, so the packet and everything it points to must stay
// valid until the event is signalled.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                               IN UINT32 NamespaceId,
                                                               IN OUT EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet,
                                                               IN EFI_EVENT Event OPTIONAL);
// Start with 0xFFFFFFFF and pass each result back in; EFI_NOT_FOUND marks the end.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                         IN OUT UINT32 *NamespaceId);
// The node is allocated from pool, and the caller frees it.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                        IN UINT32 NamespaceId,
                                                                        OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath);
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                    IN EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                    OUT UINT32 *NamespaceId);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
  EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE GetNamespace;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == 40);
