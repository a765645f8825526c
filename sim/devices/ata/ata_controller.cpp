/*
 * Simulates an ATA pass-through controller by putting a C table of function pointers in front of a
 * C++ object. Calls arrive in static thunks, which check pointers and, except for the two resets,
 * forward to the controller. Drives, their device paths and their child handles share one key made
 * of port and multiplier port. Attach publishes the table and the drives for a boot; Detach
 * forgets the handles but keeps the drives for the next one. A command is checked, recorded, shown
 * to the hook, run by the drive, charged for its time and written to the transcript.
 */
#include "sim/devices/ata/ata_controller.h"

#include <cstddef>
#include <cstring>
#include <sstream>

#include "common/uefi/device_path.h"
#include "sim/devices/pass_thru/pass_thru_controller.h"

namespace sim::ata {

// What the firmware side sees, plus the way back to the controller. The protocol must stay the
// first member, because Self casts its address to the whole structure.
struct AtaController::Instance {
  EFI_ATA_PASS_THRU_PROTOCOL protocol;
  EFI_ATA_PASS_THRU_MODE mode;
  AtaController *self;
};

namespace {

constexpr EFI_GUID gAtaPassThruGuid = EFI_ATA_PASS_THRU_PROTOCOL_GUID;

constexpr uint8_t kStatusErr = 0x01;
constexpr uint8_t kStatusDrdy = 0x40;
constexpr uint8_t kErrorAbrt = 0x04;

AtaController *Self(EFI_ATA_PASS_THRU_PROTOCOL *This) {
  static_assert(offsetof(AtaController::Instance, protocol) == 0);
  return reinterpret_cast<AtaController::Instance *>(This)->self;
}

// The port fills the high half, so ascending keys group the drives by port. Port 2 with multiplier
// port 0xFFFF gives 0x0002FFFF.
uint32_t Key(uint16_t port, uint16_t multiplierPort) {
  return uint32_t(port) << 16 | multiplierPort;
}

EFI_STATUS EFIAPI PassThruThunk(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort,
                                EFI_ATA_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event) {
  if (This == nullptr || Packet == nullptr) return EFI_INVALID_PARAMETER;
  return Self(This)->PassThru(Port, PortMultiplierPort, Packet);
}
EFI_STATUS EFIAPI GetNextPortThunk(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 *Port) {
  if (This == nullptr || Port == nullptr) return EFI_INVALID_PARAMETER;
  return Self(This)->GetNextPort(Port);
}
EFI_STATUS EFIAPI GetNextDeviceThunk(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 *PortMultiplierPort) {
  if (This == nullptr || PortMultiplierPort == nullptr) return EFI_INVALID_PARAMETER;
  return Self(This)->GetNextDevice(Port, PortMultiplierPort);
}
EFI_STATUS EFIAPI BuildDevicePathThunk(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort,
                                       EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (This == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  return Self(This)->BuildDevicePath(Port, PortMultiplierPort, DevicePath);
}
EFI_STATUS EFIAPI GetDeviceThunk(EFI_ATA_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT16 *Port,
                                 UINT16 *PortMultiplierPort) {
  if (This == nullptr || DevicePath == nullptr || Port == nullptr || PortMultiplierPort == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Self(This)->GetDevice(DevicePath, Port, PortMultiplierPort);
}
// Both resets are refused without looking at the arguments.
EFI_STATUS EFIAPI ResetPortThunk(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ResetDeviceThunk(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort) {
  return EFI_UNSUPPORTED;
}

// Sata(port, multiplier port, 0) and the end node.
constexpr uint16_t kSataNodeLength = 10;
// The 10-byte node has a 4-byte header, which leaves 6 bytes: port, multiplier port and two zero
// bytes.
std::vector<uint8_t> SataPath(uint16_t port, uint16_t multiplierPort) {
  std::vector<uint8_t> data(kSataNodeLength - 4, 0);
  std::memcpy(&data[0], &port, 2);
  std::memcpy(&data[2], &multiplierPort, 2);
  return pass_thru::MessagingNodePath(MSG_SATA_DP, data);
}

std::string StatusText(EFI_STATUS status) {
  if (status == EFI_SUCCESS) return "EFI_SUCCESS";
  if (status == EFI_DEVICE_ERROR) return "EFI_DEVICE_ERROR";
  if (status == EFI_TIMEOUT) return "EFI_TIMEOUT";
  if (status == EFI_INVALID_PARAMETER) return "EFI_INVALID_PARAMETER";
  if (status == EFI_BAD_BUFFER_SIZE) return "EFI_BAD_BUFFER_SIZE";
  if (status == EFI_NOT_FOUND) return "EFI_NOT_FOUND";
  std::ostringstream out;
  out << "status 0x" << std::hex << status;
  return out.str();
}

}  // namespace

AtaController::AtaController(std::string name) : name_(std::move(name)), instance_(std::make_unique<Instance>()) {
  // Mode points into the same heap object as the protocol, so both keep their address for the life
  // of the controller.
  instance_->protocol.Mode = &instance_->mode;
  instance_->protocol.PassThru = PassThruThunk;
  instance_->protocol.GetNextPort = GetNextPortThunk;
  instance_->protocol.GetNextDevice = GetNextDeviceThunk;
  instance_->protocol.BuildDevicePath = BuildDevicePathThunk;
  instance_->protocol.GetDevice = GetDeviceThunk;
  instance_->protocol.ResetPort = ResetPortThunk;
  instance_->protocol.ResetDevice = ResetDeviceThunk;
  // Non-blocking I/O is not advertised, which is why the thunk can leave Event aside.
  instance_->mode.Attributes = EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL;
  instance_->mode.IoAlign = 2;
  instance_->self = this;
}

// Defined here because destroying the unique_ptr needs the full definition of Instance.
AtaController::~AtaController() = default;

EFI_ATA_PASS_THRU_PROTOCOL *AtaController::Protocol() {
  return &instance_->protocol;
}

// A second drive on the same key replaces the first. One added after Attach gets no handle until
// the next Attach.
void AtaController::AddDrive(uint16_t port, std::shared_ptr<AtaDrive> drive, uint16_t multiplierPort) {
  drives_[Key(port, multiplierPort)] = std::move(drive);
}

AtaDrive *AtaController::DriveAt(uint16_t port, uint16_t multiplierPort) const {
  auto it = drives_.find(Key(port, multiplierPort));
  return it == drives_.end() ? nullptr : it->second.get();
}

// The drive must have been added before. Its handle is looked up when the target is called, not
// now, because it changes with each boot; the lambda keeps this, so the controller must still
// exist then.
void AtaController::AttachTper(uint16_t port, uint16_t multiplierPort, tper::TperDevice &tper) {
  DriveAt(port, multiplierPort)->ShareUserData(tper.Model().UserData());
  tper.SetInstallTarget([this, port, multiplierPort](Boot &) { return DriveHandle(port, multiplierPort); });
}

void AtaController::SetPciIo(pci_io::PciIoConfig config) {
  pciIo_ = std::make_unique<pci_io::PciIoFunction>(std::move(config));
}

EFI_HANDLE AtaController::DriveHandle(uint16_t port, uint16_t multiplierPort) const {
  auto it = driveHandles_.find(Key(port, multiplierPort));
  return it == driveHandles_.end() ? nullptr : it->second;
}

// Starts a boot: installs the protocol on a new handle, then power-cycles the drives and gives
// each a child path. If the first install fails, no drive is published.
void AtaController::Attach(Boot &boot) {
  boot_ = &boot;
  // A device walk left half done in the last boot must not affect the first one of this boot.
  lastDevice_.reset();
  EFI_HANDLE handle = nullptr;
  if (boot.Platform().InstallProtocolInterface(&handle, &gAtaPassThruGuid, EFI_NATIVE_INTERFACE,
                                               &instance_->protocol) != EFI_SUCCESS) {
    return;
  }
  handle_ = handle;
  if (pciIo_) {
    pciIo_->Reset();
    (void)pci_io::InstallPciIo(boot, &handle_, *pciIo_);
  }
  for (auto &[key, drive] : drives_) {
    drive->PowerCycle();
    // The casts split the key again: 0x0002FFFF becomes port 2 and multiplier port 0xFFFF.
    drivePaths_[key] = SataPath(uint16_t(key >> 16), uint16_t(key));
    // A child that could not be installed gets no entry.
    if (EFI_HANDLE child = pass_thru::InstallChildPath(boot, drivePaths_[key])) driveHandles_[key] = child;
  }
}

void AtaController::Detach(Boot &boot) {
  boot_ = nullptr;
  handle_ = nullptr;
  driveHandles_.clear();
}

// Returns the next higher port, so the walk needs the drives in ascending key order. With drives
// on ports 1 and 3, 0xFFFF leads to 1, then 3, then EFI_NOT_FOUND. Several drives behind one port
// yield it once.
EFI_STATUS AtaController::GetNextPort(uint16_t *port) {
  if (faults_.getNextPort) return *faults_.getNextPort;
  for (auto &[key, drive] : drives_) {
    uint16_t candidate = uint16_t(key >> 16);
    if (*port == 0xFFFF || candidate > *port) {
      *port = candidate;
      return EFI_SUCCESS;
    }
  }
  // A port number that is not one this controller returned is a caller error.
  bool known = false;
  for (auto &[key, drive] : drives_) known |= uint16_t(key >> 16) == *port;
  return known ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

EFI_STATUS AtaController::GetNextDevice(uint16_t port, uint16_t *multiplierPort) {
  if (faults_.getNextDevice) return *faults_.getNextDevice;
  // 0xFFFF starts the walk; a directly attached drive is device 0xFFFF too, so the walk is
  // told apart by what was returned last.
  const bool start = *multiplierPort == 0xFFFF && lastDevice_ != Key(port, 0xFFFF);
  for (auto &[key, drive] : drives_) {
    if (uint16_t(key >> 16) != port) continue;
    uint16_t candidate = uint16_t(key);
    // Multiplier ports 0 and 1 are returned in turn after 0xFFFF. For a directly attached drive
    // the first call returns 0xFFFF and the second matches neither condition, which ends the walk.
    if (start || (*multiplierPort != 0xFFFF && candidate > *multiplierPort && candidate != 0xFFFF)) {
      *multiplierPort = candidate;
      lastDevice_ = key;
      return EFI_SUCCESS;
    }
  }
  // Without this, the next walk of a port with a directly attached drive would look like the end
  // of the old one.
  lastDevice_.reset();
  return EFI_NOT_FOUND;
}

EFI_STATUS AtaController::BuildDevicePath(uint16_t port, uint16_t multiplierPort, EFI_DEVICE_PATH_PROTOCOL **path) {
  if (DriveAt(port, multiplierPort) == nullptr) return EFI_NOT_FOUND;
  return pass_thru::CopyPathToPool(boot_, SataPath(port, multiplierPort), path);
}

// A path without a SATA node is unsupported, while a SATA node for an empty port is not found. The
// outputs are written only on success.
EFI_STATUS AtaController::GetDevice(EFI_DEVICE_PATH_PROTOCOL *path, uint16_t *port, uint16_t *multiplierPort) {
  const uint8_t *data = pass_thru::MessagingNodeData(path, MSG_SATA_DP, kSataNodeLength);
  if (data == nullptr) return EFI_UNSUPPORTED;
  uint16_t p, m;
  // Copied bytewise, since device path nodes need not be aligned.
  std::memcpy(&p, data, 2);
  std::memcpy(&m, data + 2, 2);
  if (DriveAt(p, m) == nullptr) return EFI_NOT_FOUND;
  *port = p;
  *multiplierPort = m;
  return EFI_SUCCESS;
}

// Leaves through finish once both blocks are known to be present, so refused commands also reach
// the transcript.
EFI_STATUS AtaController::PassThru(uint16_t port, uint16_t multiplierPort, EFI_ATA_PASS_THRU_COMMAND_PACKET *packet) {
  if (packet->Acb == nullptr || packet->Asb == nullptr) return EFI_INVALID_PARAMETER;
  AtaDrive *drive = DriveAt(port, multiplierPort);
  AtaCommandRecord record;
  const EFI_ATA_COMMAND_BLOCK &acb = *packet->Acb;
  record.command = acb.AtaCommand;
  record.protocol = packet->Protocol;
  record.length = packet->Length;
  record.timeout = packet->Timeout;
  record.inLength = packet->InTransferLength;
  record.outLength = packet->OutTransferLength;
  EFI_ATA_COMMAND_BLOCK others = acb;
  // The command byte is cleared in the copy, so the comparison asks only whether some other
  // register was set.
  others.AtaCommand = 0;
  static const EFI_ATA_COMMAND_BLOCK kZero{};
  record.nonZeroRegisters = std::memcmp(&others, &kZero, sizeof(kZero)) != 0;

  std::ostringstream line;
  line << name_ << " port " << port << " pm 0x" << std::hex << std::uppercase << multiplierPort << std::dec << ": ";
  // Captures the record by reference, so the text shows it as it stands at the end. Without a boot
  // nothing is written.
  auto finish = [&](EFI_STATUS status) {
    record.status = status;
    line << record.Text() << " (" << StatusText(status) << ")";
    if (boot_ != nullptr) boot_->Transcript().Add("ata", line.str());
    return status;
  };
  if (drive == nullptr) return finish(EFI_INVALID_PARAMETER);

  // What the controller driver checks before a command reaches the drive.
  const bool dataIn = record.protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
  const bool dataOut = record.protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT;
  if ((dataIn && (packet->InDataBuffer == nullptr || record.inLength == 0)) ||
      (dataOut && (packet->OutDataBuffer == nullptr || record.outLength == 0))) {
    return finish(EFI_INVALID_PARAMETER);
  }
  const auto *out = dataOut ? static_cast<const uint8_t *>(packet->OutDataBuffer) : nullptr;
  auto *in = dataIn ? static_cast<uint8_t *>(packet->InDataBuffer) : nullptr;
  // Lengths for a direction not in use are cleared after the checks, so the drive and the
  // transcript see only what can move.
  if (!dataIn) record.inLength = 0;
  if (!dataOut) record.outLength = 0;
  // Picks fields out of a full 512-byte sector: a little-endian word at 0, 32 bytes from 2 and
  // another word at 34. Bytes 0xFE, 0xFF at 34 give 0xFFFE. Shorter payloads leave these fields
  // unset.
  if (out != nullptr && record.outLength >= 512) {
    record.control = uint16_t(out[0] | (out[1] << 8));
    record.identifier = uint16_t(out[34] | (out[35] << 8));
    record.password.assign(out + 2, out + 34);
  }
  // Runs before the drive, so the record has no status yet.
  if (hook_) hook_(record);

  uint64_t busyUs = 0;
  EFI_STATUS status = drive->Execute(record, out, in, &busyUs);
  // Cleared first so that nothing from an earlier command stays in the block.
  std::memset(packet->Asb, 0, sizeof(*packet->Asb));
  packet->Asb->AtaStatus = kStatusDrdy;
  if (status == EFI_DEVICE_ERROR) {
    // A device error reads as 0x41, ready plus error, with the abort bit in the error register.
    // Other statuses leave 0x40.
    packet->Asb->AtaStatus |= kStatusErr;
    packet->Asb->AtaError = kErrorAbrt;
  }
  // Comes after the status block is filled, so that block shows the drive's own result, while the
  // caller, the drive's record and the transcript get the status returned here.
  status = pass_thru::ChargeBusyTime(boot_, busyUs, packet->Timeout, status);
  drive->RecordCommand(record, status);
  return finish(status);
}

}  // namespace sim::ata
