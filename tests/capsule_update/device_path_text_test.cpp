// Device path text forms, and paths whose nodes lie about their length.
#include "common/lib/device_path_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "sim/core/platform.h"
#include "sim/devices/disk/boot_options.h"

namespace {

// Checks the text ConvertDevicePathToTextBounded gives for hand-built binary device paths, and
// that damaged ones give null. SetUp hands the simulated platform to the driver library before a
// test body calls into it. Helpers turn a type, subtype and field bytes into nodes, Concat joins
// these with an end node, and Text converts the bytes and returns the pool string. Both tests walk
// a table and trace the case name, so a failure shows which path caused it.
class DevicePathText : public ::testing::Test {
 protected:
  void SetUp() override { InitializeDriverLibrary(platform_.CoreImageHandle(), platform_.SystemTable()); }
  // The text of `path`, or "<null>".
  std::u16string Text(const std::vector<uint8_t> &path, size_t maxSize = 0) {
    CHAR16 *text = ConvertDevicePathToTextBounded(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                                  maxSize, FALSE, FALSE);
    // Null must be caught first, since building a u16string from it would read through a null
    // pointer.
    if (text == nullptr) return u"<null>";
    std::u16string result(text);
    // The text is pool memory that the caller has to free; result already holds its own copy.
    FreePool(text);
    return result;
  }
  sim::Platform platform_;
};

std::vector<uint8_t> Node(uint8_t type, uint8_t subType, std::vector<uint8_t> body) {
  // The length field counts the 4-byte header too, so a 2-byte body is stored with length 6.
  // Build(false) leaves out the end node, which callers append as kEnd.
  return sim::DevicePathBuilder().RawNode(type, subType, static_cast<uint16_t>(4 + body.size()), body).Build(false);
}

// Copies the value's memory as it lies, so T must be trivially copyable and fields come out in
// host byte order.
template <typename T>
std::vector<uint8_t> Bytes(const T &value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const std::vector<uint8_t> kEnd = {0x7F, 0xFF, 4, 0};
const EFI_GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

TEST_F(DevicePathText, NodeForms) {
  HARDDRIVE_DEVICE_PATH gpt{};
  gpt.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {42, 0}};
  gpt.PartitionNumber = 1;
  gpt.PartitionStart = 0x800;
  gpt.PartitionSize = 0x32000;
  std::memcpy(gpt.Signature, &kGuid, 16);
  gpt.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  gpt.SignatureType = SIGNATURE_TYPE_GUID;
  HARDDRIVE_DEVICE_PATH mbr = gpt;
  mbr.PartitionNumber = 2;
  // MBRType keeps its GPT value in this copy, so the MBR in the expected text has to come from
  // SignatureType.
  mbr.SignatureType = SIGNATURE_TYPE_MBR;
  std::memset(mbr.Signature, 0, 16);
  // Bytes EF BE 00 00 read as a little-endian number give the expected 0x0000BEEF.
  mbr.Signature[0] = 0xEF;
  mbr.Signature[1] = 0xBE;

  struct Case {
    const char *name;
    std::vector<uint8_t> path;
    std::u16string text;
  };
  // A PCI body stores the function before the device, so {0, 2} prints as Pci(0x2,0x0). Subtype
  // 0x01 of the end type closes one instance and prints as a comma. Unknown nodes print type and
  // subtype in decimal, 0x99 as 153.
  const Case cases[] = {
      {"disk path",
       sim::DevicePathBuilder()
           .PciRoot(0)
           .Pci(0x17, 0)
           .Sata(0, 0xFFFF, 0)
           .HardDrive(gpt)
           .FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")
           .Build(),
       u"PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,12345678-9ABC-DEF0-0123-456789ABCDEF,0x800,0x32000)/"
       u"\\EFI\\BOOT\\BOOTX64.EFI"},
      {"mbr partition", Concat({Bytes(mbr), kEnd}), u"HD(2,MBR,0x0000BEEF,0x800,0x32000)"},
      {"pcie root and acpi",
       Concat({Node(2, 1, Concat({Bytes<uint32_t>(0x0A0841D0), Bytes<uint32_t>(1)})),
               Node(2, 1, Concat({Bytes<uint32_t>(0x050141D0), Bytes<uint32_t>(3)})), kEnd}),
       u"PcieRoot(0x1)/Acpi(PNP0501,0x3)"},
      {"nvme", Concat({Node(3, 0x17, Concat({Bytes<uint32_t>(1), Bytes<uint64_t>(0x0011223344556677ull)})), kEnd}),
       u"NVMe(0x1,00-11-22-33-44-55-66-77)"},
      {"vendor nodes",
       Concat({Node(1, 4, Bytes(kGuid)), Node(3, 10, Concat({Bytes(kGuid), {0xAB, 0x01}})), Node(4, 3, Bytes(kGuid)),
               kEnd}),
       u"VenHw(12345678-9ABC-DEF0-0123-456789ABCDEF)/VenMsg(12345678-9ABC-DEF0-0123-456789ABCDEF,AB01)/"
       u"VenMedia(12345678-9ABC-DEF0-0123-456789ABCDEF)"},
      {"firmware volume file", Concat({Node(4, 7, Bytes(kGuid)), Node(4, 6, Bytes(kGuid)), kEnd}),
       u"Fv(12345678-9ABC-DEF0-0123-456789ABCDEF)/FvFile(12345678-9ABC-DEF0-0123-456789ABCDEF)"},
      {"offset",
       Concat({Node(4, 8, Concat({Bytes<uint32_t>(0), Bytes<uint64_t>(0x1000), Bytes<uint64_t>(0x1FFF)})), kEnd}),
       u"Offset(0x1000,0x1FFF)"},
      {"generic", Concat({Node(3, 0x99, {0xDE, 0xAD}), Node(5, 1, {}), kEnd}), u"Path(3,153,DEAD)/Path(5,1)"},
      {"two instances", Concat({Node(1, 1, {0, 2}), {0x7F, 0x01, 4, 0}, Node(1, 1, {1, 3}), kEnd}),
       u"Pci(0x2,0x0),Pci(0x3,0x1)"},
      {"empty path", kEnd, u""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.path), c.text);
  }
}

TEST_F(DevicePathText, MalformedPathsGiveNull) {
  struct Case {
    const char *name;
    std::vector<uint8_t> path;
    size_t maxSize;
  };
  // A length of 0 would keep a walker on the same node forever. The short PCI node has 5 bytes
  // where its fields need 6, and the hard drive node 34 instead of 42.
  const Case cases[] = {
      {"zero length node", Concat({{1, 1, 0, 0, 0, 0}, kEnd}), 0},
      {"length below the header", Concat({{1, 1, 3, 0, 0, 0}, kEnd}), 0},
      {"pci node too short for its fields", Concat({Node(1, 1, {0}), kEnd}), 0},
      {"hard drive node too short", Concat({Node(4, 1, std::vector<uint8_t>(30)), kEnd}), 0},
      {"node overruns the buffer",
       Concat({sim::DevicePathBuilder().RawNode(4, 4, 200, std::vector<uint8_t>{'A', 0}).Build(false), kEnd}), 10},
      {"no end within the buffer", Node(1, 1, {0, 1}), 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A maxSize of 0 in the table stands for the vector's full size, so these conversions run with
    // a real bound.
    EXPECT_EQ(Text(c.path, c.maxSize == 0 ? c.path.size() : c.maxSize), u"<null>");
  }
  EXPECT_EQ(ConvertDevicePathToText(nullptr, FALSE, FALSE), nullptr);
}

}  // namespace
