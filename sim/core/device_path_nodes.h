// The nodes of a device path, for host code that walks one: each node is checked to lie
// within `limit` bytes before it is given out. The walk stops after the end-of-entire-path
// node, or at a malformed node (shorter than its header or running past the limit), which it
// does not give out; Complete() tells the two apart once the walk is done.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/uefi/device_path.h"

namespace sim {

struct DevicePathNode {
  const EFI_DEVICE_PATH_PROTOCOL *header;
  size_t offset;  // from the start of the path
  size_t length;  // of the node, header included

  bool IsEnd() const { return header->Type == END_DEVICE_PATH_TYPE; }
  bool IsEndOfPath() const { return IsEnd() && header->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE; }
};

class DevicePathNodes {
 public:
  static constexpr size_t kDefaultLimit = 64 * 1024;

  explicit DevicePathNodes(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit = kDefaultLimit)
      : bytes_(reinterpret_cast<const uint8_t *>(path)), limit_(path == nullptr ? 0 : limit) {}

  class Iterator {
   public:
    Iterator(const DevicePathNodes *nodes, size_t offset) : nodes_(nodes) { Load(offset); }
    const DevicePathNode &operator*() const { return node_; }
    const DevicePathNode *operator->() const { return &node_; }
    Iterator &operator++() {
      if (node_.IsEndOfPath()) {
        nodes_->complete_ = true;
        node_.header = nullptr;
      } else {
        Load(node_.offset + node_.length);
      }
      return *this;
    }
    bool operator==(const Iterator &other) const { return node_.header == other.node_.header; }

   private:
    void Load(size_t offset) {
      node_ = {nullptr, offset, 0};
      if (nodes_ == nullptr || nodes_->limit_ - offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return;
      const auto *header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(nodes_->bytes_ + offset);
      const size_t length = header->Length[0] | (header->Length[1] << 8);
      if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > nodes_->limit_ - offset) return;
      node_ = {header, offset, length};
    }

    const DevicePathNodes *nodes_;
    DevicePathNode node_{};
  };

  Iterator begin() const {
    complete_ = false;
    return Iterator(this, 0);
  }
  Iterator end() const { return Iterator(nullptr, 0); }
  // After a walk to its end: did it stop at the end-of-path node (not at a malformed one)?
  bool Complete() const { return complete_; }

 private:
  const uint8_t *bytes_;
  size_t limit_;
  mutable bool complete_ = false;
};

}  // namespace sim
