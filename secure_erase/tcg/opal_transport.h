// Opal transport and discovery: IF-SEND / IF-RECV through the storage security command
// protocol, one method call as send / receive / check, sessions, and what a drive says
// about itself in its protocol list and Level 0 Discovery.
#pragma once

#include "common/uefi/protocols/storage_security.h"
#include "secure_erase/tcg/tcg_decoder.h"
#include "secure_erase/tcg/tcg_encoder.h"

// One per drive, owned by the caller.
struct OPAL_SESSION_RECORD {
  UINT32 HostSessionNumber;
  UINT32 TperSessionNumber;
  UINT16 ComIdExtension;
  UINT16 ComId;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *SecurityCommand;
  UINT32 MediaId;
};

// Disk attribute bits from OpalQueryDiskAttributes.
inline constexpr UINT32 OPAL_ATTRIBUTE_OPAL_SSC_V100 = 1 << 0;
inline constexpr UINT32 OPAL_ATTRIBUTE_OPAL_SSC_V200 = 1 << 1;
inline constexpr UINT32 OPAL_ATTRIBUTE_OPALITE = 1 << 2;
inline constexpr UINT32 OPAL_ATTRIBUTE_PYRITE_SSC_V100 = 1 << 3;
inline constexpr UINT32 OPAL_ATTRIBUTE_SECURITY_PROTOCOL_1 = 1 << 4;
inline constexpr UINT32 OPAL_ATTRIBUTE_SECURITY_PROTOCOL_2 = 1 << 5;
inline constexpr UINT32 OPAL_ATTRIBUTE_IEEE1667 = 1 << 6;
inline constexpr UINT32 OPAL_ATTRIBUTE_MEDIA_ENCRYPTION = 1 << 7;
inline constexpr UINT32 OPAL_ATTRIBUTE_INITIAL_SID_IS_MSID = 1 << 8;
inline constexpr UINT32 OPAL_ATTRIBUTE_SID_REVERTS_TO_MSID = 1 << 9;
inline constexpr UINT32 OPAL_ATTRIBUTE_BLOCK_SID = 1 << 10;
inline constexpr UINT32 OPAL_ATTRIBUTE_PYRITE_SSC_V200 = 1 << 11;
inline constexpr UINT32 OPAL_ATTRIBUTE_DATA_REMOVAL = 1 << 12;

inline constexpr UINT8 TCG_SECURITY_PROTOCOL_INFO = 0x00;
inline constexpr UINT8 TCG_SECURITY_PROTOCOL_1 = 0x01;
inline constexpr UINT8 TCG_SECURITY_PROTOCOL_2 = 0x02;
inline constexpr UINT8 TCG_SECURITY_PROTOCOL_IEEE1667 = 0xEE;
inline constexpr UINT16 TCG_LEVEL0_COMID = 0x0001;

// 500 s in 100 ns units; the reply is polled every 2 ms, 5000 times unless T says longer.
inline constexpr UINT64 TCG_COMMAND_TIMEOUT = 5000000000;
inline constexpr UINT32 TCG_POLL_INTERVAL_US = 2000;
inline constexpr UINT32 TCG_DEFAULT_POLL_LIMIT = 5000;
inline constexpr UINT32 TCG_POLLS_PER_SECOND = 500;

inline constexpr UINT32 OPAL_LOCKING_FEATURE_SIZE = 16;

[[nodiscard]] TCG_LAYER_STATUS TcgSecuritySend(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Protocol, UINT32 MediaId,
                                               UINT16 ComId, UINT32 CommandSize, UINT8 *Buffer);
// Buffer holds 512 bytes. TimeoutSeconds above 10 waits that long for a method reply,
// otherwise 10 s.
[[nodiscard]] TCG_LAYER_STATUS TcgSecurityReceive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Protocol, UINT32 MediaId,
                                                  UINT8 SecurityProtocol, UINT16 ComId, UINT8 *Buffer,
                                                  UINT32 TimeoutSeconds);

// Sends the command in Buffer and receives the reply into it; Parser is left on the reply.
[[nodiscard]] TCG_LAYER_STATUS OpalExchangeMethod(OPAL_SESSION_RECORD *Session, UINT32 CommandSize, UINT8 *Buffer,
                                                  TCG_RESPONSE_PARSER *Parser, UINT8 *MethodStatus,
                                                  UINT32 TimeoutSeconds);
// A refusal by the drive is TcgStatusOk with the non-zero status in MethodStatus.
[[nodiscard]] TCG_LAYER_STATUS OpalBeginSession(OPAL_SESSION_RECORD *Session, const UINT8 *SpUid,
                                                UINT32 ChallengeLength, const UINT8 *Challenge,
                                                const UINT8 *SigningAuthority, UINT8 *MethodStatus);
[[nodiscard]] TCG_LAYER_STATUS OpalFinishSession(OPAL_SESSION_RECORD *Session);

// Receives the Level 0 Discovery response into Buffer (512 bytes, cleared first); any failure
// is TcgStatusFailed.
[[nodiscard]] TCG_LAYER_STATUS OpalReceiveLevel0Discovery(OPAL_SESSION_RECORD *Session, UINT8 *Buffer);
[[nodiscard]] TCG_LAYER_STATUS OpalQueryDiskAttributes(OPAL_SESSION_RECORD *Session, UINT32 *Attributes,
                                                       UINT16 *BaseComId);
// Copies the Locking descriptor's first 16 bytes; leaves the buffer alone if there is none.
[[nodiscard]] TCG_LAYER_STATUS OpalQueryLockingFeature(OPAL_SESSION_RECORD *Session, UINT8 *LockingFeature);
