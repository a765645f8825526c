// The UEFI text forms of the device paths an image's origin is judged by: USB sticks,
// SATA, SCSI and NVMe disks, CD-ROMs, network boot, firmware volumes and option ROMs.
#include "common/lib/device_path_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/lib/memory_allocation.h"
#include "tests/lib/fake_boot_services.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Derives the length from the body, so nodes built here are consistent: an 8-byte body gives a
// 12-byte node. A body that is too short still yields a well-formed node, which the short-node
// test relies on.
Bytes Node(uint8_t type, uint8_t subType, const Bytes &body) {
  Bytes node = {type, subType, static_cast<uint8_t>(4 + body.size()), static_cast<uint8_t>((4 + body.size()) >> 8)};
  node.insert(node.end(), body.begin(), body.end());
  return node;
}
// Appends the object's bytes in host order, which matches the device path format on a
// little-endian host.
template <typename T>
void Put(Bytes &bytes, const T &value) {
  const auto *raw = reinterpret_cast<const uint8_t *>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}
// Packs the values in argument order with no padding between them. The argument types set the
// field widths, which is why callers spell out uint16_t, uint32_t or uint64_t.
template <typename... T>
Bytes Body(const T &...values) {
  Bytes body;
  (Put(body, values), ...);
  return body;
}
// Joins the nodes and adds the end node, so callers list only the nodes that should appear in the
// text.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes path;
  for (const Bytes &node : nodes) path.insert(path.end(), node.begin(), node.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

constexpr EFI_GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
constexpr EFI_GUID kBuiltIn = {0x5023b95c, 0xdb26, 0x429b, {0xa6, 0x48, 0xbd, 0x47, 0x66, 0x4c, 0x80, 0x12}};
#define GUID_TEXT u"12345678-9ABC-DEF0-0123-456789ABCDEF"

// The second value is the unit number and becomes the 0x0 in PciRoot(0x0).
const Bytes kPciRoot = Node(ACPI_DEVICE_PATH, ACPI_DP, Body(uint32_t{0x0A0341D0}, uint32_t{0}));
// The node stores the function before the device, while the text prints the device first:
// Pci(0x1F, 2) stores 02 1F and reads Pci(0x1F,0x2).
Bytes Pci(uint8_t device, uint8_t function) {
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}
// The + 1 takes in the terminating null character, which belongs to the node's path name.
Bytes File(const std::u16string &name) {
  Bytes body(reinterpret_cast<const uint8_t *>(name.c_str()),
             reinterpret_cast<const uint8_t *>(name.c_str() + name.size() + 1));
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}
// The signature field has a fixed 16 bytes, so a 4-byte MBR signature is padded with zeros to keep
// the two type bytes in place. The body is 4 + 8 + 8 + 16 + 1 + 1 = 38 bytes.
Bytes HardDrive(uint32_t number, uint64_t start, uint64_t size, const Bytes &signature, uint8_t type) {
  Bytes sig = signature;
  sig.resize(16);
  Bytes body = Body(number, start, size);
  body.insert(body.end(), sig.begin(), sig.end());
  body.push_back(type == SIGNATURE_TYPE_GUID ? MBR_TYPE_EFI_PARTITION_TABLE_HEADER : MBR_TYPE_PCAT);
  body.push_back(type);
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, body);
}
// The address field is 32 bytes whatever the real address length, so the interface type lands at
// body offset 32.
Bytes Mac(const Bytes &address, uint8_t ifType) {
  Bytes body = address;
  body.resize(32);
  body.push_back(ifType);
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, body);
}
// The local address is stored before the remote one, the reverse of the text. The two port
// numbers, 68 and 67, sit in the node but do not appear in the text.
Bytes Ipv4(const Bytes &remote, uint16_t protocol, bool isStatic, const Bytes &local, bool longForm) {
  Bytes body = local;
  body.insert(body.end(), remote.begin(), remote.end());
  Put(body, uint16_t{68});
  Put(body, uint16_t{67});
  Put(body, protocol);
  body.push_back(isStatic ? 1 : 0);
  // The short body ends after 15 bytes; the long one adds the gateway and subnet mask for 23. The
  // text must print these two only when the node is long enough to hold them.
  if (longForm) body.insert(body.end(), {192, 168, 1, 1, 255, 255, 255, 0});
  return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, body);
}

class DevicePathTextTable : public ::testing::Test {
 protected:
  // Copies the pool text into a string and frees it, so the tests leave no live blocks. A null
  // result becomes a marker string, which lets a failed conversion be compared like any other
  // text.
  std::u16string Text(const Bytes &path) {
    CHAR16 *text =
        ConvertDevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), FALSE, TRUE);
    if (text == nullptr) return u"<null>";
    std::u16string result(text);
    FreePool(text);
    return result;
  }
  FakeBootServices services_;
};

