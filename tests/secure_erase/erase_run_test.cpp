// Whole boots of an erase machine: the entry's decision, the run's branches, the Setup
// write-back, the management messages byte for byte, the screens and how the boot ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/devices/ata/ata_controller.h"
#include "sim/devices/console/frame_render.h"
#include "sim/devices/nvme/nvme_controller.h"
#include "tests/efi_images/driver_under_test.h"
#include "tests/secure_erase/erase_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::erase::EraseBootResult;
using sim::erase::EraseMachineOptions;

constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;

// The linked driver, or its PE32+ image when the tests run with images.
sim::DriverImage Driver() {
  return efi_test::DriverUnderTest(sim::erase::SecureEraseDriverImage());
}

// A successful run sends kRequestClear, kEventSuccess and kResultSuccess in this order. A failed
// run sends no kRequestClear, just its two failure reports.
const Bytes kRequestClear = {0x03, 0x02, 0x15, 0x10};
const Bytes kEventSuccess = {0x04, 0x10, 0x16, 0x10, 0x0F, 0x6F, 0x05, 0x68, 0x08,
                             0xFF, 0xFF, 0x22, 0xFF, 0xAA, 0x20, 0x00, 0x00, 0x00};
const Bytes kResultSuccess = {0x03, 0x06, 0x19, 0x10, 0x00, 0x00, 0x00, 0x00};

// Differs from kEventSuccess at index 6 (0x03, not 0x05), at index 8 (0x10, not 0x08) and at index
// 15, which carries the code: 2 for EFI_ACCESS_DENIED, 3 for EFI_UNSUPPORTED, 1 for the other
// errors tested.
Bytes EventFailure(uint8_t code) {
  return {0x04, 0x10, 0x16, 0x10, 0x0F, 0x6F, 0x03, 0x68, 0x10, 0xFF, 0xFF, 0x22, 0xFF, 0xAA, 0x20, code, 0x00, 0x00};
}
// Takes the same code as EventFailure, here at index 6 behind two 0xFF bytes that are zero in
// kResultSuccess.
Bytes ResultFailure(uint8_t code) {
  return {0x03, 0x06, 0x19, 0x10, 0xFF, 0xFF, code, 0x00};
}

// Boot builds a machine, lets devices_ add hardware, marks the Setup variable and runs the driver
// until the boot ends. The helpers then read what is left in erase_. Each Boot replaces erase_, so
// results and pointers from an earlier one must not be used after it.
class EraseRunTest : public EraseFixture {
 protected:
  EraseBootResult Boot(const EraseMachineOptions &options, const std::function<void(sim::Boot &)> &beforeConnect = {}) {
    erase_ = sim::erase::BuildEraseMachine(options);
    // Empty unless a test set it, so a plain Boot has no drives. It has to be set before Boot is
    // called.
    if (devices_) devices_(*erase_.machine);
    // Distinctive bytes the setup program owns, which a write-back must keep.
    if (const auto *setup = erase_.machine->Variables().Find(SETUP_VARIABLE_NAME, kSetupGuid)) {
      // Edits a copy and puts it back with the attributes found, so the run still sees them
      // unchanged.
      Bytes data = setup->data;
      if (data.size() > 2000) data[100] = 0xA5, data[2000] = 0x5A, data[2721] = 0x77;
      erase_.machine->Variables().Put(SETUP_VARIABLE_NAME, kSetupGuid, setup->attributes, data);
    }
    EraseBootResult result =
        sim::erase::RunEraseBoot(erase_, Driver(), sim::erase::kEraseBootTimeLimitUs, beforeConnect);
    // Lets TearDown stop a boot that is still running, as after a mode 0 run that never resets.
    boot_ = result.boot;
    return result;
  }
  // Null when the variable does not exist. Otherwise it points into the machine's variable store,
  // so it reflects the state after the run.
  const Bytes *StoredSetup() {
    const auto *setup = erase_.machine->Variables().Find(SETUP_VARIABLE_NAME, kSetupGuid);
    return setup != nullptr ? &setup->data : nullptr;
  }
  // Counts the driver's own writes. The marker bytes Boot stores with Put are not among them,
  // which is why tests can expect 0 or 1.
  size_t SetupWrites() { return erase_.machine->Transcript().Count("var", "SetVariable Setup"); }
  std::vector<Bytes> Sent() { return erase_.management->Sent(); }
  // Whether some kept frame shows `text`.
  bool Shown(const std::u16string &text) {
    for (const auto &frame : Console().Frames())
      for (unsigned row = 0; row < frame.rows; ++row)
        if (frame.RowText(row).find(text) != std::u16string::npos) return true;
    return false;
  }
  // Needs at least one kept frame, since back() on an empty list is undefined.
  const sim::console::ScreenFrame &LastFrame() { return Console().Frames().back(); }
  // Whether the run asked the controller for a password (only a real erase does).
  bool AskedForPassword() {
    for (const auto &message : erase_.management->Messages())
      if (message.kind == sim::management::Message::kSendAndReceive) return true;
    return false;
  }
  // One unsecured ATA drive and one NVMe controller, added to every machine Boot builds.
  void WithDrives() {
    // Runs inside each Boot, so every machine gets fresh, unerased devices. Until then ata_,
    // drive_ and nvme_ are null, and nvmeConfig_ is read only at that moment.
    devices_ = [this](sim::Machine &machine) {
      ata_ = std::make_shared<sim::ata::AtaController>();
      drive_ = std::make_shared<sim::ata::AtaDrive>();
      ata_->AddDrive(0, drive_);
      machine.AddDevice(ata_);
      nvme_ = std::make_shared<sim::nvme::NvmeController>(nvmeConfig_);
      machine.AddDevice(nvme_);
    };
  }

