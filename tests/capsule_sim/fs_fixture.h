// A file system installed on a bare platform, with shorthands for protocol calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/uefi/protocols/simple_file_system.h"
#include "sim/core/platform.h"
#include "sim/devices/fs/file_system.h"

namespace capsule_sim_test {

// Not const, because the file protocol's GetInfo and SetInfo take a plain EFI_GUID pointer.
inline EFI_GUID kFileInfo = EFI_FILE_INFO_ID;

struct FsFixture {
  explicit FsFixture(sim::FileSystem &fs) : fs(fs) {
    sfs = fs.Install(platform);
    EXPECT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
  }
  ~FsFixture() {
    if (root) root->Close(root);
  }

  // Opens relative to the root unless a base directory is given. The name is copied because the
  // protocol takes a mutable string.
  EFI_STATUS Open(const std::u16string &name, UINT64 mode, EFI_FILE_PROTOCOL **out, UINT64 attrs = 0,
                  EFI_FILE_PROTOCOL *base = nullptr) {
    std::u16string copy = name;
    *out = nullptr;
    base = base ? base : root;
    return base->Open(base, out, copy.data(), mode, attrs);
  }
  // The protocol overwrites the count with the bytes really written, which is what the caller gets
  // through written.
  EFI_STATUS Write(EFI_FILE_PROTOCOL *f, const std::vector<uint8_t> &data, UINTN *written = nullptr) {
    UINTN n = data.size();
    EFI_STATUS s = f->Write(f, &n, const_cast<uint8_t *>(data.data()));
    if (written) *written = n;
    return s;
  }
  // Makes a single read of at most 65536 bytes from the current position, so a longer file comes
  // back cut. A failed read gives an empty vector.
  std::vector<uint8_t> ReadAll(EFI_FILE_PROTOCOL *f, EFI_STATUS *status = nullptr) {
    std::vector<uint8_t> out(1 << 16);
    UINTN n = out.size();
    EFI_STATUS s = f->Read(f, &n, out.data());
    if (status) *status = s;
    out.resize(EFI_ERROR(s) ? 0 : n);
    return out;
  }
  // One directory entry through the size-0 probe; empty name at the end.
  std::u16string NextEntry(EFI_FILE_PROTOCOL *dir, UINT64 *attributes = nullptr) {
    // A read that is too small reports the needed size without moving to the next entry, so the
    // second read gets the same one. Success with size 0 marks the end of the directory.
    UINTN size = 0;
    EFI_STATUS s = dir->Read(dir, &size, nullptr);
    if (s == EFI_SUCCESS && size == 0) return u"";
    EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> buf(size);
    UINTN again = size;
    EXPECT_EQ(dir->Read(dir, &again, buf.data()), EFI_SUCCESS);
    EXPECT_EQ(again, size);
    auto *info = reinterpret_cast<EFI_FILE_INFO *>(buf.data());
    EXPECT_EQ(info->Size, size);
    if (attributes) *attributes = info->Attribute;
    return std::u16string(reinterpret_cast<const char16_t *>(buf.data() + SIZE_OF_EFI_FILE_INFO));
  }

  sim::Platform platform;
  // Held by reference: the file system must outlive the fixture, whose destructor still closes the
  // root.
  sim::FileSystem &fs;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr;
};

// Bytes(3) gives 1, 8, 15; values wrap at 256.
inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

}  // namespace capsule_sim_test
