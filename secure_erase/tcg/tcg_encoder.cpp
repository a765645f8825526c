// TCG Storage command encoder.
#include "secure_erase/tcg/tcg_encoder.h"

#include "common/lib/base_memory.h"
#include "common/lib/debug_lib.h"

// Builds TCG Storage commands in a caller's buffer as three nested headers, ComPacket, Packet and
// SubPacket, followed by a stream of tokens. A TCG_COMMAND_BUILDER carries the state: its three
// header pointers say which frames are open, and the big-endian Length fields in the buffer itself
// say where the next byte goes. A command function opens the frame from the outside in, puts its
// tokens, which all pass through TcgPutRaw, and closes the headers from the inside out. The first
// status other than TcgStatusOk stops the chain and is returned, with TotalSize left unwritten.
const TCG_UID gTcgUidSmu = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
// UIDs are stored in wire order. TcgPutUid sends them as byte sequences, which are copied without
// reversal, so they must not be rewritten as little-endian integers.
const TCG_UID gTcgUidThisSp = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
const TCG_UID gTcgUidAdminSp = {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01};
const TCG_UID gTcgUidLockingSp = {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02};
const TCG_UID gTcgUidAnybody = {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01};
const TCG_UID gTcgUidSid = {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06};
const TCG_UID gTcgUidAdmin1 = {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01};
const TCG_UID gTcgUidUser1 = {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x01};
const TCG_UID gTcgUidCPinSid = {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01};
const TCG_UID gTcgUidCPinMsid = {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x84, 0x02};
const TCG_UID gTcgUidLockingGlobalRange = {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01};
const TCG_UID gTcgUidDataRemovalMechanism = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x00, 0x01};
const TCG_UID gTcgUidMethodStartSession = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02};
const TCG_UID gTcgUidMethodSyncSession = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x03};
const TCG_UID gTcgUidMethodGet = {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16};
const TCG_UID gTcgUidMethodSet = {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17};
const TCG_UID gTcgUidMethodRevertSp = {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x11};

