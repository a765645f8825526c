// The records behind the opaque handles, events and registrations of a Platform.
#pragma once

#include <csetjmp>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/device_path_nodes.h"
#include "sim/core/platform.h"

namespace sim {

struct Platform::Event {
  UINT32 type = 0;
  EFI_TPL notifyTpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  const VOID *context = nullptr;
  std::optional<EFI_GUID> group;
  bool signaled = false;
  bool queued = false;  // in pending_[notifyTpl]
  // Timer
  bool armed = false;
  uint64_t dueUs = 0;
  uint64_t periodUs = 0;  // 0: one-shot
  uint64_t armSequence = 0;
};

struct Platform::Interface {
  const EFI_GUID *guid = nullptr;  // interned
  VOID *pointer = nullptr;
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> opens;
};

struct Platform::Handle {
  uint64_t id = 0;                  // 1 for the first handle of the boot, for transcripts
  std::list<Interface> interfaces;  // in install order; addresses stay put
};

struct Platform::Registration {
  const EFI_GUID *guid = nullptr;
  Event *event = nullptr;
  // Installs not yet returned through LocateHandle(ByRegisterNotify) / LocateProtocol.
  std::list<std::pair<Handle *, Interface *>> fresh;
};

struct Platform::LoadedImage {
  DriverImage image;
  EFI_HANDLE handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL protocol{};
  std::vector<uint8_t> filePath;        // copy of the device path it was loaded from
  EFI_STATUS loadStatus = EFI_SUCCESS;  // EFI_SECURITY_VIOLATION: loaded, never to start
  bool started = false;
  std::jmp_buf exitJump;
  EFI_STATUS exitStatus = EFI_SUCCESS;
  UINTN exitDataSize = 0;
  CHAR16 *exitData = nullptr;
};

// Bytes of a device path up to and including its first end-of-entire-path node; 0 if the
// path is malformed (a node shorter than its header) or longer than `limit`.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit = DevicePathNodes::kDefaultLimit);

std::string StatusName(EFI_STATUS status);

// The file name the file path nodes from `node` to the end node spell, joined with
// backslashes; empty if a node is no file path node or its name is not terminated inside it.
// `node` lies in a path DevicePathSize accepted.
std::u16string ImageFileName(const EFI_DEVICE_PATH_PROTOCOL *node);
// The file a LoadImage device path names on a simple file system, read whole (image.name is
// its path, entry unset); nothing if the path names no readable file.
std::optional<LoadedImageSource> ReadImageFile(Platform &platform, const EFI_DEVICE_PATH_PROTOCOL *path);

}  // namespace sim
