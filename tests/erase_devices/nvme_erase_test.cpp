// The NVMe pass against simulated controllers: the method per controller, the command
// packets, the order per namespace, and the Opal flow before everything.
#include <gtest/gtest.h>

#include "secure_erase/nvme_erase.h"
#include "tests/erase_devices/erase_fixture.h"

namespace erase_test {
namespace {

using sim::nvme::NvmeCommandRecord;
using sim::nvme::NvmeControllerConfig;

// Has the shape Run expects: it gets the password buffer filled inside the boot, and its status
// becomes the result of Run.
EFI_STATUS NvmePass(const UINT8 *remote) {
  return EraseNvmeDevices(remote);
}

// Sets the fields the choice of erase method depends on. OACS bit 1 announces Format NVM, so the
// default 0x0003 has it and 0x0001 does not; FNA bit 2 announces cryptographic erase, so 0x04 has
// it and 0x03 does not.
NvmeControllerConfig Controller(uint16_t vendor, uint16_t device, uint16_t subVendor, uint16_t subsystem, uint8_t fna,
                                uint16_t oacs = 0x0003) {
  NvmeControllerConfig config;
  config.pci.vendorId = vendor;
  config.pci.deviceId = device;
  config.pci.subsystemVendorId = subVendor;
  config.pci.subsystemId = subsystem;
  config.fna = fna;
  config.oacs = oacs;
  return config;
}

class NvmeErase : public EraseFixture {};

// Format NVM takes its secure erase setting in bits 11:9 of CDW10: 1 << 9 = 0x200 erases user
// data, 2 << 9 = 0x400 erases the encryption key. Both are expected, in that order.
TEST_F(NvmeErase, CryptoEraseCapableControllerGetsBothFormats) {
  auto nvme = AddNvme(Controller(0x144D, 0xA808, 0x144D, 0xA801, 0x04));
  EXPECT_EQ(Run(NvmePass), EFI_SUCCESS);
  EXPECT_EQ(nvme->CommandLines(),
            (std::vector<std::string>{"Identify nsid 1 cdw10 0x1 -> ok", "Format NVM nsid 1 cdw10 0x200 -> ok",
                                      "Format NVM nsid 1 cdw10 0x400 -> ok"}));
  const std::vector<NvmeCommandRecord> &records = nvme->Commands();
  // Each packet must mark just CDW10 as valid, and the dwords it does not use must be zero.
  for (const NvmeCommandRecord &record : records) {
    EXPECT_EQ(record.flags, CDW10_VALID);
    EXPECT_EQ(record.queueType, NVME_ADMIN_QUEUE);
    EXPECT_FALSE(record.metadata);
    for (int dw : {2, 3, 11, 12, 13, 14, 15}) EXPECT_EQ(record.cdw[dw], 0u);
  }
  // Timeouts count 100 ns units: 50000000 is 5 seconds for Identify, 36000000000 is one hour for a
  // format. Identify returns a 4096-byte page, while a format transfers no data.
  EXPECT_EQ(records[0].timeout, 50000000u);
  EXPECT_EQ(records[0].transferLength, 4096u);
  EXPECT_EQ(records[1].timeout, 36000000000ull);
  EXPECT_EQ(records[1].transferLength, 0u);
  EXPECT_EQ(Ui().calls, (std::vector<std::string>{"sweep Nvme Secure Erase in progress..."}));
  EXPECT_TRUE(nvme->AllErased());
}

// Three checks decide the method. Without OACS bit 1 nothing is formatted. 8086:2522 with
// subsystem 8086:3806 or 8086:3807 gets the user-data erase alone, whatever FNA says. Any other
// controller here needs FNA bit 2 and then gets both formats; without it the pass returns
// EFI_UNSUPPORTED.
TEST_F(NvmeErase, MethodFollowsTheControllerRule) {
  struct Case {
    const char *name;
    NvmeControllerConfig config;
    EFI_STATUS status;
    std::vector<uint8_t> formats;  // SES in order
  } cases[] = {
      {"listed subsystem 3807", Controller(0x8086, 0x2522, 0x8086, 0x3807, 0x04), EFI_SUCCESS, {1}},
      {"listed subsystem 3806 without FNA", Controller(0x8086, 0x2522, 0x8086, 0x3806, 0x00), EFI_SUCCESS, {1}},
      {"other subsystem 3808", Controller(0x8086, 0x2522, 0x8086, 0x3808, 0x04), EFI_SUCCESS, {1, 2}},
      {"other subsystem 3808 without FNA", Controller(0x8086, 0x2522, 0x8086, 0x3808, 0x00), EFI_UNSUPPORTED, {}},
      {"other subsystem vendor", Controller(0x8086, 0x2522, 0x1028, 0x3807, 0x00), EFI_UNSUPPORTED, {}},
      {"FNA bit 2 clear", Controller(0x144D, 0xA808, 0x144D, 0xA801, 0x03), EFI_UNSUPPORTED, {}},
      {"OACS bit 1 clear", Controller(0x144D, 0xA808, 0x144D, 0xA801, 0x04, 0x0001), EFI_UNSUPPORTED, {}},
      {"OACS bit 1 clear, listed", Controller(0x8086, 0x2522, 0x8086, 0x3807, 0x04, 0x0001), EFI_UNSUPPORTED, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Devices stay on the machine from one Run to the next, so each row needs a new one; a
    // controller left from an earlier row could decide the status.
    Fresh();
    auto nvme = AddNvme(c.config);
    EXPECT_EQ(Run(NvmePass), c.status);
    std::vector<uint8_t> formats;
    for (auto &[nsid, ses] : nvme->Formats()) formats.push_back(ses);
    EXPECT_EQ(formats, c.formats);
    EXPECT_EQ(nvme->AllErased(), !c.formats.empty());
    bool subsystemRead = false;
    // The subsystem IDs start at offset 0x2C of PCI configuration space. In these rows a read
    // there is expected for 8086:2522 alone, where the method depends on them.
    for (const std::string &read : nvme->PciIo().ConfigReads()) subsystemRead |= read.rfind("0x2c/2", 0) == 0;
    EXPECT_EQ(subsystemRead, c.config.pci.vendorId == 0x8086 && c.config.pci.deviceId == 0x2522);
  }
}

// Without PciIo the vendor and device IDs cannot be read, so no method can be chosen and nothing
// may be formatted.
TEST_F(NvmeErase, NoPciIoOnTheControllerIsUnsupported) {
  NvmeControllerConfig config;
  config.pciIo = false;
  auto nvme = AddNvme(config);
  EXPECT_EQ(Run(NvmePass), EFI_UNSUPPORTED);
  EXPECT_TRUE(nvme->Formats().empty());
}

// Status 0x2 is Invalid Field in Command. The retry changes the namespace ID of Identify alone;
// the formats must still name namespace 1, not the 0 that worked for Identify.
TEST_F(NvmeErase, IdentifyRefusedWithTheNamespaceIsRetriedWithZero) {
  NvmeControllerConfig config;
  config.identifyControllerNeedsNsidZero = true;
  auto nvme = AddNvme(config);
  EXPECT_EQ(Run(NvmePass), EFI_SUCCESS);
  EXPECT_EQ(nvme->CommandLines(),
            (std::vector<std::string>{"Identify nsid 1 cdw10 0x1 -> status 0x2", "Identify nsid 0 cdw10 0x1 -> ok",
                                      "Format NVM nsid 1 cdw10 0x200 -> ok", "Format NVM nsid 1 cdw10 0x400 -> ok"}));
}

TEST_F(NvmeErase, IdentifyFailingTwiceEndsThePass) {
  auto nvme = AddNvme();
  nvme->Faults().reply = [](const NvmeCommandRecord &, uint8_t *, uint32_t) -> std::optional<uint8_t> {
    return sim::nvme::sc::kInvalidField;
  };
  EXPECT_EQ(Run(NvmePass), EFI_DEVICE_ERROR);
  // The two commands are the first Identify and its retry with namespace 0. No sweep is drawn,
  // because the failure comes before a format starts.
  EXPECT_EQ(nvme->Commands().size(), 2u);
  EXPECT_TRUE(Ui().calls.empty());
}

TEST_F(NvmeErase, TwoNamespacesTwoControllersInOrder) {
  NvmeControllerConfig config;
  config.namespaces = NvmeControllerConfig::Namespaces(2);
  auto first = AddNvme(config);
  // AddNvme takes the configuration by value, so renaming it here leaves the first controller as
  // it was.
  config.name = "nvme1";
  auto second = AddNvme(config);
  EXPECT_EQ(Run(NvmePass), EFI_SUCCESS);
  for (auto *nvme : {first.get(), second.get()}) {
    EXPECT_EQ(nvme->CommandLines(),
              (std::vector<std::string>{"Identify nsid 1 cdw10 0x1 -> ok", "Format NVM nsid 1 cdw10 0x200 -> ok",
                                        "Format NVM nsid 1 cdw10 0x400 -> ok", "Identify nsid 2 cdw10 0x1 -> ok",
                                        "Format NVM nsid 2 cdw10 0x200 -> ok", "Format NVM nsid 2 cdw10 0x400 -> ok"}));
    EXPECT_TRUE(nvme->AllErased());
  }
  // One sweep per namespace, not per format: 2 controllers with 2 namespaces each give 4.
  EXPECT_EQ(Ui().Count("sweep Nvme Secure Erase in progress..."), 4u);
  std::vector<std::string> lines = boot_->Transcript().Lines("nvme");
  // Each controller receives 6 commands, so entry 6 is the first one of the second controller, and
  // the first controller was finished before it.
  EXPECT_EQ(lines[0].rfind("nvme0:", 0), 0u);
  EXPECT_EQ(lines[6].rfind("nvme1:", 0), 0u);
}

TEST_F(NvmeErase, FailuresEndThePass) {
  {
    auto nvme = AddNvme();
    // An empty optional leaves the command to the model, so Identify succeeds and just the format
    // fails.
    nvme->Faults().reply = [](const NvmeCommandRecord &record, uint8_t *, uint32_t) -> std::optional<uint8_t> {
      if (record.opcode == NVME_ADMIN_FORMAT_NVM) return sim::nvme::sc::kInvalidField;
      return std::nullopt;
    };
    EXPECT_EQ(Run(NvmePass), EFI_DEVICE_ERROR);
    EXPECT_EQ(nvme->Commands().size(), 2u);  // no crypto erase after a failed user-data erase
  }
  Fresh();
  auto nvme = AddNvme();
  // A failing namespace walk must come back as an error, not be taken for the end of the list,
  // which would report success with nothing erased.
  nvme->Faults().getNextNamespace = EFI_DEVICE_ERROR;
  EXPECT_EQ(Run(NvmePass), EFI_DEVICE_ERROR);
  EXPECT_TRUE(nvme->Commands().empty());
}

TEST_F(NvmeErase, NoControllerIsSuccess) {
  EXPECT_EQ(Run(NvmePass), EFI_SUCCESS);
}

// A locked Opal namespace whose admin password is refused: no NVMe command at all.
TEST_F(NvmeErase, OpalFailureComesFirst) {
  auto nvme = AddNvme();
  auto tper = AddTper();
  nvme->AttachTper(1, *tper);
  // The model holds the password in the order the drive receives it. "wrong" arrives as "gnorw",
  // which does not match.
  tper->Model().MakeLocked({'o', 'w', 'n', 'e', 'r'});
  EXPECT_EQ(Run(NvmePass, "wrong"), EFI_ACCESS_DENIED);
  EXPECT_TRUE(nvme->Commands().empty());
  EXPECT_FALSE(nvme->UserDataErased(1));
}

TEST_F(NvmeErase, LockedOpalNamespaceIsRevertedThenFormatted) {
  auto nvme = AddNvme();
  auto tper = AddTper();
  nvme->AttachTper(1, *tper);
  tper->Model().MakeLocked({'r', 'e', 'n', 'w', 'o'});  // "owner" as the drive receives it
  EXPECT_EQ(Run(NvmePass, "owner"), EFI_SUCCESS);
  EXPECT_FALSE(tper->Model().LockingSpActive());
  // A revert puts the SID PIN back to the MSID, so this shows that the owner's password is gone
  // from the drive.
  EXPECT_EQ(tper->Model().SidPin(), tper->Model().Config().msid);
  EXPECT_TRUE(nvme->UserDataErased(1));
  EXPECT_EQ(nvme->Formats().size(), 2u);
  // Both byte orders are searched, because reversing the password for the drive creates a second
  // form of it in memory.
  ExpectNoSecrets({"owner", "renwo", std::string(32, 'M')});
}

}  // namespace
}  // namespace erase_test