namespace {

// Column numbers of the cells the commands touch.
constexpr UINT32 kTcgNameHostChallenge = 0;
constexpr UINT32 kTcgNameHostSigningAuthority = 3;
// This and the two names above label optional method parameters, not table columns: 0 and 3 belong
// to StartSession, 1 to Set.
constexpr UINT32 kTcgNameValues = 1;
// Names inside the cell block of a Get. They share numbers with columns (3 is also the PIN
// column), but in a Get the name comes first and the column follows as its value.
constexpr UINT32 kTcgCellStartColumn = 3;
constexpr UINT32 kTcgCellEndColumn = 4;
constexpr UINT32 kTcgColumnPin = 3;
constexpr UINT32 kTcgColumnActiveRemovalMechanism = 1;
constexpr UINT32 kTcgColumnReadLocked = 7;
constexpr UINT32 kTcgColumnWriteLocked = 8;

// Every header of a builder is at a fixed place in its buffer; these give the ComPacket's
// Length and where the next byte of it goes.
UINT32 ComPacketLength(const TCG_COMMAND_BUILDER *Builder) {
  return TcgReadBe32(Builder->ComPacket->Length);
}

// TRUE when Count more bytes keep the ComPacket (header and payload) within the buffer.
BOOLEAN Fits(const TCG_COMMAND_BUILDER *Builder, UINT64 Count) {
  // Needs an open ComPacket, because its Length is read through the pointer. The sum is done in 64
  // bits so that a huge Count cannot wrap round and seem to fit. Filling the buffer exactly is
  // allowed: 20 + 492 + 0 passes for 512 bytes.
  return sizeof(TCG_COM_PACKET_HEADER) + static_cast<UINT64>(ComPacketLength(Builder)) + Count <= Builder->BufferSize;
}

// Adds to a big-endian Length in place. It does no overflow check; callers test Fits first, which
// bounds the sum by the buffer size.
void AddLength(UINT8 *Field, UINT32 Count) {
  TcgWriteBe32(Field, TcgReadBe32(Field) + Count);
}

// The append position is derived from the ComPacket's Length on each call and not stored, so a put
// that forgot to raise that Length would be overwritten by the next one. With a Length of 36
// (empty Packet and SubPacket) it is offset 56.
UINT8 *ComPacketEnd(const TCG_COMMAND_BUILDER *Builder) {
  return Builder->Buffer + sizeof(TCG_COM_PACKET_HEADER) + ComPacketLength(Builder);
}

// Tokens may only be put while this holds, since each one has to be counted in all three Length
// fields.
BOOLEAN AllOpen(const TCG_COMMAND_BUILDER *Builder) {
  return Builder->ComPacket != nullptr && Builder->Packet != nullptr && Builder->SubPacket != nullptr;
}

BOOLEAN IsZeroUid(const UINT8 *Uid) {
  for (UINT32 Index = 0; Index < TCG_UID_SIZE; ++Index) {
    if (Uid[Index] != 0) return FALSE;
  }
  return TRUE;
}

// Writes a one-byte token as a header without data. The null and open-frame checks are left to
// TcgPutRaw.
[[nodiscard]] TCG_LAYER_STATUS PutControl(TCG_COMMAND_BUILDER *Builder, UINT8 Token) {
  return TcgPutRaw(Builder, &Token, 1, nullptr, 0, FALSE);
}

// Opens the three headers for Target.
[[nodiscard]] TCG_LAYER_STATUS OpenFrame(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                         const TCG_COMMAND_TARGET *Target) {
  // Init clears the header pointers, so a builder left half open by a failed command can be used
  // again for the next one.
  TCG_LAYER_STATUS Status = TcgBuilderInit(Builder, Buffer);
  if (Status != TcgStatusOk) return Status;
  Status = TcgOpenComPacket(Builder, Target->ComId, Target->ComIdExtension);
  if (Status != TcgStatusOk) return Status;
  Status = TcgOpenPacket(Builder, Target->TperSessionNumber, Target->HostSessionNumber);
  if (Status != TcgStatusOk) return Status;
  return TcgOpenSubPacket(Builder);
}

// Must run innermost first: each close refuses to work while a frame inside it is open. TotalSize
// is written by the last step only.
[[nodiscard]] TCG_LAYER_STATUS CloseFrame(TCG_COMMAND_BUILDER *Builder, UINT32 *TotalSize) {
  TCG_LAYER_STATUS Status = TcgCloseSubPacket(Builder);
  if (Status != TcgStatusOk) return Status;
  Status = TcgClosePacket(Builder);
  if (Status != TcgStatusOk) return Status;
  return TcgCloseComPacket(Builder, TotalSize);
}

// A named tiny-atom value: StartName, Name, Value, EndName.
[[nodiscard]] TCG_LAYER_STATUS PutNamedUint8(TCG_COMMAND_BUILDER *Builder, UINT8 Name, UINT8 Value) {
  // Name and Value come out as one byte each up to 63; a larger value would still be valid but
  // take a two-byte short atom. Name 7 with Value 0 gives F2 07 00 F3.
  TCG_LAYER_STATUS Status = TcgPutStartName(Builder);
  if (Status == TcgStatusOk) Status = TcgPutUint8(Builder, Name);
  if (Status == TcgStatusOk) Status = TcgPutUint8(Builder, Value);
  if (Status == TcgStatusOk) Status = TcgPutEndName(Builder);
  return Status;
}

// A method call in its frame: Call Invoker Method, the parameter list that Parameters fills,
// the status list, then all three headers closed.
template <typename PARAMETERS>
[[nodiscard]] TCG_LAYER_STATUS BuildMethod(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                           const TCG_COMMAND_TARGET *Target, const UINT8 *Invoker, const UINT8 *Method,
                                           UINT32 *TotalSize, PARAMETERS Parameters) {
  // Tested before OpenFrame, which reads Target without a check. Builder and Buffer are checked by
  // TcgBuilderInit, and the UIDs by TcgPutMethodCall.
  if (Target == nullptr || TotalSize == nullptr) return TcgStatusNullArgument;
  TCG_LAYER_STATUS Status = OpenFrame(Builder, Buffer, Target);
  if (Status == TcgStatusOk) Status = TcgPutMethodCall(Builder, Invoker, Method);
  if (Status == TcgStatusOk) Status = TcgPutParametersBegin(Builder);
  // Runs at once, between the list tokens, so the callers' lambdas may capture their arguments by
  // reference. It must leave its own lists and names balanced, as nothing here checks nesting.
  if (Status == TcgStatusOk) Status = Parameters();
  if (Status == TcgStatusOk) Status = TcgPutParametersEnd(Builder);
  if (Status == TcgStatusOk) Status = TcgPutMethodEnd(Builder);
  if (Status == TcgStatusOk) Status = CloseFrame(Builder, TotalSize);
  return Status;
}

// A Get of one column range of the invoking object: [[startColumn = First, endColumn = Last]].
[[nodiscard]] TCG_LAYER_STATUS BuildGetColumns(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                               const TCG_COMMAND_TARGET *Target, const UINT8 *Object, UINT8 First,
                                               UINT8 Last, UINT32 *TotalSize) {
  // The cell block is a list of its own inside the parameter list. For column 3 alone the
  // parameters are F0 F0 F2 03 03 F3 F2 04 03 F3 F1 F1.
  return BuildMethod(Builder, Buffer, Target, Object, gTcgUidMethodGet, TotalSize, [&] {
    TCG_LAYER_STATUS Status = TcgPutStartList(Builder);
    if (Status == TcgStatusOk) Status = PutNamedUint8(Builder, kTcgCellStartColumn, First);
    if (Status == TcgStatusOk) Status = PutNamedUint8(Builder, kTcgCellEndColumn, Last);
    if (Status == TcgStatusOk) Status = TcgPutEndList(Builder);
    return Status;
  });
}

// A Set of the invoking object: Values = [ the cells that Cells puts ].
template <typename CELLS>
[[nodiscard]] TCG_LAYER_STATUS BuildSetValues(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                              const TCG_COMMAND_TARGET *Target, const UINT8 *Object, UINT32 *TotalSize,
                                              CELLS Cells) {
  // Cells supplies complete name/value pairs, with the column number as the name. The wrapper adds
  // F2 01 F0 before them and F1 F3 after them.
  return BuildMethod(Builder, Buffer, Target, Object, gTcgUidMethodSet, TotalSize, [&] {
    TCG_LAYER_STATUS Status = TcgPutStartName(Builder);
    if (Status == TcgStatusOk) Status = TcgPutUint8(Builder, kTcgNameValues);
    if (Status == TcgStatusOk) Status = TcgPutStartList(Builder);
    if (Status == TcgStatusOk) Status = Cells();
    if (Status == TcgStatusOk) Status = TcgPutEndList(Builder);
    if (Status == TcgStatusOk) Status = TcgPutEndName(Builder);
    return Status;
  });
}

}  // namespace

