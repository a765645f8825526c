// TCG Storage response decoder.
#include "secure_erase/tcg/tcg_decoder.h"

#include "common/lib/base_memory.h"

namespace {

// Largest ComPacket length that still ends inside the reply buffer, since the length does not
// count the ComPacket header itself.
constexpr UINT32 kTcgMaxComPacketLength = TCG_BUFFER_SIZE - sizeof(TCG_COM_PACKET_HEADER);
// The protocol list has 8 bytes in front of its one-byte entries, so a 512-byte buffer holds at
// most 504 of them.
constexpr UINT32 kTcgMaxProtocolCount = TCG_BUFFER_SIZE - 8;
// Room for descriptors after the discovery header: 512 - 48 = 464 bytes.
constexpr UINT32 kTcgMaxFeatureBytes = TCG_BUFFER_SIZE - TCG_LEVEL0_HEADER_SIZE;

// TcgParserInit leaves Packet or SubPacket null when a zero length ends the frame early or a
// length is refused, so this must hold before the payload is touched.
BOOLEAN HasFrame(const TCG_RESPONSE_PARSER *Parser) {
  return Parser->ComPacket != nullptr && Parser->Packet != nullptr && Parser->SubPacket != nullptr;
}

// Dereferences nothing but assumes SubPacket is set; call it only after HasFrame has returned
// TRUE.
const UINT8 *PayloadStart(const TCG_RESPONSE_PARSER *Parser) {
  return reinterpret_cast<const UINT8 *>(Parser->SubPacket) + sizeof(TCG_SUB_PACKET_HEADER);
}

// A copy of Parser positioned at the start of its payload.
TCG_RESPONSE_PARSER Rewound(const TCG_RESPONSE_PARSER *Parser) {
  // Only pointers are copied: both parsers share one reply buffer, but reading through the copy
  // leaves the caller's cursor where it was. A null cursor makes TcgNextToken begin at the payload
  // start.
  TCG_RESPONSE_PARSER Copy = *Parser;
  Copy.Cursor = nullptr;
  return Copy;
}

// TRUE when the next token has the given type; read errors count as a mismatch.
BOOLEAN NextIs(TCG_RESPONSE_PARSER *Parser, UINT32 Type) {
  // A token of another type is consumed as well, so a mismatch cannot be retried as something else
  // on the same parser.
  TCG_TOKEN Token;
  return TcgNextToken(Parser, &Token) == TcgStatusOk && Token.Type == Type;
}

BOOLEAN UidEqual(const UINT8 *Left, const UINT8 *Right) {
  return CompareMem(Left, Right, TCG_UID_SIZE) == 0;
}

// Reads the "StartList StartName <Column>" opening of a one-cell Get reply.
BOOLEAN ReadCellOpening(TCG_RESPONSE_PARSER *Parser, UINT32 Column) {
  UINT32 Found = 0;
  // Two list openings are required before the name. The || chain stops at the first mismatch and
  // fixes the order in which tokens are read.
  if (!NextIs(Parser, TcgTokenStartList) || !NextIs(Parser, TcgTokenStartList) || !NextIs(Parser, TcgTokenStartName)) {
    return FALSE;
  }
  return TcgReadUint32(Parser, &Found) == TcgStatusOk && Found == Column;
}

// Mirrors ReadCellOpening: the name closes first, then both lists. EndOfData must follow directly,
// so a reply carrying a second cell is rejected.
BOOLEAN ReadCellClosing(TCG_RESPONSE_PARSER *Parser) {
  return NextIs(Parser, TcgTokenEndName) && NextIs(Parser, TcgTokenEndList) && NextIs(Parser, TcgTokenEndList) &&
         NextIs(Parser, TcgTokenEndOfData);
}

// The atom ranges are tested in ascending order, each relying on the one before: 0xA8 fails the
// 0x7F test and passes the 0xBF test, making it a short atom. From 0xE4 up, single byte values
// name control tokens, and whatever is not listed becomes TcgTokenReserved.
UINT32 ClassifyToken(UINT8 First) {
  if (First <= 0x7F) return TcgTokenTinyAtom;
  if (First <= 0xBF) return TcgTokenShortAtom;
  if (First <= 0xDF) return TcgTokenMediumAtom;
  if (First <= 0xE3) return TcgTokenLongAtom;
  switch (First) {
    case TCG_TOKEN_START_LIST:
      return TcgTokenStartList;
    case TCG_TOKEN_END_LIST:
      return TcgTokenEndList;
    case TCG_TOKEN_START_NAME:
      return TcgTokenStartName;
    case TCG_TOKEN_END_NAME:
      return TcgTokenEndName;
    case TCG_TOKEN_CALL:
      return TcgTokenCall;
    case TCG_TOKEN_END_OF_DATA:
      return TcgTokenEndOfData;
    case TCG_TOKEN_END_OF_SESSION:
      return TcgTokenEndOfSession;
    case TCG_TOKEN_START_TRANSACTION:
      return TcgTokenStartTransaction;
    case TCG_TOKEN_END_TRANSACTION:
      return TcgTokenEndTransaction;
    case TCG_TOKEN_EMPTY:
      return TcgTokenEmptyAtom;
    default:
      return TcgTokenReserved;
  }
}

// The next token as an unsigned integer no larger than Limit.
[[nodiscard]] TCG_LAYER_STATUS ReadBoundedUnsigned(TCG_RESPONSE_PARSER *Parser, UINT64 Limit, UINT64 *Value) {
  if (Parser == nullptr) return TcgStatusNullArgument;
  TCG_TOKEN Token;
  TCG_LAYER_STATUS Status = TcgNextToken(Parser, &Token);
  if (Status == TcgStatusOk) Status = TcgReadUnsigned(&Token, Value);
  if (Status != TcgStatusOk) return Status;
  // Value has already been written when it exceeds Limit, so callers pass a local and copy it out
  // only on success. The token is consumed either way.
  return *Value > Limit ? TcgStatusFailed : TcgStatusOk;
}

}  // namespace

