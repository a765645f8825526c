/*
 * Drives the simulated capsule devices the way firmware would: drivers through LoadImage and
 * StartImage, the handler and the update UI through their protocols, and memory capsules through
 * the HOB list. Devices and HOBs are put on the machine before PowerOn. The calls then go through
 * the running boot, and the checks compare what the devices recorded with what was passed in.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/uefi/hob.h"
#include "sim/capsule_builder/capsule_builder.h"
#include "sim/devices/capsule/capsule_devices.h"
#include "sim/machine/machine.h"

namespace {
constexpr EFI_GUID kFmp = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
constexpr EFI_GUID kUi = FIRMWARE_UPDATE_UI_PROTOCOL_GUID;
constexpr EFI_GUID kHandlerGuid = {0xabcdef01, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
}  // namespace

// Registers three drivers that differ in how they fail, then loads five images. Loading and
// starting are separate steps: driver 8 loads but fails to start, while driver 9 is already
// refused by LoadImage.
TEST(CapsuleDrivers, LoadedDriversInstallTheirFmpInstances) {
  auto drivers = std::make_shared<sim::CapsuleDrivers>();
  auto fmp = std::make_shared<sim::FmpDevice>(sim::FmpConfig{});
  drivers->Add({7, {fmp}});
  drivers->Add({8, {}, EFI_DEVICE_ERROR});
  drivers->Add({9, {}, EFI_SUCCESS, true});
  sim::Machine machine;
  machine.AddDevice(drivers);
  sim::Boot &boot = machine.PowerOn();
  sim::Platform &p = boot.Platform();

  struct Case {
    std::vector<uint8_t> image;
    bool loads;
    EFI_STATUS start;
  } cases[] = {
      {sim::BuildDriverImage(7), true, EFI_SUCCESS}, {sim::BuildDriverImage(8), true, EFI_DEVICE_ERROR},
      {sim::BuildDriverImage(9), false, 0},     // the driver refuses to load
      {sim::BuildDriverImage(42), false, 0},    // unknown id
      {std::vector<uint8_t>(64, 0), false, 0},  // no driver image at all
  };
  for (auto &c : cases) {
    EFI_HANDLE image = nullptr;
    EFI_STATUS s = p.LoadImage(FALSE, p.CoreImageHandle(), nullptr, c.image.data(), c.image.size(), &image);
    EXPECT_EQ(!EFI_ERROR(s), c.loads);
    // A refused image has no handle to start, so the start column of those rows is not used.
    if (!c.loads) continue;
    EXPECT_EQ(p.StartImage(image, nullptr, nullptr), c.start);
  }
  // A size field larger than the buffer handed to LoadImage is not accepted.
  std::vector<uint8_t> cut = sim::BuildDriverImage(7, 64);
  cut.resize(32);
  EFI_HANDLE image = nullptr;
  EXPECT_TRUE(EFI_ERROR(p.LoadImage(FALSE, p.CoreImageHandle(), nullptr, cut.data(), cut.size(), &image)));

  // Driver 7 is the one driver that brings an FMP instance, so exactly one handle may carry the
  // protocol.
  EXPECT_EQ(p.HandlesWith(kFmp), std::vector<EFI_HANDLE>{fmp->Handle()});
  // A start that returns an error still counts as a run, but a refused load does not: drivers 7
  // and 8 are listed, 9 and 42 are not.
  ASSERT_EQ(drivers->Runs().size(), 2u);
  EXPECT_EQ(drivers->Runs()[0].id, 7u);
  EXPECT_EQ(drivers->Runs()[1].status, EFI_DEVICE_ERROR);
  boot.Stop();
}

// The handler returns the status it was configured with and still keeps the header, the size and a
// full copy of the bytes.
TEST(CapsuleHandler, RecordsTheCapsuleItGot) {
  auto handler = std::make_shared<sim::CapsuleHandler>(kHandlerGuid, EFI_UNSUPPORTED);
  sim::Machine machine;
  machine.AddDevice(handler);
  sim::Boot &boot = machine.PowerOn();
  std::vector<uint8_t> capsule = sim::BuildPlainCapsule(kHandlerGuid, std::vector<uint8_t>{9, 8, 7});
  VOID *iface = nullptr;
  // The handler's protocol is found under the same GUID that marks its capsules.
  ASSERT_EQ(boot.Platform().LocateProtocol(&kHandlerGuid, nullptr, &iface), EFI_SUCCESS);
  auto *proto = static_cast<sim::SIM_CAPSULE_HANDLER_PROTOCOL *>(iface);
  EXPECT_EQ(proto->Process(iface, reinterpret_cast<EFI_CAPSULE_HEADER *>(capsule.data()), capsule.size()),
            EFI_UNSUPPORTED);
  ASSERT_EQ(handler->Calls().size(), 1u);
  // 28 header bytes plus 3 body bytes.
  EXPECT_EQ(handler->Calls()[0].size, 31u);
  EXPECT_EQ(handler->Calls()[0].bytes, capsule);
  EXPECT_EQ(handler->Calls()[0].header.CapsuleImageSize, 31u);
  boot.Stop();
}

// The UI is set to fail, which shows that calls are recorded, in order, whatever status they
// return. Progress and message calls share one list and are told apart by their kind.
TEST(FirmwareUpdateUi, RecordsEveryCall) {
  auto ui = std::make_shared<sim::FirmwareUpdateUi>(EFI_DEVICE_ERROR);
  sim::Machine machine;
  machine.AddDevice(ui);
  sim::Boot &boot = machine.PowerOn();
  VOID *iface = nullptr;
  ASSERT_EQ(boot.Platform().LocateProtocol(&kUi, nullptr, &iface), EFI_SUCCESS);
  auto *proto = static_cast<FIRMWARE_UPDATE_UI_PROTOCOL *>(iface);
  UINTN a = 1, b = 1;
  EXPECT_EQ(proto->ShowProgress(1, u"Flash Update Progress", 0, 0, 0, &a, &b), EFI_DEVICE_ERROR);
  EXPECT_EQ(proto->ShowProgress(2, u"Flash Update Progress", 0, 0, 100, &a, &b), EFI_DEVICE_ERROR);
  EXPECT_EQ(proto->ShowMessage(u"Firmware Update failed", u"flash locked", 1, &a), EFI_DEVICE_ERROR);
  ASSERT_EQ(ui->Calls().size(), 3u);
  EXPECT_EQ(ui->Calls()[1].completion, 100u);
  EXPECT_EQ(ui->Calls()[1].flagOrAction, 2);
  EXPECT_EQ(ui->Calls()[2].kind, sim::UiCall::Kind::Message);
  EXPECT_EQ(ui->Calls()[2].detail, u"flash locked");
  boot.Stop();
}

// Places two capsules and checks that the HOBs hold the very addresses Place returned, in the
// order of placing. The address of the first must stay valid after the second is placed.
TEST(CapsuleMemory, CapsuleHobsPointAtStableCopies) {
  sim::CapsuleMemory memory;
  std::vector<uint8_t> a = sim::BuildPlainCapsule(kHandlerGuid, std::vector<uint8_t>(5, 1));
  std::vector<uint8_t> b = sim::FmpCapsuleBuilder().Build();
  const void *pa = memory.Place(a);
  const void *pb = memory.Place(b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pa) % 8, 0u);
  sim::Machine machine;
  // The HOBs go into the machine's list before PowerOn; the walk below reads the list that the
  // boot holds.
  memory.ReplaceHobs(machine.Hobs());
  sim::Boot &boot = machine.PowerOn();
  std::vector<const void *> found;
  const auto bytes = boot.Hobs().Bytes();
  // HOBs vary in length, so the walk steps by each header's own length. It stops at the end
  // marker, and also at a zero length, which would keep it on the same spot for ever.
  for (size_t at = 0; at + sizeof(EFI_HOB_GENERIC_HEADER) <= bytes.size();) {
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h.HobLength == 0) break;
    if (h.HobType == EFI_HOB_TYPE_UEFI_CAPSULE) {
      EFI_HOB_UEFI_CAPSULE c;
      std::memcpy(&c, bytes.data() + at, sizeof c);
      found.push_back(reinterpret_cast<const void *>(c.BaseAddress));
    }
    at += h.HobLength;
  }
  // Comparing whole vectors also catches a missing, extra or swapped HOB.
  EXPECT_EQ(found, (std::vector<const void *>{pa, pb}));
  EXPECT_EQ(std::memcmp(pb, b.data(), b.size()), 0);
  boot.Stop();
}