// Starts or restarts a builder, dropping frames that were open. The caller keeps ownership of
// Buffer, which must hold TCG_BUFFER_SIZE bytes and outlive the builder's use, since the header
// pointers point into it.
TCG_LAYER_STATUS TcgBuilderInit(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer) {
  if (Builder == nullptr || Buffer == nullptr) return TcgStatusNullArgument;
  // Clears the whole buffer, not just the headers, so the bytes after a short command are zero and
  // not left over from an earlier use.
  ZeroMem(Buffer, TCG_BUFFER_SIZE);
  Builder->Buffer = Buffer;
  Builder->BufferSize = TCG_BUFFER_SIZE;
  Builder->ComPacket = nullptr;
  Builder->Packet = nullptr;
  Builder->SubPacket = nullptr;
  return TcgStatusOk;
}

// First framing step: puts the header at offset 0. It fails with TcgStatusBadState if a frame is
// still open.
TCG_LAYER_STATUS TcgOpenComPacket(TCG_COMMAND_BUILDER *Builder, UINT16 ComId, UINT16 ComIdExtension) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  if (Builder->ComPacket != nullptr || Builder->Packet != nullptr || Builder->SubPacket != nullptr) {
    return TcgStatusBadState;
  }
  // Fits cannot be used here, as it reads the Length of a ComPacket that is not open yet.
  if (Builder->Buffer == nullptr || Builder->BufferSize < sizeof(TCG_COM_PACKET_HEADER)) return TcgStatusBadState;
  TCG_COM_PACKET_HEADER *Header = reinterpret_cast<TCG_COM_PACKET_HEADER *>(Builder->Buffer);
  // Length has to start at zero because later steps only add to it. The fields not set below stay
  // zero on the wire.
  ZeroMem(Header, sizeof(*Header));
  TcgWriteBe16(Header->ComId, ComId);
  TcgWriteBe16(Header->ComIdExtension, ComIdExtension);
  Builder->ComPacket = Header;
  return TcgStatusOk;
}

