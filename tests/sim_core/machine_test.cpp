// Boots of a simulated machine: drivers on the boot's fiber, resets and power cuts from deep
// inside a call, what survives into the next boot, images, and the secret and leak checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/lib/debug_lib.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/hob.h"
#include "common/uefi/protocols/pcd.h"
#include "common/uefi/protocols/security_arch.h"
#include "sim/core/assertions.h"
#include "sim/machine/machine.h"

namespace {

using sim::Boot;
using sim::DriverImage;
using sim::Machine;

// The three GUIDs differ only in the last byte: one is the namespace of the variables, the others
// name two protocols.
constexpr EFI_GUID kVendor = {0x5a5a5a5a, 0x1234, 0x4321, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr EFI_GUID kTrigger = {0x5a5a5a5a, 0x1234, 0x4321, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
constexpr EFI_GUID kDeviceProtocol = {0x5a5a5a5a, 0x1234, 0x4321, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};

// A driver's module state: zero at every load.
struct TestDriverState {
  UINT32 entries;
  UINT32 afterReset;
  // The key from RegisterProtocolNotify. LocateProtocol uses it to find installs that this driver
  // has not yet been told of.
  VOID *registration;
  EFI_EVENT event;
} mTest;

// Deep inside a notification: a few frames down, then ResetSystem.
__attribute__((noinline)) VOID ResetFromDepth(UINTN depth) {
  // Each level adds a call, so the reset has to end the boot through nested frames as well as
  // through the notify and the install that triggered it.
  if (depth > 0) return ResetFromDepth(depth - 1);
  gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  ++mTest.afterReset;  // never reached
}

VOID EFIAPI OnTrigger(EFI_EVENT, VOID *) {
  VOID *iface = nullptr;
  // The notify may run with no new interface to find; then it must not reset the machine.
  if (gBS->LocateProtocol(&kTrigger, mTest.registration, &iface) != EFI_SUCCESS) return;
  ResetFromDepth(8);
}

// Leaves behind one variable that should outlive the boot and one that should not, then arms the
// notify that resets. The reset itself comes only when the trigger protocol is installed.
EFI_STATUS EFIAPI ResettingDriverEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  InitializeDriverLibrary(image, st);
  ++mTest.entries;
  UINT8 nv = 1, vol = 2;
  (void)gRT->SetVariable(const_cast<CHAR16 *>(u"Kept"), &kVendor,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &nv);
  (void)gRT->SetVariable(const_cast<CHAR16 *>(u"Dropped"), &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &vol);
  // The event has to exist before the registration below can name it.
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTrigger, nullptr, &mTest.event);
  if (EFI_ERROR(status)) return status;
  return gBS->RegisterProtocolNotify(&kTrigger, mTest.event, &mTest.registration);
}

// Passing the address and size of mTest lets the machine zero the module state before it calls the
// entry.
const DriverImage kResettingDriver{"ResettingDriver", ResettingDriverEntry, &mTest, sizeof mTest};

TEST(MachineTest, ResetEndsTheBootFromDeepInsideAndOnlyNonVolatileStateSurvives) {
  Machine machine;
  Boot &boot = machine.PowerOn();
  mTest.entries = 7;  // stale state from an earlier load: the machine zeroes it
  ASSERT_EQ(boot.RunDriver(kResettingDriver), EFI_SUCCESS);
  // Had the stale 7 survived, the entry's increment would have made it 8.
  EXPECT_EQ(mTest.entries, 1u);
  // The variable must exist in this boot, or its absence in the next one would prove nothing.
  ASSERT_NE(machine.Variables().Find(u"Dropped", kVendor), nullptr);

  static int trigger;
  const bool returned = boot.Run([&] {
    EFI_HANDLE h = nullptr;
    // The driver's notify is at TPL_CALLBACK and this code runs below that, so OnTrigger runs
    // inside the install call and the reset stops it from returning.
    ASSERT_EQ(boot.Platform().InstallProtocolInterface(&h, &kTrigger, EFI_NATIVE_INTERFACE, &trigger), EFI_SUCCESS);
    ADD_FAILURE() << "the install returned after ResetSystem";
  });
  EXPECT_FALSE(returned);
  EXPECT_TRUE(boot.Ended());
  EXPECT_EQ(mTest.afterReset, 0u);
  ASSERT_TRUE(boot.Reset().has_value());
  EXPECT_EQ(boot.Reset()->type, EfiResetWarm);
  EXPECT_TRUE(machine.Transcript().Contains("reset", "ResetSystem warm"));
  // A boot that has ended refuses further work: Run returns false without calling the function.
  EXPECT_FALSE(boot.Run([] { ADD_FAILURE() << "ran after the end"; }));

  Boot &next = machine.PowerOn();
  EXPECT_EQ(next.Number(), 2u);
  EXPECT_NE(machine.Variables().Find(u"Kept", kVendor), nullptr);
  EXPECT_EQ(machine.Variables().Find(u"Dropped", kVendor), nullptr);
  // A fresh platform: nothing of the last boot's protocols.
  EXPECT_TRUE(next.Platform().HandlesWith(kTrigger).empty());
  // The same image is loaded a second time in the same process, so a count of 1 shows that its
  // state was zeroed again.
  EXPECT_EQ(next.RunDriver(kResettingDriver), EFI_SUCCESS);
  EXPECT_EQ(mTest.entries, 1u);
}

// A device whose protocol member loses power when called.
struct PowerSwitch {
  // Null and never called; it puts Press in the second slot of the interface.
  UINT64 (*unused)();
  EFI_STATUS(EFIAPI *Press)(PowerSwitch *This);
};

// Installs its protocol anew in each boot and counts how often it is attached and detached. Press
// is a plain UEFI function without access to the object, so it goes through the static instance,
// which the test has to set before anything calls it.
class PowerSwitchDevice : public sim::Device {
 public:
  std::string Name() const override { return "power-switch"; }
  void Attach(Boot &boot) override {
    ++attached;
    // Updated at every attach, because Press has to cut the power of the boot now running.
    current = &boot;
    EFI_HANDLE h = nullptr;
    (void)boot.Platform().InstallProtocolInterface(&h, &kDeviceProtocol, EFI_NATIVE_INTERFACE, &protocol);
  }
  void Detach(Boot &) override { ++detached; }
  static EFI_STATUS EFIAPI Press(PowerSwitch *) {
    // When called from code running in the boot, this does not come back, so the return below is
    // not reached.
    instance->current->CutPower();
    return EFI_SUCCESS;
  }
  PowerSwitch protocol{nullptr, Press};
  Boot *current = nullptr;
  int attached = 0, detached = 0;
  // Does not own the device; the test's shared_ptr keeps it alive.
  static inline PowerSwitchDevice *instance = nullptr;
};

TEST(MachineTest, CutPowerFromADeviceCallbackEndsTheBootAtOnce) {
  Machine machine;
  auto device = std::make_shared<PowerSwitchDevice>();
  PowerSwitchDevice::instance = device.get();
  // Has to come before PowerOn, which attaches the devices the machine already has.
  machine.AddDevice(device);
  Boot &boot = machine.PowerOn();
  EXPECT_EQ(device->attached, 1);
  bool after = false;
  EXPECT_FALSE(boot.Run([&] {
    auto *sw = static_cast<PowerSwitch *>(boot.Platform().FindProtocol(kDeviceProtocol));
    (void)sw->Press(sw);
    after = true;
  }));
  EXPECT_FALSE(after);
  EXPECT_TRUE(boot.PowerCut());
  // A power cut is kept apart from a reset: it leaves no reset record.
  EXPECT_FALSE(boot.Reset().has_value());
  // The device is detached even though its own callback never returned.
  EXPECT_EQ(device->detached, 1);
  EXPECT_TRUE(machine.Transcript().Contains("power", "power cut"));
  machine.PowerOn();
  EXPECT_EQ(device->attached, 2);
}

TEST(MachineTest, ABootStartsWithHobListPcdsStatusCodesAndTheDefaultDate) {
  Machine machine;
  static constexpr EFI_GUID kHobList = EFI_HOB_LIST_GUID;
  static constexpr EFI_GUID kPcd = PCD_PROTOCOL_GUID;
  // Defined before PowerOn because a boot copies the machine's PCDs when it starts.
  machine.Pcds().Define(474, sim::PcdType::U8, 0);
  Boot &boot = machine.PowerOn();
  const auto *hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(boot.Platform().ConfigurationTable(kHobList));
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(hob->HobType, EFI_HOB_TYPE_HANDOFF);
  auto *pcd = static_cast<PCD_PROTOCOL *>(boot.Platform().FindProtocol(kPcd));
  ASSERT_NE(pcd, nullptr);
  ASSERT_TRUE(boot.Run([&] { EXPECT_EQ(pcd->Set8(474, 5), EFI_SUCCESS); }));
  EXPECT_EQ(boot.Pcds().Get(474), 5u);
  EXPECT_EQ(machine.Pcds().Get(474), 0u);  // each boot works on its own copy

  EFI_TIME now{};
  ASSERT_TRUE(boot.Run([&] {
    // 61,500,000 us is 61.5 s, so the time moves on by 1 minute, 1 second and 500,000,000 ns.
    // GetTime thus follows the virtual clock and not the host's.
    ASSERT_EQ(boot.Platform().Stall(61500000), EFI_SUCCESS);
    ASSERT_EQ(boot.Platform().RuntimeServices()->GetTime(&now, nullptr), EFI_SUCCESS);
  }));
  EXPECT_EQ(now.Year, 2026);
  EXPECT_EQ(now.Month, 12);
  EXPECT_EQ(now.Day, 22);
  EXPECT_EQ(now.Minute, 1);
  EXPECT_EQ(now.Second, 1);
  EXPECT_EQ(now.Nanosecond, 500000000u);
}

TEST(MachineTest, AWaitNothingCanEndHangsTheBoot) {
  Machine machine;
  Boot &boot = machine.PowerOn();
  EXPECT_FALSE(boot.Run([&] {
    EFI_EVENT e = nullptr;
    // The event has no timer and no notify, and nothing holds it to signal it. The wait therefore
    // ends the boot with a reason instead of blocking the test.
    ASSERT_EQ(boot.Platform().CreateEvent(0, 0, nullptr, nullptr, &e), EFI_SUCCESS);
    UINTN index;
    (void)boot.Platform().WaitForEvent(1, &e, &index);
  }));
  EXPECT_TRUE(boot.Ended());
  EXPECT_NE(boot.HangReason().find("WaitForEvent"), std::string::npos);
}

EFI_STATUS EFIAPI AssertingEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  InitializeDriverLibrary(image, st);
  // Fails on purpose, since the entry is given a real system table.
  ASSERT(st == nullptr);
  return EFI_SUCCESS;
}

