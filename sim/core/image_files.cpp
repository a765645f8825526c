// LoadImage by device path, as a DXE core does for boot options and applications: the
// device part names a handle with the simple file system protocol, the rest are file path
// nodes naming the file on it, which is read whole.
#include <string>

#include "common/uefi/protocols/simple_file_system.h"
#include "sim/core/platform.h"
#include "sim/core/platform_internal.h"

namespace sim {

namespace {
constexpr EFI_GUID kSimpleFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr EFI_GUID kFileInfoGuid = EFI_FILE_INFO_ID;
// Larger than any image a boot option names; a file system reporting more is not believed.
constexpr UINT64 kMaxImageFileSize = 64u << 20;

// Characters from 0x80 up become '?', so two different names can give the same result; it serves
// as the image's name, while Open gets the full UTF-16 text.
std::string Narrow(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}
}  // namespace

// Joins the text of the file path nodes up to the end node. An empty string means failure: a node
// of another kind, a missing terminator, or no end node among the first 64 nodes.
std::u16string ImageFileName(const EFI_DEVICE_PATH_PROTOCOL *node) {
  std::u16string name;
  for (size_t nodes = 0; nodes < 64; ++nodes) {
    const size_t length = node->Length[0] | (node->Length[1] << 8);
    if (node->Type == END_DEVICE_PATH_TYPE) return name;
    // Four header bytes plus at least one character; a smaller length would make length - 4 wrap
    // around below.
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP || length < 4 + 2) return {};
    const auto *text = reinterpret_cast<const uint8_t *>(node) + 4;
    std::u16string part;
    size_t at = 0;
    for (; at + 2 <= length - 4; at += 2) {
      // Built from single bytes, since a node may lie at an odd address.
      const char16_t c = static_cast<char16_t>(text[at] | (text[at + 1] << 8));
      if (c == 0) break;
      part.push_back(c);
    }
    // The text must hold its own terminator. With length 10 there are 6 text bytes: a zero at
    // offset 4 passes (4 + 2 <= 6), while no zero leaves at = 6 and the node is refused.
    if (at + 2 > length - 4) return {};
    // "\EFI" followed by "BOOT.EFI" becomes "\EFI\BOOT.EFI"; a backslash on either side suppresses
    // the added one.
    if (!name.empty() && name.back() != u'\\' && !part.empty() && part.front() != u'\\') name.push_back(u'\\');
    name += part;
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(node) + length);
  }
  return {};
}

std::optional<LoadedImageSource> ReadImageFile(Platform &platform, const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr || DevicePathSize(path) == 0) return std::nullopt;
  auto *remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  EFI_HANDLE device = nullptr;
  // Moves remaining past the device part, so that what is left is the file path that ImageFileName
  // expects.
  if (platform.LocateDevicePath(&kSimpleFileSystemGuid, &remaining, &device) != EFI_SUCCESS) return std::nullopt;
  std::u16string name = ImageFileName(remaining);
  if (name.empty()) return std::nullopt;
  VOID *interface = nullptr;
  if (platform.HandleProtocol(device, &kSimpleFileSystemGuid, &interface) != EFI_SUCCESS) return std::nullopt;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  EFI_FILE_PROTOCOL *root = nullptr;
  if (fs->OpenVolume(fs, &root) != EFI_SUCCESS || root == nullptr) return std::nullopt;
  EFI_FILE_PROTOCOL *file = nullptr;
  // The status is held back so that the root is closed whether or not the open worked.
  const EFI_STATUS opened = root->Open(root, &file, name.data(), EFI_FILE_MODE_READ, 0);
  (void)root->Close(root);
  if (opened != EFI_SUCCESS || file == nullptr) return std::nullopt;

  std::optional<LoadedImageSource> found;
  UINTN infoSize = 0;
  std::vector<uint8_t> info;
  // The first call passes no buffer and has to fail, reporting the size needed; that size is
  // bounded before it is allocated.
  if (file->GetInfo(file, &kFileInfoGuid, &infoSize, nullptr) == EFI_BUFFER_TOO_SMALL &&
      infoSize >= SIZE_OF_EFI_FILE_INFO && infoSize <= 64 * 1024)
    info.resize(infoSize);
  if (!info.empty() && file->GetInfo(file, &kFileInfoGuid, &infoSize, info.data()) == EFI_SUCCESS &&
      infoSize >= SIZE_OF_EFI_FILE_INFO && infoSize <= info.size()) {
    const auto *fileInfo = reinterpret_cast<const EFI_FILE_INFO *>(info.data());
    if ((fileInfo->Attribute & EFI_FILE_DIRECTORY) == 0 && fileInfo->FileSize <= kMaxImageFileSize) {
      std::vector<uint8_t> bytes(fileInfo->FileSize);
      UINTN size = bytes.size();
      // A short read is refused, since a truncated image must not reach the loader.
      if (file->Read(file, &size, bytes.data()) == EFI_SUCCESS && size == bytes.size()) {
        found.emplace();
        found->image.name = Narrow(name);
        found->deviceHandle = device;
        found->file = std::move(bytes);
      }
    }
  }
  (void)file->Close(file);
  return found;
}

}  // namespace sim
