// An ATA host controller (AHCI-like) as the platform's driver presents it: one handle with
// EFI_ATA_PASS_THRU_PROTOCOL (and, where configured, the controller's EFI_PCI_IO_PROTOCOL),
// ports with a drive each or a port multiplier with several, and one child handle per device
// (its Sata() device path) on which a TPer can sit.
//
// Enumeration follows the UEFI rules: GetNextPort from 0xFFFF gives the first port,
// GetNextDevice from 0xFFFF the first device on a port; a drive attached to the port directly
// is device 0xFFFF, a drive behind a port multiplier has its multiplier port number. PassThru
// checks the packet as a controller driver does (buffers, lengths, protocol), runs the command
// on the drive, advances the virtual clock by the drive's busy time and answers EFI_TIMEOUT
// when that exceeds the packet's timeout (the drive finishes the command all the same).
// Every command goes into the transcript (source "ata").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/uefi/protocols/ata_pass_thru.h"
#include "sim/devices/ata/ata_drive.h"
#include "sim/devices/pci_io/pci_io_function.h"
#include "sim/devices/tper/tper_device.h"
#include "sim/machine/machine.h"

namespace sim::ata {

constexpr uint16_t kNoPortMultiplier = 0xFFFF;

struct AtaControllerFaults {
  std::optional<EFI_STATUS> getNextPort;    // answered instead of the next port
  std::optional<EFI_STATUS> getNextDevice;  // answered instead of the next device
};

class AtaController : public Device {
 public:
  explicit AtaController(std::string name = "ata0");
  ~AtaController() override;

  std::string Name() const override { return name_; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  // A drive on a port, directly (kNoPortMultiplier) or behind a port multiplier port.
  void AddDrive(uint16_t port, std::shared_ptr<AtaDrive> drive, uint16_t multiplierPort = kNoPortMultiplier);
  AtaDrive *DriveAt(uint16_t port, uint16_t multiplierPort = kNoPortMultiplier) const;
  // A TPer on the drive's handle, guarding the drive's data (add the TPer to the machine
  // after the controller).
  void AttachTper(uint16_t port, uint16_t multiplierPort, tper::TperDevice &tper);
  // The controller's PCI function, installed on its handle at every boot.
  void SetPciIo(pci_io::PciIoConfig config);
  pci_io::PciIoFunction *PciIo() { return pciIo_.get(); }

  // This boot's handles (null before Attach).
  EFI_HANDLE Handle() const { return handle_; }
  EFI_HANDLE DriveHandle(uint16_t port, uint16_t multiplierPort = kNoPortMultiplier) const;
  EFI_ATA_PASS_THRU_PROTOCOL *Protocol();

  AtaControllerFaults &Faults() { return faults_; }
  // Called before each command reaches a drive (to cut power there).
  void SetCommandHook(std::function<void(const AtaCommandRecord &)> hook) { hook_ = std::move(hook); }

  struct Instance;
  EFI_STATUS PassThru(uint16_t port, uint16_t multiplierPort, EFI_ATA_PASS_THRU_COMMAND_PACKET *packet);
  EFI_STATUS GetNextPort(uint16_t *port);
  EFI_STATUS GetNextDevice(uint16_t port, uint16_t *multiplierPort);
  EFI_STATUS BuildDevicePath(uint16_t port, uint16_t multiplierPort, EFI_DEVICE_PATH_PROTOCOL **path);
  EFI_STATUS GetDevice(EFI_DEVICE_PATH_PROTOCOL *path, uint16_t *port, uint16_t *multiplierPort);

 private:
  std::string name_;
  std::map<uint32_t, std::shared_ptr<AtaDrive>> drives_;  // key port << 16 | multiplier port
  std::unique_ptr<Instance> instance_;
  std::unique_ptr<pci_io::PciIoFunction> pciIo_;
  AtaControllerFaults faults_;
  std::function<void(const AtaCommandRecord &)> hook_;
  Boot *boot_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::map<uint32_t, EFI_HANDLE> driveHandles_;
  std::map<uint32_t, std::vector<uint8_t>> drivePaths_;
  std::optional<uint32_t> lastDevice_;  // the device GetNextDevice returned last
};

}  // namespace sim::ata