  std::function<void(sim::Machine &)> devices_;
  std::shared_ptr<sim::ata::AtaController> ata_;
  std::shared_ptr<sim::ata::AtaDrive> drive_;
  std::shared_ptr<sim::nvme::NvmeController> nvme_;
  sim::nvme::NvmeControllerConfig nvmeConfig_;
};

// ---- Entry ----

struct EntryCase {
  const char *name;
  // No value means that the machine has no such HOB at all.
  std::optional<sim::erase_platform::CapabilityHob> hob;
  EFI_STATUS status;
};
// Test names in listings show the case name, not the bytes of the record.
void PrintTo(const EntryCase &c, std::ostream *os) {
  *os << c.name;
}

class EntryTest : public EraseRunTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryTest, CapabilityHobDecides) {
  EraseMachineOptions options;
  options.capability = GetParam().hob;
  // A mode that ends in a shutdown lets the presence of a reset show whether the entry armed the
  // run.
  options.diskEraseMode = 2;  // a simulated run that shuts down
  const EraseBootResult result = Boot(options);
  EXPECT_EQ(result.entryStatus, GetParam().status);
  const bool armed = GetParam().status == EFI_SUCCESS;
  EXPECT_EQ(result.reset.has_value(), armed);
  const auto writes = result.boot->Pcds().Writes();
  // Fatal, because the lines below index both writes. A refused entry must not have touched a PCD.
  ASSERT_EQ(writes.size(), armed ? 2u : 0u);
  if (armed) {
    EXPECT_EQ(writes[0].token, 474u);
    EXPECT_EQ(writes[0].value, 1u);
    EXPECT_EQ(writes[1].token, 461u);
    EXPECT_EQ(writes[1].value, 1u);
  }
}