// Appends the Packet header inside the open ComPacket. The session numbers are written as given;
// both are 0 for a command outside a session.
TCG_LAYER_STATUS TcgOpenPacket(TCG_COMMAND_BUILDER *Builder, UINT32 TperSessionNumber, UINT32 HostSessionNumber) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  if (Builder->ComPacket == nullptr || Builder->Packet != nullptr || Builder->SubPacket != nullptr) {
    return TcgStatusBadState;
  }
  if (!Fits(Builder, sizeof(TCG_PACKET_HEADER))) return TcgStatusTooLarge;
  TCG_PACKET_HEADER *Header = reinterpret_cast<TCG_PACKET_HEADER *>(ComPacketEnd(Builder));
  ZeroMem(Header, sizeof(*Header));
  TcgWriteBe32(Header->TperSessionNumber, TperSessionNumber);
  TcgWriteBe32(Header->HostSessionNumber, HostSessionNumber);
  // Raised only after the header's address was taken, since this moves ComPacketEnd. A Length
  // counts what follows its own header, so the Packet's stays 0 while the ComPacket's becomes 24.
  AddLength(Builder->ComPacket->Length, sizeof(TCG_PACKET_HEADER));
  Builder->Packet = Header;
  return TcgStatusOk;
}

// Appends the SubPacket header, after which tokens can be put.
TCG_LAYER_STATUS TcgOpenSubPacket(TCG_COMMAND_BUILDER *Builder) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  if (Builder->ComPacket == nullptr || Builder->Packet == nullptr || Builder->SubPacket != nullptr) {
    return TcgStatusBadState;
  }
  if (!Fits(Builder, sizeof(TCG_SUB_PACKET_HEADER))) return TcgStatusTooLarge;
  // The Packet is the last thing in the ComPacket, so its end is the ComPacket's end.
  TCG_SUB_PACKET_HEADER *Header = reinterpret_cast<TCG_SUB_PACKET_HEADER *>(ComPacketEnd(Builder));
  ZeroMem(Header, sizeof(*Header));
  AddLength(Builder->ComPacket->Length, sizeof(TCG_SUB_PACKET_HEADER));
  // The header is payload to both outer frames: the Packet's Length becomes 12 and the ComPacket's
  // 36, while the SubPacket's stays 0.
  AddLength(Builder->Packet->Length, sizeof(TCG_SUB_PACKET_HEADER));
  Builder->SubPacket = Header;
  return TcgStatusOk;
}

// Pads the payload to a multiple of four bytes and ends the token stream. The padding counts in
// the two outer Lengths but not in the SubPacket's, which keeps the exact number of token bytes.
TCG_LAYER_STATUS TcgCloseSubPacket(TCG_COMMAND_BUILDER *Builder) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  if (!AllOpen(Builder)) return TcgStatusBadState;
  // The outer % 4 turns a result of 4 into 0 for a payload that is already aligned. 27 bytes need
  // 1 byte of padding, 28 need none.
  UINT32 Pad = (4 - TcgReadBe32(Builder->SubPacket->Length) % 4) % 4;
  if (!Fits(Builder, Pad)) return TcgStatusTooLarge;
  ZeroMem(ComPacketEnd(Builder), Pad);
  AddLength(Builder->ComPacket->Length, Pad);
  AddLength(Builder->Packet->Length, Pad);
  Builder->SubPacket = nullptr;
  return TcgStatusOk;
}

// Only changes state: the Packet's Length was kept up to date by each put and by the padding.
TCG_LAYER_STATUS TcgClosePacket(TCG_COMMAND_BUILDER *Builder) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  if (Builder->ComPacket == nullptr || Builder->Packet == nullptr || Builder->SubPacket != nullptr) {
    return TcgStatusBadState;
  }
  Builder->Packet = nullptr;
  return TcgStatusOk;
}

