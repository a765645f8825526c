/*
 * Lays out UEFI device paths byte by byte and checks how the library measures, validates, walks,
 * copies and joins them. AddNode writes a declared length that need not match the bytes after it,
 * so one helper makes both good and malformed paths, and Dp views the finished bytes as a path.
 * The joining test needs a live FakeBootServices, since results come from its pool and must be
 * freed before its destructor counts leftover blocks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/lib/device_path_lib.h"
#include "common/lib/memory_allocation.h"
#include "tests/lib/fake_boot_services.h"

namespace {

// Appends one node (type, subtype, declared length, then `body` bytes) to a byte path.
void AddNode(std::vector<uint8_t> &path, uint8_t type, uint8_t subType, uint16_t length, size_t body) {
  path.push_back(type);
  path.push_back(subType);
  // The length goes low byte first and is written exactly as given, so 0x400 becomes 00 04
  // whatever the body size. In a well-formed node it equals 4 header bytes plus the body.
  path.push_back(static_cast<uint8_t>(length));
  path.push_back(static_cast<uint8_t>(length >> 8));
  for (size_t i = 0; i < body; ++i) path.push_back(static_cast<uint8_t>(0xA0 + i));
}

// The nodes take 12 + 6 + 4 = 22 bytes and the end node starts at offset 18; the sizes and bounds
// expected below rest on these numbers.
std::vector<uint8_t> PciPath() {  // PciRoot-like ACPI node, PCI node, end
  std::vector<uint8_t> path;
  AddNode(path, ACPI_DEVICE_PATH, ACPI_DP, 12, 8);
  AddNode(path, HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 2);
  AddNode(path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0);
  return path;
}

// Borrows the vector's storage, so the result is usable only while the vector lives and is not
// resized.
const EFI_DEVICE_PATH_PROTOCOL *Dp(const std::vector<uint8_t> &bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

TEST(DevicePath, SizeAndNodes) {
  std::vector<uint8_t> path = PciPath();
  EXPECT_EQ(GetDevicePathSize(Dp(path)), 22u);
  EXPECT_EQ(GetDevicePathSizeBounded(Dp(path), 22), 22u);
  EXPECT_EQ(GetDevicePathSizeBounded(Dp(path), 21), 0u);  // end node would overrun the bound
  // A bound of 0 means no limit, not an empty buffer.
  EXPECT_TRUE(IsDevicePathValid(Dp(path), 0));
  EXPECT_TRUE(IsDevicePathValid(Dp(path), 22));
  // 18 bytes hold the ACPI and PCI nodes but nothing of the end node.
  EXPECT_FALSE(IsDevicePathValid(Dp(path), 18));

  const EFI_DEVICE_PATH_PROTOCOL *node = Dp(path);
  EXPECT_EQ(DevicePathType(node), ACPI_DEVICE_PATH);
  node = NextDevicePathNode(node);
  EXPECT_EQ(DevicePathSubType(node), HW_PCI_DP);
  EXPECT_EQ(DevicePathNodeLength(node), 6u);
  node = NextDevicePathNode(node);
  EXPECT_TRUE(IsDevicePathEnd(node));
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
}

// Every case has a single defect and passes the vector's real size as the bound. The validity
// check and the bounded size must agree on refusing it.
TEST(DevicePath, MalformedLengthsAreRefused) {
  struct Case {
    const char *what;
    std::vector<uint8_t> path;
    size_t bound;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> p;
    AddNode(p, HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 2);  // would never advance
    AddNode(p, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0);
    cases.push_back({"zero-length node", p, p.size()});
  }
  {
    std::vector<uint8_t> p;
    AddNode(p, HARDWARE_DEVICE_PATH, HW_PCI_DP, 3, 0);
    AddNode(p, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0);
    cases.push_back({"node shorter than its header", p, p.size()});
  }
  {
    std::vector<uint8_t> p;
    AddNode(p, HARDWARE_DEVICE_PATH, HW_PCI_DP, 0x400, 2);
    cases.push_back({"node overruns the buffer", p, p.size()});
  }
  {
    std::vector<uint8_t> p;
    // After this node the walk stands exactly at the bound, with no header left to read.
    AddNode(p, HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 2);
    cases.push_back({"no end node", p, p.size()});
  }
  {
    std::vector<uint8_t> p;
    // All 8 declared bytes are present, so only the end node's own length can cause the refusal.
    AddNode(p, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 8, 4);
    cases.push_back({"end node longer than 4", p, p.size()});
  }
  {
    // The length field itself would lie outside these two bytes.
    std::vector<uint8_t> p = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE};
    cases.push_back({"buffer shorter than a header", p, p.size()});
  }
  for (const Case &c : cases) {
    EXPECT_FALSE(IsDevicePathValid(Dp(c.path), c.bound)) << c.what;
    EXPECT_EQ(GetDevicePathSizeBounded(Dp(c.path), c.bound), 0u) << c.what;
  }
}

TEST(DevicePath, DuplicateAndAppend) {
  FakeBootServices boot;
  std::vector<uint8_t> first = PciPath();
  std::vector<uint8_t> second;
  AddNode(second, MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10, 6);
  AddNode(second, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0);

  EFI_DEVICE_PATH_PROTOCOL *copy = DuplicateDevicePath(Dp(first));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, first.data(), first.size()), 0);
  FreePool(copy);

  EFI_DEVICE_PATH_PROTOCOL *joined = AppendDevicePath(Dp(first), Dp(second));
  ASSERT_NE(joined, nullptr);
  // Joining drops the first path's end node, 22 - 4 = 18, and keeps the second whole, 10 + 4 = 14.
  ASSERT_EQ(GetDevicePathSize(joined), 18u + 14u);
  EXPECT_EQ(std::memcmp(joined, first.data(), 18), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(joined) + 18, second.data(), second.size()), 0);
  FreePool(joined);

  EFI_DEVICE_PATH_PROTOCOL *withNode = AppendDevicePathNode(Dp(first), Dp(second));  // its SATA node only
  ASSERT_NE(withNode, nullptr);
  // The appended node is followed by a fresh end node of 4 bytes.
  EXPECT_EQ(GetDevicePathSize(withNode), 18u + 10u + 4u);
  FreePool(withNode);

  // A null side counts as an empty path, so two of them still give a path that can be walked.
  EFI_DEVICE_PATH_PROTOCOL *endOnly = AppendDevicePath(nullptr, nullptr);
  ASSERT_NE(endOnly, nullptr);
  EXPECT_TRUE(IsDevicePathEnd(endOnly));
  EXPECT_EQ(GetDevicePathSize(endOnly), 4u);
  FreePool(endOnly);

  EFI_DEVICE_PATH_PROTOCOL *onlySecond = AppendDevicePath(nullptr, Dp(second));
  ASSERT_NE(onlySecond, nullptr);
  EXPECT_EQ(GetDevicePathSize(onlySecond), second.size());
  FreePool(onlySecond);

  // A malformed side gives no path rather than a copy of garbage.
  std::vector<uint8_t> broken;
  AddNode(broken, HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 2);
  AddNode(broken, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0);
  EXPECT_EQ(AppendDevicePath(Dp(first), Dp(broken)), nullptr);
  EXPECT_EQ(DuplicateDevicePath(Dp(broken)), nullptr);
  EXPECT_EQ(AppendDevicePathNode(Dp(first), Dp(broken)), nullptr);

  // Both inputs are valid here, so null can only come from the refused allocation.
  boot.FailAllocations(true);
  EXPECT_EQ(AppendDevicePath(Dp(first), Dp(second)), nullptr);
  EXPECT_EQ(AppendDevicePathNode(Dp(first), Dp(second)), nullptr);
}

TEST(DevicePath, EndNodeAndLengthSetters) {
  uint8_t node[6] = {};
  EXPECT_EQ(SetDevicePathNodeLength(node, 0x1234), 0x1234);
  EXPECT_EQ(node[2], 0x34);
  EXPECT_EQ(node[3], 0x12);
  // Rewrites type, subtype and length together, so the 0x1234 set above does not survive.
  SetDevicePathEndNode(node);
  EXPECT_TRUE(IsDevicePathEnd(node));
  EXPECT_EQ(DevicePathNodeLength(node), 4u);
  // An instance end separates paths in a multi-instance path: it has the end type but does not
  // finish the whole path.
  node[1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  EXPECT_TRUE(IsDevicePathEndType(node));
  EXPECT_TRUE(IsDevicePathEndInstance(node));
  EXPECT_FALSE(IsDevicePathEnd(node));
}

}  // namespace
