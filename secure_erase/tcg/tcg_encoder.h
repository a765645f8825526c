// TCG Storage command encoder: ComPacket / Packet / SubPacket framing in a 512-byte buffer,
// token encodings, and the commands the Opal layer sends.
#pragma once

#include "common/uefi/base.h"

// Result of every operation of the TCG layer. Small integers, not EFI_STATUS values.
enum TCG_LAYER_STATUS : UINT32 {
  TcgStatusOk = 0,
  // The encoder returns this for a request that has no encoding: an integer of zero bytes, or a
  // raw header of a size no token uses.
  TcgStatusFailed = 1,
  TcgStatusNullArgument = 2,
  // A framing step or put came out of order, for example a token before TcgOpenSubPacket or a
  // close while an inner frame is open.
  TcgStatusBadState = 4,
  // The bytes would pass the end of the buffer, or an atom's length exceeds 24 bits.
  TcgStatusTooLarge = 5,
  TcgStatusPastEnd = 6,
  TcgStatusWrongType = 7,
};

// TcgBuilderInit clears this many bytes and takes it as the capacity, so each command buffer must
// be at least this large. Headers use 56 bytes, which leaves 456 for tokens and padding.
inline constexpr UINT32 TCG_BUFFER_SIZE = 512;
inline constexpr UINT32 TCG_UID_SIZE = 8;

#pragma pack(push, 1)
// Multi-byte header fields are big-endian on the wire; they are kept as byte arrays so that
// a header can sit at any offset of a buffer.
struct TCG_COM_PACKET_HEADER {
  UINT8 Reserved[4];
  UINT8 ComId[2];
  UINT8 ComIdExtension[2];
  UINT8 OutstandingData[4];
  UINT8 MinTransfer[4];
  // Bytes after this header: the Packet header, the SubPacket header, the tokens and the padding.
  // The encoder also finds its append position from it.
  UINT8 Length[4];
};
struct TCG_PACKET_HEADER {
  // Both session numbers are 0 until a session exists, as in StartSession.
  UINT8 TperSessionNumber[4];
  UINT8 HostSessionNumber[4];
  UINT8 SeqNumber[4];
  UINT8 Reserved[2];
  UINT8 AckType[2];
  UINT8 Acknowledgement[4];
  // Bytes after this header, including the SubPacket header and the padding behind the tokens.
  UINT8 Length[4];
};
struct TCG_SUB_PACKET_HEADER {
  UINT8 Reserved[6];
  // Left at 0 by the encoder, like the other header fields it does not set.
  UINT8 Kind[2];
  // Token bytes only. The padding is left out, so a reader can tell where the tokens end: 27 here
  // goes with 28 bytes in the buffer.
  UINT8 Length[4];
};
#pragma pack(pop)
// These checks pin the wire layout at compile time. The encoder casts buffer addresses to these
// structs, so an added member or lost packing would shift fields in each command sent.
static_assert(sizeof(TCG_COM_PACKET_HEADER) == 20);
static_assert(offsetof(TCG_COM_PACKET_HEADER, Reserved) == 0);
static_assert(offsetof(TCG_COM_PACKET_HEADER, ComId) == 4);
static_assert(offsetof(TCG_COM_PACKET_HEADER, ComIdExtension) == 6);
static_assert(offsetof(TCG_COM_PACKET_HEADER, OutstandingData) == 8);
static_assert(offsetof(TCG_COM_PACKET_HEADER, MinTransfer) == 12);
static_assert(offsetof(TCG_COM_PACKET_HEADER, Length) == 16);
static_assert(sizeof(TCG_PACKET_HEADER) == 24);
static_assert(offsetof(TCG_PACKET_HEADER, TperSessionNumber) == 0);
static_assert(offsetof(TCG_PACKET_HEADER, HostSessionNumber) == 4);
static_assert(offsetof(TCG_PACKET_HEADER, SeqNumber) == 8);
static_assert(offsetof(TCG_PACKET_HEADER, Reserved) == 12);
static_assert(offsetof(TCG_PACKET_HEADER, AckType) == 14);
static_assert(offsetof(TCG_PACKET_HEADER, Acknowledgement) == 16);
static_assert(offsetof(TCG_PACKET_HEADER, Length) == 20);
static_assert(sizeof(TCG_SUB_PACKET_HEADER) == 12);
static_assert(offsetof(TCG_SUB_PACKET_HEADER, Reserved) == 0);
static_assert(offsetof(TCG_SUB_PACKET_HEADER, Kind) == 6);
static_assert(offsetof(TCG_SUB_PACKET_HEADER, Length) == 8);

