// One PCI function as a driver reaches it through EFI_PCI_IO_PROTOCOL: a 4096-byte
// configuration space (vendor, device, class and subsystem IDs set from the config), the
// option ROM image the PCI bus driver found (RomImage/RomSize), the function's attributes and
// its location. Configuration reads and writes of 8, 16 and 32 bits (Count elements, also the
// FIFO and fill widths) reach the space; a read past its end is EFI_UNSUPPORTED, as the PCI
// bus driver does. Memory and I/O BAR access, DMA mapping and buffers are EFI_UNSUPPORTED.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/uefi/protocols/pci_io.h"
#include "sim/machine/machine.h"

namespace sim::pci_io {

struct PciIoConfig {
  uint16_t vendorId = 0x8086;
  uint16_t deviceId = 0x0001;
  uint16_t subsystemVendorId = 0;
  uint16_t subsystemId = 0;
  uint8_t revisionId = 0;
  uint8_t classCode[3] = {0, 0, 0};  // programming interface, sub-class, base class
  std::vector<uint8_t> romImage;     // empty: RomImage NULL, RomSize 0
  uint64_t attributes = EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  uint64_t supportedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  unsigned segment = 0, bus = 0, device = 0, function = 0;
};

// The protocol instance; the function is reached from the instance's address.
class PciIoFunction {
 public:
  explicit PciIoFunction(PciIoConfig config = {});
  PciIoFunction(const PciIoFunction &) = delete;
  PciIoFunction &operator=(const PciIoFunction &) = delete;

  EFI_PCI_IO_PROTOCOL *Protocol() { return &instance_.protocol; }
  const PciIoConfig &Config() const { return config_; }
  std::array<uint8_t, 4096> &ConfigSpace() { return space_; }
  void SetRomImage(std::vector<uint8_t> image);
  uint64_t Attributes() const { return attributes_; }
  void SetAttributes(uint64_t attributes) { attributes_ = attributes; }
  // Each configuration read as "offset/width-bytes x count".
  const std::vector<std::string> &ConfigReads() const { return reads_; }
  // Back to the configured state (what a boot starts from).
  void Reset();

  struct Instance {
    EFI_PCI_IO_PROTOCOL protocol;
    PciIoFunction *self;
  };
  static PciIoFunction *From(EFI_PCI_IO_PROTOCOL *protocol);
  EFI_STATUS ConfigAccess(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID *buffer);
  EFI_STATUS AttributeOperation(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes, UINT64 *result);

 private:
  PciIoConfig config_;
  Instance instance_{};
  std::array<uint8_t, 4096> space_{};
  std::vector<uint8_t> rom_;
  uint64_t attributes_ = 0;
  std::vector<std::string> reads_;
};

// A PCI function on a handle of its own (or one a controller model names), installed at
// every boot from its configured state.
class PciIoDevice : public Device {
 public:
  explicit PciIoDevice(PciIoConfig config = {}, std::string name = "pci-io");
  std::string Name() const override { return name_; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override { handle_ = nullptr; }
  PciIoFunction &Function() { return function_; }
  EFI_HANDLE Handle() const { return handle_; }

 private:
  std::string name_;
  PciIoFunction function_;
  EFI_HANDLE handle_ = nullptr;
};

// Installs EFI_PCI_IO_PROTOCOL for `function` on *handle (a new handle when null).
EFI_STATUS InstallPciIo(Boot &boot, EFI_HANDLE *handle, PciIoFunction &function);

}  // namespace sim::pci_io
