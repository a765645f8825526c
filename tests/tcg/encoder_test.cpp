/*
 * Checks the TCG command encoder byte by byte, from single atoms up to whole commands. The
 * low-level tests work on a builder whose ComPacket, Packet and SubPacket are open, and read the
 * three big-endian length fields straight from the buffer, so they see what the drive would see.
 * The command tests call one TcgBuild function each and compare its output with hand-written bytes
 * or with a payload wrapped by Framed. Headers must be opened outermost first and closed innermost
 * first. Refused calls are tested as well, with checks that an oversized write leaves the lengths
 * as they were.
 */
#include <gtest/gtest.h>

#include "secure_erase/tcg/tcg_encoder.h"
#include "tests/tcg/tcg_test_util.h"

namespace {

// A builder with all three headers open over its own buffer.
struct OpenBuilder {
  // The put calls receive only &b, so the builder has to keep pointing at this array. Do not copy
  // or move an OpenBuilder: the copy's builder would go on writing into the first object's buffer.
  uint8_t buffer[TCG_BUFFER_SIZE];
  TCG_COMMAND_BUILDER b;
  // Uses EXPECT because the ASSERT macros of GoogleTest return from the function, which a
  // constructor does not allow. A failed step is therefore reported and the following steps still
  // run.
  OpenBuilder() {
    EXPECT_EQ(TcgBuilderInit(&b, buffer), TcgStatusOk);
    EXPECT_EQ(TcgOpenComPacket(&b, 0x07FE, 0), TcgStatusOk);
    EXPECT_EQ(TcgOpenPacket(&b, 0x1234, 1), TcgStatusOk);
    EXPECT_EQ(TcgOpenSubPacket(&b), TcgStatusOk);
  }
  // The headers take 20, 24 and 12 bytes, and each ends in its own 4-byte length: ComPacket at 16,
  // Packet at 20 + 20 = 40, SubPacket at 44 + 8 = 52. The payload starts at 56.
  uint32_t SubLength() const { return TcgReadBe32(buffer + 52); }
  uint32_t PacketLength() const { return TcgReadBe32(buffer + 40); }
  uint32_t ComLength() const { return TcgReadBe32(buffer + 16); }
  // Takes the length currently stored in the SubPacket header, so it works before anything is
  // closed; the builder keeps that field up to date with each write.
  Bytes Payload() const { return Bytes(buffer + 56, buffer + 56 + SubLength()); }
};

// For integers, data is least significant byte first and wire is most significant byte first. Byte
// sequences keep their order.
struct AtomCase {
  const char *name;
  Bytes data;
  bool byteSequence;
  bool isSigned;
  Bytes wire;
};

// The cases sit on both sides of each size limit. Unsigned values up to 63 fit in one tiny byte,
// while 64 needs 0x81 0x40. Signed tiny atoms hold -32 to 31 as 0x40 plus the low six bits: -32 is
// 0xE0, its low six bits are 0x20, and the result is 0x60. Sequences switch from a one-byte header
// to the two-byte 0xD0 form at 16 bytes.
TEST(TcgEncoder, AtomEncodings) {
  Bytes five = {1, 2, 3, 4, 5};
  Bytes sixteen(16);
  for (int i = 0; i < 16; ++i) sixteen[i] = uint8_t(0xA0 + i);
  const AtomCase cases[] = {
      {"unsigned 1", {1}, false, false, {0x01}},
      {"unsigned 3", {3}, false, false, {0x03}},
      {"unsigned 63 is tiny", {63}, false, false, {0x3F}},
      {"unsigned 64 is short", {64}, false, false, {0x81, 0x40}},
      {"unsigned 255", {0xFF}, false, false, {0x81, 0xFF}},
      {"unsigned 0x1234, LSB first in", {0x34, 0x12}, false, false, {0x82, 0x12, 0x34}},
      {"signed -1 is tiny", {0xFF}, false, true, {0x7F}},
      {"signed 31 is tiny", {31}, false, true, {0x5F}},
      {"signed 32 is short", {32}, false, true, {0x91, 0x20}},
      {"signed -32 is tiny", {0xE0}, false, true, {0x60}},
      {"signed -33 is short", {0xDF}, false, true, {0x91, 0xDF}},
      {"5-byte sequence", five, true, false, Cat({{0xA5}, five})},
      {"empty sequence", {}, true, false, {0xA0}},
      {"16-byte sequence is medium", sixteen, true, false, Cat({{0xD0, 0x10}, sixteen})},
  };
  for (const AtomCase &c : cases) {
    SCOPED_TRACE(c.name);
    OpenBuilder ob;
    // An empty vector may return any pointer from data(), so null is passed explicitly: a null
    // pointer with length 0 is valid for a sequence and gives 0xA0.
    ASSERT_EQ(TcgPutAtom(&ob.b, c.data.empty() ? nullptr : c.data.data(), uint32_t(c.data.size()), c.byteSequence,
                         c.isSigned),
              TcgStatusOk);
    EXPECT_EQ(ob.Payload(), c.wire);
  }
}

// One builder serves all the refusals, so the length checks at the end also show that none of the
// earlier calls left a byte behind.
TEST(TcgEncoder, AtomRefusals) {
  OpenBuilder ob;
  uint8_t one = 1;
  EXPECT_EQ(TcgPutAtom(&ob.b, &one, 0, FALSE, FALSE), TcgStatusFailed);  // empty integer
  EXPECT_EQ(TcgPutAtom(&ob.b, nullptr, 4, TRUE, FALSE), TcgStatusNullArgument);
  EXPECT_EQ(TcgPutAtom(nullptr, &one, 1, FALSE, FALSE), TcgStatusNullArgument);
  // A long atom never fits the 512-byte buffer, and nothing of it is written.
  Bytes big(2048, 0x55);
  EXPECT_EQ(TcgPutAtom(&ob.b, big.data(), uint32_t(big.size()), TRUE, FALSE), TcgStatusTooLarge);
  EXPECT_EQ(ob.SubLength(), 0u);
  // 36 is the Packet header (24) plus the SubPacket header (12), the ComPacket length while the
  // payload is empty.
  EXPECT_EQ(ob.ComLength(), 36u);
}

// Values come in least significant byte first, so the leading zeros of the number are the last
// bytes of the array: eight bytes holding 0x1234 shrink to a two-byte atom. Zero must keep one
// digit and becomes the tiny atom 0x00. 200 is above 63 and so needs the short form 0x81 0xC8.
TEST(TcgEncoder, PutUnsignedDropsLeadingZeros) {
  OpenBuilder ob;
  uint8_t value[8] = {0x34, 0x12, 0, 0, 0, 0, 0, 0};
  uint8_t zero[4] = {0, 0, 0, 0};
  ASSERT_EQ(TcgPutUnsigned(&ob.b, value, 8), TcgStatusOk);
  ASSERT_EQ(TcgPutUnsigned(&ob.b, zero, 4), TcgStatusOk);
  ASSERT_EQ(TcgPutUint8(&ob.b, 200), TcgStatusOk);
  EXPECT_EQ(ob.Payload(), (Bytes{0x82, 0x12, 0x34, 0x00, 0x81, 0xC8}));
}

// Walks one builder through its states in order, trying the wrong calls at each stage. The
// successful calls after them show that a refusal does not change the state.
TEST(TcgEncoder, HeaderOrderIsEnforced) {
  uint8_t buffer[TCG_BUFFER_SIZE];
  TCG_COMMAND_BUILDER b;
  uint32_t size = 0;
  EXPECT_EQ(TcgBuilderInit(&b, nullptr), TcgStatusNullArgument);
  ASSERT_EQ(TcgBuilderInit(&b, buffer), TcgStatusOk);
  EXPECT_EQ(b.BufferSize, 512u);
  EXPECT_EQ(TcgOpenPacket(&b, 0, 0), TcgStatusBadState);
  EXPECT_EQ(TcgOpenSubPacket(&b), TcgStatusBadState);
  EXPECT_EQ(TcgPutStartList(&b), TcgStatusBadState);
  EXPECT_EQ(TcgCloseComPacket(&b, &size), TcgStatusBadState);
  ASSERT_EQ(TcgOpenComPacket(&b, 1, 0), TcgStatusOk);
  EXPECT_EQ(TcgOpenComPacket(&b, 1, 0), TcgStatusBadState);
  EXPECT_EQ(TcgOpenSubPacket(&b), TcgStatusBadState);
  ASSERT_EQ(TcgOpenPacket(&b, 0, 0), TcgStatusOk);
  EXPECT_EQ(TcgCloseComPacket(&b, &size), TcgStatusBadState);
  EXPECT_EQ(TcgPutMethodEnd(&b), TcgStatusBadState);
  ASSERT_EQ(TcgOpenSubPacket(&b), TcgStatusOk);
  EXPECT_EQ(TcgClosePacket(&b), TcgStatusBadState);
  // The SubPacket is still open here, so the state is wrong too; the null pointer is the error
  // that gets reported.
  EXPECT_EQ(TcgCloseComPacket(&b, nullptr), TcgStatusNullArgument);
  uint8_t h[3] = {0xF0, 0xF0, 0xF0};
  // A three-byte header is refused although the pointer is valid and the buffer has room.
  EXPECT_EQ(TcgPutRaw(&b, h, 3, nullptr, 0, FALSE), TcgStatusFailed);
  EXPECT_EQ(TcgPutRaw(&b, nullptr, 1, nullptr, 0, FALSE), TcgStatusNullArgument);
  EXPECT_EQ(TcgPutRaw(&b, h, 1, nullptr, 2, FALSE), TcgStatusNullArgument);
  ASSERT_EQ(TcgCloseSubPacket(&b), TcgStatusOk);
  EXPECT_EQ(TcgCloseSubPacket(&b), TcgStatusBadState);
  ASSERT_EQ(TcgClosePacket(&b), TcgStatusOk);
  ASSERT_EQ(TcgCloseComPacket(&b, &size), TcgStatusOk);
  // With no payload the command is just its headers, 20 + 24 + 12 = 56, which is already a
  // multiple of four and gets no padding.
  EXPECT_EQ(size, 56u);
}

// The ComPacket length leaves out its own 20-byte header, so 492 is the largest value that fits:
// 492 + 20 = 512.
TEST(TcgEncoder, ComPacketMayFillTheBufferButNotMore) {
  // 36 bytes of headers are already in the ComPacket Length; 456 more make 492.
  Bytes fill(456, 0x11);
  {
    OpenBuilder ob;
    EXPECT_EQ(TcgPutRaw(&ob.b, nullptr, 0, fill.data(), 456, FALSE), TcgStatusOk);
    EXPECT_EQ(ob.ComLength(), 492u);
    // A single further byte is refused, and the length must stay at 492.
    EXPECT_EQ(TcgPutEndList(&ob.b), TcgStatusTooLarge);
    EXPECT_EQ(ob.ComLength(), 492u);
  }
  {
    OpenBuilder ob;
    fill.push_back(0x11);
    // 457 bytes are one too many. The whole write is refused rather than cut at 456, so the first
    // payload byte is still zero.
    EXPECT_EQ(TcgPutRaw(&ob.b, nullptr, 0, fill.data(), 457, FALSE), TcgStatusTooLarge);
    EXPECT_EQ(ob.ComLength(), 36u);
    EXPECT_EQ(ob.SubLength(), 0u);
    EXPECT_EQ(ob.buffer[56], 0u);
  }
}

// Closing the SubPacket pads 21 bytes to 24. The SubPacket length stays 21, the Packet length
// becomes 12 + 24 = 36 and the ComPacket length 24 + 36 = 60. The padding occupies bytes 77 to 79.
TEST(TcgEncoder, PaddingCountsInPacketAndComPacketOnly) {
  OpenBuilder ob;
  Bytes data(21, 0x22);
  ASSERT_EQ(TcgPutRaw(&ob.b, nullptr, 0, data.data(), 21, FALSE), TcgStatusOk);
  ASSERT_EQ(TcgCloseSubPacket(&ob.b), TcgStatusOk);
  EXPECT_EQ(ob.SubLength(), 21u);
  EXPECT_EQ(ob.PacketLength(), 36u);
  EXPECT_EQ(ob.ComLength(), 60u);
  EXPECT_EQ((Bytes(ob.buffer + 77, ob.buffer + 80)), (Bytes{0, 0, 0}));
}

// Only the data is reversed; the header byte stays in front. The Packet length is 12 + 4 = 16
// before any close, as lengths grow with each write.
TEST(TcgEncoder, ReverseFlagWritesDataBackwards) {
  OpenBuilder ob;
  uint8_t header = 0x83;
  uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(TcgPutRaw(&ob.b, &header, 1, data, 3, TRUE), TcgStatusOk);
  EXPECT_EQ(ob.Payload(), (Bytes{0x83, 3, 2, 1}));
  EXPECT_EQ(ob.PacketLength(), 16u);
}

// Ends the expected payload of each method call below. The end of session command is a single 0xFA
// and goes without it.
const Bytes kMethodEnd = {0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
// 0x07FE appears in bytes 4 and 5 of the ComPacket, 0x1001 in the first four bytes of the Packet
// and 1 in the next four.
const TCG_COMMAND_TARGET kTarget = {0x07FE, 0, 0x1001, 1};

// Takes the size by value: call it only after the build has stored it (an argument list does
// not order the build before the read of the size).
Bytes Built(TCG_LAYER_STATUS status, const uint8_t *buffer, uint32_t size) {
  EXPECT_EQ(status, TcgStatusOk);
  return Bytes(buffer, buffer + size);
}

// One payload byte plus three of padding gives 56 + 4 = 60. The lengths are 1, 12 + 4 = 16 and 24
// + 16 = 40.
TEST(TcgEncoder, EndOfSessionIsSixtyBytes) {
  uint8_t buffer[TCG_BUFFER_SIZE];
  TCG_COMMAND_BUILDER b;
  uint32_t size = 0;
  const TCG_LAYER_STATUS status = TcgBuildEndOfSession(&b, buffer, &kTarget, &size);
  Bytes got = Built(status, buffer, size);
  const Bytes expected = {0,    0, 0,    0,    0x07, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40,  // ComPacket
                          0,    0, 0x10, 0x01, 0,    0,    0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0,    0, 0,    16,                                  // Packet
                          0,    0, 0,    0,    0,    0,    0, 0, 0, 0, 0, 1,  // SubPacket
                          0xFA, 0, 0,    0};
  EXPECT_EQ(got, expected);
}

TEST(TcgEncoder, StartSessionWithChallengeAndAuthority) {
  uint8_t buffer[TCG_BUFFER_SIZE];
  TCG_COMMAND_BUILDER b;
  uint32_t size = 0;
  Bytes msid(128);
  for (int i = 0; i < 128; ++i) msid[i] = uint8_t(i);
  const TCG_LAYER_STATUS status =
      TcgBuildStartSession(&b, buffer, 0x07FE, gTcgUidLockingSp, 128, msid.data(), gTcgUidAdmin1, &size);
  Bytes got = Built(status, buffer, size);
  // The payload is 183 bytes, so 56 + 183 = 239, and one byte of padding makes 240. The 128-byte
  // challenge takes the medium header 0xD0 0x80.
  EXPECT_EQ(size, 240u);
  Bytes payload = Cat({{0xF8},
                       Uid(gTcgUidSmu),
                       Uid(gTcgUidMethodStartSession),
                       {0xF0, 0x01},
                       Uid(gTcgUidLockingSp),
                       {0x01, 0xF2, 0x00, 0xD0, 0x80},
                       msid,
                       {0xF3, 0xF2, 0x03},
                       Uid(gTcgUidAdmin1),
                       {0xF3, 0xF1},
                       kMethodEnd});
  EXPECT_EQ(got, Framed(0x07FE, 0, 0, payload));
}

// With no challenge and a zero authority, both named arguments are left out entirely, and the list
// closes right after 0x01.
TEST(TcgEncoder, AnonymousStartSession) {
  uint8_t buffer[TCG_BUFFER_SIZE];
  TCG_COMMAND_BUILDER b;
  uint32_t size = 0;
  const TCG_UID none = {};
  const TCG_LAYER_STATUS status = TcgBuildStartSession(&b, buffer, 0x0800, gTcgUidAdminSp, 0, nullptr, none, &size);
  Bytes got = Built(status, buffer, size);
  Bytes payload = Cat({{0xF8},
                       Uid(gTcgUidSmu),
                       Uid(gTcgUidMethodStartSession),
                       {0xF0, 0x01},
                       Uid(gTcgUidAdminSp),
                       {0x01, 0xF1},
                       kMethodEnd});
  EXPECT_EQ(got, Framed(0x0800, 0, 0, payload));
}

// Get asks for one column by giving names 3 and 4 the same value. Set wraps its column and value
// pairs in a list under name 1. The framing carries the session numbers from kTarget, unlike
// StartSession, which uses zeros.
TEST(TcgEncoder, SessionCommands) {
  const Bytes pin = {'m', 's', 'i', 'd', '1', '2'};
  struct Case {
    const char *name;
    std::function<TCG_LAYER_STATUS(TCG_COMMAND_BUILDER *, uint8_t *, uint32_t *)> build;
    Bytes payload;
  } cases[] = {
      {"GetMsidPin", [](auto *b, auto *buf, auto *size) { return TcgBuildGetMsidPin(b, buf, &kTarget, size); },
       Cat({{0xF8},
            Uid(gTcgUidCPinMsid),
            Uid(gTcgUidMethodGet),
            {0xF0, 0xF0, 0xF2, 0x03, 0x03, 0xF3, 0xF2, 0x04, 0x03, 0xF3, 0xF1, 0xF1},
            kMethodEnd})},
      {"GetActiveRemovalMechanism",
       [](auto *b, auto *buf, auto *size) { return TcgBuildGetActiveRemovalMechanism(b, buf, &kTarget, size); },
       Cat({{0xF8},
            Uid(gTcgUidDataRemovalMechanism),
            Uid(gTcgUidMethodGet),
            {0xF0, 0xF0, 0xF2, 0x03, 0x01, 0xF3, 0xF2, 0x04, 0x01, 0xF3, 0xF1, 0xF1},
            kMethodEnd})},
      {"RevertSp", [](auto *b, auto *buf, auto *size) { return TcgBuildRevertSp(b, buf, &kTarget, size); },
       Cat({{0xF8}, Uid(gTcgUidThisSp), Uid(gTcgUidMethodRevertSp), {0xF0, 0xF1}, kMethodEnd})},
      {"SetSidPin",
       [&pin](auto *b, auto *buf, auto *size) {
         return TcgBuildSetSidPin(b, buf, &kTarget, pin.data(), uint32_t(pin.size()), size);
       },
       Cat({{0xF8},
            Uid(gTcgUidCPinSid),
            Uid(gTcgUidMethodSet),
            {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x03, 0xA6},
            pin,
            {0xF3, 0xF1, 0xF3, 0xF1},
            kMethodEnd})},
      {"UnlockGlobalRange",
       [](auto *b, auto *buf, auto *size) { return TcgBuildUnlockGlobalRange(b, buf, &kTarget, size); },
       Cat({{0xF8},
            Uid(gTcgUidLockingGlobalRange),
            Uid(gTcgUidMethodSet),
            {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3, 0xF1, 0xF3, 0xF1},
            kMethodEnd})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[TCG_BUFFER_SIZE];
    // The non-zero fill makes the check of the tail below meaningful: zeros after the command can
    // only come from the builder.
    memset(buffer, 0xCC, sizeof(buffer));
    TCG_COMMAND_BUILDER b;
    uint32_t size = 0;
    const TCG_LAYER_STATUS status = c.build(&b, buffer, &size);
    Bytes got = Built(status, buffer, size);
    EXPECT_EQ(got, Framed(0x07FE, 0x1001, 1, c.payload));
    // The builder starts from a cleared buffer.
    EXPECT_TRUE(std::all_of(buffer + size, buffer + TCG_BUFFER_SIZE, [](uint8_t v) { return v == 0; }));
  }
}

TEST(TcgEncoder, BuildersCheckArguments) {
  uint8_t buffer[TCG_BUFFER_SIZE];
  TCG_COMMAND_BUILDER b;
  uint32_t size = 0;
  EXPECT_EQ(TcgBuildRevertSp(&b, buffer, nullptr, &size), TcgStatusNullArgument);
  EXPECT_EQ(TcgBuildRevertSp(nullptr, buffer, &kTarget, &size), TcgStatusNullArgument);
  EXPECT_EQ(TcgBuildStartSession(&b, buffer, 1, gTcgUidAdminSp, 4, nullptr, nullptr, &size), TcgStatusNullArgument);
  // A PIN that cannot fit is refused, not truncated.
  Bytes huge(500, 1);
  // At most 456 payload bytes fit, so a 500-byte PIN cannot, whatever surrounds it.
  EXPECT_EQ(TcgBuildSetSidPin(&b, buffer, &kTarget, huge.data(), uint32_t(huge.size()), &size), TcgStatusTooLarge);
}

}  // namespace