// Checks the three nested lengths from the outside in, each against the space its container
// leaves, so that an accepted payload lies wholly inside the buffer. With 24-byte Packet and
// 12-byte SubPacket headers, a ComPacket length of 60 allows a Packet length up to 36 and a
// SubPacket length up to 24.
TCG_LAYER_STATUS TcgParserInit(TCG_RESPONSE_PARSER *Parser, const UINT8 *Buffer) {
  if (Parser == nullptr || Buffer == nullptr) return TcgStatusNullArgument;
  const TCG_COM_PACKET_HEADER *ComPacket = reinterpret_cast<const TCG_COM_PACKET_HEADER *>(Buffer);
  UINT32 ComLength = TcgReadBe32(ComPacket->Length);
  if (ComLength > kTcgMaxComPacketLength) return TcgStatusTooLarge;

  Parser->Buffer = Buffer;
  Parser->BufferSize = TCG_BUFFER_SIZE;
  Parser->ComPacket = ComPacket;
  // Cleared before the inner checks so that a later refusal cannot leave pointers from an earlier
  // reply; HasFrame then stays FALSE.
  Parser->Packet = nullptr;
  Parser->SubPacket = nullptr;
  Parser->Cursor = nullptr;
  // An empty ComPacket is a valid frame without payload: its ComId fields can be read, while token
  // reads return TcgStatusBadState.
  if (ComLength == 0) return TcgStatusOk;
  // Must come before the subtraction below, which would wrap around for a length shorter than the
  // header. Too short is also reported as TcgStatusTooLarge.
  if (ComLength < sizeof(TCG_PACKET_HEADER)) return TcgStatusTooLarge;

  const TCG_PACKET_HEADER *Packet = reinterpret_cast<const TCG_PACKET_HEADER *>(Buffer + TCG_PACKET_OFFSET);
  UINT32 PacketLength = TcgReadBe32(Packet->Length);
  if (PacketLength > ComLength - sizeof(TCG_PACKET_HEADER)) return TcgStatusTooLarge;
  Parser->Packet = Packet;
  if (PacketLength == 0) return TcgStatusOk;
  if (PacketLength < sizeof(TCG_SUB_PACKET_HEADER)) return TcgStatusTooLarge;

  const TCG_SUB_PACKET_HEADER *SubPacket =
      reinterpret_cast<const TCG_SUB_PACKET_HEADER *>(Buffer + TCG_SUB_PACKET_OFFSET);
  // PacketLength is known to cover the header here, so the subtraction cannot wrap. A SubPacket
  // length of zero is accepted, and the first token read then returns TcgStatusPastEnd.
  if (TcgReadBe32(SubPacket->Length) > PacketLength - sizeof(TCG_SUB_PACKET_HEADER)) return TcgStatusTooLarge;
  Parser->SubPacket = SubPacket;
  return TcgStatusOk;
}

