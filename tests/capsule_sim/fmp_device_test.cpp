/*
 * Drives the simulated firmware management device through its UEFI protocol and compares what a
 * caller gets back with what the device records. The tests configure a device, add it to a
 * machine, power it on and then call GetImageInfo or SetImage through the protocol pointer. Test
 * and machine share ownership of the device, so its configuration and records stay reachable while
 * a boot runs and after it ends. A boot that runs to its end is closed with Stop; the one that
 * loses power is not, and the next PowerOn follows directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "sim/devices/fmp/fmp_device.h"
#include "sim/machine/machine.h"

namespace {
constexpr EFI_GUID kFmp = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
constexpr EFI_GUID kType = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

// Only the first descriptor gets a type and hardware instance, and only the second an explicit
// index, so a test can tell them apart. The rest stays at the defaults, which the tests rely on:
// the first image answers to index 1 and both start at version 1.
sim::FmpConfig TwoDescriptors(uint32_t version) {
  sim::FmpConfig config;
  config.descriptorVersion = version;
  config.descriptors.resize(2);
  config.descriptors[0].imageTypeId = kType;
  config.descriptors[0].hardwareInstance = 5;
  config.descriptors[1].imageIndex = 2;
  return config;
}

struct Progress {
  // Static because the UEFI progress callback has no context argument. The list outlives a single
  // test, so clear it before comparing its contents.
  static inline std::vector<UINTN> seen;
  static EFI_STATUS EFIAPI Report(UINTN completion) {
    seen.push_back(completion);
    return EFI_DEVICE_ERROR;  // a failing display must not change the update's result
  }
};
}  // namespace

TEST(FmpDevice, GetImageInfoSizesPerDescriptorVersion) {
  struct Case {
    uint32_t version;
    // Expected bytes per descriptor. Version 2 adds a 4-byte field that alignment pads to 8,
    // giving 96; version 3 fills that padding, adds another 4-byte field and ends with an aligned
    // 8-byte one, giving 112.
    size_t each;
  } cases[] = {{1, 88}, {2, 96}, {3, 112}};
  for (const auto &c : cases) {
    auto fmp = std::make_shared<sim::FmpDevice>(TwoDescriptors(c.version));
    sim::Machine machine;
    machine.AddDevice(fmp);
    sim::Boot &boot = machine.PowerOn();
    auto *p = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL *>(boot.Platform().ProtocolOn(fmp->Handle(), kFmp));
    ASSERT_NE(p, nullptr);
    UINTN size = 0;
    UINT32 version = 0, package = 0;
    UINT8 count = 0;
    UINTN each = 0;
    CHAR16 *name = nullptr;
    EXPECT_EQ(p->GetImageInfo(p, &size, nullptr, &version, &count, &each, &package, &name), EFI_BUFFER_TOO_SMALL);
    // The size answer covers the whole array: 2 * 112 = 224 bytes for version 3.
    EXPECT_EQ(size, 2 * c.each);
    EXPECT_EQ(name, nullptr);        // nothing handed out with the size answer
    std::vector<uint8_t> buf(size);  // exactly sized: ASan catches a write past it
    ASSERT_EQ(p->GetImageInfo(p, &size, reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(buf.data()), &version, &count,
                              &each, &package, &name),
              EFI_SUCCESS);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(each, c.each);
    // ImageIndex is a single byte, and the GUID behind it is aligned to 4, hence the offset.
    EXPECT_EQ(std::memcmp(buf.data() + 4, &kType, 16), 0);
    EXPECT_EQ(buf[c.each], 2);  // second descriptor's ImageIndex
    // HardwareInstance exists only from version 3 on, as the last 8 bytes of the descriptor: 112 -
    // 8 = 104. Reading it from a shorter layout would land in the second descriptor.
    if (c.version >= 3) {
      uint64_t hw;
      std::memcpy(&hw, buf.data() + 104, 8);
      EXPECT_EQ(hw, 5u);
    }
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), u"SimPackage");
    EXPECT_EQ(boot.Platform().Memory().FreePool(name), EFI_SUCCESS);  // it came from pool
    boot.Stop();
  }
}

// Makes a failing and then a successful call on the same running device, and checks that both
// leave a record.
TEST(FmpDevice, SetImageRecordsProgressAndAbortReason) {
  sim::FmpConfig config = TwoDescriptors(3);
  config.name = "bios";
  // SetImage receives no length for the vendor code, so the device takes it from its
  // configuration. With 3, it reads the bytes 0xA, 0xB, 0xC behind the 5 image bytes.
  config.vendorCodeSize = 3;
  config.setImageStatus = EFI_ABORTED;
  config.abortReason = u"flash locked";
  auto fmp = std::make_shared<sim::FmpDevice>(config);
  sim::Machine machine;
  machine.AddDevice(fmp);
  sim::Boot &boot = machine.PowerOn();
  auto *p = fmp->Protocol();
  const uint8_t image[] = {1, 2, 3, 4, 5, 0xA, 0xB, 0xC};
  CHAR16 *reason = nullptr;
  EXPECT_EQ(p->SetImage(p, 1, image, 5, image + 5, Progress::Report, &reason), EFI_ABORTED);
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(std::u16string(reason), u"flash locked");
  EXPECT_EQ(boot.Platform().Memory().FreePool(reason), EFI_SUCCESS);

  // The configuration is read when SetImage is called, so this takes effect without another
  // power-on.
  fmp->Config().setImageStatus = EFI_SUCCESS;
  Progress::seen.clear();
  // The old pointer was just freed; without the reset, the null check below could not show that a
  // successful call gives no reason.
  reason = nullptr;
  EXPECT_EQ(p->SetImage(p, 2, image, 5, nullptr, Progress::Report, &reason), EFI_SUCCESS);
  EXPECT_EQ(reason, nullptr);
  // All four steps arrive although Report answers each with an error.
  EXPECT_EQ(Progress::seen, (std::vector<UINTN>{25, 50, 75, 100}));

  ASSERT_EQ(fmp->Records().size(), 2u);
  const sim::SetImageRecord &r = fmp->Records()[0];
  EXPECT_EQ(r.device, "bios");
  EXPECT_EQ(r.imageIndex, 1);
  EXPECT_EQ(r.image, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(r.imageSize, 5u);
  EXPECT_TRUE(r.vendorCodePresent);
  EXPECT_EQ(r.vendorCode, (std::vector<uint8_t>{0xA, 0xB, 0xC}));
  EXPECT_TRUE(r.abortReasonGiven);
  // The callback's answers are kept, one per progress step, even though they do not affect the
  // outcome.
  EXPECT_EQ(fmp->Records()[1].progressResults.size(), 4u);
  EXPECT_FALSE(fmp->Records()[1].vendorCodePresent);
  EXPECT_EQ(machine.Transcript().Count("fmp", "SetImage bios index="), 2u);
  boot.Stop();
}

TEST(FmpDevice, APowerCutInsideSetImageEndsTheBoot) {
  auto fmp = std::make_shared<sim::FmpDevice>(TwoDescriptors(3));
  sim::Machine machine;
  machine.AddDevice(fmp);
  // The hook runs inside SetImage at each progress step. It asks for the current boot at that
  // moment, because no boot exists yet when the hook is set.
  fmp->SetProgressHook([&](UINTN completion) {
    if (completion == 50) machine.Current()->CutPower();
  });
  sim::Boot &boot = machine.PowerOn();
  // The update runs inside Run so that the power cut can end it midway; the result tells whether
  // the body came back.
  bool returned = boot.Run([&] {
    const uint8_t image[4] = {};
    CHAR16 *reason = nullptr;
    (void)fmp->Protocol()->SetImage(fmp->Protocol(), 1, image, 4, nullptr, Progress::Report, &reason);
  });
  EXPECT_FALSE(returned);
  EXPECT_TRUE(boot.PowerCut());
  ASSERT_EQ(fmp->Records().size(), 1u);
  // The record is filled in as the update proceeds and survives the cut: steps 25 and 50 are
  // there, 75 and 100 were never reached.
  EXPECT_EQ(fmp->Records()[0].progressCalls, (std::vector<UINTN>{25, 50}));
  // The next boot has a fresh instance on a new handle.
  sim::Boot &next = machine.PowerOn();
  EXPECT_NE(next.Platform().ProtocolOn(fmp->Handle(), kFmp), nullptr);
  next.Stop();
}

namespace {
// The version and last-attempt fields GetImageInfo reports for descriptor `index`.
struct Reported {
  uint32_t version;
  uint32_t lastAttemptVersion;
  uint32_t lastAttemptStatus;
};
// Takes a zero-based position in the returned array, not an ImageIndex: image index 2 sits at
// position 1. The position must be below the descriptor count, and the device must use descriptor
// version 3 or later, since older layouts have no last-attempt fields.
Reported ReportedBy(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *p, size_t index) {
  UINTN size = 0;
  UINT32 descriptorVersion = 0, packageVersion = 0;
  UINT8 count = 0;
  UINTN descriptorSize = 0;
  // The size probe works with every other output left null.
  EXPECT_EQ(p->GetImageInfo(p, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(size);
  auto *info = reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(buffer.data());
  EXPECT_EQ(p->GetImageInfo(p, &size, info, &descriptorVersion, &count, &descriptorSize, &packageVersion, nullptr),
            EFI_SUCCESS);
  EFI_FIRMWARE_IMAGE_DESCRIPTOR d;
  // Steps by the descriptor size the device reported, as UEFI callers must, because the structure
  // grows between versions.
  std::memcpy(&d, buffer.data() + index * descriptorSize, sizeof d);
  return {d.Version, d.LastAttemptVersion, d.LastAttemptStatus};
}
}  // namespace

// An applied image moves its descriptor to the version it carries; a failure or refusal
// leaves the version and reports the attempt with its LAST_ATTEMPT_STATUS code.
TEST(FmpDevice, SetImageLeavesItsOutcomeInTheDescriptor) {
  struct Case {
    const char *name;
    EFI_STATUS setImageStatus;
    // When set, the device refuses with this code even though setImageStatus says success.
    std::optional<uint32_t> refuseWith;
    // When empty, the image counts as one version above the current one, so 1 becomes 2.
    std::optional<uint32_t> nextVersion;
    EFI_STATUS returned;
    Reported after;  // descriptor of image index 2, which starts at version 1
  };
  // Failures and refusals keep version 1 but still report 2 as the attempted version. Of the
  // refusals, an authentication error returns a security violation and a wrong version an
  // incompatible version; battery and dependencies both return aborted, so only the last-attempt
  // status tells those two apart.
  const Case cases[] = {
      {"applied, next version by default", EFI_SUCCESS, {}, {}, EFI_SUCCESS, {2, 2, LAST_ATTEMPT_STATUS_SUCCESS}},
      {"applied, described version", EFI_SUCCESS, {}, 0x30, EFI_SUCCESS, {0x30, 0x30, LAST_ATTEMPT_STATUS_SUCCESS}},
      {"device error", EFI_DEVICE_ERROR, {}, {}, EFI_DEVICE_ERROR, {1, 2, LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL}},
      {"out of resources",
       EFI_OUT_OF_RESOURCES,
       {},
       {},
       EFI_OUT_OF_RESOURCES,
       {1, 2, LAST_ATTEMPT_STATUS_ERROR_INSUFFICIENT_RESOURCES}},
      {"refused: auth",
       EFI_SUCCESS,
       LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR,
       {},
       EFI_SECURITY_VIOLATION,
       {1, 2, LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR}},
      {"refused: version",
       EFI_SUCCESS,
       LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION,
       {},
       EFI_INCOMPATIBLE_VERSION,
       {1, 2, LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION}},
      {"refused: battery",
       EFI_SUCCESS,
       LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_BATT,
       {},
       EFI_ABORTED,
       {1, 2, LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_BATT}},
      {"refused: dependencies",
       EFI_SUCCESS,
       LAST_ATTEMPT_STATUS_ERROR_UNSATISFIED_DEPENDENCIES,
       {},
       EFI_ABORTED,
       {1, 2, LAST_ATTEMPT_STATUS_ERROR_UNSATISFIED_DEPENDENCIES}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::FmpConfig config = TwoDescriptors(3);
    config.setImageStatus = c.setImageStatus;
    config.refuseWith = c.refuseWith;
    config.descriptors[1].nextVersion = c.nextVersion;
    auto fmp = std::make_shared<sim::FmpDevice>(config);
    sim::Machine machine;
    machine.AddDevice(fmp);
    sim::Boot &boot = machine.PowerOn();
    auto *p = fmp->Protocol();
    const uint8_t image[4] = {};
    CHAR16 *reason = nullptr;
    EXPECT_EQ(p->SetImage(p, 2, image, sizeof image, nullptr, nullptr, &reason), c.returned);
    Reported r = ReportedBy(p, 1);
    EXPECT_EQ(r.version, c.after.version);
    EXPECT_EQ(r.lastAttemptVersion, c.after.lastAttemptVersion);
    EXPECT_EQ(r.lastAttemptStatus, c.after.lastAttemptStatus);
    EXPECT_EQ(ReportedBy(p, 0).version, 1u);  // the other image is untouched
    boot.Stop();
    // The device keeps its state into the next boot.
    sim::Boot &next = machine.PowerOn();
    // The protocol is fetched again after the power-on, since the pointer from the earlier boot
    // belongs to an instance that is gone.
    EXPECT_EQ(ReportedBy(fmp->Protocol(), 1).version, c.after.version);
    next.Stop();
  }
}

// The device reads its fixed vendor code size, but not past the pool buffer the caller
// handed it.
TEST(FmpDevice, VendorCodeIsNotReadPastItsPoolBuffer) {
  sim::FmpConfig config = TwoDescriptors(3);
  // One byte more than the whole buffer below. The image takes bytes 0 to 3, so only 3 of the 8
  // vendor code bytes exist, with values 4, 5 and 6.
  config.vendorCodeSize = 8;
  auto fmp = std::make_shared<sim::FmpDevice>(config);
  sim::Machine machine;
  machine.AddDevice(fmp);
  sim::Boot &boot = machine.PowerOn();
  VOID *buffer = nullptr;
  ASSERT_EQ(boot.Platform().Memory().AllocatePool(EfiBootServicesData, 7, &buffer), EFI_SUCCESS);
  auto *bytes = static_cast<uint8_t *>(buffer);
  for (uint8_t i = 0; i < 7; ++i) bytes[i] = i;
  CHAR16 *reason = nullptr;
  EXPECT_EQ(fmp->Protocol()->SetImage(fmp->Protocol(), 1, bytes, 4, bytes + 4, nullptr, &reason), EFI_SUCCESS);
  ASSERT_EQ(fmp->Records().size(), 1u);
  EXPECT_EQ(fmp->Records()[0].vendorCode, (std::vector<uint8_t>{4, 5, 6}));
  // The shortage is flagged in the record but does not fail the update.
  EXPECT_TRUE(fmp->Records()[0].vendorCodeShort);
  // SetImage leaves ownership of the buffer with the caller.
  EXPECT_EQ(boot.Platform().Memory().FreePool(buffer), EFI_SUCCESS);
  boot.Stop();
}
