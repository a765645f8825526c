// Protocols of other platform components that the erase driver relies on: the request
// reported outside the setup, the management controller's message transport, and the
// signal that consoles and disk controllers are connected.
#pragma once

#include "common/uefi/base.h"

#define ERASE_REQUEST_PROTOCOL_GUID                  \
  {                                                  \
    0x919383de, 0xebac, 0x4924, {                    \
      0x01, 0x94, 0x52, 0x59, 0xe0, 0x0d, 0x65, 0x7a \
    }                                                \
  }

#define MANAGEMENT_MESSAGE_PROTOCOL_GUID             \
  {                                                  \
    0x3c7bc880, 0x41f8, 0x4869, {                    \
      0xae, 0xfc, 0x87, 0x0a, 0x3e, 0xd2, 0x82, 0x99 \
    }                                                \
  }

// Installed once consoles and disk controllers are connected; never opened.
#define CONNECT_COMPLETE_PROTOCOL_GUID               \
  {                                                  \
    0xdbc9fd21, 0xfad8, 0x45b0, {                    \
      0x9e, 0x78, 0x27, 0x15, 0x88, 0x67, 0xcc, 0x93 \
    }                                                \
  }

// Takes no arguments, not even the protocol instance.
typedef BOOLEAN(EFIAPI *ERASE_REQUEST_IS_ERASE_REQUESTED)(VOID);

// Only the eighth member is used; the others belong to the platform.
struct ERASE_REQUEST_PROTOCOL {
  VOID *PlatformMember[7];
  ERASE_REQUEST_IS_ERASE_REQUESTED IsEraseRequested;
};
static_assert(offsetof(ERASE_REQUEST_PROTOCOL, IsEraseRequested) == 7 * sizeof(VOID *));

// The reply is written over Message; *ReplyLength holds the buffer size on entry and the
// reply's length on return.
typedef EFI_STATUS(EFIAPI *MANAGEMENT_MESSAGE_SEND_AND_RECEIVE)(IN UINT32 Device, IN OUT UINT8 *Message,
                                                                IN UINT32 Length, IN OUT UINT32 *ReplyLength,
                                                                IN UINT8 HostAddress, IN UINT8 TargetAddress);
typedef EFI_STATUS(EFIAPI *MANAGEMENT_MESSAGE_SEND)(IN UINT32 Device, IN UINT8 *Message, IN UINT32 Length,
                                                    IN UINT8 HostAddress, IN UINT8 TargetAddress);
typedef EFI_STATUS(EFIAPI *MANAGEMENT_MESSAGE_GET_MODE)(OUT UINT32 *Mode);

// Members 2 and 4-8 belong to the platform and are never called here.
struct MANAGEMENT_MESSAGE_PROTOCOL {
  MANAGEMENT_MESSAGE_SEND_AND_RECEIVE SendAndReceive;
  VOID *PlatformMember2;
  MANAGEMENT_MESSAGE_SEND Send;
  VOID *PlatformMember4[5];
  MANAGEMENT_MESSAGE_GET_MODE GetMode;
};
static_assert(offsetof(MANAGEMENT_MESSAGE_PROTOCOL, Send) == 2 * sizeof(VOID *));
static_assert(offsetof(MANAGEMENT_MESSAGE_PROTOCOL, GetMode) == 8 * sizeof(VOID *));

// The only controller mode in which the driver talks to it.
#define MANAGEMENT_MODE_NORMAL 0u

// Addressing of every erase message.
#define MANAGEMENT_DEVICE_INDEX 0u
#define MANAGEMENT_HOST_ADDRESS 1u
#define MANAGEMENT_TARGET_ADDRESS 2u