// Reads one token and steps the cursor over its header and data. On failure Token is not written
// and the cursor does not advance, so repeating the call gives the same error.
TCG_LAYER_STATUS TcgNextToken(TCG_RESPONSE_PARSER *Parser, TCG_TOKEN *Token) {
  if (Parser == nullptr || Token == nullptr) return TcgStatusNullArgument;
  if (!HasFrame(Parser)) return TcgStatusBadState;
  const UINT8 *Start = PayloadStart(Parser);
  // Positions are kept as offsets into the payload so that no pointer is formed past it.
  UINT64 End = TcgReadBe32(Parser->SubPacket->Length);
  if (Parser->Cursor == nullptr) Parser->Cursor = Start;
  if (Parser->Cursor < Start) return TcgStatusBadState;
  UINT64 Offset = static_cast<UINT64>(Parser->Cursor - Start);
  if (Offset >= End) return TcgStatusPastEnd;

  const UINT8 *Here = Start + Offset;
  UINT32 Type = ClassifyToken(Here[0]);
  UINT64 Next;
  switch (Type) {
    case TcgTokenTinyAtom:
      Next = Offset + 1;
      break;
    case TcgTokenShortAtom:
      // The low four bits hold the data length: 0xA8 at offset 0 gives 0 + 1 + 8 = 9 as the next
      // position.
      Next = Offset + 1 + (Here[0] & 0x0F);
      break;
    case TcgTokenMediumAtom:
      // The second header byte has to be inside the payload before it is read as part of the
      // length.
      if (Offset + 2 > End) return TcgStatusPastEnd;
      // An 11-bit length, three bits from the first byte and eight from the second: 0xD1 0x20
      // means 0x120 = 288 data bytes, so Next is Offset + 290.
      Next = Offset + 2 + (static_cast<UINT64>(Here[0] & 0x07) << 8 | Here[1]);
      break;
    case TcgTokenLongAtom:
      if (Offset + 4 > End) return TcgStatusPastEnd;
      // The 24-bit length can reach far beyond the buffer; 64-bit arithmetic keeps the sum exact
      // until it is compared with End.
      Next = Offset + 4 + (static_cast<UINT64>(Here[1]) << 16 | static_cast<UINT64>(Here[2]) << 8 | Here[3]);
      break;
    // Control, empty and reserved tokens are one byte long, so unknown bytes are stepped over here
    // and left for the caller to reject by type.
    default:
      Next = Offset + 1;
      break;
  }
  // An atom reaching the payload end cannot be followed by the status list a reply needs.
  if (Type >= TcgTokenTinyAtom && Type <= TcgTokenLongAtom && Next >= End) return TcgStatusPastEnd;
  Token->Type = Type;
  Token->Start = Here;
  Parser->Cursor = Start + Next;
  return TcgStatusOk;
}

