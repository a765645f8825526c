// Which FMP instances receive a payload, and the drivers a capsule carries.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/capsule_update/capsule_fixture.h"

namespace capsule_test {
namespace {

const EFI_GUID kType = sim::TestGuid(0x7E);
const EFI_GUID kOtherType = sim::TestGuid(0x7F);
constexpr EFI_GUID kFmpProtocolGuid = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;

struct InstanceCase {
  const char *name;
  sim::FmpPayload payload;
  std::vector<std::string> updated;  // in handle order
  EFI_STATUS recorded;
};

// A version 1 header (32 bytes) has no hardware instance: the image that follows it
// starts with the number 5 where a version 2 header would hold the instance, and still
// counts as instance 0; SetImage gets the whole image from byte 32.
sim::FmpPayload VersionOnePayload() {
  sim::FmpPayload payload = Payload(kType, 1, 0, 72);
  uint64_t five = 5;
  std::memcpy(payload.image.data(), &five, sizeof five);
  return payload;
}

// Descriptor versions 1 and 2 carry no hardware instance; only version 3 descriptors are
// compared against a wanted instance other than 0.
TEST(FindFmpInstance, HardwareInstanceAndDescriptorVersionRules) {
  const InstanceCase cases[] = {
      {"any instance", Payload(kType, 3, 0), {"v1", "v2", "v3hw5", "v3hw7"}, EFI_SUCCESS},
      {"instance 5, header v2", Payload(kType, 2, 5), {"v3hw5"}, EFI_SUCCESS},
      {"instance 7, header v3", Payload(kType, 3, 7), {"v3hw7"}, EFI_SUCCESS},
      {"instance 9", Payload(kType, 2, 9), {}, EFI_NOT_FOUND},
      {"header v1", VersionOnePayload(), {"v1", "v2", "v3hw5", "v3hw7"}, EFI_SUCCESS},
      {"other type", Payload(sim::TestGuid(0x99)), {}, EFI_NOT_FOUND},
  };
  for (const InstanceCase &c : cases) {
    SCOPED_TRACE(c.name);
    CapsuleMachine m;
    std::vector<std::shared_ptr<sim::FmpDevice>> devices = {
        m.AddFmp("v1", kType, 1, 5), m.AddFmp("v2", kType, 2, 5), m.AddFmp("v3hw5", kType, 3, 5),
        m.AddFmp("v3hw7", kType, 3, 7), m.AddFmp("other", kOtherType, 3, 5)};
    std::vector<std::string> order;
    for (auto &device : devices) {
      device->SetEnterHook([&order, name = device->Name()](const sim::SetImageRecord &) { order.push_back(name); });
    }
    m.AddHobCapsule(FmpCapsule({c.payload}));
    RunOutcome run = m.Run();
    ASSERT_TRUE(run.reset.has_value());
    EXPECT_EQ(order, c.updated);
    for (auto &device : devices) {
      for (const auto &record : device->Records()) EXPECT_EQ(record.image, ExpectedImage(c.payload));
    }
    auto records = m.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, c.recorded);
    if (c.recorded == EFI_NOT_FOUND) {
      EXPECT_EQ(records[0].bytes, 72u);  // no file name, no target
    }
  }
}

// Every match is tried; the record keeps the status of the last attempt. Instances whose
// GetImageInfo misbehaves are passed over.
TEST(FindFmpInstance, LastAttemptIsRecordedAndMisbehavingInstancesSkipped) {
  struct Case {
    const char *name;
    EFI_STATUS first, second;
    EFI_STATUS recorded;
  };
  const Case cases[] = {
      {"second fails", EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"first fails", EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CapsuleMachine m;
    sim::FmpConfig noSize;
    noSize.name = "no-size";
    noSize.descriptors[0].imageTypeId = kType;
    noSize.getImageInfoFirstStatus = EFI_SUCCESS;
    auto skipped1 = m.AddFmp(noSize);
    sim::FmpConfig failing = noSize;
    failing.name = "second-call-fails";
    failing.getImageInfoFirstStatus.reset();
    failing.getImageInfoSecondStatus = EFI_DEVICE_ERROR;
    auto skipped2 = m.AddFmp(failing);
    auto first = m.AddFmp("first", kType);
    auto second = m.AddFmp("second", kType);
    first->Config().setImageStatus = c.first;
    second->Config().setImageStatus = c.second;
    m.AddHobCapsule(FmpCapsule({Payload(kType)}));

    RunOutcome run = m.Run();
    ASSERT_TRUE(run.reset.has_value());
    EXPECT_TRUE(skipped1->Records().empty());
    EXPECT_TRUE(skipped2->Records().empty());
    EXPECT_EQ(first->Records().size(), 1u);
    EXPECT_EQ(second->Records().size(), 1u);
    auto records = m.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, c.recorded);
  }
}

// CapsuleTarget is the platform's text of the first matching instance's device path, and
// empty when there is no such instance, it has no path, or the platform has no text
// protocol.
TEST(CapsuleTarget, PlatformTextOfTheFirstMatchingInstance) {
  struct Case {
    const char *name;
    bool textProtocol;
    bool installPath;
    EFI_GUID payloadType;
    std::u16string target;
  };
  const Case cases[] = {
      {"text protocol", true, true, kType, u"PciRoot(0x0)/Pci(0x1F,0x0)"},
      {"no text protocol", false, true, kType, u""},
      {"instance without path", true, false, kType, u""},
      {"no matching instance", true, true, kOtherType, u""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CapsuleMachine m(c.textProtocol);
    sim::FmpConfig config;
    config.name = "fmp";
    config.descriptors[0].imageTypeId = kType;
    config.devicePath = sim::DevicePathBuilder().PciRoot().Pci(0x1F, 0).Build();
    config.installDevicePath = c.installPath;
    m.AddFmp(config);
    m.AddFmp("second", kType);  // matches too, but only the first names the target
    m.AddHobCapsule(FmpCapsule({Payload(c.payloadType)}));
    RunOutcome run = m.Run();
    ASSERT_TRUE(run.reset.has_value());
    auto records = m.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, c.target);
    EXPECT_EQ(records[0].totalSize, 68 + 2 + (c.target.size() + 1) * 2);
    if (m.pathToText && !c.target.empty()) {
      ASSERT_EQ(m.pathToText->Calls().size(), 1u);
      EXPECT_FALSE(m.pathToText->Calls()[0].displayOnly);
      EXPECT_FALSE(m.pathToText->Calls()[0].allowShortcuts);
    }
  }
}

// The FMP instance a capsule-carried driver installs when it starts.
std::shared_ptr<sim::FmpDevice> CarriedFmp() {
  sim::FmpConfig carried;
  carried.name = "carried";
  carried.descriptors[0].imageTypeId = kType;
  return std::make_shared<sim::FmpDevice>(carried);
}

// Drivers carried in a capsule are loaded and started in order (one that fails is passed
// over); the FMP instances they installed get the payload and are removed again, while the
// platform's own instance stays.
TEST(EmbeddedDrivers, StartedAndTheirInstancesRemoved) {
  CapsuleMachine m;
  auto platformFmp = m.AddFmp("platform", kOtherType);
  auto carriedFmp = CarriedFmp();
  m.drivers->Add(sim::CapsuleDriverConfig{.id = 1, .fmps = {}, .startStatus = EFI_LOAD_ERROR});
  m.drivers->Add(sim::CapsuleDriverConfig{.id = 2, .fmps = {}, .refuseLoad = true});
  m.drivers->Add(sim::CapsuleDriverConfig{.id = 3, .fmps = {carriedFmp}});

  sim::FmpPayload payload = Payload(kType);
  sim::FmpCapsuleBuilder builder;
  builder.AddDriver(sim::BuildDriverImage(1))
      .AddDriver(sim::BuildDriverImage(2))
      .AddDriver(sim::BuildDriverImage(3, 200));
  builder.AddPayload(payload);
  m.PutDiskCapsule(u"DRIVERS.CAP", builder.Build());

  std::vector<EFI_HANDLE> remaining;
  EFI_HANDLE platformHandle = nullptr;
  RunOutcome run = m.Run([&](sim::Boot &boot) {
    remaining = boot.Platform().HandlesWith(kFmpProtocolGuid);
    platformHandle = platformFmp->Handle();
  });
  ASSERT_TRUE(run.returned);  // capsules from disk are applied without a reset
  EXPECT_EQ(run.leaks, "");
  ASSERT_EQ(m.drivers->Runs().size(), 2u);
  EXPECT_EQ(m.drivers->Runs()[0].id, 1u);
  EXPECT_EQ(m.drivers->Runs()[1].id, 3u);
  ASSERT_EQ(carriedFmp->Records().size(), 1u);
  EXPECT_EQ(carriedFmp->Records()[0].image, ExpectedImage(payload));
  EXPECT_TRUE(platformFmp->Records().empty());

  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0], platformHandle);

  auto records = m.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fileName, u"DRIVERS.CAP");
  EXPECT_EQ(records[0].status, EFI_SUCCESS);
}

