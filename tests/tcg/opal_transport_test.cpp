/*
 * Checks the host's Opal and TCG transport functions against a simulated drive, by the status they
 * return and by what the drive model saw. Most tests call Start() to set up the drive, adjust the
 * model's configuration or faults, make their host calls inside InBoot(), and read the model's
 * counters, exchanges or log. The calls share session_: a successful OpalBeginSession stores the
 * session numbers there that later commands need. One test builds its own machine instead, to
 * follow a drive across two boots.
 */
#include <gtest/gtest.h>

#include "tests/tcg/opal_fixture.h"
#include "tests/tcg/tcg_test_util.h"

namespace {

using sim::tper::Level0Feature;
using sim::tper::TperConfig;

// The ComID fills the first two body bytes, high byte first: 0x0900 becomes 09 00. bodySize must
// therefore be at least 2; a small one makes a shortened descriptor.
Level0Feature Ssc(uint16_t code, uint16_t comId, size_t bodySize) {
  Level0Feature f{code, 1, sim::tper::Bytes(bodySize, 0)};
  f.body[0] = uint8_t(comId >> 8), f.body[1] = uint8_t(comId);
  return f;
}

class OpalTransport : public OpalFixture {};

TEST_F(OpalTransport, DiskAttributes) {
  struct Case {
    const char *name;
    std::function<void(TperConfig &)> configure;
    uint32_t attributes;
    uint16_t comId;
  };
  const uint32_t kProtocols = OPAL_ATTRIBUTE_SECURITY_PROTOCOL_1 | OPAL_ATTRIBUTE_SECURITY_PROTOCOL_2;
  const uint32_t kSidBits = OPAL_ATTRIBUTE_INITIAL_SID_IS_MSID | OPAL_ATTRIBUTE_SID_REVERTS_TO_MSID;
  const uint32_t kOpal2 = OPAL_ATTRIBUTE_OPAL_SSC_V200 | kProtocols | OPAL_ATTRIBUTE_MEDIA_ENCRYPTION | kSidBits;
  const Case cases[] = {
      {"Opal 2.00 drive", [](TperConfig &) {}, kOpal2, 0x07FE},
      {"Opal 1.00 and 2.00: the 2.00 ComID", [](TperConfig &c) { c.extraFeatures = {Ssc(0x0200, 0x0900, 12)}; },
       kOpal2 | OPAL_ATTRIBUTE_OPAL_SSC_V100, 0x07FE},
      {"Opal 1.00 only: its ComID from the 16-byte descriptor",
       [](TperConfig &c) { c.opal2 = false, c.opal1 = true, c.baseComId = 0x0900; },
       OPAL_ATTRIBUTE_OPAL_SSC_V100 | kProtocols | OPAL_ATTRIBUTE_MEDIA_ENCRYPTION, 0x0900},
      {"short Pyrite 2.00 and Pyrite 1.00",
       [](TperConfig &c) {
         c.opal2 = false, c.pyrite1 = true, c.mediaEncryption = false;
         // With a 12-byte body the Pyrite 2.00 descriptor counts for nothing: neither its
         // attribute nor its ComID 0x0A00 is expected, and Pyrite 1.00 supplies both.
         c.extraFeatures = {Ssc(0x0303, 0x0A00, 12)};
       },
       OPAL_ATTRIBUTE_PYRITE_SSC_V100 | kProtocols | kSidBits, 0x07FE},
      {"Pyrite 2.00 hides Pyrite 1.00",
       [](TperConfig &c) { c.opal2 = false, c.pyrite1 = c.pyrite2 = true, c.mediaEncryption = false; },
       OPAL_ATTRIBUTE_PYRITE_SSC_V200 | kProtocols | kSidBits, 0x07FE},
      {"Opalite, C_PIN_SID not the MSID",
       [](TperConfig &c) { c.opal2 = false, c.opalite = true, c.initialCPinSidIndicator = 0xFF; },
       OPAL_ATTRIBUTE_OPALITE | kProtocols | OPAL_ATTRIBUTE_MEDIA_ENCRYPTION | OPAL_ATTRIBUTE_SID_REVERTS_TO_MSID,
       0x07FE},
      {"Block SID, data removal, IEEE 1667",
       [](TperConfig &c) {
         // The revert behaviour 0xFF drops the SID-reverts-to-MSID bit. Below, a protocol list
         // without 0x02 drops the protocol 2 bit, and 0xEE adds the IEEE 1667 one.
         c.blockSid = c.dataRemoval = true, c.cPinSidRevertBehavior = 0xFF;
         c.protocols = {0x00, 0x01, 0xEE};
       },
       OPAL_ATTRIBUTE_OPAL_SSC_V200 | OPAL_ATTRIBUTE_SECURITY_PROTOCOL_1 | OPAL_ATTRIBUTE_IEEE1667 |
           OPAL_ATTRIBUTE_MEDIA_ENCRYPTION | OPAL_ATTRIBUTE_INITIAL_SID_IS_MSID | OPAL_ATTRIBUTE_BLOCK_SID |
           OPAL_ATTRIBUTE_DATA_REMOVAL,
       0x07FE},
      {"no SSC at all", [](TperConfig &c) { c.opal2 = false, c.lockingFeature = false; }, kProtocols, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TperConfig config;
    c.configure(config);
    Start(config);
    uint32_t attributes = 0;
    // Starts at a value no case expects, so the case without an SSC proves that the query writes 0
    // itself.
    uint16_t comId = 0xFFFF;
    InBoot([&] { EXPECT_EQ(OpalQueryDiskAttributes(&session_, &attributes, &comId), TcgStatusOk); });
    EXPECT_EQ(attributes, c.attributes);
    EXPECT_EQ(comId, c.comId);
  }
}

TEST_F(OpalTransport, DiscoveryFailuresAndLockingFeature) {
  Start();
  Model().MakeLocked(B("secret"));
  uint8_t locking[16] = {};
  InBoot([&] { EXPECT_EQ(OpalQueryLockingFeature(&session_, locking), TcgStatusOk); });
  EXPECT_EQ(locking[0], 0x00);
  EXPECT_EQ(locking[1], 0x02);
  EXPECT_EQ(locking[4], 0x0F);  // supported, enabled, locked, media encryption

  // The running model picks up the change without another Start(). With no locking feature to
  // find, the query still returns TcgStatusOk and leaves byte 4 as it was, so a caller has to
  // preset the buffer to tell the two outcomes apart.
  Model().MutableConfig().lockingFeature = false;
  uint8_t untouched[16];
  memset(untouched, 0xAB, sizeof(untouched));
  InBoot([&] { EXPECT_EQ(OpalQueryLockingFeature(&session_, untouched), TcgStatusOk); });
  EXPECT_EQ(untouched[4], 0xAB);

  Model().Faults().receiveStatus = EFI_DEVICE_ERROR;
  uint32_t attributes = 0;
  uint16_t comId = 0;
  InBoot([&] {
    EXPECT_EQ(OpalQueryDiskAttributes(&session_, &attributes, &comId), TcgStatusFailed);
    EXPECT_EQ(OpalQueryLockingFeature(&session_, locking), TcgStatusFailed);
    EXPECT_EQ(OpalQueryDiskAttributes(nullptr, &attributes, &comId), TcgStatusNullArgument);
  });
}

TEST_F(OpalTransport, ReceivePollLimits) {
  Start();
  // Polls are 2 ms apart and the wait is at least 10 seconds: 0 and 10 seconds both give
  // 10,000,000 / 2000 = 5000 polls, 11 seconds gives 5500 and 600 gives 300000.
  struct Case {
    uint32_t seconds;
    uint64_t polls;
  } cases[] = {{0, 5000}, {10, 5000}, {11, 5500}, {600, 300000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seconds);
    // Nothing was sent, so every poll sees an empty ComPacket.
    uint64_t before = Model().ReceiveCalls(), start = 0, end = 0;
    uint8_t buffer[TCG_BUFFER_SIZE];
    InBoot([&] {
      start = NowUs();
      EXPECT_EQ(TcgSecurityReceive(drive_->Protocol(), 0, 1, 0x07FE, buffer, c.seconds), TcgStatusFailed);
      end = NowUs();
    });
    EXPECT_EQ(Model().ReceiveCalls() - before, c.polls);
    EXPECT_EQ(end - start, c.polls * 2000);
  }
  // Level 0 Discovery is one call, even when the reply is all zero.
  Model().MutableConfig().opal2 = false;
  uint8_t buffer[TCG_BUFFER_SIZE];
  InBoot([&] {
    uint64_t start = NowUs();
    EXPECT_EQ(TcgSecurityReceive(drive_->Protocol(), 0, 1, 0x0001, buffer, 0), TcgStatusOk);
    EXPECT_EQ(NowUs(), start);
  });
}

TEST_F(OpalTransport, SendChecksSizeAndSwapsTheComId) {
  Start();
  uint8_t buffer[TCG_BUFFER_SIZE] = {};
  InBoot([&] {
    EXPECT_EQ(TcgSecuritySend(drive_->Protocol(), 0, 0x07FE, 513, buffer), TcgStatusTooLarge);
    // The model accepts IF-SEND on its base ComID only, so the swap is what reaches it.
    EXPECT_EQ(TcgSecuritySend(drive_->Protocol(), 0, 0x07FE, 60, buffer), TcgStatusOk);
    // Callers pass the ComID in plain host order. One swapped beforehand is swapped back, and then
    // names a ComID the model does not serve.
    EXPECT_EQ(TcgSecuritySend(drive_->Protocol(), 0, 0xFE07, 60, buffer), TcgStatusFailed);
    EXPECT_EQ(TcgSecuritySend(drive_->Protocol(), 1, 0x07FE, 60, buffer), TcgStatusFailed);  // media changed
  });
}

TEST_F(OpalTransport, SessionRefusedKeepsTheSessionNumber) {
  Start();
  Model().Faults().methodErrors = {{"StartSession", 0x01, 1}};
  // 77 is a marker: it must survive the refused attempt and be replaced by the successful one.
  session_.TperSessionNumber = 77;
  uint8_t status = 0xEE;
  InBoot([&] {
    // A refusal by the drive is not a transport failure: the call returns TcgStatusOk and the
    // refusal is in status, so callers must check both.
    EXPECT_EQ(OpalBeginSession(&session_, gTcgUidAdminSp, 0, nullptr, nullptr, &status), TcgStatusOk);
    EXPECT_EQ(status, 0x01);
    EXPECT_EQ(session_.TperSessionNumber, 77u);
    EXPECT_EQ(OpalBeginSession(&session_, gTcgUidAdminSp, 0, nullptr, nullptr, &status), TcgStatusOk);
    EXPECT_EQ(status, 0x00);
    EXPECT_EQ(session_.HostSessionNumber, 1u);
    EXPECT_NE(session_.TperSessionNumber, 77u);
    EXPECT_EQ(OpalFinishSession(&session_), TcgStatusOk);
  });
  EXPECT_FALSE(Model().SessionOpen());
  EXPECT_EQ(Lines().back(), "EndOfSession -> closed");
}

// A StartSession the drive accepted but answered with a malformed SyncSession still leaves a
// session open there: the host ends it before reporting the failure.
TEST_F(OpalTransport, BadSyncSessionReplyIsFollowedByEndOfSession) {
  // Both payloads are well-formed token streams ending in a success status list, so only their
  // content is wrong. The first carries session numbers, 1 and 0x1001 (the atom 82 10 01), but
  // names the Get method; the second names SyncSession with an empty parameter list.
  const struct Case {
    const char *name;
    Bytes payload;
  } cases[] = {
      {"another method", Cat({{0xF8},
                              Uid(gTcgUidSmu),
                              Uid(gTcgUidMethodGet),
                              {0xF0, 0x01, 0x82, 0x10, 0x01, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}})},
      {"no session numbers",
       Cat({{0xF8}, Uid(gTcgUidSmu), Uid(gTcgUidMethodSyncSession), {0xF0, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    const uint16_t comId = Model().Config().baseComId;
    Model().Faults().replyOverride = [&](const std::string &method) -> std::optional<sim::tper::Bytes> {
      if (method != "StartSession") return std::nullopt;
      // Both session numbers in the packet header are 0, as session start messages belong to no
      // session yet.
      return Framed(comId, 0, 0, c.payload);
    };
    uint8_t status = 0xEE;
    InBoot(
        [&] { EXPECT_EQ(OpalBeginSession(&session_, gTcgUidAdminSp, 0, nullptr, nullptr, &status), TcgStatusFailed); });
    ASSERT_EQ(Model().Exchanges().size(), 2u);
    EXPECT_EQ(Model().Exchanges()[0].method, "StartSession");
    EXPECT_EQ(Model().Exchanges()[1].method, "EndOfSession");
  }
}

TEST_F(OpalTransport, HostileReplies) {
  // The poll counts show where each failure is noticed. A latency of 3 means three empty polls and
  // a fourth with the reply. A wrong ComID, an excess length or a cut reply ends the wait at the
  // first poll, while an incomplete one uses up the 10-second minimum. A cut at 70 leaves 56
  // header bytes and 14 bytes of tokens.
  struct Case {
    const char *name;
    std::function<void(sim::tper::TperFaults &)> fault;
    TCG_LAYER_STATUS expected;
    uint64_t polls;  // IF-RECVs of the StartSession reply
  } cases[] = {
      {"slow reply", [](auto &f) { f.replyLatencyPolls = 3; }, TcgStatusOk, 4},
      {"wrong ComID", [](auto &f) { f.wrongComId = true; }, TcgStatusFailed, 1},
      {"oversized ComPacket", [](auto &f) { f.oversizeBy = 600; }, TcgStatusTooLarge, 1},
      {"reply cut after the headers", [](auto &f) { f.truncateReplyTo = 70; }, TcgStatusPastEnd, 1},
      {"reply that never completes", [](auto &f) { f.neverComplete = {"StartSession"}; }, TcgStatusFailed, 5000},
      {"send fails", [](auto &f) { f.sendStatus = EFI_DEVICE_ERROR; }, TcgStatusFailed, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    c.fault(Model().Faults());
    uint8_t status = 0;
    InBoot([&] { EXPECT_EQ(OpalBeginSession(&session_, gTcgUidAdminSp, 0, nullptr, nullptr, &status), c.expected); });
    EXPECT_EQ(Model().Exchanges().empty() ? 0 : Model().Exchanges().front().receivePolls, c.polls);
  }
}

}  // namespace

namespace {

constexpr EFI_GUID gStorageSecurity = EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID;

// The drive's state lives in the device; each boot gets the protocol anew, on the handle
// the install target names.
TEST(TperDevice, InstallTargetAndPersistence) {
  sim::Machine machine;
  auto drive = std::make_shared<sim::tper::TperDevice>();
  EFI_HANDLE driveHandle = nullptr;
  EFI_GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  static int marker;
  // The target runs in each boot and returns the handle the drive's protocol is to join. Clearing
  // driveHandle makes InstallProtocolInterface create a new handle, since one from an earlier boot
  // means nothing in the next.
  drive->SetInstallTarget([&](sim::Boot &boot) {
    driveHandle = nullptr;
    EXPECT_EQ(boot.Platform().InstallProtocolInterface(&driveHandle, &other, EFI_NATIVE_INTERFACE, &marker),
              EFI_SUCCESS);
    return driveHandle;
  });
  machine.AddDevice(drive);
  sim::Boot &first = machine.PowerOn();
  EXPECT_EQ(drive->Handle(), driveHandle);
  EXPECT_EQ(first.Platform().ProtocolOn(driveHandle, gStorageSecurity), drive->Protocol());
  drive->Model().MakeLocked(B("pw"));
  first.Stop();

  sim::Boot &second = machine.PowerOn();
  // One handle, not two: the first boot's protocol is gone, while the lock set during that boot is
  // still there.
  EXPECT_EQ(second.Platform().HandlesWith(gStorageSecurity).size(), 1u);
  EXPECT_TRUE(drive->Model().ReadLocked());
  EXPECT_TRUE(drive->Model().LockingSpActive());
  second.Stop();
}

}  // namespace

namespace {

class OpalTransportLargeReply : public OpalFixture {};

// A reply that does not fit the host's transfer is held back: the header says how much waits
// and how large a transfer takes it, and a transfer that large gets it whole.
TEST_F(OpalTransportLargeReply, HeldBackUntilATransferFitsIt) {
  TperConfig config;
  // A 600-byte MSID alone exceeds the 512-byte transfer, so the Get reply cannot fit whatever its
  // framing adds.
  config.msid = sim::tper::Bytes(600, 'Q');
  Start(config);
  InBoot([&] {
    uint8_t status = 0xEE;
    ASSERT_EQ(OpalBeginSession(&session_, gTcgUidAdminSp, 0, nullptr, nullptr, &status), TcgStatusOk);
    ASSERT_EQ(status, 0);
    uint8_t command[TCG_BUFFER_SIZE];
    TCG_COMMAND_BUILDER builder;
    const TCG_COMMAND_TARGET target = {session_.ComId, 0, session_.TperSessionNumber, session_.HostSessionNumber};
    uint32_t size = 0;
    ASSERT_EQ(TcgBuildGetMsidPin(&builder, command, &target, &size), TcgStatusOk);
    ASSERT_EQ(TcgSecuritySend(session_.SecurityCommand, 0, session_.ComId, size, command), TcgStatusOk);

    EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *protocol = session_.SecurityCommand;
    sim::tper::Bytes reply(1024, 0xCC);
    UINTN got = 0;
    // Calling the protocol directly lets the test pick the transfer size, but the ComID then has
    // to be swapped by hand: 0x07FE is passed as 0xFE07.
    ASSERT_EQ(protocol->ReceiveData(protocol, 0, 0, 1, 0xFE07, TCG_BUFFER_SIZE, reply.data(), &got), EFI_SUCCESS);
    EXPECT_EQ(TcgReadBe32(reply.data() + 16), 0u);  // Length
    uint32_t outstanding = TcgReadBe32(reply.data() + 8);
    EXPECT_GT(outstanding, TCG_BUFFER_SIZE);
    EXPECT_EQ(TcgReadBe32(reply.data() + 12), outstanding);  // MinTransfer

    ASSERT_EQ(protocol->ReceiveData(protocol, 0, 0, 1, 0xFE07, reply.size(), reply.data(), &got), EFI_SUCCESS);
    EXPECT_EQ(got, outstanding);
    // Length counts what follows the 20-byte ComPacket header, so the two together are the size
    // announced before.
    EXPECT_EQ(TcgReadBe32(reply.data() + 16) + 20, outstanding);
    EXPECT_EQ(TcgReadBe32(reply.data() + 8), 0u);
    EXPECT_EQ(OpalFinishSession(&session_), TcgStatusOk);
  });
  // The driver's 512-byte transfers never take it, and the read fails instead of seeing half.
  uint8_t msid[OPAL_MSID_MAX_LENGTH];
  uint32_t length = 0;
  // The session above is finished, so this read opens its own, and must close it even when the
  // reply cannot be fetched.
  InBoot([&] { EXPECT_EQ(OpalReadMsid(&session_, msid, &length), TcgStatusFailed); });
  EXPECT_FALSE(Model().SessionOpen());
}

}  // namespace

namespace {

class TperExchangeLog : public OpalFixture {};

// The model reads signed integers as two's complement whatever their width.
TEST_F(TperExchangeLog, SignedArgumentsKeepTheirSign) {
  Start();
  InBoot([&] {
    uint8_t command[TCG_BUFFER_SIZE];
    TCG_COMMAND_BUILDER b;
    uint32_t size = 0;
    // Bytes are given low byte first: FE FF is 0xFFFE, or -2, where the other order would be -257.
    // 0xDF is 223 - 256 = -33, one below the lowest value a signed tiny atom holds.
    const uint8_t minus33 = 0xDF, minus2[2] = {0xFE, 0xFF};
    ASSERT_EQ(TcgBuilderInit(&b, command), TcgStatusOk);
    // The three headers nest and are closed in reverse order, because each outer length covers
    // what is inside it. The session numbers are 0 as no session is open.
    ASSERT_EQ(TcgOpenComPacket(&b, session_.ComId, 0), TcgStatusOk);
    ASSERT_EQ(TcgOpenPacket(&b, 0, 0), TcgStatusOk);
    ASSERT_EQ(TcgOpenSubPacket(&b), TcgStatusOk);
    ASSERT_EQ(TcgPutMethodCall(&b, gTcgUidSmu, gTcgUidMethodStartSession), TcgStatusOk);
    ASSERT_EQ(TcgPutParametersBegin(&b), TcgStatusOk);
    ASSERT_EQ(TcgPutUint8(&b, 1), TcgStatusOk);
    ASSERT_EQ(TcgPutUid(&b, gTcgUidAdminSp), TcgStatusOk);
    ASSERT_EQ(TcgPutAtom(&b, &minus33, 1, FALSE, TRUE), TcgStatusOk);
    ASSERT_EQ(TcgPutAtom(&b, minus2, 2, FALSE, TRUE), TcgStatusOk);
    ASSERT_EQ(TcgPutParametersEnd(&b), TcgStatusOk);
    ASSERT_EQ(TcgPutMethodEnd(&b), TcgStatusOk);
    ASSERT_EQ(TcgCloseSubPacket(&b), TcgStatusOk);
    ASSERT_EQ(TcgClosePacket(&b), TcgStatusOk);
    ASSERT_EQ(TcgCloseComPacket(&b, &size), TcgStatusOk);
    ASSERT_EQ(TcgSecuritySend(session_.SecurityCommand, 0, session_.ComId, size, command), TcgStatusOk);
  });
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(), "StartSession SMUID (1 AdminSP -33 -2) -> INVALID_PARAMETER");
}

}  // namespace