TEST(MachineTest, AFailedAssertionEndsTheBootAndReachesTheObserver) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out of release builds";
#endif
  std::vector<std::string> reported;
  // The previous observer is kept and put back right after the run. The temporary one refers to
  // the local vector, so it must not stay installed beyond this test.
  sim::AssertionObserver runner = sim::SetAssertionObserver([&](const std::string &m) { reported.push_back(m); });
  Machine machine;
  Boot &boot = machine.PowerOn();
  // The entry never returns a status of its own, so RunDriver reports EFI_ABORTED for it.
  EXPECT_EQ(boot.RunDriver(DriverImage{"Asserting", AssertingEntry, nullptr, 0}), EFI_ABORTED);
  sim::SetAssertionObserver(std::move(runner));
  EXPECT_TRUE(boot.Ended());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("machine_test.cpp"), std::string::npos) << reported[0];
  EXPECT_NE(reported[0].find("st == nullptr"), std::string::npos) << reported[0];
  EXPECT_EQ(boot.HangReason(), reported[0]);
  EXPECT_TRUE(machine.Transcript().Contains("hang", "st == nullptr"));
}

// ---- Secret and leak checks ----

constexpr char kSecret[] = "Tr0ub4dor&3-MasterPw";

// Holds the only pointer to the block that the leaking variant never frees.
struct SecretDriverState {
  VOID *kept;
} mSecret;

