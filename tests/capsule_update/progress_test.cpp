// What the update display shows around SetImage, and the flash image hand-over.
#include <gtest/gtest.h>

#include <cstring>

#include "capsule_update/update_progress.h"
#include "tests/capsule_update/capsule_fixture.h"

namespace capsule_test {
namespace {

// The tests in this namespace share this image type: a payload built for it reaches each instance
// that AddFmp registered under it, which is how one capsule drives several SetImage calls in a
// single run.
const EFI_GUID kType = sim::TestGuid(0x51);
constexpr EFI_GUID kFlashNameGuid = FLASH_UPDATE_IMAGE_NAME_GUID;

// Copies the Progress calls out of the display's log in the order they were made. With the Message
// calls dropped, the begin, update and end calls of one SetImage lie next to each other and can be
// reached by index.
std::vector<sim::UiCall> ProgressCalls(const sim::FirmwareUpdateUi &ui) {
  std::vector<sim::UiCall> calls;
  for (const auto &call : ui.Calls())
    if (call.kind == sim::UiCall::Kind::Progress) calls.push_back(call);
  return calls;
}

TEST(UpdateProgress, DisplayShowsEachSetImageAndFailuresWithReason) {
  CapsuleMachine m;
  auto ui = std::make_shared<sim::FirmwareUpdateUi>(EFI_DEVICE_ERROR);  // the display's errors never matter
  m.machine.AddDevice(ui);
  // The instances are registered in the order their SetImage calls are expected. One success, one
  // failure with a reason and one failure without a reason all come from the same payload.
  auto good = m.AddFmp("good", kType);
  auto failing = m.AddFmp("failing", kType);
  failing->Config().setImageStatus = EFI_ABORTED;
  failing->Config().abortReason = u"battery too low";
  auto silentFailure = m.AddFmp("silent-failure", kType);
  silentFailure->Config().setImageStatus = EFI_DEVICE_ERROR;
  m.AddHobCapsule(FmpCapsule({Payload(kType)}));

  RunOutcome run = m.Run();
  ASSERT_TRUE(run.reset.has_value());

  // One display per SetImage, in handle order: begin, the steps the instance reported, end.
  std::vector<sim::UiCall> progress = ProgressCalls(*ui);
  // Index of the first call that belongs to the device being checked. An instance that reports 25,
  // 50, 75 and 100 fills six places, begin, four updates and end, so the first device uses 0 to 5
  // and the second starts at 6.
  size_t next = 0;
  for (const auto &device : {good, failing, silentFailure}) {
    SCOPED_TRACE(device->Name());
    ASSERT_EQ(device->Records().size(), 1u);
    const std::vector<UINTN> &steps = device->Records()[0].progressCalls;
    // The extra two are the begin and end calls. This has to be an ASSERT, because the lines below
    // index up to next + steps.size() + 1 without another check.
    ASSERT_GE(progress.size(), next + steps.size() + 2);
    EXPECT_EQ(progress[next].flagOrAction, FIRMWARE_UPDATE_UI_PROGRESS_BEGIN);
    EXPECT_EQ(progress[next].completion, 0u);
    for (size_t step = 0; step < steps.size(); step++) {
      EXPECT_EQ(progress[next + 1 + step].flagOrAction, FIRMWARE_UPDATE_UI_PROGRESS_UPDATE);
      EXPECT_EQ(progress[next + 1 + step].completion, steps[step]);
    }
    EXPECT_EQ(progress[next + steps.size() + 1].flagOrAction, FIRMWARE_UPDATE_UI_PROGRESS_END);
    for (size_t i = next; i < next + steps.size() + 2; i++) {
      EXPECT_EQ(progress[i].text, u"Flash Update Progress");
      EXPECT_EQ(progress[i].context, 0u);
      EXPECT_EQ(progress[i].reserved, 0u);
      EXPECT_TRUE(progress[i].outPointersGiven);
    }
    next += steps.size() + 2;
  }
  // Equality shows that nothing is left over, such as a second end call or progress for a SetImage
  // that was never recorded.
  EXPECT_EQ(next, progress.size());
  // Pins the reported steps themselves. The loop above compares the display with whatever the
  // instance recorded and would also pass if no step had been reported.
  EXPECT_EQ(good->Records()[0].progressCalls, (std::vector<UINTN>{25, 50, 75, 100}));

  // Only the failure that came with a reason is shown, once.
  std::vector<sim::UiCall> messages;
  for (const auto &call : ui->Calls())
    if (call.kind == sim::UiCall::Kind::Message) messages.push_back(call);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, u"Firmware Update failed");
  EXPECT_EQ(messages[0].detail, u"battery too low");
  EXPECT_EQ(messages[0].flagOrAction, FIRMWARE_UPDATE_UI_MESSAGE_ERROR);