// Offsets of the single Packet and SubPacket this system ever sends or reads.
inline constexpr UINT32 TCG_PACKET_OFFSET = 20;
// 20 + 24: the Packet header follows the ComPacket header directly.
inline constexpr UINT32 TCG_SUB_PACKET_OFFSET = 44;
// 44 + 12: the first token, and the smallest size of a framed command before tokens are added.
inline constexpr UINT32 TCG_PAYLOAD_OFFSET = 56;

// Tokens.
inline constexpr UINT8 TCG_TOKEN_START_LIST = 0xF0;
// List and name tokens must be paired and properly nested by whoever puts them; the put functions
// do not track nesting.
inline constexpr UINT8 TCG_TOKEN_END_LIST = 0xF1;
inline constexpr UINT8 TCG_TOKEN_START_NAME = 0xF2;
inline constexpr UINT8 TCG_TOKEN_END_NAME = 0xF3;
inline constexpr UINT8 TCG_TOKEN_CALL = 0xF8;
// Separates a method's parameter list from its status list.
inline constexpr UINT8 TCG_TOKEN_END_OF_DATA = 0xF9;
// Stands alone in a payload, with no method call around it.
inline constexpr UINT8 TCG_TOKEN_END_OF_SESSION = 0xFA;
inline constexpr UINT8 TCG_TOKEN_START_TRANSACTION = 0xFB;
inline constexpr UINT8 TCG_TOKEN_END_TRANSACTION = 0xFC;
inline constexpr UINT8 TCG_TOKEN_EMPTY = 0xFF;

// Method status codes the layer interprets.
inline constexpr UINT8 TCG_METHOD_STATUS_SUCCESS = 0x00;
inline constexpr UINT8 TCG_METHOD_STATUS_NOT_AUTHORIZED = 0x01;
inline constexpr UINT8 TCG_METHOD_STATUS_AUTHORITY_LOCKED_OUT = 0x12;

// An array type, so it decays to a pointer when passed. Functions that take a const UINT8 * UID
// cannot check its size and rely on eight bytes being there.
typedef UINT8 TCG_UID[TCG_UID_SIZE];

// UIDs of the objects and methods the commands address (Core and Opal SSC values).
extern const TCG_UID gTcgUidSmu;
extern const TCG_UID gTcgUidThisSp;
extern const TCG_UID gTcgUidAdminSp;
extern const TCG_UID gTcgUidLockingSp;
extern const TCG_UID gTcgUidAnybody;
extern const TCG_UID gTcgUidSid;
extern const TCG_UID gTcgUidAdmin1;
extern const TCG_UID gTcgUidUser1;
extern const TCG_UID gTcgUidCPinSid;
extern const TCG_UID gTcgUidCPinMsid;
extern const TCG_UID gTcgUidLockingGlobalRange;
extern const TCG_UID gTcgUidDataRemovalMechanism;
extern const TCG_UID gTcgUidMethodStartSession;
extern const TCG_UID gTcgUidMethodSyncSession;
extern const TCG_UID gTcgUidMethodGet;
extern const TCG_UID gTcgUidMethodSet;
extern const TCG_UID gTcgUidMethodRevertSp;