// Some frames down first, below where later calls reach, so an unwiped copy stays there.
// The empty asm makes each array a real, whole object in memory the optimiser must keep.
__attribute__((noinline)) VOID UseSecretOnStack(BOOLEAN wipe, UINTN depth = 16) {
  // Depth 16 makes 17 frames, so at least 17 x 512 = 8704 bytes of padding are on the stack by the
  // time the secret is written.
  CHAR8 padding[512];
  asm volatile("" : : "r"(padding) : "memory");
  if (depth > 0) {
    UseSecretOnStack(wipe, depth - 1);
    asm volatile("" : : "r"(padding) : "memory");  // no tail call: the frames must stay
    return;
  }
  CHAR8 password[33];
  // sizeof counts the terminator too: 21 bytes, which fit both the 33-byte array and the 64-byte
  // pool block.
  for (UINTN i = 0; i < sizeof kSecret; ++i) password[i] = kSecret[i];
  asm volatile("" : : "r"(password) : "memory");
  if (wipe) {
    // Clears the whole array, not just the secret's length. The asm that follows keeps the
    // compiler from dropping these writes as dead.
    for (UINTN i = 0; i < sizeof password; ++i) password[i] = 0;
    asm volatile("" : : "r"(password) : "memory");
  }
}

// A template because a driver entry takes no extra argument; each variant gets its own entry
// point.
template <bool Wipe>
EFI_STATUS EFIAPI SecretEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  InitializeDriverLibrary(image, st);
  UseSecretOnStack(Wipe);
  VOID *buffer = nullptr;
  EFI_STATUS status = gBS->AllocatePool(EfiBootServicesData, 64, &buffer);
  if (EFI_ERROR(status)) return status;
  // Volatile, so that neither the copy nor the wipe is optimised away ahead of FreePool.
  auto *bytes = static_cast<volatile CHAR8 *>(buffer);
  for (UINTN i = 0; i < sizeof kSecret; ++i) bytes[i] = kSecret[i];
  // The wipe has to come before FreePool, after which the block no longer belongs to the driver.
  if (Wipe)
    for (UINTN i = 0; i < 64; ++i) bytes[i] = 0;
  (void)gBS->FreePool(buffer);
  // And one allocation kept on purpose, not installed anywhere: a leak.
  return Wipe ? EFI_SUCCESS : gBS->AllocatePool(EfiBootServicesData, 24, &mSecret.kept);
}

