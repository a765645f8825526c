// TCG Storage response decoder: method replies token by token, Level 0 Discovery feature
// by feature, and the supported security protocol list. Every reply is drive data: no read
// leaves the 512-byte reply buffer whatever its length fields say.
#pragma once

#include "secure_erase/tcg/tcg_encoder.h"

struct TCG_RESPONSE_PARSER {
  const UINT8 *Buffer;
  UINT32 BufferSize;
  const TCG_COM_PACKET_HEADER *ComPacket;
  const TCG_PACKET_HEADER *Packet;
  const TCG_SUB_PACKET_HEADER *SubPacket;
  const UINT8 *Cursor;
};

enum TCG_TOKEN_TYPE : UINT32 {
  TcgTokenReserved = 0,
  TcgTokenTinyAtom = 1,
  TcgTokenShortAtom = 2,
  TcgTokenMediumAtom = 3,
  TcgTokenLongAtom = 4,
  TcgTokenStartList = 5,
  TcgTokenEndList = 6,
  TcgTokenStartName = 7,
  TcgTokenEndName = 8,
  TcgTokenCall = 9,
  TcgTokenEndOfData = 10,
  TcgTokenEndOfSession = 11,
  TcgTokenStartTransaction = 12,
  TcgTokenEndTransaction = 13,
  TcgTokenEmptyAtom = 14,
};

struct TCG_TOKEN {
  UINT32 Type;
  const UINT8 *Start;
};

// Level 0 Discovery feature codes.
inline constexpr UINT16 TCG_FEATURE_LOCKING = 0x0002;
inline constexpr UINT16 TCG_FEATURE_OPAL_SSC_V100 = 0x0200;
inline constexpr UINT16 TCG_FEATURE_OPAL_SSC_V200 = 0x0203;
inline constexpr UINT16 TCG_FEATURE_OPALITE = 0x0301;
inline constexpr UINT16 TCG_FEATURE_PYRITE_SSC_V100 = 0x0302;
inline constexpr UINT16 TCG_FEATURE_PYRITE_SSC_V200 = 0x0303;
inline constexpr UINT16 TCG_FEATURE_BLOCK_SID = 0x0402;
inline constexpr UINT16 TCG_FEATURE_DATA_REMOVAL = 0x0404;

inline constexpr UINT32 TCG_LEVEL0_HEADER_SIZE = 48;
inline constexpr UINT32 TCG_FEATURE_HEADER_SIZE = 4;

[[nodiscard]] TCG_LAYER_STATUS TcgParserInit(TCG_RESPONSE_PARSER *Parser, const UINT8 *Buffer);
[[nodiscard]] TCG_LAYER_STATUS TcgNextToken(TCG_RESPONSE_PARSER *Parser, TCG_TOKEN *Token);
[[nodiscard]] TCG_LAYER_STATUS TcgAtomInfo(const TCG_TOKEN *Token, UINT32 *HeaderSize, UINT32 *DataLength,
                                           BOOLEAN *ByteSequence, BOOLEAN *Signed);

[[nodiscard]] TCG_LAYER_STATUS TcgReadUnsigned(const TCG_TOKEN *Token, UINT64 *Value);
[[nodiscard]] TCG_LAYER_STATUS TcgReadUint8(TCG_RESPONSE_PARSER *Parser, UINT8 *Value);
[[nodiscard]] TCG_LAYER_STATUS TcgReadUint32(TCG_RESPONSE_PARSER *Parser, UINT32 *Value);
[[nodiscard]] TCG_LAYER_STATUS TcgReadUid(TCG_RESPONSE_PARSER *Parser, UINT8 *Uid);
// The next token as a byte-sequence atom: where its bytes start and how many there are.
[[nodiscard]] TCG_LAYER_STATUS TcgReadBytes(TCG_RESPONSE_PARSER *Parser, const UINT8 **Bytes, UINT32 *Length);

// Looks ahead on a copy of the parser for the status list after EndOfData.
[[nodiscard]] TCG_LAYER_STATUS TcgReadMethodStatus(const TCG_RESPONSE_PARSER *Parser, UINT8 *MethodStatus);
[[nodiscard]] TCG_LAYER_STATUS TcgReadSyncSessionReply(const TCG_RESPONSE_PARSER *Parser, UINT16 ExpectedComId,
                                                       UINT32 *TperSessionNumber);

// Reply grammars after a successful method status; read from the start of the payload.
[[nodiscard]] TCG_LAYER_STATUS TcgReadGetMsidPinReply(const TCG_RESPONSE_PARSER *Parser, const UINT8 **Pin,
                                                      UINT32 *PinLength);
[[nodiscard]] TCG_LAYER_STATUS TcgReadGetActiveRemovalMechanismReply(const TCG_RESPONSE_PARSER *Parser,
                                                                     UINT8 *Mechanism);
[[nodiscard]] TCG_LAYER_STATUS TcgReadEndOfSessionReply(const TCG_RESPONSE_PARSER *Parser, UINT16 ComId,
                                                        UINT16 ComIdExtension);

// Level 0 Discovery and the protocol list; both read a 512-byte response buffer.
const UINT8 *TcgFindDiscoveryFeature(const UINT8 *Level0, UINT16 FeatureCode, UINT32 *DescriptorSize);
BOOLEAN TcgIsProtocolListed(const UINT8 *ProtocolList, UINT8 ProtocolId);