// Splits an atom's header into length and flags. It does no bounds check of its own and relies on
// Token having come from TcgNextToken, which has verified that header and data fit.
TCG_LAYER_STATUS TcgAtomInfo(const TCG_TOKEN *Token, UINT32 *HeaderSize, UINT32 *DataLength, BOOLEAN *ByteSequence,
                             BOOLEAN *Signed) {
  if (Token == nullptr || Token->Start == nullptr || HeaderSize == nullptr || DataLength == nullptr ||
      ByteSequence == nullptr || Signed == nullptr) {
    return TcgStatusNullArgument;
  }
  const UINT8 *Bytes = Token->Start;
  switch (Token->Type) {
    // A tiny atom carries its value in the header byte itself, hence both sizes are zero and
    // TcgReadUnsigned treats it separately.
    case TcgTokenTinyAtom:
      *HeaderSize = 0;
      *DataLength = 0;
      *ByteSequence = FALSE;
      *Signed = (Bytes[0] >> 6) & 1;
      return TcgStatusOk;
    // Bit 5 marks a byte sequence, bit 4 a signed value: 0xA8 is eight raw bytes, 0x84 a four-byte
    // unsigned integer.
    case TcgTokenShortAtom:
      *HeaderSize = 1;
      *DataLength = Bytes[0] & 0x0F;
      *ByteSequence = (Bytes[0] >> 5) & 1;
      *Signed = (Bytes[0] >> 4) & 1;
      return TcgStatusOk;
    // Same layout with the flags one bit lower, at bits 4 and 3, because the length takes only
    // three bits of this byte.
    case TcgTokenMediumAtom:
      *HeaderSize = 2;
      *DataLength = static_cast<UINT32>(Bytes[0] & 0x07) << 8 | Bytes[1];
      *ByteSequence = (Bytes[0] >> 4) & 1;
      *Signed = (Bytes[0] >> 3) & 1;
      return TcgStatusOk;
    // The length sits entirely in the three following bytes, leaving bits 1 and 0 for the flags.
    case TcgTokenLongAtom:
      *HeaderSize = 4;
      *DataLength = static_cast<UINT32>(Bytes[1]) << 16 | static_cast<UINT32>(Bytes[2]) << 8 | Bytes[3];
      *ByteSequence = (Bytes[0] >> 1) & 1;
      *Signed = Bytes[0] & 1;
      return TcgStatusOk;
    // Tokens that are not atoms have no length or flags; the outputs stay unwritten.
    default:
      return TcgStatusWrongType;
  }
}

TCG_LAYER_STATUS TcgReadUnsigned(const TCG_TOKEN *Token, UINT64 *Value) {
  if (Token == nullptr || Value == nullptr) return TcgStatusNullArgument;
  UINT32 HeaderSize, DataLength;
  BOOLEAN ByteSequence, Signed;
  TCG_LAYER_STATUS Status = TcgAtomInfo(Token, &HeaderSize, &DataLength, &ByteSequence, &Signed);
  if (Status != TcgStatusOk) return Status;
  if (ByteSequence || Signed) return TcgStatusWrongType;
  // Six value bits, so a tiny atom covers 0 to 63.
  if (Token->Type == TcgTokenTinyAtom) {
    *Value = Token->Start[0] & 0x3F;
    return TcgStatusOk;
  }
  // The limit is on encoded length, not magnitude: nine bytes are refused even if the leading ones
  // are zero.
  if (DataLength > sizeof(UINT64)) return TcgStatusTooLarge;
  UINT64 Result = 0;
  // Most significant byte first: 0x82 0x01 0x02 goes 0, 1, 258. An atom with no data bytes yields
  // 0.
  for (UINT32 Index = 0; Index < DataLength; ++Index) Result = Result << 8 | Token->Start[HeaderSize + Index];
  *Value = Result;
  return TcgStatusOk;
}

