// The PCI I/O function model: configuration space as a driver reads it through the protocol,
// the option ROM and attributes a test configures.
#include <gtest/gtest.h>

#include "sim/devices/pci_io/pci_io_function.h"

namespace sim::pci_io {
namespace {

// The class code bytes are in register order from offset 0x09 upwards: programming interface,
// subclass, then base class.
PciIoConfig Nvme() {
  PciIoConfig config;
  config.vendorId = 0x8086;
  config.deviceId = 0x2522;
  config.subsystemVendorId = 0x8086;
  config.subsystemId = 0x3807;
  config.classCode[0] = 0x02;
  config.classCode[1] = 0x08;
  config.classCode[2] = 0x01;
  return config;
}

TEST(PciIoFunction, ConfigurationReads) {
  PciIoFunction function(Nvme());
  EFI_PCI_IO_PROTOCOL *io = function.Protocol();
  // Two 16-bit elements from offset 0 cover the vendor ID at 0x00 and the device ID at 0x02.
  UINT16 ids[2] = {};
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0x00, 2, ids), EFI_SUCCESS);
  EXPECT_EQ(ids[0], 0x8086);
  EXPECT_EQ(ids[1], 0x2522);
  UINT32 subsystem = 0;
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0x2C, 1, &subsystem), EFI_SUCCESS);
  // The space is little-endian: the subsystem vendor ID at 0x2C is the low half and the subsystem
  // ID at 0x2E the high half.
  EXPECT_EQ(subsystem, 0x38078086u);
  UINT8 classCode[3] = {};
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint8, 0x09, 3, classCode), EFI_SUCCESS);
  EXPECT_EQ(classCode[2], 0x01);
  // FIFO: the same register every time; fill: every register into the same element.
  UINT8 fifo[2] = {};
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthFifoUint8, 0x00, 2, fifo), EFI_SUCCESS);
  EXPECT_EQ(fifo[0], 0x86);
  EXPECT_EQ(fifo[1], 0x86);
  UINT8 fill = 0;
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthFillUint8, 0x00, 2, &fill), EFI_SUCCESS);
  // Offset 0 yields 0x86 and offset 1 then overwrites it with 0x80, the high byte of the vendor
  // ID.
  EXPECT_EQ(fill, 0x80);
  // The log entry gives offset, access size in bytes and element count. It is the front entry, so
  // it belongs to the ID read that opened this test.
  EXPECT_EQ(function.ConfigReads().front(), "0x0/2 x2");
}

TEST(PciIoFunction, ReadsOutsideTheSpaceOrMisalignedAreRefused) {
  PciIoFunction function(Nvme());
  EFI_PCI_IO_PROTOCOL *io = function.Protocol();
  UINT32 value = 0;
  // The space is 4096 bytes, so 4096 is the first offset outside it.
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 4096, 1, &value), EFI_UNSUPPORTED);
  // The first element fits but the second would end at 4100, so the range is judged as a whole.
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 4092, 2, &value), EFI_UNSUPPORTED);
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0x01, 1, &value), EFI_UNSUPPORTED);
  // 64-bit access gets a different status from a bad offset, although offset 0 is aligned and in
  // range.
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint64, 0, 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint8, 0, 1, nullptr), EFI_INVALID_PARAMETER);
  // Offset 0x40 is set by no configuration field here, so it reads back what was written and
  // returns to 0 after a reset. The protocol pointer stays usable across the reset.
  UINT32 written = 0xA5A5A5A5;
  EXPECT_EQ(io->Pci.Write(io, EfiPciIoWidthUint32, 0x40, 1, &written), EFI_SUCCESS);
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0x40, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, written);
  function.Reset();
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0x40, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0u);
}

TEST(PciIoFunction, RomImageAndAttributes) {
  PciIoConfig config = Nvme();
  config.romImage = {0x55, 0xAA, 0x10};
  config.attributes = EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
  // The supported mask limits what may be enabled: memory is in it, bus master is not.
  config.supportedAttributes = EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM | EFI_PCI_IO_ATTRIBUTE_MEMORY;
  PciIoFunction function(config);
  EFI_PCI_IO_PROTOCOL *io = function.Protocol();
  ASSERT_EQ(io->RomSize, 3u);
  EXPECT_EQ(static_cast<UINT8 *>(io->RomImage)[1], 0xAA);
  UINT64 attributes = 0;
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, UINT64{EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM});
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr), EFI_SUCCESS);
  // Enable adds to the attributes already set, so the embedded ROM bit from the configuration
  // remains.
  EXPECT_EQ(function.Attributes(), UINT64{EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM | EFI_PCI_IO_ATTRIBUTE_MEMORY});
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
            EFI_UNSUPPORTED);
  // An empty image clears both the pointer and the size, seen through the same protocol pointer
  // obtained earlier.
  function.SetRomImage({});
  EXPECT_EQ(io->RomImage, nullptr);
  EXPECT_EQ(io->RomSize, 0u);
}

}  // namespace
}  // namespace sim::pci_io
