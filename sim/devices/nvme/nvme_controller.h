// An NVMe controller as the platform's NVMe driver presents it: one handle with
// EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL and the controller's EFI_PCI_IO_PROTOCOL (vendor, device
// and subsystem IDs), namespaces with user data that survives resets, and one child handle
// per namespace (its NVMe() device path) on which a TPer can sit.
//
// Admin commands, as the NVMe base specification gives them:
// - Identify (06h): CNS 00h namespace data (NSZE, NCAP, NUSE, NLBAF, FLBAS, LBA format 0),
//   CNS 01h controller data (VID, SSVID, SN, MN, FR, VER, OACS, NN, FNA, ...), CNS 02h the
//   active namespace list. A controller may be set to refuse CNS 01h with a namespace ID
//   other than 0 (Invalid Field in Command).
// - Format NVM (80h): SES 0 (no secure erase), 1 (user data erase), 2 (cryptographic erase,
//   Invalid Field in Command when FNA bit 2 is clear); with FNA bit 0 set a format applies to
//   every namespace. Refused with Invalid Command Opcode when OACS bit 1 is clear.
// A command that fails sets the completion's status field and returns EFI_DEVICE_ERROR, as
// the platform's driver does. Every command goes into the transcript (source "nvme").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/protocols/nvm_express_pass_thru.h"
#include "sim/devices/pci_io/pci_io_function.h"
#include "sim/devices/tper/tper_device.h"
#include "sim/machine/machine.h"

namespace sim::nvme {

using Bytes = std::vector<uint8_t>;

struct NvmeNamespaceConfig {
  uint32_t id = 1;
  uint64_t blocks = 1u << 21;
  uint8_t lbaDataSizeShift = 9;  // 512-byte blocks
  size_t userDataSize = 4096;
};

// A mass storage / NVM / NVMe class function.
inline pci_io::PciIoConfig NvmePciFunction(uint16_t vendorId = 0x144D, uint16_t deviceId = 0xA808) {
  pci_io::PciIoConfig config;
  config.vendorId = vendorId;
  config.deviceId = deviceId;
  config.classCode[0] = 0x02;
  config.classCode[1] = 0x08;
  config.classCode[2] = 0x01;
  return config;
}

struct NvmeControllerConfig {
  std::string name = "nvme0";
  pci_io::PciIoConfig pci = NvmePciFunction();
  bool pciIo = true;  // EFI_PCI_IO_PROTOCOL on the controller handle
  std::string serial = "SIMNVME0000000000001";
  std::string model = "SIMULATED NVME SSD";
  std::string firmware = "1.0";
  uint16_t oacs = 0x0003;  // security send/receive, Format NVM
  uint8_t fna = 0x04;      // cryptographic erase supported
  bool identifyControllerNeedsNsidZero = false;
  uint64_t formatUs = 500000;  // per Format NVM
  std::vector<NvmeNamespaceConfig> namespaces = {NvmeNamespaceConfig{}};
  // Namespaces 1..count with the default size.
  static std::vector<NvmeNamespaceConfig> Namespaces(uint32_t count) {
    std::vector<NvmeNamespaceConfig> list(count);
    for (uint32_t i = 0; i < count; ++i) list[i].id = i + 1;
    return list;
  }
};

// NVMe status codes (generic command status) and what the completion carries.
namespace sc {
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kInvalidOpcode = 0x01;
constexpr uint8_t kInvalidField = 0x02;
constexpr uint8_t kInvalidNamespace = 0x0B;
}  // namespace sc

struct NvmeCommandRecord {
  uint8_t opcode = 0;
  uint32_t nsid = 0;          // in the command
  uint32_t passThruNsid = 0;  // given to PassThru
  uint8_t flags = 0;
  uint32_t cdw[16] = {};  // 2, 3 and 10-15 as sent
  uint8_t queueType = 0;
  uint64_t timeout = 0;
  uint32_t transferLength = 0;
  bool metadata = false;
  uint8_t statusCode = 0;
  EFI_STATUS status = EFI_SUCCESS;
  std::string Text() const;
};

struct NvmeFaults {
  // Seen before each command runs; return a status code to fail it with (nothing done).
  std::function<std::optional<uint8_t>(const NvmeCommandRecord &, uint8_t *buffer, uint32_t length)> reply;
  std::optional<EFI_STATUS> getNextNamespace;
};

class NvmeController : public Device {
 public:
  explicit NvmeController(NvmeControllerConfig config = {});
  ~NvmeController() override;

  std::string Name() const override { return config_.name; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  const NvmeControllerConfig &Config() const { return config_; }
  NvmeControllerConfig &MutableConfig() { return config_; }
  Bytes &UserData(uint32_t nsid) { return *userData_.at(nsid); }
  bool UserDataErased(uint32_t nsid) const;
  bool AllErased() const;
  // Format NVM runs per namespace, with their SES in order.
  const std::vector<std::pair<uint32_t, uint8_t>> &Formats() const { return formats_; }

  // A TPer on the namespace's handle, guarding the namespace's data (add the TPer to the
  // machine after the controller).
  void AttachTper(uint32_t nsid, tper::TperDevice &tper);

  EFI_HANDLE Handle() const { return handle_; }
  EFI_HANDLE NamespaceHandle(uint32_t nsid) const;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *Protocol();
  pci_io::PciIoFunction &PciIo() { return *pciIo_; }

  NvmeFaults &Faults() { return faults_; }
  const std::vector<NvmeCommandRecord> &Commands() const { return commands_; }
  std::vector<std::string> CommandLines() const;
  void ClearCommands() { commands_.clear(); }
  void SetCommandHook(std::function<void(const NvmeCommandRecord &)> hook) { hook_ = std::move(hook); }

  Bytes IdentifyController() const;
  Bytes IdentifyNamespace(uint32_t nsid) const;

  struct Instance;
  EFI_STATUS PassThru(uint32_t nsid, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet);
  EFI_STATUS GetNextNamespace(uint32_t *nsid);
  EFI_STATUS BuildDevicePath(uint32_t nsid, EFI_DEVICE_PATH_PROTOCOL **path);
  EFI_STATUS GetNamespace(EFI_DEVICE_PATH_PROTOCOL *path, uint32_t *nsid);

 private:
  const NvmeNamespaceConfig *Namespace(uint32_t nsid) const;
  uint8_t Execute(NvmeCommandRecord &record, uint8_t *buffer, uint32_t length, uint64_t *busyUs);

  NvmeControllerConfig config_;
  std::unique_ptr<Instance> instance_;
  std::unique_ptr<pci_io::PciIoFunction> pciIo_;
  std::map<uint32_t, Bytes> ownData_;
  std::map<uint32_t, Bytes *> userData_;  // a TPer's on a self-encrypting namespace
  std::vector<std::pair<uint32_t, uint8_t>> formats_;
  NvmeFaults faults_;
  std::vector<NvmeCommandRecord> commands_;
  std::function<void(const NvmeCommandRecord &)> hook_;
  Boot *boot_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::map<uint32_t, EFI_HANDLE> namespaceHandles_;
  std::map<uint32_t, Bytes> namespacePaths_;
};

}  // namespace sim::nvme
