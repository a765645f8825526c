// The text console, keyboard and management controller models on their own.
#include <gtest/gtest.h>

#include "common/lib/uefi_lib.h"
#include "sim/devices/console/frame_render.h"
#include "sim/erase_machine/erase_machine.h"

namespace {

// Drives the console, keyboard and management controller models through the UEFI tables inside a
// boot, then checks from outside what the models recorded. PowerOn has to come first, since it
// builds the machine and sets boot_, which InBoot dereferences. Each InBoot call runs one step in
// the same boot, so screen contents, queued input and the clock carry over to the next step.
class ConsoleDevices : public ::testing::Test {
 protected:
  void PowerOn(sim::erase::EraseMachineOptions options = {}) {
    erase_ = sim::erase::BuildEraseMachine(options);
    boot_ = &erase_.machine->PowerOn();
  }
  void TearDown() override {
    // boot_ is null if the test never powered on, and a boot that has already ended is not stopped
    // again.
    if (boot_ != nullptr && !boot_->Ended()) boot_->Stop();
  }
  template <typename F>
  void InBoot(F step) {
    // Run returns false if the boot ends during the step. The library is initialised first because
    // the steps reach the console and boot services through gST and gBS.
    ASSERT_TRUE(boot_->Run([&] {
      InitializeDriverLibrary(boot_->Platform().CoreImageHandle(), boot_->Platform().SystemTable());
      step();
    }));
  }
  sim::console::ScreenFrame Screen() { return erase_.console->Snapshot(); }

  sim::erase::EraseMachine erase_;
  sim::Boot *boot_ = nullptr;
};

TEST_F(ConsoleDevices, FullLastRowDoesNotScrollButTheNextCharacterDoes) {
  PowerOn();
  InBoot([] {
    auto *out = gST->ConOut;
    out->SetCursorPosition(out, 0, 0);
    out->OutputString(out, const_cast<CHAR16 *>(u"top"));
    out->SetCursorPosition(out, 0, 24);
    // Written from column 0, 80 characters fill columns 0 to 79 exactly, so the wrap stays pending
    // until one more character comes.
    std::u16string line(80, u'x');
    out->OutputString(out, line.data());
  });
  EXPECT_EQ(Screen().RowText(0).substr(0, 3), u"top");
  EXPECT_EQ(Screen().RowText(24), std::u16string(80, u'x'));
  InBoot([] { gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"y")); });
  EXPECT_EQ(Screen().RowText(23), std::u16string(80, u'x'));
  EXPECT_EQ(Screen().RowText(24).substr(0, 2), u"y ");
}

TEST_F(ConsoleDevices, ModesFollowTheDisplayAndSetModeClearsInTheCurrentAttribute) {
  sim::erase::EraseMachineOptions options;
  options.console.videoMode = 1;  // 800 x 600
  PowerOn(options);
  ASSERT_EQ(erase_.console->Modes().size(), 3u);
  EXPECT_FALSE(erase_.console->Modes()[1].supported);  // 80 x 50 does not fit
  InBoot([] {
    auto *out = gST->ConOut;
    UINTN columns = 0, rows = 0;
    EXPECT_EQ(out->QueryMode(out, 1, &columns, &rows), EFI_UNSUPPORTED);
    EXPECT_EQ(out->QueryMode(out, 2, &columns, &rows), EFI_SUCCESS);
    EXPECT_EQ(columns, 100u);
    // These sizes match the standard 8 x 19 pixel text cell: 800 / 8 = 100 columns, and 600 / 19
    // gives 31 whole rows with 11 pixels left over.
    EXPECT_EQ(rows, 31u);
    EXPECT_EQ(out->SetMode(out, 3), EFI_UNSUPPORTED);
    // Set before SetMode so that the clear paints with it. The check below reads the last cell,
    // where no text was written.
    out->SetAttribute(out, 0x1F);
    EXPECT_EQ(out->SetMode(out, 2), EFI_SUCCESS);
    EXPECT_EQ(out->SetCursorPosition(out, 100, 0), EFI_UNSUPPORTED);
  });
  const auto frame = Screen();
  EXPECT_EQ(frame.columns, 100u);
  EXPECT_EQ(frame.AttributeAt(99, 30), 0x1F);
}

TEST_F(ConsoleDevices, AnsiRenderingStartsEveryRowWithItsColours) {
  PowerOn();
  InBoot([] {
    auto *out = gST->ConOut;
    // Background 4 is red and foreground 0xE is yellow. ANSI numbers its colours differently, so
    // they come out as 41 and 93.
    out->SetAttribute(out, 0x4E);
    out->OutputString(out, const_cast<CHAR16 *>(u"\u2588"));
  });
  const std::string ansi = sim::console::RenderAnsi(Screen());
  EXPECT_EQ(ansi.substr(0, 23), "\x1b[0;93;41m\xe2\x96\x88\x1b[0;37;40m");
  EXPECT_EQ(sim::console::RenderPlain(Screen()).substr(0, 4), "\xe2\x96\x88\n");
}

TEST_F(ConsoleDevices, KeysArriveAtTheirTimes) {
  PowerOn();
  // 'a' arrives at 1000 us and 'b' 500 us later, which is why the clock ends at 1500.
  erase_.keyboard->Type(u"ab", 1000, 500);
  InBoot([] {
    EFI_INPUT_KEY key = {};
    EXPECT_EQ(gST->ConIn->ReadKeyStroke(gST->ConIn, &key), EFI_NOT_READY);
    UINTN index = 0;
    EXPECT_EQ(gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &index), EFI_SUCCESS);
    EXPECT_EQ(gST->ConIn->ReadKeyStroke(gST->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'a');
    EXPECT_EQ(gST->ConIn->ReadKeyStroke(gST->ConIn, &key), EFI_NOT_READY);
    EXPECT_EQ(gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &index), EFI_SUCCESS);
    EXPECT_EQ(gST->ConIn->ReadKeyStroke(gST->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'b');
  });
  EXPECT_EQ(boot_->Platform().Clock().NowUs(), 1500u);
}

TEST_F(ConsoleDevices, ManagementRepliesAreCutToTheBufferAndNeverLogged) {
  PowerOn();
  erase_.management->QueueReply(sim::management::PasswordReply("Zz9#secret"));
  InBoot([] {
    UINT8 buffer[8] = {1, 2, 3};
    UINT32 length = sizeof buffer;
    MANAGEMENT_MESSAGE_PROTOCOL *protocol = nullptr;
    EFI_GUID guid = MANAGEMENT_MESSAGE_PROTOCOL_GUID;
    ASSERT_EQ(gBS->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID **>(&protocol)), EFI_SUCCESS);
    EXPECT_EQ(protocol->SendAndReceive(0, buffer, 3, &length, 1, 2), EFI_SUCCESS);
    // The length goes in as the buffer's capacity and comes back as the bytes copied. Six bytes
    // precede the password, so only its first two characters fit.
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(buffer[6], 'Z');
    EXPECT_EQ(protocol->SendAndReceive(0, buffer, 3, &length, 1, 2), EFI_DEVICE_ERROR);  // no reply left
  });
  // The send that failed for want of a reply is recorded too.
  EXPECT_EQ(erase_.management->Messages().size(), 2u);
  EXPECT_EQ(erase_.management->Messages()[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(erase_.machine->Transcript().Contains("", "Zz9"));
}

}  // namespace