TCG_LAYER_STATUS TcgReadUint8(TCG_RESPONSE_PARSER *Parser, UINT8 *Value) {
  if (Value == nullptr) return TcgStatusNullArgument;
  UINT64 Wide;
  TCG_LAYER_STATUS Status = ReadBoundedUnsigned(Parser, MAX_UINT8, &Wide);
  // The caller's variable changes only on success; an encoded 256 returns TcgStatusFailed and
  // leaves it alone.
  if (Status == TcgStatusOk) *Value = static_cast<UINT8>(Wide);
  return Status;
}

TCG_LAYER_STATUS TcgReadUint32(TCG_RESPONSE_PARSER *Parser, UINT32 *Value) {
  if (Value == nullptr) return TcgStatusNullArgument;
  UINT64 Wide;
  TCG_LAYER_STATUS Status = ReadBoundedUnsigned(Parser, MAX_UINT32, &Wide);
  if (Status == TcgStatusOk) *Value = static_cast<UINT32>(Wide);
  return Status;
}

// Bytes will point into the reply buffer, so the result lasts only until that buffer is reused.
// Length may be zero.
TCG_LAYER_STATUS TcgReadBytes(TCG_RESPONSE_PARSER *Parser, const UINT8 **Bytes, UINT32 *Length) {
  if (Parser == nullptr || Bytes == nullptr || Length == nullptr) return TcgStatusNullArgument;
  TCG_TOKEN Token;
  UINT32 HeaderSize, DataLength;
  BOOLEAN ByteSequence, Signed;
  TCG_LAYER_STATUS Status = TcgNextToken(Parser, &Token);
  if (Status != TcgStatusOk) return Status;
  // An integer or control token in this place is reported as TcgStatusFailed, not
  // TcgStatusWrongType.
  if (TcgAtomInfo(&Token, &HeaderSize, &DataLength, &ByteSequence, &Signed) != TcgStatusOk || !ByteSequence) {
    return TcgStatusFailed;
  }
  *Bytes = Token.Start + HeaderSize;
  *Length = DataLength;
  return TcgStatusOk;
}

TCG_LAYER_STATUS TcgReadUid(TCG_RESPONSE_PARSER *Parser, UINT8 *Uid) {
  if (Parser == nullptr || Uid == nullptr) return TcgStatusNullArgument;
  const UINT8 *Bytes;
  UINT32 Length;
  TCG_LAYER_STATUS Status = TcgReadBytes(Parser, &Bytes, &Length);
  if (Status != TcgStatusOk) return Status;
  // Checked before the copy, which always takes TCG_UID_SIZE bytes from the reply.
  if (Length != TCG_UID_SIZE) return TcgStatusFailed;
  CopyMem(Uid, Bytes, TCG_UID_SIZE);
  return TcgStatusOk;
}

TCG_LAYER_STATUS TcgReadMethodStatus(const TCG_RESPONSE_PARSER *Parser, UINT8 *MethodStatus) {
  if (Parser == nullptr || MethodStatus == nullptr) return TcgStatusNullArgument;
  // Unlike Rewound, this keeps the cursor: the search starts at the caller's position and misses
  // an EndOfData that was already read.
  TCG_RESPONSE_PARSER Copy = *Parser;
  TCG_TOKEN Token;
  TCG_LAYER_STATUS Status;
  // Each read moves on by at least one byte, so the search ends at the payload end.
  do {
    Status = TcgNextToken(&Copy, &Token);
    if (Status != TcgStatusOk) return Status;
  } while (Token.Type != TcgTokenEndOfData);

  Status = TcgNextToken(&Copy, &Token);
  if (Status != TcgStatusOk) return Status;
  if (Token.Type != TcgTokenStartList) return TcgStatusFailed;
  // The status list holds exactly three integers, the method status followed by two that must be
  // zero.
  UINT8 Code, Reserved1, Reserved2;
  Status = TcgReadUint8(&Copy, &Code);
  if (Status == TcgStatusOk) Status = TcgReadUint8(&Copy, &Reserved1);
  if (Status == TcgStatusOk) Status = TcgReadUint8(&Copy, &Reserved2);
  if (Status != TcgStatusOk) return Status;
  Status = TcgNextToken(&Copy, &Token);
  if (Status != TcgStatusOk) return Status;
  if (Token.Type != TcgTokenEndList) return TcgStatusFailed;
  *MethodStatus = Code;
  // MethodStatus has been stored even when a reserved value is non-zero, so use it only if the
  // call returns TcgStatusOk.
  return (Reserved1 != 0 || Reserved2 != 0) ? TcgStatusFailed : TcgStatusOk;
}

