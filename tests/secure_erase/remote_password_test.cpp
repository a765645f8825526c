// GetRemoteErasePassword against a controller that answers as a test scripts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "secure_erase/secure_erase_dxe.h"

namespace {

// The first fields script the answer and the later ones record the call. The 99 in device lets the
// check for device 0 prove that the driver passed it.
struct FakeController {
  EFI_STATUS getModeStatus = EFI_SUCCESS;
  UINT32 mode = 0;
  EFI_STATUS transportStatus = EFI_SUCCESS;
  std::vector<uint8_t> reply;
  // When set, this is the length reported to the driver, whatever number of bytes was really
  // copied.
  std::optional<UINT32> replyLength;
  // What the driver sent.
  std::vector<uint8_t> request;
  UINT32 replyBufferSize = 0;
  UINT32 device = 99;
  UINT8 host = 0, target = 0;
  unsigned exchanges = 0;
};
// Global because the protocol functions receive no context pointer.
FakeController gFake;

EFI_STATUS EFIAPI FakeGetMode(UINT32 *Mode) {
  if (gFake.getModeStatus != EFI_SUCCESS) return gFake.getModeStatus;
  *Mode = gFake.mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSendAndReceive(UINT32 Device, UINT8 *Message, UINT32 Length, UINT32 *ReplyLength,
                                     UINT8 HostAddress, UINT8 TargetAddress) {
  ++gFake.exchanges;
  // The same buffer carries the request and the reply, so the request has to be saved before the
  // copy below overwrites it.
  gFake.request.assign(Message, Message + Length);
  // ReplyLength holds the buffer's capacity on entry and the reply's length on return, so the
  // capacity is also saved first.
  gFake.replyBufferSize = *ReplyLength;
  gFake.device = Device;
  gFake.host = HostAddress;
  gFake.target = TargetAddress;
  if (gFake.transportStatus != EFI_SUCCESS) return gFake.transportStatus;
  const size_t n = std::min<size_t>(gFake.reply.size(), *ReplyLength);
  std::memcpy(Message, gFake.reply.data(), n);
  *ReplyLength = gFake.replyLength.value_or(static_cast<UINT32>(n));
  return EFI_SUCCESS;
}

// Builds a 6-byte header, with the length low byte first, then the characters. The count covers
// what follows it: 4 header bytes plus the password, so 8 characters give 12. Arguments are not
// checked against each other, which lets a case contradict itself.
std::vector<uint8_t> Reply(UINT8 command, UINT8 count, UINT8 sub, UINT8 version, UINT16 length,
                           const std::string &chars) {
  std::vector<uint8_t> bytes = {
      command, count, sub, version, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)};
  bytes.insert(bytes.end(), chars.begin(), chars.end());
  return bytes;
}

struct ReplyCase {
  const char *name;
  FakeController controller;
  EFI_STATUS status;
  std::string password;
  // False where the mode check must stop the driver before it sends anything.
  bool exchanged = true;
};
// Test names in listings show the case name, not the bytes of the record.
void PrintTo(const ReplyCase &c, std::ostream *os) {
  *os << c.name;
}

const std::string k32 = "0123456789abcdefghijklmnopqrstuv";

FakeController With(std::vector<uint8_t> reply, std::optional<UINT32> replyLength = std::nullopt) {
  FakeController c;
  c.reply = std::move(reply);
  c.replyLength = replyLength;
  return c;
}

class RemotePasswordTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(RemotePasswordTest, Reply) {
  const ReplyCase &c = GetParam();
  // Replaces the whole record, so nothing recorded by an earlier case remains.
  gFake = c.controller;
  MANAGEMENT_MESSAGE_PROTOCOL protocol = {};
  protocol.SendAndReceive = FakeSendAndReceive;
  protocol.GetMode = FakeGetMode;
  // Starts zeroed, so a failing call that writes nothing reads back as the empty password the case
  // expects.
  UINT8 password[ERASE_PASSWORD_BUFFER_SIZE] = {};
  EXPECT_EQ(GetRemoteErasePassword(password, &protocol), c.status);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(password)), c.password);
  EXPECT_EQ(password[32], 0);
  EXPECT_EQ(gFake.exchanges, c.exchanged ? 1u : 0u);
  if (c.exchanged) {
    EXPECT_EQ(gFake.request, (std::vector<uint8_t>{0x03, 0x02, 0x18, 0x10}));
    // 6 header bytes and at most 32 characters.
    EXPECT_EQ(gFake.replyBufferSize, 38u);
    EXPECT_EQ(gFake.device, 0u);
    EXPECT_EQ(gFake.host, 1u);
    EXPECT_EQ(gFake.target, 2u);
  }
}

