/*
 * Models an NVMe controller behind the NVM Express pass-through protocol, with a small block of
 * user data per namespace that shows whether an erase took place. Protocol calls enter through
 * static thunks that check pointers and pass on to the controller. PassThru turns the packet into
 * a record, lets an injected reply or Execute decide the completion code, then charges the busy
 * time and logs the record. Identify data and command checks read the same configuration, so what
 * the controller reports is what it accepts. Handles last for one boot, while user data and the
 * command log carry over.
 */
#include "sim/devices/nvme/nvme_controller.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sstream>

#include "common/uefi/device_path.h"
#include "sim/devices/pass_thru/pass_thru_controller.h"

namespace sim::nvme {

// protocol must stay the first member: callers pass a pointer to it, and Self casts that pointer
// back to the whole Instance to reach the controller.
struct NvmeController::Instance {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL protocol;
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode;
  NvmeController *self;
};

namespace {

constexpr EFI_GUID gNvmePassThruGuid = EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID;

constexpr uint8_t kOpIdentify = 0x06;
constexpr uint8_t kOpFormatNvm = 0x80;
// Any value but zero would do, since zero is what UserDataErased takes for erased.
constexpr uint8_t kUserDataPattern = 0x5A;

NvmeController *Self(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This) {
  static_assert(offsetof(NvmeController::Instance, protocol) == 0);
  return reinterpret_cast<NvmeController::Instance *>(This)->self;
}

EFI_STATUS EFIAPI PassThruThunk(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event) {
  // The thunks refuse null pointers, so the methods behind them dereference their arguments
  // without checking again.
  if (This == nullptr || Packet == nullptr) return EFI_INVALID_PARAMETER;
  return Self(This)->PassThru(NamespaceId, Packet);
}
EFI_STATUS EFIAPI GetNextNamespaceThunk(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId) {
  if (This == nullptr || NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  return Self(This)->GetNextNamespace(NamespaceId);
}
EFI_STATUS EFIAPI BuildDevicePathThunk(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                                       EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (This == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  return Self(This)->BuildDevicePath(NamespaceId, DevicePath);
}
EFI_STATUS EFIAPI GetNamespaceThunk(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                    UINT32 *NamespaceId) {
  if (This == nullptr || DevicePath == nullptr || NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  return Self(This)->GetNamespace(DevicePath, NamespaceId);
}

void Put16(Bytes &b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
// Low byte first, as NVMe data structures need it: 0x00010400 is stored as 00 04 01 00. The caller
// makes sure the bytes lie inside the buffer.
void Put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void Put64(Bytes &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// ASCII, space padded, first character first.
void PutString(Bytes &b, size_t at, size_t size, const std::string &text) {
  // Text longer than the field is cut, and no terminator is written.
  for (size_t i = 0; i < size; ++i) b[at + i] = uint8_t(i < text.size() ? text[i] : ' ');
}

// NVMe() node: namespace ID and an IEEE EUI-64 derived from it.
constexpr uint16_t kNamespaceNodeLength = 16;
// The node length includes the 4-byte node header, which leaves 12 bytes of data: the namespace ID
// in bytes 0 to 3 and the EUI-64 in bytes 4 to 11. Namespace 1 gives 01 00 00 00, then 5A, six
// zeros and 01.
Bytes NamespacePath(uint32_t nsid) {
  Bytes data(kNamespaceNodeLength - 4, 0);
  std::memcpy(&data[0], &nsid, 4);
  data[4] = 0x5A;
  data[11] = uint8_t(nsid);
  return pass_thru::MessagingNodePath(MSG_NVME_NAMESPACE_DP, data);
}

std::string OpcodeName(uint8_t opcode) {
  if (opcode == kOpIdentify) return "Identify";
  if (opcode == kOpFormatNvm) return "Format NVM";
  std::ostringstream out;
  out << "opcode 0x" << std::hex << unsigned(opcode);
  return out.str();
}

}  // namespace

// Gives one log line, such as "Format NVM nsid 1 cdw10 0x200 -> ok". A nonzero completion code is
// named first; "failed" is left for a command that completed with code 0 but whose EFI status is
// an error all the same.
std::string NvmeCommandRecord::Text() const {
  std::ostringstream out;
  out << OpcodeName(opcode) << " nsid " << passThruNsid << " cdw10 0x" << std::hex << std::uppercase << cdw[10]
      << std::dec;
  if (statusCode != 0) {
    out << " -> status 0x" << std::hex << unsigned(statusCode);
  } else if (status != EFI_SUCCESS) {
    out << " -> failed";
  } else {
    out << " -> ok";
  }
  return out.str();
}

NvmeController::NvmeController(NvmeControllerConfig config)
    : config_(std::move(config)), instance_(std::make_unique<Instance>()) {
  instance_->protocol.Mode = &instance_->mode;
  instance_->protocol.PassThru = PassThruThunk;
  instance_->protocol.GetNextNamespace = GetNextNamespaceThunk;
  instance_->protocol.BuildDevicePath = BuildDevicePathThunk;
  instance_->protocol.GetNamespace = GetNamespaceThunk;
  // Non-blocking I/O is not among the attributes, in line with PassThru, which finishes a command
  // before it returns.
  instance_->mode.Attributes = EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL |
                               EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL |
                               EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
  instance_->mode.IoAlign = 4;
  // The same version as the VER field in IdentifyController; change the two together.
  instance_->mode.NvmeVersion = 0x00010400;
  // The instance points back at this object, so the controller must stay at its address while the
  // protocol is in use.
  instance_->self = this;
  pciIo_ = std::make_unique<pci_io::PciIoFunction>(config_.pci);
  for (const NvmeNamespaceConfig &ns : config_.namespaces) {
    ownData_[ns.id].assign(ns.userDataSize, kUserDataPattern);
    // Erases and checks go through userData_, which points at the controller's own bytes until
    // AttachTper redirects it. The entries of ownData_ must therefore not move.
    userData_[ns.id] = &ownData_[ns.id];
  }
}

NvmeController::~NvmeController() = default;

EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmeController::Protocol() {
  return &instance_->protocol;
}

// A namespace with no user data counts as erased, because all_of is true for an empty range. An
// unknown nsid makes at() throw.
bool NvmeController::UserDataErased(uint32_t nsid) const {
  const Bytes &data = *userData_.at(nsid);
  return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

bool NvmeController::AllErased() const {
  for (const auto &[nsid, data] : userData_) {
    if (!UserDataErased(nsid)) return false;
  }
  return true;
}

std::vector<std::string> NvmeController::CommandLines() const {
  std::vector<std::string> lines;
  for (const NvmeCommandRecord &record : commands_) lines.push_back(record.Text());
  return lines;
}

EFI_HANDLE NvmeController::NamespaceHandle(uint32_t nsid) const {
  auto it = namespaceHandles_.find(nsid);
  return it == namespaceHandles_.end() ? nullptr : it->second;
}

// Makes the namespace share its user data with the TPer, so a Format NVM clears the TPer's bytes
// and UserDataErased looks at them. The controller keeps only a pointer, so the TPer must outlive
// its use here.
void NvmeController::AttachTper(uint32_t nsid, tper::TperDevice &tper) {
  userData_.at(nsid) = &tper.Model().UserData();
  // The handle is looked up when it is asked for, not now, because namespace handles are made anew
  // in each Attach. Before that the lookup gives null.
  tper.SetInstallTarget([this, nsid](Boot &) { return NamespaceHandle(nsid); });
}

void NvmeController::Attach(Boot &boot) {
  boot_ = &boot;
  EFI_HANDLE handle = nullptr;
  if (boot.Platform().InstallProtocolInterface(&handle, &gNvmePassThruGuid, EFI_NATIVE_INTERFACE,
                                               &instance_->protocol) != EFI_SUCCESS) {
    return;
  }
  handle_ = handle;
  if (config_.pciIo) {
    // A new PCI function for each boot, so state from an earlier boot does not carry over.
    pciIo_ = std::make_unique<pci_io::PciIoFunction>(config_.pci);
    (void)pci_io::InstallPciIo(boot, &handle_, *pciIo_);
  }
  for (const NvmeNamespaceConfig &ns : config_.namespaces) {
    namespacePaths_[ns.id] = NamespacePath(ns.id);
    // A namespace whose child handle could not be installed gets no map entry, and NamespaceHandle
    // returns null for it.
    if (EFI_HANDLE child = pass_thru::InstallChildPath(boot, namespacePaths_[ns.id])) namespaceHandles_[ns.id] = child;
  }
}

void NvmeController::Detach(Boot &boot) {
  boot_ = nullptr;
  handle_ = nullptr;
  // The handles belong to the boot that ends. The user data and the command log are kept, so they
  // can be examined afterwards.
  namespaceHandles_.clear();
}

const NvmeNamespaceConfig *NvmeController::Namespace(uint32_t nsid) const {
  for (const NvmeNamespaceConfig &ns : config_.namespaces) {
    if (ns.id == nsid) return &ns;
  }
  return nullptr;
}

// Walks the namespaces in ascending ID order, whatever their order in the configuration. With 3
// and 1 configured, 0xFFFFFFFF gives 1, 1 gives 3, and 3 gives EFI_NOT_FOUND; 2 is refused as
// invalid because it is not a namespace.
EFI_STATUS NvmeController::GetNextNamespace(uint32_t *nsid) {
  if (faults_.getNextNamespace) return *faults_.getNextNamespace;
  std::vector<uint32_t> ids;
  for (const NvmeNamespaceConfig &ns : config_.namespaces) ids.push_back(ns.id);
  std::sort(ids.begin(), ids.end());
  if (*nsid != 0xFFFFFFFF && Namespace(*nsid) == nullptr) return EFI_INVALID_PARAMETER;
  for (uint32_t id : ids) {
    if (*nsid == 0xFFFFFFFF || id > *nsid) {
      *nsid = id;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Builds the same bytes that Attach puts on the namespace's child handle, so GetNamespace can turn
// either path back into the ID.
EFI_STATUS NvmeController::BuildDevicePath(uint32_t nsid, EFI_DEVICE_PATH_PROTOCOL **path) {
  if (Namespace(nsid) == nullptr) return EFI_NOT_FOUND;
  return pass_thru::CopyPathToPool(boot_, NamespacePath(nsid), path);
}

EFI_STATUS NvmeController::GetNamespace(EFI_DEVICE_PATH_PROTOCOL *path, uint32_t *nsid) {
  const uint8_t *data = pass_thru::MessagingNodeData(path, MSG_NVME_NAMESPACE_DP, kNamespaceNodeLength);
  if (data == nullptr) return EFI_UNSUPPORTED;
  uint32_t id;
  // Copied bytewise because device path nodes need not be aligned. *nsid is written only once the
  // ID is known to exist.
  std::memcpy(&id, data, 4);
  if (Namespace(id) == nullptr) return EFI_NOT_FOUND;
  *nsid = id;
  return EFI_SUCCESS;
}

Bytes NvmeController::IdentifyController() const {
  Bytes id(4096, 0);
  Put16(id, 0, config_.pci.vendorId);
  Put16(id, 2, config_.pci.subsystemVendorId);
  PutString(id, 4, 20, config_.serial);
  PutString(id, 24, 40, config_.model);
  PutString(id, 64, 8, config_.firmware);
  id[72] = 2;                    // RAB
  id[77] = 5;                    // MDTS
  Put16(id, 78, 1);              // CNTLID
  Put32(id, 80, 0x00010400);     // VER 1.4
  id[111] = 1;                   // CNTRLTYPE: I/O controller
  // Execute tests this same value before it accepts Format NVM.
  Put16(id, 256, config_.oacs);  // OACS
  id[258] = 3;                   // ACL
  id[259] = 3;                   // AERL
  id[260] = 0x02;                // FRMW
  id[261] = 0x02;                // LPA
  // Each half of these two bytes is a power of two: 6 means 64-byte submission entries, and 4 in
  // the next byte means 16-byte completion entries.
  id[512] = 0x66;                // SQES
  id[513] = 0x44;                // CQES
  uint32_t nn = 0;
  // NN is the highest namespace ID, not the number of namespaces: IDs 1 and 5 give 5.
  for (const NvmeNamespaceConfig &ns : config_.namespaces) nn = std::max(nn, ns.id);
  Put32(id, 516, nn);      // NN
  Put16(id, 520, 0x0006);  // ONCS
  id[524] = config_.fna;   // FNA
  id[525] = 0x01;          // VWC
  return id;
}

Bytes NvmeController::IdentifyNamespace(uint32_t nsid) const {
  Bytes id(4096, 0);
  const NvmeNamespaceConfig *ns = Namespace(nsid);
  // An unknown namespace gives all zeros; Execute has already refused it by then.
  if (ns == nullptr) return id;
  Put64(id, 0, ns->blocks);   // NSZE
  Put64(id, 8, ns->blocks);   // NCAP
  Put64(id, 16, ns->blocks);  // NUSE
  id[25] = 0;                 // NLBAF: one format
  id[26] = 0;                 // FLBAS: format 0
  // The first format descriptor starts at byte 128, and its byte 2 holds the block size as a power
  // of two: 9 means 512 bytes, 12 means 4096.
  id[128 + 2] = ns->lbaDataSizeShift;
  return id;
}

// Returns the NVMe completion code. *busyUs is set only by a successful format, so other commands
// and refused ones take no time.
uint8_t NvmeController::Execute(NvmeCommandRecord &record, uint8_t *buffer, uint32_t length, uint64_t *busyUs) {
  if (record.queueType != NVME_ADMIN_QUEUE) return sc::kInvalidOpcode;
  switch (record.opcode) {
    case kOpIdentify: {
      uint8_t cns = uint8_t(record.cdw[10]);
      Bytes data;
      if (cns == 0) {
        if (Namespace(record.nsid) == nullptr) return sc::kInvalidNamespace;
        data = IdentifyNamespace(record.nsid);
      } else if (cns == 1) {
        if (config_.identifyControllerNeedsNsidZero && record.nsid != 0) return sc::kInvalidField;
        data = IdentifyController();
      } else if (cns == 2) {
        data.assign(4096, 0);
        size_t at = 0;
        for (const NvmeNamespaceConfig &ns : config_.namespaces) {
          // Lists the IDs above the one in the command, so nsid 0 lists them all. The page holds
          // 1024 IDs of 4 bytes, and the zeros left over mark the end.
          if (ns.id > record.nsid && at < 4096) {
            Put32(data, at, ns.id);
            at += 4;
          }
        }
      } else {
        return sc::kInvalidField;
      }
      // Checked after the selector and the namespace, so their errors win over a missing or short
      // buffer.
      if (buffer == nullptr || length < 4096) return sc::kInvalidField;
      std::memcpy(buffer, data.data(), data.size());
      return sc::kSuccess;
    }
    case kOpFormatNvm: {
      if ((config_.oacs & 0x0002) == 0) return sc::kInvalidOpcode;
      // The erase setting is in bits 9 to 11: cdw10 0x200 gives 1, a user data erase, and 0x400
      // gives 2, a cryptographic erase. The format index is in the low four bits, and only 0
      // exists, as IdentifyNamespace reports.
      uint8_t ses = uint8_t((record.cdw[10] >> 9) & 0x7);
      uint8_t lbaf = uint8_t(record.cdw[10] & 0xF);
      if (ses > 2 || lbaf != 0) return sc::kInvalidField;
      // A cryptographic erase needs its support bit in FNA.
      if (ses == 2 && (config_.fna & 0x04) == 0) return sc::kInvalidField;
      // With bit 0 of FNA set, a format of one namespace reaches all of them, so the ID in the
      // command is not checked then.
      const bool all = record.nsid == 0xFFFFFFFF || (config_.fna & 0x01) != 0;
      if (!all && Namespace(record.nsid) == nullptr) return sc::kInvalidNamespace;
      // Each namespace cleared adds its own entry to formats_, so a format of all with two
      // namespaces adds two. The data is cleared whatever the erase setting, including 0.
      for (auto &[nsid, data] : userData_) {
        if (!all && nsid != record.nsid) continue;
        std::fill(data->begin(), data->end(), 0);
        formats_.emplace_back(nsid, ses);
      }
      *busyUs = config_.formatUs;
      return sc::kSuccess;
    }
    default:
      return sc::kInvalidOpcode;
  }
}

// Packets refused by these first checks leave no trace: the hook is not called and nothing is
// logged.
EFI_STATUS NvmeController::PassThru(uint32_t nsid, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet) {
  if (packet->NvmeCmd == nullptr || packet->NvmeCompletion == nullptr) return EFI_INVALID_PARAMETER;
  if (packet->TransferLength != 0 && packet->TransferBuffer == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_NVM_EXPRESS_COMMAND &cmd = *packet->NvmeCmd;
  NvmeCommandRecord record;
  record.opcode = cmd.Cdw0.Opcode;
  record.passThruNsid = nsid;
  record.nsid = nsid;  // the driver puts the PassThru namespace into the command
  // The command dwords are copied whether or not the flags mark them as valid; the flags are kept
  // so that a reader of the record can tell.
  record.flags = cmd.Flags;
  record.cdw[2] = cmd.Cdw2;
  record.cdw[3] = cmd.Cdw3;
  record.cdw[10] = cmd.Cdw10;
  record.cdw[11] = cmd.Cdw11;
  record.cdw[12] = cmd.Cdw12;
  record.cdw[13] = cmd.Cdw13;
  record.cdw[14] = cmd.Cdw14;
  record.cdw[15] = cmd.Cdw15;
  record.queueType = packet->QueueType;
  record.timeout = packet->CommandTimeout;
  record.transferLength = packet->TransferLength;
  record.metadata = packet->MetadataBuffer != nullptr || packet->MetadataLength != 0;
  // The hook runs before the command, so the record holds no outcome yet and the user data is
  // still as it was.
  if (hook_) hook_(record);

  auto *buffer = static_cast<uint8_t *>(packet->TransferBuffer);
  uint64_t busyUs = 0;
  std::optional<uint8_t> injected;
  // An injected code replaces Execute altogether: no data is erased and no busy time is charged.
  // If the fault returns no value, the command runs as usual.
  if (faults_.reply) injected = faults_.reply(record, buffer, packet->TransferLength);
  uint8_t code = injected ? *injected : Execute(record, buffer, packet->TransferLength, &busyUs);
  std::memset(packet->NvmeCompletion, 0, sizeof(*packet->NvmeCompletion));
  // The status code starts at bit 17, above the phase bit at 16: code 2 gives 0x00050000, and
  // success gives 0x00010000.
  packet->NvmeCompletion->DW3 = (uint32_t(code) << 17) | (1u << 16);
  record.statusCode = code;
  EFI_STATUS status = code == sc::kSuccess ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  // The status returned here replaces the one taken from the code, and the erase has already been
  // done by now. The record gets the final status before its text goes into the transcript.
  status = pass_thru::ChargeBusyTime(boot_, busyUs, packet->CommandTimeout, status);
  record.status = status;
  if (boot_ != nullptr) boot_->Transcript().Add("nvme", config_.name + ": " + record.Text());
  commands_.push_back(record);
  return status;
}

}  // namespace sim::nvme