// Drivers and no payloads: drivers run, nothing is recorded, their instances go again.
TEST(EmbeddedDrivers, CapsuleWithoutPayloads) {
  CapsuleMachine m;
  auto carriedFmp = CarriedFmp();
  m.drivers->Add(sim::CapsuleDriverConfig{.id = 4, .fmps = {carriedFmp}});
  m.PutDiskCapsule(u"NOPAYLD.CAP", sim::FmpCapsuleBuilder().AddDriver(sim::BuildDriverImage(4)).Build());
  size_t left = 99;
  RunOutcome run = m.Run([&](sim::Boot &boot) { left = boot.Platform().HandlesWith(kFmpProtocolGuid).size(); });
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(run.leaks, "");
  ASSERT_EQ(m.drivers->Runs().size(), 1u);
  EXPECT_TRUE(m.Records().empty());
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(m.esp->Exists(u"\\EFI\\UpdateCapsule\\NOPAYLD.CAP"));
}

}  // namespace
}  // namespace capsule_test

namespace capsule_test {
namespace {

// No pool for the payload copy: nothing reaches SetImage and the record says so.
TEST(PayloadCopy, OutOfPoolIsRecorded) {
  CapsuleMachine m;
  auto fmp = m.AddFmp("fmp", kType);
  m.AddHobCapsule(FmpCapsule({Payload(kType, 2, 0, 64 * 1024)}));
  m.beforeProcess = [](sim::Boot &boot) { boot.Platform().Memory().FailSizeAtLeast(64 * 1024); };
  RunOutcome run = m.Run();
  ASSERT_TRUE(run.reset.has_value());
  EXPECT_TRUE(fmp->Records().empty());
  auto records = m.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, EFI_OUT_OF_RESOURCES);
}

// Every allocation of a run in turn fails: the run still returns, frees what it took,
// and never reports an update that did not happen.
TEST(PayloadCopy, EveryAllocationFailureIsSurvived) {
  for (uint64_t n = 1;; n++) {
    SCOPED_TRACE(n);
    CapsuleMachine m;
    auto carriedFmp = CarriedFmp();
    m.drivers->Add(sim::CapsuleDriverConfig{.id = 1, .fmps = {carriedFmp}});
    sim::FmpCapsuleBuilder builder;
    builder.AddDriver(sim::BuildDriverImage(1)).AddPayload(Payload(kType));
    m.PutDiskCapsule(u"CAP.BIN", builder.Build());
    uint64_t failed = 0;
    m.beforeProcess = [n](sim::Boot &boot) { boot.Platform().Memory().FailNth(n); };
    RunOutcome run = m.Run([&failed](sim::Boot &boot) { failed = boot.Platform().Memory().FailedAllocations(); });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(run.leaks, "");
    for (const auto &record : m.Records()) {
      if (record.status == EFI_SUCCESS) {
        EXPECT_EQ(carriedFmp->Records().size(), 1u);
      }
    }
    if (failed == 0) {  // the run needed fewer than n allocations
      EXPECT_GT(n, 10u);
      break;
    }
    ASSERT_LT(n, 500u);
  }
}

}  // namespace
}  // namespace capsule_test