// Reports the bytes to send and ends the build. For a RevertSP the payload is 27 bytes plus 1 of
// padding, the Packet's Length is 40, the ComPacket's 64 and TotalSize 84.
TCG_LAYER_STATUS TcgCloseComPacket(TCG_COMMAND_BUILDER *Builder, UINT32 *TotalSize) {
  if (Builder == nullptr || TotalSize == nullptr) return TcgStatusNullArgument;
  if (Builder->ComPacket == nullptr || Builder->Packet != nullptr || Builder->SubPacket != nullptr) {
    return TcgStatusBadState;
  }
  // Every put checked that it fits, so the ComPacket lies within the buffer.
  ASSERT(Fits(Builder, 0));
  *TotalSize = static_cast<UINT32>(sizeof(TCG_COM_PACKET_HEADER)) + ComPacketLength(Builder);
  // The finished bytes stay in the buffer. To build again, TcgOpenComPacket rewrites the header at
  // offset 0.
  Builder->ComPacket = nullptr;
  return TcgStatusOk;
}

// The one place where token bytes enter the buffer: an encoded header, then data, copied as it
// stands or reversed. All checks come before the first write, so a failed call leaves the buffer
// and the Lengths unchanged.
TCG_LAYER_STATUS TcgPutRaw(TCG_COMMAND_BUILDER *Builder, const UINT8 *Header, UINT32 HeaderCount, const UINT8 *Data,
                           UINT32 DataCount, BOOLEAN Reverse) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  if ((HeaderCount > 0 && Header == nullptr) || (DataCount > 0 && Data == nullptr)) return TcgStatusNullArgument;
  if (!AllOpen(Builder)) return TcgStatusBadState;
  // Only the header sizes that the encodings use are accepted: none, tiny or short (1), medium (2)
  // and long (4).
  if (HeaderCount != 0 && HeaderCount != 1 && HeaderCount != 2 && HeaderCount != 4) return TcgStatusFailed;
  // Widened before adding, because DataCount near the 32-bit limit plus a header would wrap to a
  // small number.
  UINT64 Count = static_cast<UINT64>(HeaderCount) + DataCount;
  if (!Fits(Builder, Count)) return TcgStatusTooLarge;

  UINT8 *Out = ComPacketEnd(Builder);
  CopyMem(Out, Header, HeaderCount);
  Out += HeaderCount;
  if (Reverse) {
    // Reads Data from its end, so 34 12 becomes 12 34. Data must not overlap the output area.
    for (UINT32 Index = 0; Index < DataCount; ++Index) Out[Index] = Data[DataCount - 1 - Index];
  } else {
    CopyMem(Out, Data, DataCount);
  }
  // All three Lengths grow together, which keeps the frames nested. The casts lose nothing, as
  // Fits has bounded Count by the 32-bit BufferSize.
  AddLength(Builder->ComPacket->Length, static_cast<UINT32>(Count));
  AddLength(Builder->Packet->Length, static_cast<UINT32>(Count));
  AddLength(Builder->SubPacket->Length, static_cast<UINT32>(Count));
  return TcgStatusOk;
}