TEST(MachineTest, SecretScanCatchesADriverThatLeavesItsSecretAndPassesOneThatWipes) {
  for (const bool wipe : {false, true}) {
    // A new machine for each round keeps the first driver's leftovers out of the second one's
    // scan.
    Machine machine;
    Boot &boot = machine.PowerOn();
    const DriverImage image{wipe ? "Wiper" : "Leaver", wipe ? SecretEntry<true> : SecretEntry<false>, &mSecret,
                            sizeof mSecret};
    ASSERT_EQ(boot.RunDriver(image), EFI_SUCCESS);
    EXPECT_EQ(boot.StackContains(kSecret), !wipe) << image.name;
    EXPECT_EQ(boot.MemoryContains(kSecret), !wipe) << image.name;
    // The leaver's kept block is the only leak; the HOB list and protocols are no leaks.
    EXPECT_EQ(boot.Leaks().size(), wipe ? 0u : 1u) << boot.LeakReport();
  }
}

// ---- Images ----

EFI_STATUS EFIAPI ExitingEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  InitializeDriverLibrary(image, st);
  (void)gBS->Exit(image, EFI_ACCESS_DENIED, 0, nullptr);
  return EFI_SUCCESS;  // never reached
}

// The protocol must stay the first member, because FakeAuthenticate casts the protocol pointer
// back to this struct to read the verdict.
struct FakeSecurity2 {
  EFI_SECURITY2_ARCH_PROTOCOL protocol;
  EFI_STATUS verdict;
};
EFI_STATUS EFIAPI FakeAuthenticate(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *, VOID *,
                                   UINTN, BOOLEAN) {
  return reinterpret_cast<const FakeSecurity2 *>(This)->verdict;
}