TEST_F(DevicePathTextTable, RealLookingPathsInTheirUefiTextForm) {
  struct Case {
    const char *name;
    Bytes path;
    std::u16string text;
  };
  // Some expected texts depend on more than the field order. The NVMe identifier is stored low
  // byte first but printed from the high byte, so 0x0011223344556677 reads
  // 00-11-22-33-44-55-66-77. A MAC address prints 6 bytes for interface type 1 and all 32 for type
  // 6. A node with no form of its own falls back to type, subtype and raw bytes, with subtype 0x1E
  // shown as decimal 30.
  const Case cases[] = {
      {"USB stick, MBR partition",
       Path({kPciRoot, Pci(0x14, 0), Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {3, 0}),
             HardDrive(1, 0x800, 0x3B9000, Body(uint32_t{0x0A1B2C3D}), SIGNATURE_TYPE_MBR),
             File(u"\\EFI\\BOOT\\BOOTX64.EFI")}),
       u"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/HD(1,MBR,0x0A1B2C3D,0x800,0x3B9000)/\\EFI\\BOOT\\BOOTX64.EFI"},
      {"SATA CD-ROM",
       Path({kPciRoot, Pci(0x1F, 2),
             Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, Body(uint16_t{1}, uint16_t{0xFFFF}, uint16_t{0})),
             Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, Body(uint32_t{0}, uint64_t{0x9A0}, uint64_t{0x2000}))}),
       u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)/CDROM(0x0,0x9A0,0x2000)"},
      {"SCSI disk, GPT partition",
       Path({kPciRoot, Pci(3, 0), Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, Body(uint16_t{0}, uint16_t{1})),
             HardDrive(2, 0x1000, 0x20000, Body(kGuid), SIGNATURE_TYPE_GUID)}),
       u"PciRoot(0x0)/Pci(0x3,0x0)/Scsi(0x0,0x1)/HD(2,GPT," GUID_TEXT u",0x1000,0x20000)"},
      {"NVMe namespace",
       Path({kPciRoot, Pci(0x1D, 0),
             Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, Body(uint32_t{1}, uint64_t{0x0011223344556677}))}),
       u"PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-11-22-33-44-55-66-77)"},
      {"network boot over DHCP",
       Path({kPciRoot, Pci(0x1C, 0), Pci(0, 0), Mac({0x02, 0x00, 0x00, 0xC0, 0xFF, 0xEE}, 1),
             Ipv4({192, 168, 1, 10}, 17, false, {0, 0, 0, 0}, true)}),
       u"PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/MAC(020000C0FFEE,0x1)/"
       u"IPv4(192.168.1.10,UDP,DHCP,0.0.0.0,192.168.1.1,255.255.255.0)"},
      {"static IPv4, short node", Path({Ipv4({10, 0, 0, 1}, 6, true, {10, 0, 0, 2}, false)}),
       u"IPv4(10.0.0.1,TCP,Static,10.0.0.2)"},
      {"MAC of another interface type: all 32 bytes", Path({Mac({0xAB}, 6)}),
       u"MAC(AB00000000000000000000000000000000000000000000000000000000000000,0x6)"},
      {"firmware volume file",
       Path({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, Body(kGuid)),
             Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Body(kGuid))}),
       u"Fv(" GUID_TEXT u")/FvFile(" GUID_TEXT u")"},
      {"memory-mapped volume",
       Path({Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Body(uint32_t{11}, uint64_t{0xFF000000}, uint64_t{0xFFFFFFFF})),
             Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Body(kGuid))}),
       u"MemoryMapped(0xB,0xFF000000,0xFFFFFFFF)/FvFile(" GUID_TEXT u")"},
      {"option ROM",
       Path(
           {kPciRoot, Pci(2, 0),
            Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Body(uint32_t{0}, uint64_t{0}, uint64_t{0xFFFF}))}),
       u"PciRoot(0x0)/Pci(0x2,0x0)/Offset(0x0,0xFFFF)"},
      {"built-in load file",
       Path({Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Body(kBuiltIn)),
             Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Body(kGuid))}),
       u"VenMedia(5023B95C-DB26-429B-A648-BD47664C8012)/FvFile(" GUID_TEXT u")"},
      {"node without a form of its own", Path({kPciRoot, Node(MESSAGING_DEVICE_PATH, 0x1E, {0x01, 0x02})}),
       u"PciRoot(0x0)/Path(3,30,0102)"},
  };
  for (const Case &c : cases) EXPECT_EQ(Text(c.path), c.text) << c.name;
}

TEST_F(DevicePathTextTable, NodesShorterThanTheirFieldsGiveNoText) {
  // The bodies are one byte short of their fields: 32 of 33 for MAC, 14 of 15 for IPv4, 1 of 2 for
  // USB and 3 of 4 for SCSI. The node lengths are still consistent, so the refusal has to come
  // from the check of that node type.
  const Bytes cases[] = {
      Path({Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(32, 0))}),
      Path({Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(14, 0))}),
      Path({Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1})}),
      Path({Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, {1, 0, 0})}),
  };
  for (const Bytes &path : cases) EXPECT_EQ(Text(path), u"<null>");
  // A refused conversion must also release whatever text it had already allocated.
  EXPECT_EQ(services_.LiveBlocks(), 0u);
}

}  // namespace
