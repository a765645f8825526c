/*
 * Feeds hand-built 512-byte replies to a TCG decoder and checks the status and values it returns.
 * A reply nests ComPacket, Packet and SubPacket headers, with their lengths at offsets 16, 40 and
 * 52, and the token payload starts at offset 56. TcgParserInit validates that nesting and must
 * come first; TcgNextToken then steps through the payload, and the reply readers check a whole
 * message. The Level 0 discovery and protocol list checks work on plain buffers without a parser.
 */
#include <gtest/gtest.h>

#include <functional>

#include "secure_erase/tcg/tcg_decoder.h"
#include "tests/tcg/tcg_test_util.h"

namespace {

// A 512-byte reply holding payload in a well-formed frame.
Bytes Reply(const Bytes &payload, uint16_t comId = 0x07FE) {
  Bytes b = Framed(comId, 0x1001, 1, payload);
  b.resize(TCG_BUFFER_SIZE, 0);
  return b;
}

// Writes the three length fields without a matching payload, so that a row can claim a size the
// buffer does not have.
Bytes WithLengths(uint32_t com, uint32_t packet, uint32_t sub) {
  Bytes b(TCG_BUFFER_SIZE, 0);
  PutBe32(b, 16, com);
  PutBe32(b, 40, packet);
  PutBe32(b, 52, sub);
  return b;
}

TEST(TcgDecoder, FrameLengths) {
  // The limits follow from the header sizes. A ComPacket can hold 512 - 20 = 492 bytes; in a
  // ComPacket of 100 the Packet header takes 24 and leaves 76, and the SubPacket header takes 12
  // of those and leaves 64. One more than each limit is refused. A zero ComPacket or Packet length
  // is valid and ends the nesting there, leaving the pointers further in null.
  struct Case {
    const char *name;
    Bytes buffer;
    TCG_LAYER_STATUS init;
    bool packet, subPacket;
  } cases[] = {
      {"ComPacket 492 fits", WithLengths(492, 0, 0), TcgStatusOk, true, false},
      {"ComPacket 493 does not", WithLengths(493, 0, 0), TcgStatusTooLarge, false, false},
      {"empty ComPacket", WithLengths(0, 0, 0), TcgStatusOk, false, false},
      {"ComPacket shorter than a Packet header", WithLengths(23, 0, 0), TcgStatusTooLarge, false, false},
      {"Packet shorter than a SubPacket header", WithLengths(100, 11, 0), TcgStatusTooLarge, false, false},
      {"Packet longer than the ComPacket", WithLengths(100, 77, 0), TcgStatusTooLarge, false, false},
      {"SubPacket longer than the Packet", WithLengths(100, 76, 65), TcgStatusTooLarge, false, false},
      {"SubPacket fills the Packet", WithLengths(100, 76, 64), TcgStatusOk, true, true},
      {"ComPacket length 0xFFFFFFFF", WithLengths(0xFFFFFFFF, 0xFFFFFFF0, 0xFFFFFFE0), TcgStatusTooLarge, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TCG_RESPONSE_PARSER p = {};
    ASSERT_EQ(TcgParserInit(&p, c.buffer.data()), c.init);
    if (c.init != TcgStatusOk) continue;
    EXPECT_EQ(p.Packet != nullptr, c.packet);
    EXPECT_EQ(p.SubPacket != nullptr, c.subPacket);
    TCG_TOKEN t;
    if (!c.subPacket) {
      EXPECT_EQ(TcgNextToken(&p, &t), TcgStatusBadState);
    }
  }
}

using Check = std::function<TCG_LAYER_STATUS(TCG_RESPONSE_PARSER &)>;

TCG_LAYER_STATUS ReadUnsignedToken(TCG_RESPONSE_PARSER &p, uint64_t *v) {
  TCG_TOKEN t;
  TCG_LAYER_STATUS s = TcgNextToken(&p, &t);
  return s == TcgStatusOk ? TcgReadUnsigned(&t, v) : s;
}

TEST(TcgDecoder, TokenReads) {
  uint64_t value = 0;
  uint8_t u8 = 0, uid[8];
  uint32_t u32 = 0;
  const Check readUnsigned = [&](auto &p) { return ReadUnsignedToken(p, &value); };
  const Check readUid = [&](auto &p) { return TcgReadUid(&p, uid); };
  const Check methodStatus = [&](auto &p) { return TcgReadMethodStatus(&p, &u8); };
  // In a short atom the first byte is 0x80 plus the length, with 0x20 added for a byte sequence
  // and 0x10 for a signed value: 0x88 is an 8-byte integer and 0xA8 an 8-byte sequence, and only
  // the latter passes as a UID. The 0xF1 placed after an atom matters, because an atom that
  // reaches the very end of the payload is reported as TcgStatusPastEnd.
  struct Case {
    const char *name;
    Bytes payload;
    Check check;
    TCG_LAYER_STATUS expected;
  } cases[] = {
      {"9-byte integer as unsigned", {0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF1}, readUnsigned, TcgStatusTooLarge},
      {"signed tiny as unsigned", {0x41, 0xF1}, readUnsigned, TcgStatusWrongType},
      {"signed short as unsigned", {0x91, 0x05, 0xF1}, readUnsigned, TcgStatusWrongType},
      {"byte sequence as unsigned", {0xA1, 0x05, 0xF1}, readUnsigned, TcgStatusWrongType},
      {"control token as unsigned", {0xF0, 0xF1}, readUnsigned, TcgStatusWrongType},
      {"empty atom as unsigned", {0xFF, 0xF1}, readUnsigned, TcgStatusWrongType},
      {"8-byte integer as UID", {0x88, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xF1}, readUid, TcgStatusFailed},
      {"7-byte sequence as UID", {0xA7, 0, 0, 0, 0, 0, 0, 0xFF, 0xF1}, readUid, TcgStatusFailed},
      {"UID", {0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xF1}, readUid, TcgStatusOk},
      {"256 as UINT8", {0x82, 0x01, 0x00, 0xF1}, [&](auto &p) { return TcgReadUint8(&p, &u8); }, TcgStatusFailed},
      {"2^32 as UINT32",
       {0x85, 1, 0, 0, 0, 0, 0xF1},
       [&](auto &p) { return TcgReadUint32(&p, &u32); },
       TcgStatusFailed},
      {"short atom ending at the payload end", {0xF0, 0x83, 1, 2, 3}, readUnsigned, TcgStatusPastEnd},
      {"tiny atom as the last byte", {0x05}, readUnsigned, TcgStatusPastEnd},
      {"medium header cut by the payload end", {0xF0, 0xD0}, readUnsigned, TcgStatusPastEnd},
      {"long atom claiming 16 MB", {0xE0, 0xFF, 0xFF, 0xFF, 0, 0xF1}, readUnsigned, TcgStatusPastEnd},
      {"status [0x12 0 0]", {0xF0, 0xF1, 0xF9, 0xF0, 0x12, 0, 0, 0xF1}, methodStatus, TcgStatusOk},
      {"status [0 0 1]", {0xF0, 0xF1, 0xF9, 0xF0, 0, 0, 1, 0xF1}, methodStatus, TcgStatusFailed},
      {"status list not closed", {0xF9, 0xF0, 0, 0, 0, 0xF0}, methodStatus, TcgStatusFailed},
      {"status list not opened", {0xF9, 0x00, 0, 0, 0, 0xF1}, methodStatus, TcgStatusFailed},
      {"no EndOfData", {0xF0, 0xF1, 0xF0, 0x00}, methodStatus, TcgStatusPastEnd},
      {"status list cut short", {0xF9, 0xF0, 0, 0}, methodStatus, TcgStatusPastEnd},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = Reply(c.payload);
    TCG_RESPONSE_PARSER p;
    ASSERT_EQ(TcgParserInit(&p, reply.data()), TcgStatusOk);
    // Rows for readUnsigned that begin with a StartList want the token behind it. The row {0xF0,
    // 0xF1} is left out, as there the StartList itself is what must be refused. Comparing
    // target_type tells which lambda a row holds, which keeps the method status rows that also
    // start with 0xF0 at their first token.
    if (c.payload[0] == 0xF0 && c.check.target_type() == readUnsigned.target_type() && c.payload.size() > 1 &&
        c.payload[1] != 0xF1) {
      TCG_TOKEN t;
      ASSERT_EQ(TcgNextToken(&p, &t), TcgStatusOk);  // step over the StartList in front
    }
    EXPECT_EQ(c.check(p), c.expected);
  }
}

TEST(TcgDecoder, AtomAtPayloadEndLeavesTheCursor) {
  Bytes reply = Reply({0xF0, 0x83, 1, 2, 3, 0xF1});
  PutBe32(reply, 52, 5);  // the EndList is now outside the payload
  TCG_RESPONSE_PARSER p;
  TCG_TOKEN t;
  ASSERT_EQ(TcgParserInit(&p, reply.data()), TcgStatusOk);
  ASSERT_EQ(TcgNextToken(&p, &t), TcgStatusOk);
  const uint8_t *before = p.Cursor;
  // The atom's 4 bytes fit exactly, yet the read fails, and the cursor must still point at the
  // atom and not inside it.
  EXPECT_EQ(TcgNextToken(&p, &t), TcgStatusPastEnd);
  EXPECT_EQ(p.Cursor, before);

  PutBe32(reply, 52, 6);
  ASSERT_EQ(TcgParserInit(&p, reply.data()), TcgStatusOk);
  ASSERT_EQ(TcgNextToken(&p, &t), TcgStatusOk);
  ASSERT_EQ(TcgNextToken(&p, &t), TcgStatusOk);
  EXPECT_EQ(t.Type, uint32_t(TcgTokenShortAtom));
  ASSERT_EQ(TcgNextToken(&p, &t), TcgStatusOk);
  EXPECT_EQ(t.Type, uint32_t(TcgTokenEndList));
  // A control token may be the last byte, unlike an atom; only the read after it is past the end.
  EXPECT_EQ(TcgNextToken(&p, &t), TcgStatusPastEnd);
}

TEST(TcgDecoder, TokenTypesAndAtomInfo) {
  // A tiny atom has neither header nor length, since its value sits in the token byte. For 0xD9
  // 0x01 the length is 11 bits wide, 1 * 256 + 1 = 0x101, and the flag bits 0x10 and 0x08 make it
  // a signed byte sequence.
  struct Case {
    uint8_t first, second;
    uint32_t type;
    uint32_t header, length;
    BOOLEAN b, s;
  } cases[] = {
      {0x3F, 0, TcgTokenTinyAtom, 0, 0, FALSE, FALSE}, {0x7F, 0, TcgTokenTinyAtom, 0, 0, FALSE, TRUE},
      {0xB2, 0, TcgTokenShortAtom, 1, 2, TRUE, TRUE},  {0xD9, 0x01, TcgTokenMediumAtom, 2, 0x101, TRUE, TRUE},
      {0xE3, 0, TcgTokenLongAtom, 4, 3, TRUE, TRUE},   {0xF2, 0, TcgTokenStartName, 0, 0, 0, 0},
      {0xFB, 0, TcgTokenStartTransaction, 0, 0, 0, 0}, {0xFF, 0, TcgTokenEmptyAtom, 0, 0, 0, 0},
      {0xE7, 0, TcgTokenReserved, 0, 0, 0, 0},         {0xF5, 0, TcgTokenReserved, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.first);
    // Large enough for the medium atom, 2 + 0x101 = 259 bytes, with filler after it so that it
    // does not end the payload.
    Bytes payload(0x120, 0xF1);
    payload[0] = c.first;
    payload[1] = c.second;
    // A long atom has three length bytes; filler left in them would claim far more than the
    // payload holds.
    if (c.type == TcgTokenLongAtom) payload[1] = payload[2] = 0, payload[3] = 3;
    Bytes reply = Reply(payload);
    TCG_RESPONSE_PARSER p;
    TCG_TOKEN t;
    ASSERT_EQ(TcgParserInit(&p, reply.data()), TcgStatusOk);
    ASSERT_EQ(TcgNextToken(&p, &t), TcgStatusOk);
    EXPECT_EQ(t.Type, c.type);
    uint32_t header = 99, length = 99;
    BOOLEAN b = 9, s = 9;
    TCG_LAYER_STATUS info = TcgAtomInfo(&t, &header, &length, &b, &s);
    if (c.type > TcgTokenLongAtom || c.type == TcgTokenReserved) {
      EXPECT_EQ(info, TcgStatusWrongType);
      EXPECT_EQ(p.Cursor, reply.data() + 57);
      continue;
    }
    ASSERT_EQ(info, TcgStatusOk);
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(s, c.s);
  }
}

TEST(TcgDecoder, MethodStatusDoesNotMoveTheParser) {
  Bytes reply = Reply({0xF0, 0xF1, 0xF9, 0xF0, 0x12, 0, 0, 0xF1});
  TCG_RESPONSE_PARSER p;
  uint8_t status = 0;
  ASSERT_EQ(TcgParserInit(&p, reply.data()), TcgStatusOk);
  ASSERT_EQ(TcgReadMethodStatus(&p, &status), TcgStatusOk);
  EXPECT_EQ(status, 0x12);
  // p was not zeroed, so the null comes from TcgParserInit; reading the status must leave it
  // there, so that tokens can still be read from the start.
  EXPECT_EQ(p.Cursor, nullptr);
}

// Builds a method call: invoking UID, method UID, a parameter list with the host session number
// and 0x1001 as a 2-byte atom, then EndOfData and a status list of zeros.
Bytes SyncReply(uint8_t hostSessionId, const TCG_UID &method = gTcgUidMethodSyncSession) {
  return Reply(Cat({{0xF8},
                    Uid(gTcgUidSmu),
                    Uid(method),
                    {0xF0, hostSessionId, 0x82, 0x10, 0x01, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}}));
}

TEST(TcgDecoder, SyncSessionReply) {
  // tsn can be set even when the reply is refused: 0x1001 with the wrong HostSessionID, 5 with an
  // extra parameter. A caller must therefore look at the status first. It stays 0 when the ComID
  // is wrong or the parameter list is empty.
  struct Case {
    const char *name;
    Bytes reply;
    uint16_t comId;
    TCG_LAYER_STATUS expected;
    uint32_t tsn;
  } cases[] = {
      {"well formed", SyncReply(1), 0x07FE, TcgStatusOk, 0x1001},
      {"HostSessionID 2", SyncReply(2), 0x07FE, TcgStatusFailed, 0x1001},
      {"another method", SyncReply(1, gTcgUidMethodStartSession), 0x07FE, TcgStatusFailed, 0x1001},
      {"another ComID", SyncReply(1), 0x0800, TcgStatusFailed, 0},
      {"refused",
       Reply(Cat({{0xF8}, Uid(gTcgUidSmu), Uid(gTcgUidMethodSyncSession), {0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0, 0, 0xF1}})),
       0x07FE, TcgStatusFailed, 0},
      {"extra parameter",
       Reply(Cat({{0xF8},
                  Uid(gTcgUidSmu),
                  Uid(gTcgUidMethodSyncSession),
                  {0xF0, 0x01, 0x05, 0x06, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}})),
       0x07FE, TcgStatusFailed, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TCG_RESPONSE_PARSER p;
    uint32_t tsn = 0;
    ASSERT_EQ(TcgParserInit(&p, c.reply.data()), TcgStatusOk);
    EXPECT_EQ(TcgReadSyncSessionReply(&p, c.comId, &tsn), c.expected);
    EXPECT_EQ(tsn, c.tsn);
  }
}

TEST(TcgDecoder, GetReplies) {
  const Bytes end = {0xF3, 0xF1, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1};
  // Column 3 must hold a byte sequence (0xA4), not an integer of the same bytes (0x84). Column 1
  // takes 5 and refuses 6. The value has to sit two lists deep, so the row with a single 0xF0 in
  // front fails.
  struct Case {
    const char *name;
    Bytes payload;
    bool msidOk;
    bool mechanismOk;
  } cases[] = {
      {"PIN", Cat({{0xF0, 0xF0, 0xF2, 0x03, 0xA4, 'a', 'b', 'c', 'd'}, end}), true, false},
      {"PIN as integer", Cat({{0xF0, 0xF0, 0xF2, 0x03, 0x84, 'a', 'b', 'c', 'd'}, end}), false, false},
      {"PIN in column 4", Cat({{0xF0, 0xF0, 0xF2, 0x04, 0xA1, 'a'}, end}), false, false},
      {"mechanism 5", Cat({{0xF0, 0xF0, 0xF2, 0x01, 0x05}, end}), false, true},
      {"mechanism 6", Cat({{0xF0, 0xF0, 0xF2, 0x01, 0x06}, end}), false, false},
      {"one list level missing", Cat({{0xF0, 0xF2, 0x01, 0x05}, end}), false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = Reply(c.payload);
    TCG_RESPONSE_PARSER p;
    ASSERT_EQ(TcgParserInit(&p, reply.data()), TcgStatusOk);
    const uint8_t *pin = nullptr;
    uint32_t length = 0;
    uint8_t mechanism = 0;
    // Both readers run on the same parser in turn, and the second reads from the front of the
    // payload even after the first has failed.
    EXPECT_EQ(TcgReadGetMsidPinReply(&p, &pin, &length) == TcgStatusOk, c.msidOk);
    EXPECT_EQ(TcgReadGetActiveRemovalMechanismReply(&p, &mechanism) == TcgStatusOk, c.mechanismOk);
    if (c.msidOk) {
      EXPECT_EQ(Bytes(pin, pin + length), (Bytes{'a', 'b', 'c', 'd'}));
    }
    if (c.mechanismOk) {
      EXPECT_EQ(mechanism, 5);
    }
  }
}

TEST(TcgDecoder, EndOfSessionReply) {
  Bytes reply = Reply({0xFA});
  TCG_RESPONSE_PARSER p;
  ASSERT_EQ(TcgParserInit(&p, reply.data()), TcgStatusOk);
  EXPECT_EQ(TcgReadEndOfSessionReply(&p, 0x07FE, 0), TcgStatusOk);
  EXPECT_EQ(TcgReadEndOfSessionReply(&p, 0x07FE, 1), TcgStatusFailed);
  EXPECT_EQ(TcgReadEndOfSessionReply(&p, 0x0800, 0), TcgStatusFailed);
  // 0xFA has to be the first token, not just somewhere in the payload.
  Bytes other = Reply({0xF1, 0xFA});
  ASSERT_EQ(TcgParserInit(&p, other.data()), TcgStatusOk);
  EXPECT_EQ(TcgReadEndOfSessionReply(&p, 0x07FE, 0), TcgStatusFailed);
}

// A Level 0 response with the given length field and descriptors from offset 48.
Bytes Level0(uint32_t length, const Bytes &descriptors) {
  Bytes b(TCG_BUFFER_SIZE, 0);
  PutBe32(b, 0, length);
  std::copy(descriptors.begin(), descriptors.end(), b.begin() + 48);
  return b;
}

TEST(TcgDecoder, DiscoveryFeatureWalk) {
  const Bytes locking = {0x00, 0x02, 0x10, 0x0C, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes opal2 = {0x02, 0x03, 0x10, 0x10, 0x07, 0xFE, 0, 1, 0, 0, 4, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  const Bytes both = Cat({locking, opal2});
  // The length field does not count its own 4 bytes, so 44 is the 48-byte header alone and 44 + 36
  // adds both descriptors. A descriptor's size is its length byte plus 4: 0x0C gives 16, 0x10
  // gives 20. With 44 + 16 + 19 the second is one byte short and is not returned.
  struct Case {
    const char *name;
    Bytes response;
    uint16_t code;
    int offset;  // -1: not found
    uint32_t size;
  } cases[] = {
      {"second descriptor", Level0(44 + 36, both), 0x0203, 48 + 16, 20},
      {"first descriptor", Level0(44 + 36, both), 0x0002, 48, 16},
      {"length 44 has no features", Level0(44, both), 0x0002, -1, 0},
      {"length 0", Level0(0, both), 0x0002, -1, 0},
      {"descriptor longer than the rest", Level0(44 + 16 + 19, both), 0x0203, -1, 0},
      {"absent code", Level0(44 + 36, both), 0x0404, -1, 0},
      {"huge length walks only the buffer", Level0(0xFFFFFFFF, Bytes(464, 0x00)), 0x1234, -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t size = 77;
    const uint8_t *found = TcgFindDiscoveryFeature(c.response.data(), c.code, &size);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, c.response.data() + c.offset);
    }
    EXPECT_EQ(size, c.size);
  }
}

TEST(TcgDecoder, ProtocolList) {
  Bytes list(TCG_BUFFER_SIZE, 0);
  list[7] = 3;
  list[8] = 0x00, list[9] = 0x01, list[10] = 0x02, list[11] = 0xEE;
  EXPECT_TRUE(TcgIsProtocolListed(list.data(), 0x02));
  EXPECT_FALSE(TcgIsProtocolListed(list.data(), 0xEE));  // beyond the count
  // 600 entries would run past the buffer, so the search has to stop at its end: 512 - 8 = 504
  // entries, numbered 0 to 503.
  list[6] = 600 >> 8, list[7] = 600 & 0xFF;
  list[511] = 0x77;
  EXPECT_TRUE(TcgIsProtocolListed(list.data(), 0xEE));
  EXPECT_TRUE(TcgIsProtocolListed(list.data(), 0x77));  // entry 503, the last one searched
  EXPECT_FALSE(TcgIsProtocolListed(nullptr, 0x01));
}

}  // namespace
