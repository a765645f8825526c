// Arbitrary input as a driver image, as Open names and modes, and as SetInfo records, on an
// in-memory volume that is rebuilt for every input.
#include <cstring>
#include <vector>

#include "common/uefi/protocols/simple_file_system.h"
#include "sim/core/platform.h"
#include "sim/devices/capsule/capsule_devices.h"
#include "sim/devices/fs/file_system.h"

namespace {
constexpr EFI_GUID kFileInfo = EFI_FILE_INFO_ID;
constexpr EFI_GUID kSystemInfo = EFI_FILE_SYSTEM_INFO_ID;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  (void)sim::ParseDriverImage(data, size);
  if (size < 2) return 0;

  static sim::Platform platform;
  sim::MemoryFileSystem fs;
  fs.SetTraced(false);
  fs.AddFile(u"\\EFI\\UpdateCapsule\\A.CAP", std::vector<uint8_t>(64, 1));
  fs.AddFile(u"\\RO", std::vector<uint8_t>(8, 2), EFI_FILE_READ_ONLY);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = fs.Install(platform);
  EFI_FILE_PROTOCOL *root = nullptr;
  if (sfs->OpenVolume(sfs, &root) != EFI_SUCCESS) return 0;

  // Byte 0 picks the open mode and attributes; then a name up to the first 0x0000, then the
  // rest as a SetInfo record.
  const uint8_t control = data[0];
  static const UINT64 modes[] = {EFI_FILE_MODE_READ, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                 EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, control};
  std::vector<CHAR16> name;
  size_t at = 1;
  for (; at + 1 < size; at += 2) {
    CHAR16 c;
    std::memcpy(&c, data + at, 2);
    if (c == 0) {
      at += 2;
      break;
    }
    name.push_back(c);
  }
  name.push_back(0);
  EFI_FILE_PROTOCOL *file = nullptr;
  if (root->Open(root, &file, name.data(), modes[control & 3], (control >> 2) & 0x3F) == EFI_SUCCESS) {
    std::vector<uint8_t> info(data + std::min(at, size), data + size);
    const EFI_GUID *type = (control & 0x80) ? &kSystemInfo : &kFileInfo;
    (void)file->SetInfo(file, type, info.size(), info.empty() ? nullptr : info.data());
    // Read as a directory or file with a small buffer, until the end or an error.
    for (int i = 0; i < 16; ++i) {
      uint8_t buf[96];
      UINTN n = sizeof buf;
      if (file->Read(file, &n, buf) != EFI_SUCCESS || n == 0) break;
    }
    (void)file->Delete(file);
  }
  root->Close(root);
  return 0;
}