// 0x1400 is 0x400 plus 0x1000 and is still accepted; 0xC00 is 0x400 plus 0x800 and is not. The
// right flags do not help when the second value is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryTest,
    ::testing::Values(EntryCase{"Flags400", sim::erase_platform::CapabilityHob{0x400, 1}, EFI_SUCCESS},
                      EntryCase{"Flags1400", sim::erase_platform::CapabilityHob{0x1400, 1}, EFI_SUCCESS},
                      EntryCase{"FlagsC00", sim::erase_platform::CapabilityHob{0xC00, 1}, EFI_UNSUPPORTED},
                      EntryCase{"Flags0", sim::erase_platform::CapabilityHob{0, 1}, EFI_UNSUPPORTED},
                      EntryCase{"NotEnabled", sim::erase_platform::CapabilityHob{0x400, 0}, EFI_UNSUPPORTED},
                      EntryCase{"NoHob", std::nullopt, EFI_UNSUPPORTED},
                      // Data ending before CapabilityEnable: not read past its end.
                      EntryCase{"HobTooShort", sim::erase_platform::CapabilityHob{0x400, 1, 32}, EFI_UNSUPPORTED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EraseRunTest, NoRequestAborts) {
  EraseMachineOptions options;
  options.diskEraseRequest = 0;
  EXPECT_EQ(Boot(options).entryStatus, EFI_ABORTED);
  // The settings add up: this boot has no Setup variable at all, and the next one also has the
  // request protocol explicitly off.
  options.setupVariable = false;
  EXPECT_EQ(Boot(options).entryStatus, EFI_ABORTED);
  options.eraseRequestProtocol = false;
  const EraseBootResult result = Boot(options);
  EXPECT_EQ(result.entryStatus, EFI_ABORTED);
  EXPECT_FALSE(result.reset.has_value());
  EXPECT_TRUE(result.boot->Pcds().Writes().empty());
}

// ---- Simulated runs ----

TEST_F(EraseRunTest, RequestedByPlatformWithoutSetupSimulatesAndEndsOnTheNoOsScreen) {
  // The protocol alone is enough to arm the run. With no Setup to give a mode, the run must not
  // fall into a real erase.
  EraseMachineOptions options;
  options.eraseRequestProtocol = true;
  options.setupVariable = false;
  const EraseBootResult result = Boot(options);
  EXPECT_EQ(result.entryStatus, EFI_SUCCESS);
  EXPECT_FALSE(AskedForPassword());
  EXPECT_TRUE(Shown(u"Erasing SSD"));
  EXPECT_EQ(Sent(), (std::vector<Bytes>{kRequestClear, kEventSuccess, kResultSuccess}));
  // The copy is all zero: mode 0, the countdown, then the machine stays on.
  EXPECT_TRUE(Shown(u"Disk erase completed. System shutdown in 1 seconds"));
  // The text is 29 characters long and starts in column 1.
  EXPECT_EQ(LastFrame().RowText(1).substr(1, 29), u"Operating system not found...");
  EXPECT_FALSE(result.reset.has_value());
  // Nothing resets this machine, so the boot can only end by running into the time limit.
  EXPECT_NE(result.hangReason.find("time limit"), std::string::npos) << result.hangReason;
  // Never created.
  EXPECT_EQ(StoredSetup(), nullptr);
}

TEST_F(EraseRunTest, OversizedSetupIsNeverRead) {
  EraseMachineOptions options;
  // One byte more than the driver's structure holds.
  options.setupSize = SETUP_DATA_SIZE + 1;
  // The variable does hold a request, but since it is not read, the entry finds none.
  EXPECT_EQ(Boot(options).entryStatus, EFI_ABORTED);

  // Now the protocol supplies the request, so the run goes ahead without any Setup data. The
  // variable must come out with its odd size and no write.
  options.eraseRequestProtocol = true;
  const EraseBootResult result = Boot(options);
  EXPECT_EQ(result.entryStatus, EFI_SUCCESS);
  EXPECT_FALSE(AskedForPassword());  // simulated although the stored mode is 1
  EXPECT_FALSE(result.reset.has_value());
  EXPECT_EQ(SetupWrites(), 0u);
  ASSERT_NE(StoredSetup(), nullptr);
  EXPECT_EQ(StoredSetup()->size(), SETUP_DATA_SIZE + 1u);
}

TEST_F(EraseRunTest, ModeZeroSweepsReportsSuccessCountsDownAndStaysOn) {
  EraseMachineOptions options;
  options.diskEraseMode = 0;
  // One sweep is 32 steps of 90909 us, which makes 2909088 us.
  const uint64_t sweepUs = 32u * 90909u;
  WithDrives();
  const EraseBootResult result = Boot(options);
  EXPECT_EQ(result.entryStatus, EFI_SUCCESS);
  EXPECT_FALSE(AskedForPassword());
  EXPECT_FALSE(drive_->UserDataErased());
  // Together with the drive check above this shows that a simulated run leaves real hardware
  // alone: not one command reached the controller.
  EXPECT_TRUE(nvme_->Commands().empty());
  EXPECT_EQ(Sent(), (std::vector<Bytes>{kRequestClear, kEventSuccess, kResultSuccess}));
  // A successful simulated run clears the request it was asked for.
  EXPECT_EQ((*StoredSetup())[0x756], 0);
  EXPECT_FALSE(result.reset.has_value());
  const auto &frames = Console().Frames();
  size_t sweeps = 0;
  // The comparison adds 1 for each frame that was kept because of a sweep step's stall, 160 in
  // all.
  for (const auto &frame : frames) sweeps += frame.cause == "Stall 90909 us";
  EXPECT_EQ(sweeps, 5u * 32u);
  EXPECT_EQ(LastFrame().RowText(1).substr(1, 29), u"Operating system not found...");
  // Five sweeps, ten countdown seconds and five seconds of black before the no-OS text.
  bool noOsAt = false;
  // Looks at the first frame with the text only, because later frames may show it too. The
  // expected time is 5 * 2909088 + 15000000 = 29545440 us.
  for (const auto &frame : frames)
    if (frame.RowText(1).find(u"Operating system not found...") != std::u16string::npos) {
      EXPECT_EQ(frame.timeUs, 5 * sweepUs + 15000000u);
      noOsAt = true;
      break;
    }
  // Without this the test would pass even if no frame ever showed the text.
  EXPECT_TRUE(noOsAt);
}

TEST_F(EraseRunTest, OtherModeSimulatesAndShutsDown) {
  EraseMachineOptions options;
  // Mode 0 stays on and mode 1 erases for real; 7, like the 2 used in other tests, simulates and
  // then shuts down.
  options.diskEraseMode = 7;
  const EraseBootResult result = Boot(options);
  EXPECT_FALSE(AskedForPassword());
  ASSERT_TRUE(result.reset.has_value());
  EXPECT_EQ(result.reset->type, EfiResetShutdown);
  EXPECT_EQ(result.reset->status, EFI_SUCCESS);
  EXPECT_TRUE(result.reset->data.empty());
  EXPECT_TRUE(Shown(u"Disk erase completed. System shutdown in 10 seconds"));
  EXPECT_EQ((*StoredSetup())[0x756], 0);
}

// ---- Real erase ----

TEST_F(EraseRunTest, NoControllersSucceedClearTheRequestAndShutDown) {
  // The defaults are a request byte of 1 and mode 1, a real erase. With no drives there is nothing
  // to erase, and that counts as success.
  const EraseBootResult result = Boot({});
  EXPECT_EQ(result.entryStatus, EFI_SUCCESS);
  ASSERT_TRUE(result.reset.has_value());
  EXPECT_EQ(result.reset->type, EfiResetShutdown);
  EXPECT_EQ(result.reset->status, EFI_SUCCESS);
  // Written once, whole, with the attributes read, changing only the request byte.
  EXPECT_EQ(SetupWrites(), 1u);
  const Bytes &setup = *StoredSetup();
  ASSERT_EQ(setup.size(), SETUP_DATA_SIZE);
  // Byte 0x755 is the mode and must stay as it was; byte 0x756 is the request and is the one
  // cleared.
  EXPECT_EQ(setup[0x755], 1);
  EXPECT_EQ(setup[0x756], 0);
  // This byte and the two below were planted by Boot. They would be lost if the driver wrote back
  // a fresh or shortened structure.
  EXPECT_EQ(setup[100], 0xA5);
  EXPECT_EQ(setup[2000], 0x5A);
  EXPECT_EQ(setup[2721], 0x77);
  EXPECT_EQ(erase_.machine->Variables().Find(SETUP_VARIABLE_NAME, kSetupGuid)->attributes,
            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  // The password request, then the three reports.
  const auto &messages = erase_.management->Messages();
  // One more than Sent() returns: the password request went out as kSendAndReceive and is listed
  // only here.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].kind, sim::management::Message::kSendAndReceive);
  EXPECT_EQ(messages[0].bytes, (Bytes{0x03, 0x02, 0x18, 0x10}));
  EXPECT_EQ(Sent(), (std::vector<Bytes>{kRequestClear, kEventSuccess, kResultSuccess}));
  for (const auto &message : messages) {
    EXPECT_EQ(message.device, 0u);
    EXPECT_EQ(message.hostAddress, 1u);
    EXPECT_EQ(message.targetAddress, 2u);
  }
  EXPECT_TRUE(Shown(u"Disk erase completed. System shutdown in 10 seconds"));
  // That caption belongs to the simulated sweep, so a real erase must not show it.
  EXPECT_FALSE(Shown(u"Erasing SSD"));
  EXPECT_EQ(result.boot->Platform().TplViolations(), 0u);
  EXPECT_TRUE(result.boot->Leaks().empty()) << result.boot->LeakReport();
}

TEST_F(EraseRunTest, DrivesAreErasedBeforeTheFinalScreen) {
  WithDrives();
  const EraseBootResult result = Boot({});
  ASSERT_TRUE(result.reset.has_value());
  EXPECT_EQ(result.reset->status, EFI_SUCCESS);
  EXPECT_TRUE(drive_->UserDataErased());
  EXPECT_FALSE(drive_->SecurityEnabled());
  EXPECT_TRUE(nvme_->AllErased());
  // Comparing whole vectors fixes both the number of formats and their order.
  EXPECT_EQ(nvme_->Formats(), (std::vector<std::pair<uint32_t, uint8_t>>{{1, 1}, {1, 2}}));
  EXPECT_TRUE(Shown(u"Ata Secure Erase in progress..."));
  EXPECT_TRUE(Shown(u"Nvme Secure Erase in progress..."));
  EXPECT_EQ(SetupWrites(), 1u);
  EXPECT_EQ(Sent(), (std::vector<Bytes>{kRequestClear, kEventSuccess, kResultSuccess}));
  EXPECT_TRUE(result.boot->Leaks().empty()) << result.boot->LeakReport();

  const auto &frame = LastFrame();
  const std::u16string caption = u"Disk erase completed. System shutdown in 10 seconds";
  // Both texts are centred on column 50: 51 characters start at 50 - 25 = 25, and the 12 of the
  // title below at 50 - 6 = 44.
  EXPECT_EQ(frame.RowText(14).substr(25, caption.size()), caption);
  // Black on light grey: the low half of a UEFI text attribute is the foreground and the high half
  // the background.
  EXPECT_EQ(frame.AttributeAt(25, 14), 0x70);
  EXPECT_EQ(frame.RowText(2).substr(44, 12), u"Secure erase");
  EXPECT_EQ(frame.CharAt(65, 16), u'\u2588');  // the last sweep step: one block in the last cell
  EXPECT_EQ(frame.CharAt(64, 16), u' ');
}

TEST_F(EraseRunTest, RequestByteTwoIsNotWrittenBack) {
  EraseMachineOptions options;
  // A 2 arms the run just as a 1 does, but the variable is left alone afterwards. The clear
  // message to the management controller still goes out first.
  options.diskEraseRequest = 2;
  const EraseBootResult result = Boot(options);
  EXPECT_EQ(result.entryStatus, EFI_SUCCESS);
  ASSERT_TRUE(result.reset.has_value());
  EXPECT_EQ(result.reset->status, EFI_SUCCESS);
  EXPECT_EQ(SetupWrites(), 0u);
  EXPECT_EQ((*StoredSetup())[0x756], 2);
  EXPECT_EQ(Sent().front(), kRequestClear);
}

// The reports for each kind of run status, byte for byte.
TEST(EraseReports, BytesForEachStatus) {
  struct Case {
    EFI_STATUS status;
    Bytes event, result;
  };
  // Access denied and unsupported have codes of their own, 2 and 3; device error and aborted share
  // 1.
  const Case cases[] = {
      {EFI_SUCCESS, kEventSuccess, kResultSuccess},
      {EFI_ACCESS_DENIED, EventFailure(2), ResultFailure(2)},
      {EFI_UNSUPPORTED, EventFailure(3), ResultFailure(3)},
      {EFI_DEVICE_ERROR, EventFailure(1), ResultFailure(1)},
      {EFI_ABORTED, EventFailure(1), ResultFailure(1)},
      // A warning is no error for the event, but is not EFI_SUCCESS for the result.
      {EFI_WARN_WRITE_FAILURE, kEventSuccess, ResultFailure(1)},
  };
  for (const Case &c : cases) {
    // Left uninitialised, so the builders must fill every byte. The comparison below covers the
    // full length, 18 bytes for the event and 8 for the result.
    UINT8 event[ERASE_EVENT_REPORT_LENGTH];
    UINT8 result[ERASE_RESULT_REPORT_LENGTH];
    BuildEraseEventReport(c.status, event);
    BuildEraseResultReport(c.status, result);
    EXPECT_EQ(Bytes(event, event + sizeof event), c.event) << c.status;
    EXPECT_EQ(Bytes(result, result + sizeof result), c.result) << c.status;
  }
}

struct FailureCase {
  const char *name;
  std::function<void(EraseRunTest &)> arrange;  // after the drives are in place
  // No value leaves the machine without a remote password.
  std::optional<std::string> remotePassword;
  EFI_STATUS status;
  uint8_t code;
  // ATA drives are handled before NVMe controllers, and a failure there ends the run. An ATA
  // failure must therefore leave the NVMe controller without a single command.
  bool nvmeReached;
};
// Test names in listings show the case name, not the bytes of the record.
void PrintTo(const FailureCase &c, std::ostream *os) {
  *os << c.name;
}

// The using declarations make these members public, because the arrange functions are lambdas
// outside the class and could not reach protected ones.
class RunFailureTest : public EraseRunTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  using EraseRunTest::ata_;
  using EraseRunTest::drive_;
  using EraseRunTest::nvme_;
};

TEST_P(RunFailureTest, FailureTravelsIntoReportsCaptionAndReset) {
  const FailureCase &c = GetParam();
  WithDrives();
  // A copy of the function WithDrives stored. Calling devices_ itself from its replacement would
  // recurse without end.
  auto devices = devices_;
  devices_ = [&](sim::Machine &machine) {
    devices(machine);
    // Has to follow devices(machine), which creates the objects that arrange changes; before it
    // the pointers are null.
    c.arrange(*this);
  };
  EraseMachineOptions options;
  options.remotePassword = c.remotePassword;
  const EraseBootResult result = Boot(options);
  EXPECT_EQ(nvme_->Commands().empty(), !c.nvmeReached);
  // No kRequestClear in front: after a failure the request is not reported as cleared.
  EXPECT_EQ(Sent(), (std::vector<Bytes>{EventFailure(c.code), ResultFailure(c.code)}));
  ASSERT_TRUE(result.reset.has_value());
  EXPECT_EQ(result.reset->type, EfiResetShutdown);
  // The reset carries the original EFI status, not the one-byte code of the reports.
  EXPECT_EQ(result.reset->status, c.status);
  EXPECT_EQ(SetupWrites(), 0u);
  // The request still stands, so a failed erase is not mistaken for a finished one.
  EXPECT_EQ((*StoredSetup())[0x756], 1);
  EXPECT_TRUE(Shown(u"System has failed to erase the device. Power off in 10 seconds"));
  EXPECT_FALSE(Shown(u"Disk erase completed"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RunFailureTest,
                         ::testing::Values(
                             // A remote password the drive refuses until its attempt counter runs out.
                             FailureCase{"AtaAccessDenied",
                                         [](EraseRunTest &t) {
                                           // Valid because the test passes itself, a
                                           // RunFailureTest. The cast is needed since only that
                                           // class exposes the devices.
                                           auto &f = static_cast<RunFailureTest &>(t);
                                           f.drive_->SetMasterPassword("M@ster#1");
                                           f.drive_->SetUserPassword("U5er#1");
                                         },
                                         "wr0ng#pw", EFI_ACCESS_DENIED, 2, false},
                             FailureCase{"NvmeUnsupported",
                                         [](EraseRunTest &t) {
                                           auto &f = static_cast<RunFailureTest &>(t);
                                           // Bit 1 of OACS announces the Format NVM command.
                                           // 0x0001 leaves it clear, so the controller is reached
                                           // but cannot be formatted.
                                           f.nvme_->MutableConfig().oacs = 0x0001;
                                         },
                                         std::nullopt, EFI_UNSUPPORTED, 3, true},
                             FailureCase{"AtaDeviceError",
                                         [](EraseRunTest &t) {
                                           auto &f = static_cast<RunFailureTest &>(t);
                                           f.ata_->Faults().getNextPort = EFI_DEVICE_ERROR;
                                         },
                                         std::nullopt, EFI_DEVICE_ERROR, 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct RemoteCase {
  const char *name;
  sim::management::Reply reply;
  bool accepted;  // a valid password reaches the drive; otherwise the user is asked
};
// Test names in listings show the case name, not the bytes of the record.
void PrintTo(const RemoteCase &c, std::ostream *os) {
  *os << c.name;
}

// Wraps raw bytes as a reply, for cases that PasswordReply would not build.
sim::management::Reply Malformed(std::vector<uint8_t> bytes) {
  sim::management::Reply reply;
  reply.bytes = std::move(bytes);
  return reply;
}

class RemotePasswordRunTest : public EraseRunTest, public ::testing::WithParamInterface<RemoteCase> {};

TEST_P(RemotePasswordRunTest, ReplyDecidesWhetherTheUserIsAsked) {
  const RemoteCase &c = GetParam();
  const std::string kRemote = "R3mote#Pw";
  // The remote password is the drive's master password, so an accepted reply is enough to erase.
  // The user password is different and keeps the drive secured.
  devices_ = [this, &kRemote](sim::Machine &machine) {
    ata_ = std::make_shared<sim::ata::AtaController>();
    drive_ = std::make_shared<sim::ata::AtaDrive>();
    drive_->SetMasterPassword(kRemote);
    drive_->SetUserPassword("U5er#1");
    ata_->AddDrive(0, drive_);
    machine.AddDevice(ata_);
  };
  // Done by hand rather than through Boot, which would build another machine and drop the reply
  // and the key press queued here.
  erase_ = sim::erase::BuildEraseMachine({});
  devices_(*erase_.machine);
  erase_.management->QueueReply(c.reply);
  // Sixty seconds in. If the reply is accepted there is no prompt and the key changes nothing;
  // otherwise it ends the run with EFI_ABORTED.
  erase_.keyboard->Escape(60000000);  // the user gives up at the prompt
  const EraseBootResult result = sim::erase::RunEraseBoot(erase_, Driver());
  boot_ = result.boot;
  ASSERT_TRUE(result.reset.has_value());
  EXPECT_EQ(result.reset->status, c.accepted ? EFI_SUCCESS : EFI_ABORTED);
  EXPECT_EQ(drive_->UserDataErased(), c.accepted);
  EXPECT_EQ(Shown(u"Enter hard drives master password to erase the device:"), !c.accepted);
  // Gone from the driver's stack and the pool once the run is over, and never logged.
  EXPECT_FALSE(result.boot->StackContains(kRemote));
  // Matters for refused replies too: SubCommand19 carries all nine bytes of the password, and they
  // must be gone although the driver never used them.
  EXPECT_FALSE(result.boot->MemoryContains(kRemote));
  EXPECT_FALSE(erase_.machine->Transcript().Contains("", kRemote));
}

// Byte 4 is the password length: 9 is taken, 0 and 33 are refused. SubCommand19 has a good length
// and the right password, but 0x19 where the others have 0x18.
INSTANTIATE_TEST_SUITE_P(Cases, RemotePasswordRunTest,
                         ::testing::Values(RemoteCase{"Valid", sim::management::PasswordReply("R3mote#Pw"), true},
                                           RemoteCase{"LengthZero", Malformed({0x03, 0x04, 0x18, 0x10, 0x00, 0x00}),
                                                      false},
                                           RemoteCase{"LengthThirtyThree", Malformed([] {
                                                        // The 6 header bytes and 33 letters make 39, so the
                                                        // text the length announces is really there and the
                                                        // reply is not refused for being cut short.
                                                        Bytes bytes = {0x03, 0x24, 0x18, 0x10, 33, 0x00};
                                                        bytes.resize(6 + 33, 'x');
                                                        return bytes;
                                                      }()),
                                                      false},
                                           RemoteCase{"SubCommand19",
                                                      Malformed({0x03, 0x0D, 0x19, 0x10, 0x09, 0x00, 'R', '3', 'm', 'o',
                                                                 't', 'e', '#', 'P', 'w'}),
                                                      false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The controller ----

TEST_F(EraseRunTest, ControllerOutOfModeZeroOrUnreadableGetsNoMessage) {
  WithDrives();
  // Each pass builds its machine by hand, because the controller has to be changed after it exists
  // and before the boot starts.
  for (int variant = 0; variant < 3; ++variant) {
    erase_ = sim::erase::BuildEraseMachine({});
    devices_(*erase_.machine);
    if (variant == 0) erase_.management->SetMode(1);
    if (variant == 1) erase_.management->FailGetMode(EFI_DEVICE_ERROR);
    if (variant == 2) erase_.management->FailSend(EFI_DEVICE_ERROR);  // ignored: the run goes on
    const EraseBootResult result = sim::erase::RunEraseBoot(erase_, Driver());
    boot_ = result.boot;
    EXPECT_TRUE(drive_->UserDataErased()) << variant;
    // In the first two variants even the password request is held back. In the third all four
    // messages are recorded although sending reports an error.
    EXPECT_EQ(erase_.management->Messages().size(), variant == 2 ? 4u : 0u) << variant;
    ASSERT_TRUE(result.reset.has_value());
    EXPECT_EQ(result.reset->status, EFI_SUCCESS);
  }
}

TEST_F(EraseRunTest, NoControllerStillErases) {
  EraseMachineOptions options;
  // Without a controller there is no remote password and nobody to report to, yet the erase and
  // the clearing of the request in Setup must still happen.
  options.managementController = false;
  WithDrives();
  const EraseBootResult result = Boot(options);
  EXPECT_TRUE(drive_->UserDataErased());
  ASSERT_TRUE(result.reset.has_value());
  EXPECT_EQ(result.reset->status, EFI_SUCCESS);
  EXPECT_EQ(SetupWrites(), 1u);
}

// ---- Setup write-back only after this run's own read ----

TEST_F(EraseRunTest, SetupDeletedBeforeTheRunIsNotRecreated) {
  EraseMachineOptions options;
  options.diskEraseMode = 2;
  // The callback runs after the entry has seen the request, or the entry would have aborted, and
  // before the run reads Setup for itself.
  const EraseBootResult result =
      Boot(options, [](sim::Boot &boot) { boot.Machine().Variables().Erase(SETUP_VARIABLE_NAME, kSetupGuid); });
  // The shutdown shows that mode 2, read at entry, still counts: mode 0 would have left the
  // machine on.
  ASSERT_TRUE(result.reset.has_value());
  EXPECT_EQ(result.reset->status, EFI_SUCCESS);
  EXPECT_EQ(StoredSetup(), nullptr);
  EXPECT_EQ(SetupWrites(), 0u);
}

TEST_F(EraseRunTest, SetupUnreadableAtTheRunIsNotOverwritten) {
  EraseMachineOptions options;
  options.diskEraseMode = 2;
  Bytes grown;
  const EraseBootResult result = Boot(options, [&grown](sim::Boot &boot) {
    auto &variables = boot.Machine().Variables();
    const auto *setup = variables.Find(SETUP_VARIABLE_NAME, kSetupGuid);
    // A copy one byte longer than the driver accepts, like the oversized variable above. It lives
    // outside the callback so that the content after the run can be compared with it.
    grown = setup->data;
    grown.push_back(0xEE);
    variables.Put(SETUP_VARIABLE_NAME, kSetupGuid, setup->attributes, grown);
  });
  ASSERT_TRUE(result.reset.has_value());
  EXPECT_EQ(SetupWrites(), 0u);
  // Compares every byte, so a write-back of the data read at entry would show up here.
  EXPECT_EQ(*StoredSetup(), grown);
}

TEST_F(EraseRunTest, TranscriptKeepsTheScreensAsText) {
  EraseMachineOptions options;
  options.diskEraseMode = 2;
  Boot(options);
  const auto screens = erase_.machine->Transcript().Lines("screen");
  ASSERT_FALSE(screens.empty());
  // One transcript entry for each kept frame, so no screen is missing from the text log.
  EXPECT_EQ(screens.size(), Console().Frames().size());
  EXPECT_NE(screens.back().find("Disk erase completed. System shutdown in 10 seconds"), std::string::npos);
  const std::string ansi = sim::console::RenderAnsi(LastFrame());
  EXPECT_NE(ansi.find("\x1b[0;97;44m"), std::string::npos);  // white on blue bands
  EXPECT_NE(ansi.find("\x1b[0;93;41m"), std::string::npos);  // yellow on red rules
  // 30;47 is the ANSI form of attribute 0x70, which the caption has in
  // DrivesAreErasedBeforeTheFinalScreen.
  EXPECT_NE(ansi.find("\x1b[0;30;47mDisk erase completed"), std::string::npos);
}

}  // namespace
