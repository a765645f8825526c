// The simulator's device path walk: it gives out only nodes that lie within the limit and
// stops after the end of the path.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/core/device_path_nodes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the length exactly as given but allocates at least the 4 header bytes, so a declared
// length of 0 still has a readable header. The length field is little-endian.
Bytes Node(uint8_t type, uint8_t subType, uint16_t length) {
  Bytes node(length < 4 ? 4 : length, 0);
  node[0] = type;
  node[1] = subType;
  node[2] = static_cast<uint8_t>(length);
  node[3] = static_cast<uint8_t>(length >> 8);
  return node;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DevicePathNodes, GivesOutWellFormedNodesUpToTheEndOfThePath) {
  const Bytes pci = Node(HARDWARE_DEVICE_PATH, 1, 6);
  const Bytes endInstance = Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4);
  const Bytes end = Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4);
  // A pci node takes 6 bytes and an end node 4, so the two-instance path has nodes at 0, 6, 6 + 4
  // = 10 and 10 + 6 = 16; the pci node after the end, at 20, is not given out. In the pci-then-end
  // path the end node covers bytes 6 to 9, so a limit of 9 or 8 leaves it out.
  struct Case {
    const char *what;
    Bytes path;
    size_t limit;
    std::vector<size_t> offsets;  // of the nodes given out
    bool complete;
  } cases[] = {
      {"two instances", Cat({pci, endInstance, pci, end, pci}), 64, {0, 6, 10, 16}, true},
      {"only the end", end, 4, {0}, true},
      {"zero-length node", Cat({pci, Node(HARDWARE_DEVICE_PATH, 1, 0), end}), 64, {0}, false},
      {"node past the limit", Cat({pci, end}), 9, {0}, false},
      {"header past the limit", Cat({pci, end}), 8, {0}, false},
      {"no end node", Cat({pci, pci}), 12, {0, 6}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::DevicePathNodes nodes(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(c.path.data()), c.limit);
    std::vector<size_t> offsets;
    for (const sim::DevicePathNode &node : nodes) offsets.push_back(node.offset);
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(nodes.Complete(), c.complete);
  }
  // A null path gives an empty range, and iterators of two separate walks compare equal there.
  EXPECT_EQ(sim::DevicePathNodes(nullptr).begin(), sim::DevicePathNodes(nullptr).end());
}

}  // namespace