// State of one command under construction. The header pointers are null while their frame is
// closed and otherwise point into Buffer, so the struct owns nothing and Buffer must stay in place
// during the build. Frames open as ComPacket, Packet, SubPacket and close in reverse.
// TcgBuilderInit must come first, since the members have no initial values.
struct TCG_COMMAND_BUILDER {
  UINT8 *Buffer;
  // Capacity in bytes, not the amount used; the amount used is 20 plus the ComPacket's Length.
  UINT32 BufferSize;
  TCG_COM_PACKET_HEADER *ComPacket;
  TCG_PACKET_HEADER *Packet;
  TCG_SUB_PACKET_HEADER *SubPacket;
};

// Where a command goes: the ComID and the session it belongs to (0 and 0 outside a session).
struct TCG_COMMAND_TARGET {
  UINT16 ComId;
  // Goes into the ComPacket header beside the ComID; TcgBuildStartSession uses 0.
  UINT16 ComIdExtension;
  // Both numbers are copied into the Packet header in this order, the TPer's first. Swapping them
  // would address a different session.
  UINT32 TperSessionNumber;
  UINT32 HostSessionNumber;
};

// Big-endian field access shared by the encoder, the decoder and the transport.
constexpr UINT16 TcgReadBe16(const UINT8 *Bytes) {
  // Assembling the value byte by byte works at any alignment and on any host byte order: 12 34
  // reads as 0x1234.
  return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]);
}
constexpr UINT32 TcgReadBe32(const UINT8 *Bytes) {
  // Each byte is widened to unsigned before the shift, because a byte of 80 or more shifted by 24
  // would not fit in a signed int.
  return (static_cast<UINT32>(Bytes[0]) << 24) | (static_cast<UINT32>(Bytes[1]) << 16) |
         (static_cast<UINT32>(Bytes[2]) << 8) | Bytes[3];
}
constexpr void TcgWriteBe16(UINT8 *Bytes, UINT16 Value) {
  Bytes[0] = static_cast<UINT8>(Value >> 8);
  Bytes[1] = static_cast<UINT8>(Value);
}
// Exact inverse of TcgReadBe32: 64 is stored as 00 00 00 40. Bytes must have room for four bytes.
constexpr void TcgWriteBe32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = static_cast<UINT8>(Value >> 24);
  Bytes[1] = static_cast<UINT8>(Value >> 16);
  Bytes[2] = static_cast<UINT8>(Value >> 8);
  Bytes[3] = static_cast<UINT8>(Value);
}

// Framing.
[[nodiscard]] TCG_LAYER_STATUS TcgBuilderInit(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer);
// The open and close calls must be made in strict nesting order; one made out of turn returns
// TcgStatusBadState and changes nothing.
[[nodiscard]] TCG_LAYER_STATUS TcgOpenComPacket(TCG_COMMAND_BUILDER *Builder, UINT16 ComId, UINT16 ComIdExtension);
[[nodiscard]] TCG_LAYER_STATUS TcgOpenPacket(TCG_COMMAND_BUILDER *Builder, UINT32 TperSessionNumber,
                                             UINT32 HostSessionNumber);
[[nodiscard]] TCG_LAYER_STATUS TcgOpenSubPacket(TCG_COMMAND_BUILDER *Builder);
[[nodiscard]] TCG_LAYER_STATUS TcgCloseSubPacket(TCG_COMMAND_BUILDER *Builder);
[[nodiscard]] TCG_LAYER_STATUS TcgClosePacket(TCG_COMMAND_BUILDER *Builder);
// TotalSize covers all headers, tokens and padding, and is written only on success.
[[nodiscard]] TCG_LAYER_STATUS TcgCloseComPacket(TCG_COMMAND_BUILDER *Builder, UINT32 *TotalSize);

// Tokens.
[[nodiscard]] TCG_LAYER_STATUS TcgPutRaw(TCG_COMMAND_BUILDER *Builder, const UINT8 *Header, UINT32 HeaderCount,
                                         const UINT8 *Data, UINT32 DataCount, BOOLEAN Reverse);
// With ByteSequence FALSE, Data is a little-endian integer and is reversed for the wire. Signed
// affects the header bits and the tiny range, not the data bytes.
[[nodiscard]] TCG_LAYER_STATUS TcgPutAtom(TCG_COMMAND_BUILDER *Builder, const UINT8 *Data, UINT32 Length,
                                          BOOLEAN ByteSequence, BOOLEAN Signed);