namespace capsule_test {
namespace {

// SetImage gets the payload's own image index and the vendor code exactly when the item
// carries one; the record copies the index.
TEST(PayloadHandOver, ImageIndexAndVendorCode) {
  struct Case {
    const char *name;
    uint8_t imageIndex;
    std::vector<uint8_t> vendorCode;
  };
  const Case cases[] = {
      {"index 3 with vendor code", 3, {0xC1, 0xC2, 0xC3, 0xC4}},
      {"index 200 without vendor code", 200, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CapsuleMachine m;
    sim::FmpConfig config;
    config.name = "fmp";
    config.descriptors[0].imageTypeId = kType;
    config.vendorCodeSize = 4;
    auto fmp = m.AddFmp(config);
    sim::FmpPayload payload = Payload(kType);
    payload.imageIndex = c.imageIndex;
    payload.vendorCode = c.vendorCode;
    m.PutDiskCapsule(u"IDX.CAP", FmpCapsule({payload}));
    RunOutcome run = m.Run();
    ASSERT_TRUE(run.returned);
    ASSERT_EQ(fmp->Records().size(), 1u);
    const sim::SetImageRecord &r = fmp->Records()[0];
    EXPECT_EQ(r.imageIndex, c.imageIndex);
    EXPECT_EQ(r.image, ExpectedImage(payload));
    EXPECT_EQ(r.vendorCodePresent, !c.vendorCode.empty());
    if (!c.vendorCode.empty()) {
      EXPECT_EQ(r.vendorCode, c.vendorCode);
    }
    auto records = m.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].imageIndex, c.imageIndex);
  }
}

// No pool for an instance's descriptors ends the search: no later instance is asked, and
// the record says why nothing was updated.
TEST(FindFmpInstance, DescriptorAllocationFailureEndsTheSearch) {
  CapsuleMachine m;
  std::vector<std::shared_ptr<sim::FmpDevice>> devices;
  for (const char *name : {"first", "second"}) {
    sim::FmpConfig config;
    config.name = name;
    config.descriptors.assign(12, sim::FmpDescriptorConfig{});  // 12 * 112 bytes of descriptors
    config.descriptors[0].imageTypeId = kType;
    devices.push_back(m.AddFmp(config));
  }
  m.PutDiskCapsule(u"CAP.BIN", FmpCapsule({Payload(kType)}));
  m.beforeProcess = [](sim::Boot &boot) { boot.Platform().Memory().FailSizeAtLeast(12 * 112); };
  RunOutcome run = m.Run();
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(run.leaks, "");
  EXPECT_TRUE(devices[0]->Records().empty());
  EXPECT_TRUE(devices[1]->Records().empty());
  EXPECT_EQ(devices[1]->GetImageInfoCalls(), 0u);
  auto records = m.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, EFI_OUT_OF_RESOURCES);
}

}  // namespace
}  // namespace capsule_test