  // A failing display never fails the update, not even at 100 percent.
  EXPECT_EQ(good->Records()[0].progressResults, std::vector<EFI_STATUS>(4, EFI_SUCCESS));
  EXPECT_EQ(good->Records()[0].status, EFI_SUCCESS);
  auto records = m.Records();
  ASSERT_EQ(records.size(), 1u);
  // Three SetImage calls leave a single record for the one payload. Their statuses were success,
  // EFI_ABORTED and EFI_DEVICE_ERROR in that order, and the record holds the last.
  EXPECT_EQ(records[0].status, EFI_DEVICE_ERROR);
}

TEST(UpdateProgress, WithoutDisplayUpdatesRunSilently) {
  CapsuleMachine m;
  auto good = m.AddFmp("good", kType);
  auto failing = m.AddFmp("failing", kType);
  failing->Config().setImageStatus = EFI_ABORTED;
  failing->Config().abortReason = u"reason nobody sees";
  m.AddHobCapsule(FmpCapsule({Payload(kType)}));
  RunOutcome run = m.Run();
  ASSERT_TRUE(run.reset.has_value());
  ASSERT_EQ(good->Records().size(), 1u);
  // SetImage is still given a progress function when there is no display, and all four of its
  // calls must report success, so an instance cannot tell the difference.
  EXPECT_TRUE(good->Records()[0].progressPresent);
  EXPECT_EQ(good->Records()[0].progressResults, std::vector<EFI_STATUS>(4, EFI_SUCCESS));
  ASSERT_EQ(failing->Records().size(), 1u);
  EXPECT_EQ(m.Records().at(0).status, EFI_ABORTED);
}

// One flash image file and what it should lead to. The size is that of the whole capsule with its
// header; written says whether the name variable is set, and with it whether the warm reset
// follows.
struct FlashCase {
  const char *name;
  std::u16string fileName;
  size_t size;
  bool written;
};

std::vector<uint8_t> FlashImage(size_t size) {
  // The header's bytes come off the body so that the finished capsule has exactly the requested
  // size, which the record check relies on. A size below the header's would wrap round in this
  // unsigned subtraction.
  return sim::BuildFlashImageCapsule(std::vector<uint8_t>(size - sizeof(EFI_CAPSULE_HEADER), 0xF1));
}

TEST(FlashUpdateImageName, RecordAndWarmReset) {
  // The two long names lie on either side of the limit. The prefix EFI/UpdateCapsule/ has 18
  // characters, so a name of 237 gives 255 and, with the NUL, 256; a name of 238 needs 257 and
  // gets no record.
  const FlashCase cases[] = {
      {"FW.CAP of 8 MiB", u"FW.CAP", 8u << 20, true},
      {"237 characters", std::u16string(233, u'N') + u".CAP", 4096, true},
      {"238 characters", std::u16string(234, u'N') + u".CAP", 4096, false},
  };
  for (const FlashCase &c : cases) {
    SCOPED_TRACE(c.name);
    CapsuleMachine m;
    m.PutDiskCapsule(c.fileName, FlashImage(c.size));
    RunOutcome run = m.Run();
    auto record = m.Variable(FLASH_UPDATE_IMAGE_NAME_VARIABLE, kFlashNameGuid);
    // The flash image file is left for the boot phase that acts on it.
    EXPECT_TRUE(m.esp->Exists(u"\\EFI\\UpdateCapsule\\" + c.fileName));
    if (!c.written) {
      EXPECT_TRUE(run.returned);
      EXPECT_FALSE(run.reset.has_value());
      EXPECT_FALSE(record.has_value());
      continue;
    }
    EXPECT_FALSE(run.returned);
    ASSERT_TRUE(run.reset.has_value());
    EXPECT_EQ(run.reset->type, EfiResetWarm);
    ASSERT_TRUE(record.has_value());
    // The record is 42 bytes of partition node, 512 bytes of path, 2 bytes that bring the next
    // field to a multiple of four, and the 4-byte file size at offset 556.
    ASSERT_EQ(record->size(), 560u);
    // The value 7 is non-volatile, boot service and runtime access together. Without the
    // non-volatile bit the variable would be lost in the reset that follows.
    EXPECT_EQ(m.machine.Variables().Find(FLASH_UPDATE_IMAGE_NAME_VARIABLE, kFlashNameGuid)->attributes, 7u);

    HARDDRIVE_DEVICE_PATH node = m.disk->PartitionNode(1);
    EXPECT_EQ(std::memcmp(record->data(), &node, 42), 0);
    std::u16string expectedPath = u"EFI/UpdateCapsule/" + c.fileName;
    // Takes one character more than the expected path, so the comparison below covers the
    // terminating NUL too.
    std::u16string path(reinterpret_cast<const char16_t *>(record->data() + 42), expectedPath.size() + 1);
    EXPECT_EQ(path, expectedPath + u'\0');
    uint32_t size;
    std::memcpy(&size, record->data() + 556, 4);
    EXPECT_EQ(size, c.size);
  }
}

// A file system on a whole disk has no partition node to hand over.
TEST(FlashUpdateImageName, NoPartitionNodeNoRecord) {
  CapsuleMachine m;
  auto fs = std::make_shared<sim::MemoryFileSystem>();
  fs->AddDirectory(u"\\EFI");
  fs->AddDirectory(u"\\EFI\\UpdateCapsule");
  fs->AddFile(u"\\EFI\\UpdateCapsule\\FW.CAP", FlashImage(1024));
  sim::DiskConfig config;
  config.name = "whole";
  config.pciDevice = 0x18;
  config.wholeDiskFileSystem = fs;
  auto whole = std::make_shared<sim::Disk>(config);
  m.machine.AddDevice(whole);
  // The boot option and BootNext both name the whole disk, so that the search for capsule files is
  // pointed at this file system.
  sim::PutBootOption(m.machine.Variables(), 2, sim::MakeLoadOption(u"whole", whole->DiskDevicePath()));
  sim::PutBootNext(m.machine.Variables(), 2);
  m.SetOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
  RunOutcome run = m.Run();
  EXPECT_TRUE(run.returned);
  EXPECT_FALSE(m.Variable(FLASH_UPDATE_IMAGE_NAME_VARIABLE, kFlashNameGuid).has_value());
}

}  // namespace
}  // namespace capsule_test