[[nodiscard]] TCG_LAYER_STATUS TcgPutUnsigned(TCG_COMMAND_BUILDER *Builder, const UINT8 *Value, UINT32 Count);
[[nodiscard]] TCG_LAYER_STATUS TcgPutUint8(TCG_COMMAND_BUILDER *Builder, UINT8 Value);
[[nodiscard]] TCG_LAYER_STATUS TcgPutUid(TCG_COMMAND_BUILDER *Builder, const UINT8 *Uid);
[[nodiscard]] TCG_LAYER_STATUS TcgPutStartList(TCG_COMMAND_BUILDER *Builder);
[[nodiscard]] TCG_LAYER_STATUS TcgPutEndList(TCG_COMMAND_BUILDER *Builder);
[[nodiscard]] TCG_LAYER_STATUS TcgPutStartName(TCG_COMMAND_BUILDER *Builder);
[[nodiscard]] TCG_LAYER_STATUS TcgPutEndName(TCG_COMMAND_BUILDER *Builder);
// Order for a method: this call, TcgPutParametersBegin, the parameters, TcgPutParametersEnd,
// TcgPutMethodEnd. The functions check that the frames are open but not this order.
[[nodiscard]] TCG_LAYER_STATUS TcgPutMethodCall(TCG_COMMAND_BUILDER *Builder, const UINT8 *InvokingUid,
                                                const UINT8 *MethodUid);
[[nodiscard]] TCG_LAYER_STATUS TcgPutParametersBegin(TCG_COMMAND_BUILDER *Builder);
[[nodiscard]] TCG_LAYER_STATUS TcgPutParametersEnd(TCG_COMMAND_BUILDER *Builder);
[[nodiscard]] TCG_LAYER_STATUS TcgPutMethodEnd(TCG_COMMAND_BUILDER *Builder);

// Commands. Each fills a fresh builder over Buffer (512 bytes) and returns the ComPacket's
// total size. Challenge may be null when ChallengeLength is 0; a null or all-zero
// SigningAuthority means none.
[[nodiscard]] TCG_LAYER_STATUS TcgBuildStartSession(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer, UINT16 ComId,
                                                    const UINT8 *SpUid, UINT32 ChallengeLength, const UINT8 *Challenge,
                                                    const UINT8 *SigningAuthority, UINT32 *TotalSize);
// Target must carry the numbers of the session to be closed, as the token itself names none.
[[nodiscard]] TCG_LAYER_STATUS TcgBuildEndOfSession(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                                    const TCG_COMMAND_TARGET *Target, UINT32 *TotalSize);
[[nodiscard]] TCG_LAYER_STATUS TcgBuildGetMsidPin(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                                  const TCG_COMMAND_TARGET *Target, UINT32 *TotalSize);
[[nodiscard]] TCG_LAYER_STATUS TcgBuildGetActiveRemovalMechanism(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                                                 const TCG_COMMAND_TARGET *Target, UINT32 *TotalSize);
// Target must belong to a session with the SP to be reverted: the command invokes the method on
// ThisSP, so the session alone decides which SP is meant.
[[nodiscard]] TCG_LAYER_STATUS TcgBuildRevertSp(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                                const TCG_COMMAND_TARGET *Target, UINT32 *TotalSize);
// Pin may be null only when PinLength is 0. Its bytes are copied into Buffer in the clear and
// remain there after the build, so the caller has to wipe Buffer when it is done with it.
[[nodiscard]] TCG_LAYER_STATUS TcgBuildSetSidPin(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                                 const TCG_COMMAND_TARGET *Target, const UINT8 *Pin, UINT32 PinLength,
                                                 UINT32 *TotalSize);
// The command names the global range only; other ranges keep their lock state.
[[nodiscard]] TCG_LAYER_STATUS TcgBuildUnlockGlobalRange(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                                         const TCG_COMMAND_TARGET *Target, UINT32 *TotalSize);