// Encodes one value in the shortest atom that holds it: tiny, short, medium or long. ByteSequence
// data is sent in its given order; integers are expected least significant byte first. Leading
// zeros are not removed here, which is the task of TcgPutUnsigned.
TCG_LAYER_STATUS TcgPutAtom(TCG_COMMAND_BUILDER *Builder, const UINT8 *Data, UINT32 Length, BOOLEAN ByteSequence,
                            BOOLEAN Signed) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  UINT8 B = ByteSequence ? 1 : 0;
  UINT8 S = Signed ? 1 : 0;
  if (Length == 0) {
    // An integer needs at least one byte, but an empty byte sequence is a legal value and becomes
    // a short atom of length 0, the single byte A0. Data may be null in that case.
    if (B == 0) return TcgStatusFailed;
    UINT8 Empty = static_cast<UINT8>(0xA0 | (S << 4));
    return TcgPutRaw(Builder, &Empty, 1, nullptr, 0, FALSE);
  }
  if (Data == nullptr) return TcgStatusNullArgument;

  // Only integers may be tiny; a one-byte sequence needs a header, so 05 becomes A1 05.
  if (B == 0 && Length == 1) {
    // Six bits hold 0 to 63 unsigned or -32 to 31 signed. An unsigned 64 falls through to a short
    // atom, 81 40.
    BOOLEAN Fits6 = S == 0 ? Data[0] <= 63 : (static_cast<INT8>(Data[0]) >= -32 && static_cast<INT8>(Data[0]) <= 31);
    if (Fits6) {
      // Masking keeps the low six bits of the two's complement value: -1 (FF) becomes 40 | 3F =
      // 7F.
      UINT8 Tiny = static_cast<UINT8>((S << 6) | (Data[0] & 0x3F));
      return TcgPutRaw(Builder, &Tiny, 1, nullptr, 0, FALSE);
    }
  }

  UINT8 Header[4];
  UINT32 HeaderCount;
  if (Length <= 15) {
    // The low four bits hold the length, so an eight-byte UID gets the header A8.
    Header[0] = static_cast<UINT8>(0x80 | (B << 5) | (S << 4) | Length);
    HeaderCount = 1;
  } else if (Length <= 2047) {
    // The length has 11 bits, the top three in the first byte. A sequence of 300 bytes (12C) gets
    // D1 2C.
    Header[0] = static_cast<UINT8>(0xC0 | (B << 4) | (S << 3) | (Length >> 8));
    Header[1] = static_cast<UINT8>(Length);
    HeaderCount = 2;
  } else {
    // A long atom has a 24-bit length. With the buffer size set by TcgBuilderInit, data over 2047
    // bytes is refused by TcgPutRaw anyway.
    if (Length > 0xFFFFFF) return TcgStatusTooLarge;
    Header[0] = static_cast<UINT8>(0xE0 | (B << 1) | S);
    Header[1] = static_cast<UINT8>(Length >> 16);
    Header[2] = static_cast<UINT8>(Length >> 8);
    Header[3] = static_cast<UINT8>(Length);
    HeaderCount = 4;
  }
  // Integers arrive least significant byte first and go on the wire most significant first.
  return TcgPutRaw(Builder, Header, HeaderCount, Data, Length, B == 0 ? TRUE : FALSE);
}

// Takes a little-endian integer of Count bytes and drops its high zero bytes, so 34 12 00 00 is
// sent as 82 12 34. The last byte is kept even if zero, which makes 0 the tiny atom 00. A Count of
// 0 fails in TcgPutAtom.
TCG_LAYER_STATUS TcgPutUnsigned(TCG_COMMAND_BUILDER *Builder, const UINT8 *Value, UINT32 Count) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  if (Count > 0 && Value == nullptr) return TcgStatusNullArgument;
  while (Count > 1 && Value[Count - 1] == 0) --Count;
  return TcgPutAtom(Builder, Value, Count, FALSE, FALSE);
}

TCG_LAYER_STATUS TcgPutUint8(TCG_COMMAND_BUILDER *Builder, UINT8 Value) {
  return TcgPutUnsigned(Builder, &Value, 1);
}

// The length is fixed, so Uid must point to at least eight bytes. The result is nine bytes, A8 and
// the UID.
TCG_LAYER_STATUS TcgPutUid(TCG_COMMAND_BUILDER *Builder, const UINT8 *Uid) {
  if (Uid == nullptr) return TcgStatusNullArgument;
  return TcgPutAtom(Builder, Uid, TCG_UID_SIZE, TRUE, FALSE);
}

TCG_LAYER_STATUS TcgPutStartList(TCG_COMMAND_BUILDER *Builder) {
  return PutControl(Builder, TCG_TOKEN_START_LIST);
}
TCG_LAYER_STATUS TcgPutEndList(TCG_COMMAND_BUILDER *Builder) {
  return PutControl(Builder, TCG_TOKEN_END_LIST);
}
TCG_LAYER_STATUS TcgPutStartName(TCG_COMMAND_BUILDER *Builder) {
  return PutControl(Builder, TCG_TOKEN_START_NAME);
}
TCG_LAYER_STATUS TcgPutEndName(TCG_COMMAND_BUILDER *Builder) {
  return PutControl(Builder, TCG_TOKEN_END_NAME);
}

