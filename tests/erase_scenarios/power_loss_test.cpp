// Power lost at every drive command of a mixed erase run, then boots without cuts: the erase
// request stays set until a run succeeds, a later run finishes, and every drive ends erased
// and usable.
#include <gtest/gtest.h>

#include "tests/erase_scenarios/disk_machine.h"

namespace erase_scenario {
namespace {

const std::string kRemote = "remote-admin";

// Two ATA drives (one secured with the remote password as master, one not), two NVMe
// controllers with two namespaces each, one of them a locked Opal drive.
class PowerLoss : public DiskMachine {
 protected:
  void BuildMixed() {
    Build(kRemote, false);
    ata_ = AddAta();
    secured_ = AddDrive(*ata_, 0);
    secured_->SetMasterPassword(kRemote);
    secured_->SetUserPassword("user");
    plain_ = AddDrive(*ata_, 1);
    sim::nvme::NvmeControllerConfig config;
    config.namespaces = sim::nvme::NvmeControllerConfig::Namespaces(2);
    nvme0_ = AddNvme(config);
    config.name = "nvme1";
    nvme1_ = AddNvme(config);
    tper_ = AddTper();
    nvme1_->AttachTper(2, *tper_);
    tper_->Model().MakeLocked(B(Reversed(kRemote)));
    commands_ = 0;
    cutAt_ = 0;
    auto hook = [this](auto &) {
      if (++commands_ == cutAt_) sim::Boot::Active()->CutPower();
    };
    ata_->SetCommandHook(hook);
    nvme0_->SetCommandHook(hook);
    nvme1_->SetCommandHook(hook);
  }
  void QueueRemotePassword() { erase_.management->QueueReply(sim::management::PasswordReply(kRemote)); }
  bool AllErasedAndUsable() {
    return secured_->UserDataErased() && !secured_->SecurityEnabled() && plain_->UserDataErased() &&
           !plain_->SecurityEnabled() && !plain_->Locked() && nvme0_->AllErased() && nvme1_->AllErased() &&
           !tper_->Model().ReadLocked() && !tper_->Model().WriteLocked();
  }

  std::shared_ptr<sim::ata::AtaController> ata_;
  std::shared_ptr<sim::ata::AtaDrive> secured_, plain_;
  std::shared_ptr<sim::nvme::NvmeController> nvme0_, nvme1_;
  std::shared_ptr<sim::tper::TperDevice> tper_;
  unsigned commands_ = 0, cutAt_ = 0;
};

TEST_F(PowerLoss, CutAtEveryDriveCommandThenRecovered) {
  BuildMixed();
  Boot();
  ASSERT_EQ(ResetStatus(), EFI_SUCCESS);
  ASSERT_TRUE(AllErasedAndUsable());
  const unsigned total = commands_;
  ASSERT_GT(total, 20u);

  for (unsigned cut = 1; cut <= total; ++cut) {
    SCOPED_TRACE(testing::Message() << "power cut at drive command " << cut << " of " << total);
    BuildMixed();
    cutAt_ = cut;
    Boot();
    ASSERT_TRUE(last_.boot->PowerCut());
    EXPECT_TRUE(RequestSet());
    const std::string cutLine = Machine().Transcript().Lines().back();
    // Our temporary password stays a master password only: the drive is never locked by it.
    EXPECT_FALSE(plain_->Locked()) << cutLine;
    cutAt_ = 0;
    bool done = false;
    for (int boot = 0; boot < 3 && !done; ++boot) {
      QueueRemotePassword();
      Boot();
      ASSERT_TRUE(last_.reset.has_value()) << cutLine;
      done = last_.reset->status == EFI_SUCCESS;
      EXPECT_EQ(RequestSet(), !done);
    }
    EXPECT_TRUE(done) << "no run succeeded after a cut at " << cutLine;
    EXPECT_TRUE(AllErasedAndUsable()) << cutLine;
    EXPECT_FALSE(RequestSet());
    ExpectNoSecrets({kRemote, Reversed(kRemote), kTemporary, std::string(32, 'M')});
  }
}

// A drive left with security enabled while our temporary password is its master (a user set
// a user password after an earlier run, or firmware that enables security on a master
// password): the next run erases it with the temporary password before asking anyone.
TEST_F(PowerLoss, DriveSecuredOverOurTemporaryMasterPasswordIsRecovered) {
  Build("");
  auto ata = AddAta();
  auto drive = AddDrive(*ata, 0);
  drive->SetMasterPassword(kTemporary);
  drive->SetUserPassword("nobody knows", true);
  Boot();
  EXPECT_EQ(ResetStatus(), EFI_SUCCESS);
  EXPECT_TRUE(drive->UserDataErased());
  EXPECT_FALSE(drive->SecurityEnabled());
  EXPECT_EQ(erase_.keyboard->KeysRead(), 0u);
  ExpectNoSecrets({kTemporary, "nobody knows"});
}

}  // namespace
}  // namespace erase_scenario
