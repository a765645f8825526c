// What the simulated ATA and NVMe pass-thru controllers share: the one-node device paths of
// their children, handing such a path to the caller from the boot's pool, the child handles
// that carry the paths, and the virtual time a command keeps the device busy.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/uefi/device_path.h"
#include "sim/machine/machine.h"

namespace sim::pass_thru {

inline constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// A messaging node of subtype `subType` carrying `data`, then the end node.
inline std::vector<uint8_t> MessagingNodePath(uint8_t subType, const std::vector<uint8_t> &data) {
  const size_t length = 4 + data.size();
  std::vector<uint8_t> path(length + 4, 0);
  path[0] = MESSAGING_DEVICE_PATH;
  path[1] = subType;
  path[2] = static_cast<uint8_t>(length);
  path[3] = static_cast<uint8_t>(length >> 8);
  std::memcpy(&path[4], data.data(), data.size());
  path[length] = END_DEVICE_PATH_TYPE;
  path[length + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path[length + 2] = 4;
  return path;
}

// The node's data when `path` starts with a messaging node of `subType` and exactly
// `length` bytes, else nullptr.
inline const uint8_t *MessagingNodeData(const EFI_DEVICE_PATH_PROTOCOL *path, uint8_t subType, uint16_t length) {
  const auto *node = reinterpret_cast<const uint8_t *>(path);
  if (node[0] != MESSAGING_DEVICE_PATH || node[1] != subType || node[2] != uint8_t(length) ||
      node[3] != uint8_t(length >> 8)) {
    return nullptr;
  }
  return node + 4;
}

// Hands a copy of `bytes` to the caller in the boot's pool, as BuildDevicePath does.
inline EFI_STATUS CopyPathToPool(Boot *boot, const std::vector<uint8_t> &bytes, EFI_DEVICE_PATH_PROTOCOL **path) {
  VOID *buffer = nullptr;
  if (boot == nullptr ||
      boot->Platform().BootServices()->AllocatePool(EfiBootServicesData, bytes.size(), &buffer) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(buffer);
  return EFI_SUCCESS;
}

// A new handle carrying `path` (which must outlive the boot), or nullptr if none was made.
inline EFI_HANDLE InstallChildPath(Boot &boot, std::vector<uint8_t> &path) {
  EFI_HANDLE child = nullptr;
  if (boot.Platform().InstallProtocolInterface(&child, &kDevicePathGuid, EFI_NATIVE_INTERFACE, path.data()) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  return child;
}

// Lets `busyUs` of virtual time pass and turns a success into EFI_TIMEOUT when that exceeds
// `timeout` (100 ns units, 0: wait for ever); the device has finished the command either way.
inline EFI_STATUS ChargeBusyTime(Boot *boot, uint64_t busyUs, uint64_t timeout, EFI_STATUS status) {
  if (busyUs != 0 && boot != nullptr) boot->Platform().Clock().Advance(busyUs);
  if (status == EFI_SUCCESS && timeout != 0 && busyUs * 10 > timeout) return EFI_TIMEOUT;
  return status;
}

}  // namespace sim::pass_thru