// Puts Call, the object's UID and the method's UID, 19 bytes in all. If the space runs out midway,
// the tokens already put stay counted in the Lengths, so the command has to be started afresh.
TCG_LAYER_STATUS TcgPutMethodCall(TCG_COMMAND_BUILDER *Builder, const UINT8 *InvokingUid, const UINT8 *MethodUid) {
  if (Builder == nullptr || InvokingUid == nullptr || MethodUid == nullptr) return TcgStatusNullArgument;
  if (!AllOpen(Builder)) return TcgStatusBadState;
  TCG_LAYER_STATUS Status = PutControl(Builder, TCG_TOKEN_CALL);
  if (Status == TcgStatusOk) Status = TcgPutUid(Builder, InvokingUid);
  if (Status == TcgStatusOk) Status = TcgPutUid(Builder, MethodUid);
  return Status;
}

// Each method call needs this list, even with no parameters: a RevertSP sends F0 F1.
TCG_LAYER_STATUS TcgPutParametersBegin(TCG_COMMAND_BUILDER *Builder) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  if (!AllOpen(Builder)) return TcgStatusBadState;
  return TcgPutStartList(Builder);
}

TCG_LAYER_STATUS TcgPutParametersEnd(TCG_COMMAND_BUILDER *Builder) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  if (!AllOpen(Builder)) return TcgStatusBadState;
  return TcgPutEndList(Builder);
}

// Ends a method call with F9 F0 00 00 00 F1: end of data, then the list of three zeros in the
// place where a reply carries its status.
TCG_LAYER_STATUS TcgPutMethodEnd(TCG_COMMAND_BUILDER *Builder) {
  if (Builder == nullptr) return TcgStatusNullArgument;
  if (!AllOpen(Builder)) return TcgStatusBadState;
  static constexpr UINT8 kStatusList[] = {TCG_TOKEN_END_OF_DATA, TCG_TOKEN_START_LIST, 0x00, 0x00, 0x00,
                                          TCG_TOKEN_END_LIST};
  // Checked as a whole so that a status list is never written half.
  if (!Fits(Builder, sizeof(kStatusList))) return TcgStatusTooLarge;
  TCG_LAYER_STATUS Status = TcgStatusOk;
  for (UINT32 Index = 0; Index < sizeof(kStatusList) && Status == TcgStatusOk; ++Index) {
    Status = PutControl(Builder, kStatusList[Index]);
  }
  return Status;
}

// Sent to the session manager with zero session numbers, as no session exists yet. The three
// required parameters come first by position; the optional ones follow as names in rising order.
// Without either, the parameters take 11 bytes.
TCG_LAYER_STATUS TcgBuildStartSession(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer, UINT16 ComId, const UINT8 *SpUid,
                                      UINT32 ChallengeLength, const UINT8 *Challenge, const UINT8 *SigningAuthority,
                                      UINT32 *TotalSize) {
  if (SpUid == nullptr) return TcgStatusNullArgument;
  if (ChallengeLength > 0 && Challenge == nullptr) return TcgStatusNullArgument;
  const TCG_COMMAND_TARGET Target = {ComId, 0, 0, 0};
  return BuildMethod(Builder, Buffer, &Target, gTcgUidSmu, gTcgUidMethodStartSession, TotalSize, [&] {
    TCG_LAYER_STATUS Status = TcgPutUint8(Builder, 1);  // HostSessionID
    if (Status == TcgStatusOk) Status = TcgPutUid(Builder, SpUid);
    if (Status == TcgStatusOk) Status = TcgPutUint8(Builder, 1);  // Write
    // A length of 0 leaves the parameter out altogether and does not send an empty challenge.
    if (Status == TcgStatusOk && ChallengeLength > 0) {
      Status = TcgPutStartName(Builder);
      if (Status == TcgStatusOk) Status = TcgPutUint8(Builder, kTcgNameHostChallenge);
      if (Status == TcgStatusOk) Status = TcgPutAtom(Builder, Challenge, ChallengeLength, TRUE, FALSE);
      if (Status == TcgStatusOk) Status = TcgPutEndName(Builder);
    }
    // Null and all-zero both mean no authority, so a caller can pass a zeroed TCG_UID. This is
    // decided separately from the challenge.
    if (Status == TcgStatusOk && SigningAuthority != nullptr && !IsZeroUid(SigningAuthority)) {
      Status = TcgPutStartName(Builder);
      if (Status == TcgStatusOk) Status = TcgPutUint8(Builder, kTcgNameHostSigningAuthority);
      if (Status == TcgStatusOk) Status = TcgPutUid(Builder, SigningAuthority);
      if (Status == TcgStatusOk) Status = TcgPutEndName(Builder);
    }
    return Status;
  });
}