TEST(MachineTest, LoadImageGoesThroughLoadersAndTheSecurityProtocol) {
  Machine machine;
  Boot &boot = machine.PowerOn();
  auto &p = boot.Platform();
  static const uint8_t kFile[] = {'M', 'Z', 1, 2, 3};
  p.AddImageLoader(
      [](const void *source, size_t size, const EFI_DEVICE_PATH_PROTOCOL *) -> std::optional<sim::LoadedImageSource> {
        // The size is compared before the contents, so memcmp never reads past a shorter source.
        // nullopt means the loader does not know the file; if no loader takes it, LoadImage
        // returns EFI_UNSUPPORTED.
        if (source == nullptr || size != sizeof kFile || std::memcmp(source, kFile, size) != 0) return std::nullopt;
        sim::LoadedImageSource loaded;
        loaded.image = DriverImage{"Exiter", ExitingEntry, nullptr, 0};
        return loaded;
      });
  ASSERT_TRUE(boot.Run([&] {
    EFI_HANDLE image = nullptr;
    uint8_t unknown[] = {1, 2, 3};
    EXPECT_EQ(p.LoadImage(FALSE, p.CoreImageHandle(), nullptr, unknown, sizeof unknown, &image), EFI_UNSUPPORTED);
    ASSERT_EQ(p.LoadImage(FALSE, p.CoreImageHandle(), nullptr, const_cast<uint8_t *>(kFile), sizeof kFile, &image),
              EFI_SUCCESS);
    // Exit from inside the entry ends StartImage with its status; a failed driver is unloaded.
    EXPECT_EQ(p.StartImage(image, nullptr, nullptr), EFI_ACCESS_DENIED);
    EXPECT_EQ(p.ImageName(image), "");

    static constexpr EFI_GUID kSecurity2 = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
    // Static because the platform holds a pointer to it. The verdict is read on every call, so
    // changing it below affects the next load.
    static FakeSecurity2 security{{FakeAuthenticate}, EFI_ACCESS_DENIED};
    EFI_HANDLE sh = nullptr;
    ASSERT_EQ(p.InstallProtocolInterface(&sh, &kSecurity2, EFI_NATIVE_INTERFACE, &security), EFI_SUCCESS);
    // A non-null filler, so that the null checked below can only come from LoadImage clearing the
    // handle.
    image = &image;
    EXPECT_EQ(p.LoadImage(FALSE, p.CoreImageHandle(), nullptr, const_cast<uint8_t *>(kFile), sizeof kFile, &image),
              EFI_ACCESS_DENIED);
    EXPECT_EQ(image, nullptr);
    // A violation loads the image but it may not start.
    security.verdict = EFI_SECURITY_VIOLATION;
    ASSERT_EQ(p.LoadImage(FALSE, p.CoreImageHandle(), nullptr, const_cast<uint8_t *>(kFile), sizeof kFile, &image),
              EFI_SECURITY_VIOLATION);
    // Unlike EFI_ACCESS_DENIED, a violation still hands out a handle, which the caller then has to
    // unload.
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(p.StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
    // The refused start leaves the image loaded, so this unload still finds it.
    EXPECT_EQ(p.UnloadImage(image), EFI_SUCCESS);
  }));
}

}  // namespace
