// The NVMe controller model's Identify data as the NVMe base specification lays it out.
#include <gtest/gtest.h>

#include "sim/devices/nvme/nvme_controller.h"

namespace sim::nvme {
namespace {

// Identify data is little-endian: the bytes 0x86 0x80 give 0x8086.
uint16_t U16(const Bytes &b, size_t at) {
  return uint16_t(b[at] | (b[at + 1] << 8));
}
uint32_t U32(const Bytes &b, size_t at) {
  // The upper half is widened before the shift, so a set top bit cannot overflow a signed int.
  return uint32_t(U16(b, at)) | uint32_t(U16(b, at + 2)) << 16;
}

TEST(NvmeModel, IdentifyLayout) {
  NvmeControllerConfig config;
  config.pci.vendorId = 0x8086;
  config.pci.subsystemVendorId = 0x1028;
  config.serial = "SERIAL01";
  config.model = "ACME NVME";
  config.oacs = 0x0016;
  config.fna = 0x05;
  config.namespaces = NvmeControllerConfig::Namespaces(2);
  config.namespaces[0].blocks = 1000;
  // IDs 1 and 3 leave a gap, so a count of namespaces (2) cannot pass for the highest ID (3).
  config.namespaces[1].id = 3;
  config.namespaces[1].blocks = 2000;
  config.namespaces[1].lbaDataSizeShift = 12;
  NvmeController controller(config);
  Bytes id = controller.IdentifyController();
  EXPECT_EQ(U16(id, 0), 0x8086);
  EXPECT_EQ(U16(id, 2), 0x1028);
  // The serial number field is 20 bytes, filled up with spaces: 8 characters and 12 spaces.
  EXPECT_EQ(std::string(id.begin() + 4, id.begin() + 24), "SERIAL01            ");
  EXPECT_EQ(std::string(id.begin() + 24, id.begin() + 33), "ACME NVME");
  // Version 1.4: the major number is in the upper 16 bits, the minor one in bits 15:8.
  EXPECT_EQ(U32(id, 80), 0x00010400u);
  EXPECT_EQ(U16(id, 256), 0x0016);
  EXPECT_EQ(U32(id, 516), 3u);  // NN: the highest namespace ID
  EXPECT_EQ(id[524], 0x05);
  Bytes ns = controller.IdentifyNamespace(3);
  EXPECT_EQ(U32(ns, 0), 2000u);
  EXPECT_EQ(ns[26] & 0x0F, 0);  // FLBAS: format 0
  // The block size is a power of two: 12 means 4096 bytes.
  EXPECT_EQ(ns[130], 12);       // LBAF0 LBADS
}

}  // namespace
}  // namespace sim::nvme
