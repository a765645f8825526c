/*
 * Implements a simulated PCI function behind the firmware's PCI I/O protocol table. Free functions
 * with the protocol's signatures fill the table; the working ones turn the table pointer back into
 * its object and forward to methods there, which act on a byte array for configuration space and
 * on one attribute word. The rest answer with a fixed status. Reset rebuilds the state from the
 * stored config, at construction and again at each Attach before the protocol is installed, so
 * changes made during one boot do not reach the next.
 */
#include "sim/devices/pci_io/pci_io_function.h"

#include <cstddef>
#include <cstring>
#include <sstream>

namespace sim::pci_io {
namespace {

constexpr EFI_GUID gPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;

EFI_STATUS EFIAPI PollUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                  UINT64, UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI IoMemUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                             VOID *Buffer) {
  // The check must come before From, which reads through the pointer.
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return PciIoFunction::From(This)->ConfigAccess(false, Width, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                              VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return PciIoFunction::From(This)->ConfigAccess(true, Width, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI CopyMemUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                                     UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MapUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, VOID *, UINTN *,
                                 EFI_PHYSICAL_ADDRESS *, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnmapUnsupported(EFI_PCI_IO_PROTOCOL *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AllocateUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID **,
                                      UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeUnsupported(EFI_PCI_IO_PROTOCOL *, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}
// Nothing can be mapped for DMA here, so there is no posted data to wait for and success is the
// true answer.
EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL *) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function) {
  // Checked together before the first store, so a rejected call leaves the caller's variables
  // untouched.
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const PciIoConfig &config = PciIoFunction::From(This)->Config();
  *Segment = config.segment;
  *Bus = config.bus;
  *Device = config.device;
  *Function = config.function;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Attributes, UINT64 *Result) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return PciIoFunction::From(This)->AttributeOperation(Operation, Attributes, Result);
}
EFI_STATUS EFIAPI GetBarAttributesUnsupported(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetBarAttributesUnsupported(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

PciIoFunction::PciIoFunction(PciIoConfig config) : config_(std::move(config)) {
  EFI_PCI_IO_PROTOCOL &p = instance_.protocol;
  p.PollMem = PollUnsupported;
  p.PollIo = PollUnsupported;
  p.Mem = {IoMemUnsupported, IoMemUnsupported};
  p.Io = {IoMemUnsupported, IoMemUnsupported};
  p.Pci = {ConfigRead, ConfigWrite};
  p.CopyMem = CopyMemUnsupported;
  p.Map = MapUnsupported;
  p.Unmap = UnmapUnsupported;
  p.AllocateBuffer = AllocateUnsupported;
  p.FreeBuffer = FreeUnsupported;
  p.Flush = Flush;
  p.GetLocation = GetLocation;
  // Qualified because inside the class the plain name finds the member getter instead of the
  // protocol function.
  p.Attributes = sim::pci_io::Attributes;
  p.GetBarAttributes = GetBarAttributesUnsupported;
  p.SetBarAttributes = SetBarAttributesUnsupported;
  instance_.self = this;
  Reset();
}

PciIoFunction *PciIoFunction::From(EFI_PCI_IO_PROTOCOL *protocol) {
  // The cast below is valid only while the protocol is the Instance's first member, so that both
  // share one address.
  static_assert(offsetof(Instance, protocol) == 0);
  return reinterpret_cast<Instance *>(protocol)->self;
}

void PciIoFunction::Reset() {
  space_.fill(0);
  // Configuration space is little-endian: 0x8086 at offset 0 is stored as 86 then 80.
  auto put16 = [&](size_t offset, uint16_t value) {
    space_[offset] = uint8_t(value);
    space_[offset + 1] = uint8_t(value >> 8);
  };
  put16(0x00, config_.vendorId);
  put16(0x02, config_.deviceId);
  space_[0x08] = config_.revisionId;
  space_[0x09] = config_.classCode[0];
  space_[0x0A] = config_.classCode[1];
  space_[0x0B] = config_.classCode[2];
  put16(0x2C, config_.subsystemVendorId);
  put16(0x2E, config_.subsystemId);
  attributes_ = config_.attributes;
  // Passes a copy, so config_ keeps its image for the next Reset.
  SetRomImage(config_.romImage);
  reads_.clear();
}

void PciIoFunction::SetRomImage(std::vector<uint8_t> image) {
  rom_ = std::move(image);
  // Taken after the move, so that it points at rom_'s own storage; it goes stale at the next
  // SetRomImage. data() of an empty vector need not be null, hence the explicit case.
  instance_.protocol.RomImage = rom_.empty() ? nullptr : rom_.data();
  instance_.protocol.RomSize = rom_.size();
}

EFI_STATUS PciIoFunction::ConfigAccess(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                                       VOID *buffer) {
  if (buffer == nullptr || width >= EfiPciIoWidthMaximum) return EFI_INVALID_PARAMETER;
  // The width enum runs in groups of four, 8 to 64 bits each: value 5 (FIFO, 16 bits) gives kind 1
  // and size 1 << 1 = 2.
  const unsigned kind = width / 4;  // 0 normal, 1 FIFO (address fixed), 2 fill (buffer fixed)
  const size_t size = size_t{1} << (width % 4);
  if (size == 8) return EFI_INVALID_PARAMETER;
  if (offset % size != 0) return EFI_UNSUPPORTED;
  // A FIFO access stays on one element however large count is, so that element alone is checked
  // against the end.
  const size_t span = kind == 1 ? size : size * count;
  // Testing offset first keeps the subtraction from wrapping. At 0xFFC, one 4-byte element fits (4
  // > 4 is false) and two do not (8 > 4).
  if (count == 0 || offset >= space_.size() || span > space_.size() - offset) return EFI_UNSUPPORTED;
  auto *bytes = static_cast<uint8_t *>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    size_t at = offset + (kind == 1 ? 0 : i * size);
    uint8_t *data = bytes + (kind == 2 ? 0 : i * size);
    if (write) {
      std::memcpy(&space_[at], data, size);
    } else {
      std::memcpy(data, &space_[at], size);
    }
  }
  // Rejected accesses returned earlier and are not logged. Reading the 4 bytes at 0x2C once gives
  // "0x2c/4 x1".
  if (!write) {
    std::ostringstream line;
    line << "0x" << std::hex << offset << "/" << std::dec << size << " x" << count;
    reads_.push_back(line.str());
  }
  return EFI_SUCCESS;
}

EFI_STATUS PciIoFunction::AttributeOperation(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes,
                                             UINT64 *result) {
  switch (operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (result == nullptr) return EFI_INVALID_PARAMETER;
      *result = operation == EfiPciIoAttributeOperationGet ? attributes_ : config_.supportedAttributes;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      // Disable may name unsupported bits because it only clears; Set and Enable would turn them
      // on, so they fail with attributes_ unchanged.
      if ((attributes & ~config_.supportedAttributes) != 0 && operation != EfiPciIoAttributeOperationDisable) {
        return EFI_UNSUPPORTED;
      }
      if (operation == EfiPciIoAttributeOperationSet) attributes_ = attributes;
      if (operation == EfiPciIoAttributeOperationEnable) attributes_ |= attributes;
      if (operation == EfiPciIoAttributeOperationDisable) attributes_ &= ~attributes;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS InstallPciIo(Boot &boot, EFI_HANDLE *handle, PciIoFunction &function) {
  return boot.Platform().InstallProtocolInterface(handle, &gPciIoGuid, EFI_NATIVE_INTERFACE, function.Protocol());
}

PciIoDevice::PciIoDevice(PciIoConfig config, std::string name) : name_(std::move(name)), function_(std::move(config)) {}

void PciIoDevice::Attach(Boot &boot) {
  // Done before the install, so the protocol is published with the configured IDs, ROM and
  // attributes.
  function_.Reset();
  EFI_HANDLE handle = nullptr;
  if (InstallPciIo(boot, &handle, function_) == EFI_SUCCESS) handle_ = handle;
}

}  // namespace sim::pci_io