namespace capsule_test {
namespace {

// A reason handed back with a success is freed but never shown as a failure.
TEST(UpdateProgress, ReasonWithASuccessIsNotShown) {
  CapsuleMachine m;
  auto ui = std::make_shared<sim::FirmwareUpdateUi>();
  m.machine.AddDevice(ui);
  auto fmp = m.AddFmp("chatty", kType);
  fmp->Config().abortReason = u"all good";
  fmp->Config().abortReasonOnSuccess = true;
  m.PutDiskCapsule(u"CAP.BIN", FmpCapsule({Payload(kType)}));
  RunOutcome run = m.Run();
  // A capsule from a file lets the run return, unlike one from a HOB, and so the leak report can
  // be checked for the reason string.
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(run.leaks, "");
  ASSERT_EQ(fmp->Records().size(), 1u);
  // Confirms that the instance really handed a reason back; otherwise the absence of a message
  // below would prove nothing.
  EXPECT_TRUE(fmp->Records()[0].abortReasonGiven);
  for (const auto &call : ui->Calls()) EXPECT_NE(call.kind, sim::UiCall::Kind::Message);
}

// The warm reset follows only a FlashUpdateImageName that was written.
TEST(FlashUpdateImageName, FailedWriteMeansNoReset) {
  CapsuleMachine m;
  m.PutDiskCapsule(u"FW.CAP", FlashImage(4096));
  // The fault names the one variable, so the failure comes at the hand-over itself, after the file
  // has been found.
  m.machine.Variables().InjectSetFault(
      {EFI_OUT_OF_RESOURCES, 0, false, std::u16string(FLASH_UPDATE_IMAGE_NAME_VARIABLE)});
  RunOutcome run = m.Run();
  EXPECT_TRUE(run.returned);
  EXPECT_FALSE(run.reset.has_value());
  EXPECT_FALSE(m.Variable(FLASH_UPDATE_IMAGE_NAME_VARIABLE, kFlashNameGuid).has_value());
  EXPECT_TRUE(m.esp->Exists(u"\\EFI\\UpdateCapsule\\FW.CAP"));
}

}  // namespace
}  // namespace capsule_test