// The reply is a valid one, so only the mode can cause the refusal. The next two helpers work the
// same way for their own failure.
FakeController ModeOne() {
  FakeController c = With(Reply(3, 6, 0x18, 0x10, 2, "pw"));
  c.mode = 1;
  return c;
}
FakeController ModeUnreadable() {
  FakeController c = With(Reply(3, 6, 0x18, 0x10, 2, "pw"));
  c.getModeStatus = EFI_DEVICE_ERROR;
  return c;
}
FakeController TransportFails() {
  FakeController c = With(Reply(3, 6, 0x18, 0x10, 2, "pw"));
  c.transportStatus = EFI_TIMEOUT;
  return c;
}

// Each refused reply breaks one rule. The length 0x0102 has low byte 2, so a driver that ignored
// the high byte would accept "pw". A reported length of 10 is less than the 6 + 8 = 14 bytes
// needed, and 39 exceeds the 38-byte buffer. The count may be at most 0x24, or 4 + 32, but need
// not match the length: 12 with a length of 3 is accepted. A transport error is returned
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemotePasswordTest,
    ::testing::Values(
        ReplyCase{"Valid", With(Reply(3, 12, 0x18, 0x10, 8, "S3cretPW")), EFI_SUCCESS, "S3cretPW"},
        ReplyCase{"OnlyTheAnnouncedLengthIsUsed", With(Reply(3, 12, 0x18, 0x10, 3, "S3cretPW")), EFI_SUCCESS, "S3c"},
        ReplyCase{"ThirtyTwoCharacters", With(Reply(3, 0x24, 0x18, 0x10, 32, k32)), EFI_SUCCESS, k32},
        ReplyCase{"LengthZero", With(Reply(3, 4, 0x18, 0x10, 0, "")), EFI_NOT_FOUND, ""},
        ReplyCase{"LengthThirtyThree", With(Reply(3, 0x24, 0x18, 0x10, 33, k32 + "w")), EFI_NOT_FOUND, ""},
        ReplyCase{"LengthHighByte", With(Reply(3, 6, 0x18, 0x10, 0x0102, "pw")), EFI_NOT_FOUND, ""},
        ReplyCase{"SubCommand19", With(Reply(3, 6, 0x19, 0x10, 2, "pw")), EFI_NOT_FOUND, ""},
        ReplyCase{"Command04", With(Reply(4, 6, 0x18, 0x10, 2, "pw")), EFI_NOT_FOUND, ""},
        ReplyCase{"ByteCountOver24", With(Reply(3, 0x25, 0x18, 0x10, 2, "pw")), EFI_NOT_FOUND, ""},
        ReplyCase{"Version11", With(Reply(3, 6, 0x18, 0x11, 2, "pw")), EFI_NOT_FOUND, ""},
        ReplyCase{"ReplyShorterThanItsPassword", With(Reply(3, 12, 0x18, 0x10, 8, "S3cretPW"), 10), EFI_NOT_FOUND, ""},
        ReplyCase{"ReplyLongerThanTheBuffer", With(Reply(3, 12, 0x18, 0x10, 8, "S3cretPW"), 39), EFI_NOT_FOUND, ""},
        ReplyCase{"ControllerNotInModeZero", ModeOne(), EFI_UNSUPPORTED, "", false},
        ReplyCase{"ModeUnreadable", ModeUnreadable(), EFI_UNSUPPORTED, "", false},
        ReplyCase{"TransportError", TransportFails(), EFI_TIMEOUT, ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
