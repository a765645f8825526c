/*
 * Runs the Opal operations against a simulated drive and checks both the status returned and the
 * exact methods the drive saw. A test usually starts a fresh machine, sets passwords or faults on
 * the model, runs the operation inside the boot, and then inspects the exchange lines and the
 * state of the drive. Start replaces machine, drive and session record, so model settings must be
 * made after it. Many tests end by checking that no session stays open, since an operation has to
 * close what it opened on its error paths too.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tcg/opal_fixture.h"

namespace {

using sim::tper::Bytes;
using sim::tper::TperConfig;

const Bytes kAdmin = B("admin-pw");
const Bytes kUser = B("user-pw");

class OpalOperations : public OpalFixture {
 protected:
  // InBoot fails with an ASSERT that returns only from InBoot itself, so this function carries on.
  // Starting from TcgStatusBadState keeps a step that never ran from looking like a successful
  // unlock.
  TCG_LAYER_STATUS Unlock(const Bytes &password) {
    TCG_LAYER_STATUS status = TcgStatusBadState;
    InBoot([&] { status = OpalUnlockGlobalRange(&session_, password.data(), uint32_t(password.size())); });
    return status;
  }
  // Matches the whole line, result included, not a part of it.
  bool Has(const std::string &line) const {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// The password is tried as Admin1 first and then as User1, both when the Admin1 session is refused
// and when its Set is refused. In the second case the Admin1 session is closed before the User1
// session is opened. A successful Admin1 unlock never reaches User1.
TEST_F(OpalOperations, UnlockGlobalRange) {
  struct Case {
    const char *name;
    std::function<void(sim::tper::TperModel &)> setup;
    Bytes password;
    TCG_LAYER_STATUS expected;
    std::vector<std::string> expectedLines;
  } cases[] = {
      {"as Admin1",
       [](auto &) {},
       kAdmin,
       TcgStatusOk,
       {"StartSession SMUID (1 LockingSP 1 0=<8 bytes> 3=Admin1) -> SUCCESS",
        "Set Locking_GlobalRange (1=[7=0 8=0]) -> SUCCESS", "EndOfSession -> closed"}},
      {"as User1 only",
       [](auto &m) { m.EnableUser1(kUser, true); },
       kUser,
       TcgStatusOk,
       {"StartSession SMUID (1 LockingSP 1 0=<7 bytes> 3=Admin1) -> NOT_AUTHORIZED",
        "StartSession SMUID (1 LockingSP 1 0=<7 bytes> 3=User1) -> SUCCESS",
        "Set Locking_GlobalRange (1=[7=0 8=0]) -> SUCCESS", "EndOfSession -> closed"}},
      {"after a refused Set",
       [](auto &m) {
         // User1 gets the same password as Admin1, so the second attempt can succeed with the one
         // password the caller gave.
         m.EnableUser1(kAdmin, true);
         // The fault hits one Set only: Admin1's is refused and User1's goes through.
         m.Faults().methodErrors = {{"Set", 0x01, 1}};
       },
       kAdmin,
       TcgStatusOk,
       {"StartSession SMUID (1 LockingSP 1 0=<8 bytes> 3=Admin1) -> SUCCESS",
        "Set Locking_GlobalRange (1=[7=0 8=0]) -> NOT_AUTHORIZED", "EndOfSession -> closed",
        "StartSession SMUID (1 LockingSP 1 0=<8 bytes> 3=User1) -> SUCCESS",
        "Set Locking_GlobalRange (1=[7=0 8=0]) -> SUCCESS", "EndOfSession -> closed"}},
      {"User1 without the right to unlock",
       [](auto &m) { m.EnableUser1(kUser, false); },
       kUser,
       TcgStatusFailed,
       {"StartSession SMUID (1 LockingSP 1 0=<7 bytes> 3=Admin1) -> NOT_AUTHORIZED",
        "StartSession SMUID (1 LockingSP 1 0=<7 bytes> 3=User1) -> SUCCESS",
        "Set Locking_GlobalRange (1=[7=0 8=0]) -> NOT_AUTHORIZED", "EndOfSession -> closed"}},
      {"wrong password",
       [](auto &) {},
       B("nope"),
       TcgStatusFailed,
       {"StartSession SMUID (1 LockingSP 1 0=<4 bytes> 3=Admin1) -> NOT_AUTHORIZED",
        "StartSession SMUID (1 LockingSP 1 0=<4 bytes> 3=User1) -> NOT_AUTHORIZED"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Model().MakeLocked(kAdmin);
    c.setup(Model());
    EXPECT_EQ(Unlock(c.password), c.expected);
    EXPECT_EQ(Lines(), c.expectedLines);
    // The range stays locked unless the call reports success.
    EXPECT_EQ(Model().ReadLocked(), c.expected != TcgStatusOk);
    EXPECT_FALSE(Model().SessionOpen());
  }
}

// Each failed Unlock costs User1 one try, because Admin1 is refused first and User1 is tried next.
// Two calls therefore use up the limit of 2.
TEST_F(OpalOperations, UnlockWithUser1LockedOut) {
  TperConfig config;
  config.tryLimit = 2;
  Start(config);
  Model().MakeLocked(kAdmin);
  Model().EnableUser1(kUser, true);
  EXPECT_EQ(Unlock(B("wrong")), TcgStatusFailed);
  EXPECT_EQ(Unlock(B("wrong")), TcgStatusFailed);
  EXPECT_EQ(Model().Tries(sim::tper::uid::kUser1), 2u);
  // Locked out now, even with its right password.
  EXPECT_EQ(Unlock(kUser), TcgStatusWrongType);
  EXPECT_TRUE(Has("StartSession SMUID (1 LockingSP 1 0=<7 bytes> 3=User1) -> AUTHORITY_LOCKED_OUT"));
  EXPECT_TRUE(Model().ReadLocked());
  // Try counters last one power cycle.
  boot_ = &machine_->PowerOn();
  EXPECT_EQ(Unlock(kUser), TcgStatusOk);
}

// Covers a usual length, the longest one that fits and one just above it. With 130 bytes the call
// fails but still reports 130 as the length.
TEST_F(OpalOperations, ReadMsid) {
  struct Case {
    size_t length;
    TCG_LAYER_STATUS expected;
  } cases[] = {{32, TcgStatusOk}, {128, TcgStatusOk}, {130, TcgStatusTooLarge}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    TperConfig config;
    config.msid = Bytes(c.length, 0);
    // A running alphabet instead of one repeated byte, so that a shifted or reversed copy would
    // not match.
    for (size_t i = 0; i < c.length; ++i) config.msid[i] = uint8_t('A' + i % 26);
    Start(config);
    // Eight spare bytes filled with 0xEE sit behind the allowed length; the first of them shows
    // whether the call wrote too far.
    uint8_t msid[OPAL_MSID_MAX_LENGTH + 8];
    memset(msid, 0xEE, sizeof(msid));
    uint32_t length = 0;
    InBoot([&] { EXPECT_EQ(OpalReadMsid(&session_, msid, &length), c.expected); });
    EXPECT_EQ(length, c.length);
    if (c.expected == TcgStatusOk) {
      EXPECT_EQ(Bytes(msid, msid + length), config.msid);
    }
    EXPECT_EQ(msid[OPAL_MSID_MAX_LENGTH], 0xEE);  // never more than 128 bytes written
    EXPECT_EQ(Lines()[0], "StartSession SMUID (1 AdminSP 1) -> SUCCESS");
    EXPECT_EQ(Lines()[1], "Get C_PIN_MSID ([3=3 4=3]) -> SUCCESS");
    // Holds for the oversized MSID as well: the session is closed even though the result is
    // refused.
    EXPECT_FALSE(Model().SessionOpen());
  }
}

// Fails the two steps in turn. Assigning methodErrors replaces the earlier fault, so the second
// run gets its session and is refused at Get, where the open session has to be closed again.
TEST_F(OpalOperations, ReadMsidRefused) {
  Start();
  Model().Faults().methodErrors = {{"StartSession", 0x05, 0}};
  uint8_t msid[OPAL_MSID_MAX_LENGTH];
  uint32_t length = 0;
  InBoot([&] { EXPECT_EQ(OpalReadMsid(&session_, msid, &length), TcgStatusFailed); });
  Model().Faults().methodErrors = {{"Get", 0x01, 0}};
  InBoot([&] { EXPECT_EQ(OpalReadMsid(&session_, msid, &length), TcgStatusFailed); });
  EXPECT_FALSE(Model().SessionOpen());
}

// Bit n of supported and of formats belongs to entry n of times. A set format bit means the time
// counts in units of two minutes, a clear one in units of two seconds.
TperConfig WithRemoval(uint8_t supported, uint8_t formats, std::array<uint16_t, 6> times, uint8_t active) {
  TperConfig config;
  config.dataRemoval = true;
  config.removalSupported = supported;
  config.removalFormats = formats;
  config.removalTimes = times;
  config.activeRemovalMechanism = active;
  return config;
}

TEST_F(OpalOperations, DataRemovalTimesAndEstimate) {
  // Supported 0x05 selects entries 0 and 2. Entry 0 is in seconds: 10 * 2 = 20. Entry 2 is in
  // minutes: 3 * 2 * 60 = 360. The others report 0 although the drive lists times for them.
  // Mechanism 2 is active, so the estimate is 360.
  Start(WithRemoval(0x05, 0x04, {10, 7, 3, 9, 9, 9}, 2));
  UINT32 times[6];
  // A filler that is no valid result, so that the zeros for unsupported mechanisms must have been
  // written by the call.
  std::fill(times, times + 6, 0xDEAD);
  UINT32 estimate = 0;
  InBoot([&] {
    EXPECT_EQ(OpalReadDataRemovalTimes(&session_, times), TcgStatusOk);
    estimate = OpalEstimateRevertTime(&session_);
  });
  EXPECT_EQ(std::vector<UINT32>(times, times + 6), (std::vector<UINT32>{20, 0, 360, 0, 0, 0}));
  EXPECT_EQ(estimate, 360u);
  EXPECT_TRUE(Has("StartSession SMUID (1 AdminSP 1 0=<32 bytes> 3=Anybody) -> SUCCESS"));
  EXPECT_TRUE(Has("Get DataRemovalMechanism ([3=1 4=1]) -> SUCCESS"));

  uint8_t feature[64];
  // size goes in as the room in the buffer and comes back as the room needed: 20 is too small, the
  // call sets 36, and the repeat with 36 succeeds.
  UINT32 size = 20;
  InBoot([&] {
    EXPECT_EQ(OpalReadDataRemovalFeature(&session_, &size, feature), TcgStatusTooLarge);
    EXPECT_EQ(size, 36u);
    EXPECT_EQ(OpalReadDataRemovalFeature(&session_, &size, feature), TcgStatusOk);
    EXPECT_EQ(TcgReadBe16(feature), 0x0404);
  });

  Start();  // no Supported Data Removal Mechanism feature
  size = 64;
  InBoot([&] {
    EXPECT_EQ(OpalEstimateRevertTime(&session_), 0u);
    // Without the feature the call still returns Ok and size keeps its value, so the status alone
    // does not show whether the feature was found.
    EXPECT_EQ(OpalReadDataRemovalFeature(&session_, &size, feature), TcgStatusOk);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(OpalReadDataRemovalTimes(&session_, times), TcgStatusOk);
  });
  EXPECT_EQ(std::vector<UINT32>(times, times + 6), std::vector<UINT32>(6, 0));
  EXPECT_TRUE(Lines().empty());  // the estimate stops at discovery
}

// The order matters. RevertSP runs under Admin1 and ends its session on the drive, which is why no
// EndOfSession follows it. Only then is a SID session opened with the same password to set the SID
// PIN back to the MSID.
TEST_F(OpalOperations, RevertDevice) {
  Start();
  Model().MakeLocked(kAdmin);
  const Bytes msid = Model().Config().msid;
  // Starts as TRUE so that the call must clear it itself.
  BOOLEAN failed = TRUE;
  InBoot([&] {
    EXPECT_EQ(OpalRevertDevice(&session_, kAdmin.data(), uint32_t(kAdmin.size()), &failed, msid.data(),
                               uint32_t(msid.size())),
              TcgStatusOk);
  });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(Model().UserDataErased());
  EXPECT_FALSE(Model().LockingSpActive());
  EXPECT_FALSE(Model().ReadLocked());
  EXPECT_EQ(Model().SidPin(), msid);
  EXPECT_FALSE(Model().SessionOpen());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "StartSession SMUID (1 LockingSP 1 0=<8 bytes> 3=Admin1) -> SUCCESS",
                         "RevertSP ThisSP -> SUCCESS",
                         "StartSession SMUID (1 AdminSP 1 0=<8 bytes> 3=SID) -> SUCCESS",
                         "Set C_PIN_SID (1=[3=<32 bytes>]) -> SUCCESS",
                         "EndOfSession -> closed",
                     }));
  // The revert ends in the machine transcript too, with no password in it.
  EXPECT_TRUE(machine_->Transcript().Contains("tcg", "RevertSP ThisSP -> SUCCESS"));
  EXPECT_FALSE(machine_->Transcript().Contains("", "admin-pw"));
  // Neither secret may remain on the boot's stack, so any copy placed there while building
  // commands has to be wiped before the operation returns.
  EXPECT_FALSE(boot_->StackContains(std::string(kAdmin.begin(), kAdmin.end())));
  EXPECT_FALSE(boot_->StackContains(std::string(msid.begin(), msid.end())));
}

// passwordFailed is TRUE only when the password itself was refused. The last two cases fail after
// RevertSP has run: the call returns TcgStatusFailed, yet the user data is already gone.
TEST_F(OpalOperations, RevertDeviceRefusals) {
  struct Case {
    const char *name;
    Bytes password;
    std::function<void(sim::tper::TperModel &)> fault;
    TCG_LAYER_STATUS expected;
    BOOLEAN passwordFailed;
    bool erased;
  } cases[] = {
      {"wrong password", B("wrong"), [](auto &) {}, TcgStatusFailed, TRUE, false},
      {"RevertSP refused", kAdmin,
       [](auto &m) {
         m.Faults().methodErrors = {{"RevertSP", 0x3F, 1}};
       },
       TcgStatusFailed, FALSE, false},
      {"SID session refused", kAdmin,
       [](auto &m) {
         // Lets the first StartSession pass and refuses the second, so the Admin1 session works
         // and the SID session does not.
         m.Faults().methodErrors = {{"StartSession", 0x01, 1, 1}};
       },
       TcgStatusFailed, FALSE, true},
      {"SID Set refused", kAdmin,
       [](auto &m) {
         m.Faults().methodErrors = {{"Set", 0x01, 1}};
       },
       TcgStatusFailed, FALSE, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Model().MakeLocked(kAdmin);
    c.fault(Model());
    const Bytes msid = Model().Config().msid;
    // 7 is neither TRUE nor FALSE, so a path that forgets to set the flag shows up.
    BOOLEAN failed = 7;
    InBoot([&] {
      EXPECT_EQ(OpalRevertDevice(&session_, c.password.data(), uint32_t(c.password.size()), &failed, msid.data(),
                                 uint32_t(msid.size())),
                c.expected);
    });
    EXPECT_EQ(failed, c.passwordFailed);
    EXPECT_EQ(Model().UserDataErased(), c.erased);
    EXPECT_FALSE(Model().SessionOpen());
  }
}

// RevertSP runs on the drive but its reply never comes; the wait follows the estimate.
TEST_F(OpalOperations, RevertWaitsAsLongAsTheEstimate) {
  struct Case {
    const char *name;
    TperConfig config;
    uint64_t polls;
  } cases[] = {
      {"600 s", WithRemoval(0x02, 0x02, {0, 5, 0, 0, 0, 0}, 1), 300000},
      {"8 s", WithRemoval(0x01, 0x00, {4, 0, 0, 0, 0, 0}, 0), 5000},
      {"no estimate", TperConfig{}, 5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.config);
    Model().MakeLocked(kAdmin);
    Model().Faults().neverComplete = {"RevertSP"};
    const Bytes msid = Model().Config().msid;
    BOOLEAN failed = TRUE;
    uint64_t start = NowUs();
    InBoot([&] {
      EXPECT_EQ(OpalRevertDevice(&session_, kAdmin.data(), uint32_t(kAdmin.size()), &failed, msid.data(),
                                 uint32_t(msid.size())),
                TcgStatusOk);
    });
    const auto &ex = Model().Exchanges();
    auto revert = std::find_if(ex.begin(), ex.end(), [](auto &e) { return e.method == "RevertSP"; });
    ASSERT_NE(revert, ex.end());
    EXPECT_EQ(revert->receivePolls, c.polls);
    // The wait for RevertSP, then 10 s for the EndOfSession of a session the drive had closed.
    EXPECT_EQ(NowUs() - start, (c.polls + 5000) * 2000);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(Model().UserDataErased());
    EXPECT_EQ(Model().SidPin(), msid);
  }
}

// Arguments are checked before anything is sent, which the empty exchange list at the end
// confirms.
TEST_F(OpalOperations, NullArguments) {
  Start();
  uint8_t buffer[OPAL_MSID_MAX_LENGTH];
  UINT32 length = 0, times[6];
  BOOLEAN failed;
  uint8_t status;
  InBoot([&] {
    // A null password is refused even with length 0, unlike the empty byte sequence in TcgPutAtom.
    EXPECT_EQ(OpalUnlockGlobalRange(&session_, nullptr, 0), TcgStatusNullArgument);
    EXPECT_EQ(OpalUnlockGlobalRange(nullptr, buffer, 1), TcgStatusNullArgument);
    EXPECT_EQ(OpalReadMsid(&session_, nullptr, &length), TcgStatusNullArgument);
    EXPECT_EQ(OpalReadMsid(&session_, buffer, nullptr), TcgStatusNullArgument);
    EXPECT_EQ(OpalRevertDevice(&session_, buffer, 1, nullptr, buffer, 1), TcgStatusNullArgument);
    EXPECT_EQ(OpalRevertDevice(&session_, buffer, 1, &failed, nullptr, 1), TcgStatusNullArgument);
    EXPECT_EQ(OpalReadDataRemovalTimes(&session_, nullptr), TcgStatusNullArgument);
    EXPECT_EQ(OpalReadDataRemovalFeature(&session_, nullptr, buffer), TcgStatusNullArgument);
    EXPECT_EQ(OpalSetSidPin(&session_, buffer, 1, nullptr), TcgStatusNullArgument);
    EXPECT_EQ(OpalBeginSession(&session_, gTcgUidAdminSp, 0, nullptr, nullptr, nullptr), TcgStatusNullArgument);
    EXPECT_EQ(OpalExchangeMethod(nullptr, 0, buffer, nullptr, &status, 0), TcgStatusNullArgument);
    // The estimate has no status to return, so a null session gives 0, the same answer as a drive
    // without an estimate.
    EXPECT_EQ(OpalEstimateRevertTime(nullptr), 0u);
    (void)times;
  });
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
