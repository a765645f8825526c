#include <gtest/gtest.h>

#include <cstring>

#include "sim/devices/fmp/fmp_device.h"
#include "sim/machine/machine.h"

namespace {
constexpr EFI_GUID kFmp = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
constexpr EFI_GUID kType = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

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
    EXPECT_EQ(size, 2 * c.each);
    EXPECT_EQ(name, nullptr);        // nothing handed out with the size answer
    std::vector<uint8_t> buf(size);  // exactly sized: ASan catches a write past it
    ASSERT_EQ(p->GetImageInfo(p, &size, reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(buf.data()), &version, &count,
                              &each, &package, &name),
              EFI_SUCCESS);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(each, c.each);
    EXPECT_EQ(std::memcmp(buf.data() + 4, &kType, 16), 0);
    EXPECT_EQ(buf[c.each], 2);  // second descriptor's ImageIndex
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

TEST(FmpDevice, SetImageRecordsProgressAndAbortReason) {
  sim::FmpConfig config = TwoDescriptors(3);
  config.name = "bios";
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

  fmp->Config().setImageStatus = EFI_SUCCESS;
  Progress::seen.clear();
  reason = nullptr;
  EXPECT_EQ(p->SetImage(p, 2, image, 5, nullptr, Progress::Report, &reason), EFI_SUCCESS);
  EXPECT_EQ(reason, nullptr);
  EXPECT_EQ(Progress::seen, (std::vector<UINTN>{25, 50, 75, 100}));

  ASSERT_EQ(fmp->Records().size(), 2u);
  const sim::SetImageRecord &r = fmp->Records()[0];
  EXPECT_EQ(r.device, "bios");
  EXPECT_EQ(r.imageIndex, 1);
  EXPECT_EQ(r.image, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(r.vendorCodePresent);
  EXPECT_EQ(r.vendorCode, (std::vector<uint8_t>{0xA, 0xB, 0xC}));
  EXPECT_TRUE(r.abortReasonGiven);
  EXPECT_EQ(fmp->Records()[1].progressResults.size(), 4u);
  EXPECT_FALSE(fmp->Records()[1].vendorCodePresent);
  EXPECT_EQ(machine.Transcript().Count("fmp", "SetImage bios index="), 2u);
  boot.Stop();
}

TEST(FmpDevice, APowerCutInsideSetImageEndsTheBoot) {
  auto fmp = std::make_shared<sim::FmpDevice>(TwoDescriptors(3));
  sim::Machine machine;
  machine.AddDevice(fmp);
  fmp->SetProgressHook([&](UINTN completion) {
    if (completion == 50) machine.Current()->CutPower();
  });
  sim::Boot &boot = machine.PowerOn();
  bool returned = boot.Run([&] {
    const uint8_t image[4] = {};
    CHAR16 *reason = nullptr;
    (void)fmp->Protocol()->SetImage(fmp->Protocol(), 1, image, 4, nullptr, Progress::Report, &reason);
  });
  EXPECT_FALSE(returned);
  EXPECT_TRUE(boot.PowerCut());
  ASSERT_EQ(fmp->Records().size(), 1u);
  EXPECT_EQ(fmp->Records()[0].progressCalls, (std::vector<UINTN>{25, 50}));
  // The next boot has a fresh instance on a new handle.
  sim::Boot &next = machine.PowerOn();
  EXPECT_NE(next.Platform().ProtocolOn(fmp->Handle(), kFmp), nullptr);
  next.Stop();
}
