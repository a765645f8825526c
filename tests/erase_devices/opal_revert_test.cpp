// The Opal revert flow: which drives qualify, how the admin password is obtained and what the
// drive receives, which statuses come back, and that no password or MSID stays behind.
#include <gtest/gtest.h>

#include "secure_erase/opal_revert.h"
#include "tests/erase_devices/erase_fixture.h"

namespace erase_test {
namespace {

using sim::tper::Bytes;
using sim::tper::TperConfig;

// Lets Run call the revert flow by itself, without the NVMe or ATA pass around it.
EFI_STATUS RevertPass(const UINT8 *remote) {
  return RevertLockedOpalDevices(remote);
}

Bytes B(const std::string &text) {
  return Bytes(text.begin(), text.end());
}

// A distinctive 32-byte MSID, so that a copy left in memory can be found by ExpectNoSecrets.
const std::string kMsid = "MSID-0123456789-ABCDEFGHIJKLMNOP";

class OpalRevert : public EraseFixture {
 protected:
  // Takes the password in the order the drive receives it, the reverse of what is typed: a drive
  // locked with "cba" opens for "abc". The MSID in the given configuration is replaced by kMsid.
  std::shared_ptr<sim::tper::TperDevice> LockedDrive(const std::string &asReceived, TperConfig config = {}) {
    config.msid = B(kMsid);
    auto tper = AddTper(config, "tper" + std::to_string(tpers_++));
    tper->Model().MakeLocked(B(asReceived));
    return tper;
  }
  // All three must hold: the Locking SP inactive, the user data erased and the SID PIN back at the
  // MSID. A drive that was merely unlocked would fail this.
  bool Reverted(sim::tper::TperDevice &tper) {
    return !tper.Model().LockingSpActive() && tper.Model().UserDataErased() &&
           tper.Model().SidPin() == tper.Model().Config().msid;
  }
  // Fresh does not reset this, so names stay distinct within a test even across machines.
  int tpers_ = 0;
};

TEST_F(OpalRevert, TypedPasswordReachesTheDriveLastToFirst) {
  auto tper = LockedDrive("cba");
  Ui().Reset({"abc"});
  EXPECT_EQ(Run(RevertPass), EFI_SUCCESS);
  EXPECT_TRUE(Reverted(*tper));
  // The exact list also shows that no error pop-up came and that the screen was painted once,
  // after the prompt.
  EXPECT_EQ(Ui().calls, (std::vector<std::string>{"prompt revert", "paint"}));
  ExpectNoSecrets({"abc", "cba", kMsid});
}

// The fifth try is the last one allowed, so it must still count. Each wrong entry brings one
// pop-up, which makes 5 prompts and 4 pop-ups.
TEST_F(OpalRevert, FourWrongThenRight) {
  auto tper = LockedDrive("terces");
  Ui().Reset({"one", "two", "three", "four", "secret"});
  EXPECT_EQ(Run(RevertPass), EFI_SUCCESS);
  EXPECT_TRUE(Reverted(*tper));
  EXPECT_EQ(Ui().Count("prompt revert"), 5u);
  EXPECT_EQ(Ui().Count("popup Failed to unlock the device, please try again."), 4u);
  ExpectNoSecrets({"secret", "terces", "three", "four", kMsid});
}

TEST_F(OpalRevert, FiveWrongIsAccessDenied) {
  TperConfig config;
  // A TCG try limit of 0 means no limit, so the drive does not lock the authority out and the
  // flow's own limit of five is what ends the tries.
  config.tryLimit = 0;
  auto tper = LockedDrive("right", config);
  // The sixth entry is the right password reversed. It would open the drive if a sixth prompt
  // came.
  Ui().Reset({"w1", "w2", "w3", "w4", "w5", "thgir"});
  EXPECT_EQ(Run(RevertPass), EFI_ACCESS_DENIED);
  EXPECT_EQ(Ui().Count("prompt revert"), 5u);
  EXPECT_TRUE(tper->Model().LockingSpActive());
  EXPECT_FALSE(tper->Model().UserDataErased());
}

// A wrong remote password must fail at once instead of falling back to the prompt. The second Run
// is a new boot of the same machine and finds the drive still locked.
TEST_F(OpalRevert, RemotePasswordGetsOneTryAndNoPrompt) {
  auto tper = LockedDrive("etomer");
  EXPECT_EQ(Run(RevertPass, "wrong"), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Ui().calls.empty());
  EXPECT_TRUE(tper->Model().LockingSpActive());
  EXPECT_EQ(Run(RevertPass, "remote"), EFI_SUCCESS);
  EXPECT_TRUE(Reverted(*tper));
  EXPECT_TRUE(Ui().calls.empty());
  ExpectNoSecrets({"remote", "etomer", kMsid});
}

TEST_F(OpalRevert, RemotePasswordOfThirtyTwoCharactersIsUsedWholeReversed) {
  // 10 digits and the 22 letters a to v make 32 characters, all different, so a lost or misplaced
  // one changes what the drive receives.
  std::string remote = "0123456789abcdefghijklmnopqrstuv";
  auto tper = LockedDrive(std::string(remote.rbegin(), remote.rend()));
  EXPECT_EQ(Run(RevertPass, remote), EFI_SUCCESS);
  EXPECT_TRUE(Reverted(*tper));
}

TEST_F(OpalRevert, PromptGivenUp) {
  for (const char *key : {"<esc>", "<enter>"}) {
    SCOPED_TRACE(key);
    Fresh();
    auto tper = LockedDrive("x");
    Ui().Reset({key});
    // The status of the prompt has to come through unchanged: the script answers EFI_ABORTED for
    // Esc and EFI_NOT_READY for an empty Enter.
    EXPECT_EQ(Run(RevertPass), std::string(key) == "<esc>" ? EFI_ABORTED : EFI_NOT_READY);
    EXPECT_TRUE(tper->Model().LockingSpActive());
  }
}

TEST_F(OpalRevert, NonTcgDriveBeforeALockedOneEndsTheFlow) {
  TperConfig plain;
  plain.opal2 = false;
  plain.protocols = {0x00};
  AddTper(plain, "plain");
  auto locked = LockedDrive("pw");
  // "wp" reversed is "pw", the right password. The second drive therefore stays locked because the
  // flow never reached it, not because it refused.
  EXPECT_EQ(Run(RevertPass, "wp"), EFI_SUCCESS);
  EXPECT_TRUE(locked->Model().LockingSpActive());
  EXPECT_TRUE(locked->Model().Exchanges().empty());
}

// A revert needs an SSC feature (Opal 2 or Pyrite 2 here), the Locking feature and a range that is
// really locked. A drive lacking one of them is left alone, and the run still succeeds.
TEST_F(OpalRevert, QualificationTable) {
  struct Case {
    const char *name;
    TperConfig config;
    bool lock;      // lock the global range
    bool activate;  // Locking SP active (LockingEnabled)
    bool reverted;
  };
  TperConfig pyrite;
  pyrite.opal2 = false;
  pyrite.pyrite2 = true;
  TperConfig noLocking;
  noLocking.lockingFeature = false;
  TperConfig noSsc;
  noSsc.opal2 = false;
  Case cases[] = {
      {"Opal 2 locked", {}, true, true, true},
      {"Pyrite 2 locked", pyrite, true, true, true},
      {"LockingEnabled without Locked", {}, false, true, false},
      {"not activated", {}, false, false, false},
      {"no Locking feature", noLocking, true, true, false},
      {"no SSC feature", noSsc, true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto tper = AddTper(c.config);
    if (c.activate) tper->Model().ActivateLocking(B("nimda"));
    if (c.lock) tper->Model().LockGlobalRange();
    // Set in each row to match "admin" reversed, so a drive left alone was not spared by a refused
    // password.
    tper->Model().SetSidPin(B("nimda"));
    EXPECT_EQ(Run(RevertPass, "admin"), EFI_SUCCESS);
    EXPECT_EQ(tper->Model().UserDataErased(), c.reverted);
    // The revert deactivates the Locking SP, so it stays active just where it was activated and no
    // revert took place.
    EXPECT_EQ(tper->Model().LockingSpActive(), c.activate && !c.reverted);
  }
}

// A drive whose discovery fails counts as one that does not qualify, hence EFI_SUCCESS. Once a
// drive has qualified, a refused method ends the flow with EFI_DEVICE_ERROR.
TEST_F(OpalRevert, DeviceErrors) {
  struct Case {
    const char *name;
    std::function<void(sim::tper::TperModel &)> fault;
    EFI_STATUS status;
  } cases[] = {
      {"discovery fails on a drive with protocols 1 and 2",
       [](sim::tper::TperModel &m) { m.Faults().receiveStatus = EFI_DEVICE_ERROR; }, EFI_SUCCESS},
      {"MSID refused",
       [](sim::tper::TperModel &m) {
         m.Faults().methodErrors = {{"Get", 0x01, 0}};
       },
       EFI_DEVICE_ERROR},
      {"revert refused later",
       [](sim::tper::TperModel &m) {
         m.Faults().methodErrors = {{"RevertSP", 0x3F, 0}};
       },
       EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto tper = LockedDrive("nimda");
    c.fault(tper->Model());
    EXPECT_EQ(Run(RevertPass, "admin"), c.status);
    // The paths that leave early must clear the password, its reversed form and the MSID as well.
    ExpectNoSecrets({"admin", "nimda", kMsid});
  }
}

TEST_F(OpalRevert, EveryLockedDriveIsReverted) {
  auto first = LockedDrive("eno");
  auto second = LockedDrive("owt");
  // Each drive has its own password and its own prompt, answered in the order the drives were
  // added.
  Ui().Reset({"one", "two"});
  EXPECT_EQ(Run(RevertPass), EFI_SUCCESS);
  EXPECT_TRUE(Reverted(*first));
  EXPECT_TRUE(Reverted(*second));
  // Once reverted, a second call stops at the first drive's qualification.
  Ui().Reset();
  EXPECT_EQ(Run(RevertPass), EFI_SUCCESS);
  EXPECT_TRUE(Ui().calls.empty());
}

TEST_F(OpalRevert, NoStorageSecurityDeviceIsSuccess) {
  EXPECT_EQ(Run(RevertPass), EFI_SUCCESS);
}

}  // namespace
}  // namespace erase_test