// The payload is the lone token FA, without a call, parameters or status list, so BuildMethod is
// not used. Three bytes of padding follow, and TotalSize is 60.
TCG_LAYER_STATUS TcgBuildEndOfSession(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer, const TCG_COMMAND_TARGET *Target,
                                      UINT32 *TotalSize) {
  if (Target == nullptr || TotalSize == nullptr) return TcgStatusNullArgument;
  TCG_LAYER_STATUS Status = OpenFrame(Builder, Buffer, Target);
  if (Status == TcgStatusOk) Status = PutControl(Builder, TCG_TOKEN_END_OF_SESSION);
  if (Status == TcgStatusOk) Status = CloseFrame(Builder, TotalSize);
  return Status;
}

// Reads a single cell: first and last column are both the PIN column of the MSID credential.
TCG_LAYER_STATUS TcgBuildGetMsidPin(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer, const TCG_COMMAND_TARGET *Target,
                                    UINT32 *TotalSize) {
  return BuildGetColumns(Builder, Buffer, Target, gTcgUidCPinMsid, kTcgColumnPin, kTcgColumnPin, TotalSize);
}

TCG_LAYER_STATUS TcgBuildGetActiveRemovalMechanism(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                                   const TCG_COMMAND_TARGET *Target, UINT32 *TotalSize) {
  return BuildGetColumns(Builder, Buffer, Target, gTcgUidDataRemovalMechanism, kTcgColumnActiveRemovalMechanism,
                         kTcgColumnActiveRemovalMechanism, TotalSize);
}

TCG_LAYER_STATUS TcgBuildRevertSp(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer, const TCG_COMMAND_TARGET *Target,
                                  UINT32 *TotalSize) {
  // No KeepGlobalRangeKey parameter: the range key goes, and with it the user data.
  return BuildMethod(Builder, Buffer, Target, gTcgUidThisSp, gTcgUidMethodRevertSp, TotalSize,
                     [] { return TcgStatusOk; });
}

// Replaces the PIN cell of the SID credential with a byte sequence. An empty Pin is sent as A0 and
// not left out. The other tokens take 35 of the 456 payload bytes and the atom header 2, so a Pin
// over 419 bytes gives TcgStatusTooLarge.
TCG_LAYER_STATUS TcgBuildSetSidPin(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer, const TCG_COMMAND_TARGET *Target,
                                   const UINT8 *Pin, UINT32 PinLength, UINT32 *TotalSize) {
  if (PinLength > 0 && Pin == nullptr) return TcgStatusNullArgument;
  return BuildSetValues(Builder, Buffer, Target, gTcgUidCPinSid, TotalSize, [&] {
    TCG_LAYER_STATUS Status = TcgPutStartName(Builder);
    if (Status == TcgStatusOk) Status = TcgPutUint8(Builder, kTcgColumnPin);
    if (Status == TcgStatusOk) Status = TcgPutAtom(Builder, Pin, PinLength, TRUE, FALSE);
    if (Status == TcgStatusOk) Status = TcgPutEndName(Builder);
    return Status;
  });
}

// Clears both lock flags in one Set, so the values are F2 07 00 F3 F2 08 00 F3. The lock-enabled
// columns are not touched.
TCG_LAYER_STATUS TcgBuildUnlockGlobalRange(TCG_COMMAND_BUILDER *Builder, UINT8 *Buffer,
                                           const TCG_COMMAND_TARGET *Target, UINT32 *TotalSize) {
  return BuildSetValues(Builder, Buffer, Target, gTcgUidLockingGlobalRange, TotalSize, [&] {
    TCG_LAYER_STATUS Status = PutNamedUint8(Builder, kTcgColumnReadLocked, 0);
    if (Status == TcgStatusOk) Status = PutNamedUint8(Builder, kTcgColumnWriteLocked, 0);
    return Status;
  });
}