TCG_LAYER_STATUS TcgReadSyncSessionReply(const TCG_RESPONSE_PARSER *Parser, UINT16 ExpectedComId,
                                         UINT32 *TperSessionNumber) {
  if (Parser == nullptr || TperSessionNumber == nullptr) return TcgStatusNullArgument;
  UINT8 MethodStatus;
  // The status is checked first, from the caller's position, and a refusal becomes a plain
  // TcgStatusFailed. Callers who need the drive's code must call TcgReadMethodStatus themselves.
  TCG_LAYER_STATUS Status = TcgReadMethodStatus(Parser, &MethodStatus);
  if (Status != TcgStatusOk) return Status;
  if (MethodStatus != TCG_METHOD_STATUS_SUCCESS) return TcgStatusFailed;
  if (Parser->ComPacket == nullptr) return TcgStatusBadState;
  if (TcgReadBe16(Parser->ComPacket->ComId) != ExpectedComId || TcgReadBe16(Parser->ComPacket->ComIdExtension) != 0) {
    return TcgStatusFailed;
  }

  TCG_RESPONSE_PARSER Copy = Rewound(Parser);
  UINT8 Invoker[TCG_UID_SIZE], Method[TCG_UID_SIZE];
  UINT32 HostSessionId;
  // Expected payload: Call, invoker UID, method UID, then a list of host and TPer session numbers,
  // then EndOfData. TperSessionNumber is written midway, so it may have changed even when the call
  // fails.
  if (!NextIs(&Copy, TcgTokenCall) || TcgReadUid(&Copy, Invoker) != TcgStatusOk ||
      TcgReadUid(&Copy, Method) != TcgStatusOk || !NextIs(&Copy, TcgTokenStartList) ||
      TcgReadUint32(&Copy, &HostSessionId) != TcgStatusOk || TcgReadUint32(&Copy, TperSessionNumber) != TcgStatusOk ||
      !NextIs(&Copy, TcgTokenEndList) || !NextIs(&Copy, TcgTokenEndOfData)) {
    return TcgStatusFailed;
  }
  // The shape alone is not enough: the call must come from the session manager UID, name
  // SyncSession and carry host session number 1.
  if (!UidEqual(Invoker, gTcgUidSmu) || !UidEqual(Method, gTcgUidMethodSyncSession) || HostSessionId != 1) {
    return TcgStatusFailed;
  }
  return TcgStatusOk;
}

// Pin refers to bytes inside the reply buffer; copy them before the buffer is used for another
// command. Both outputs are set only after the whole reply has matched.
TCG_LAYER_STATUS TcgReadGetMsidPinReply(const TCG_RESPONSE_PARSER *Parser, const UINT8 **Pin, UINT32 *PinLength) {
  if (Parser == nullptr || Pin == nullptr || PinLength == nullptr) return TcgStatusNullArgument;
  TCG_RESPONSE_PARSER Copy = Rewound(Parser);
  const UINT8 *Bytes;
  UINT32 Length;
  if (!ReadCellOpening(&Copy, 3) || TcgReadBytes(&Copy, &Bytes, &Length) != TcgStatusOk || !ReadCellClosing(&Copy)) {
    return TcgStatusFailed;
  }
  *Pin = Bytes;
  *PinLength = Length;
  return TcgStatusOk;
}

TCG_LAYER_STATUS TcgReadGetActiveRemovalMechanismReply(const TCG_RESPONSE_PARSER *Parser, UINT8 *Mechanism) {
  if (Parser == nullptr || Mechanism == nullptr) return TcgStatusNullArgument;
  TCG_RESPONSE_PARSER Copy = Rewound(Parser);
  UINT8 Value;
  // The cell must be column 1 and its value 0 to 5; a larger one is refused before Mechanism is
  // touched.
  if (!ReadCellOpening(&Copy, 1) || TcgReadUint8(&Copy, &Value) != TcgStatusOk || Value > 5 ||
      !ReadCellClosing(&Copy)) {
    return TcgStatusFailed;
  }
  *Mechanism = Value;
  return TcgStatusOk;
}

TCG_LAYER_STATUS TcgReadEndOfSessionReply(const TCG_RESPONSE_PARSER *Parser, UINT16 ComId, UINT16 ComIdExtension) {
  if (Parser == nullptr) return TcgStatusNullArgument;
  if (Parser->ComPacket == nullptr) return TcgStatusBadState;
  // Both identifiers must match the session being closed, so a reply for another ComId does not
  // count as its end.
  if (TcgReadBe16(Parser->ComPacket->ComId) != ComId ||
      TcgReadBe16(Parser->ComPacket->ComIdExtension) != ComIdExtension) {
    return TcgStatusFailed;
  }
  TCG_RESPONSE_PARSER Copy = Rewound(Parser);
  // Only the first token matters; whatever follows is ignored. A frame without payload fails here
  // too.
  return NextIs(&Copy, TcgTokenEndOfSession) ? TcgStatusOk : TcgStatusFailed;
}

const UINT8 *TcgFindDiscoveryFeature(const UINT8 *Level0, UINT16 FeatureCode, UINT32 *DescriptorSize) {
  // Cleared before any other check, so each path that returns null with a valid pointer also
  // reports size 0.
  if (DescriptorSize != nullptr) *DescriptorSize = 0;
  if (Level0 == nullptr || DescriptorSize == nullptr) return nullptr;
  // The length field counts the bytes after itself: 44 more header bytes, then descriptors.
  UINT32 Length = TcgReadBe32(Level0);
  // A length of 44 or less leaves no descriptors, and letting it through would make the
  // subtraction below wrap.
  if (Length <= TCG_LEVEL0_HEADER_SIZE - 4) return nullptr;
  UINT32 Remaining = Length - (TCG_LEVEL0_HEADER_SIZE - 4);
  if (Remaining > kTcgMaxFeatureBytes) Remaining = kTcgMaxFeatureBytes;

  UINT32 Offset = TCG_LEVEL0_HEADER_SIZE;
  // More than a bare header must remain, which keeps the code and length reads in bounds. A final
  // descriptor without a body is therefore not found.
  while (Remaining > TCG_FEATURE_HEADER_SIZE) {
    // Byte 3 counts what follows the 4-byte header: 12 gives a descriptor of 16 bytes. Size is at
    // least 4, so the walk always advances.
    UINT32 Size = static_cast<UINT32>(Level0[Offset + 3]) + TCG_FEATURE_HEADER_SIZE;
    // A descriptor running past the remaining bytes ends the search, so a returned one can be read
    // for its full DescriptorSize.
    if (Remaining < Size) break;
    // The first match wins, and the result points into Level0 rather than to a copy.
    if (TcgReadBe16(Level0 + Offset) == FeatureCode) {
      *DescriptorSize = Size;
      return Level0 + Offset;
    }
    Offset += Size;
    Remaining -= Size;
  }
  return nullptr;
}

BOOLEAN TcgIsProtocolListed(const UINT8 *ProtocolList, UINT8 ProtocolId) {
  if (ProtocolList == nullptr) return FALSE;
  UINT32 Count = TcgReadBe16(ProtocolList + 6);
  // The drive's count is cut to what the buffer can hold, so the last index read is 8 + 503 = 511.
  if (Count > kTcgMaxProtocolCount) Count = kTcgMaxProtocolCount;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    if (ProtocolList[8 + Index] == ProtocolId) return TRUE;
  }
  return FALSE;
}
