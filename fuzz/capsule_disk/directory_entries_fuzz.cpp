// Directory reads from a hostile volume: each input is a series of records, each a 16-bit
// length and that many bytes that the directory's Read hands out as one EFI_FILE_INFO (or a
// length of 0xFFFF: a read error). The listing must keep only well-formed entries, sort
// them and release everything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_on_disk.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/simple_file_system.h"
#include "sim/core/platform.h"

namespace {

struct Reply {
  bool error;
  std::vector<uint8_t> bytes;
};
std::vector<Reply> gReplies;
size_t gNext = 0;

EFI_STATUS EFIAPI FuzzRead(EFI_FILE_PROTOCOL *, UINTN *size, VOID *buffer) {
  if (gNext >= gReplies.size()) {
    *size = 0;
    return EFI_SUCCESS;
  }
  const Reply &reply = gReplies[gNext];
  if (reply.error) {
    ++gNext;
    return EFI_DEVICE_ERROR;
  }
  if (*size < reply.bytes.size()) {
    *size = reply.bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!reply.bytes.empty()) std::memcpy(buffer, reply.bytes.data(), reply.bytes.size());
  *size = reply.bytes.size();
  ++gNext;
  return EFI_SUCCESS;
}

sim::Platform &FuzzPlatform() {
  static sim::Platform *platform = [] {
    auto *p = new sim::Platform();
    InitializeDriverLibrary(p->CoreImageHandle(), p->SystemTable());
    return p;
  }();
  return *platform;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzPlatform().Activate();
  gReplies.clear();
  gNext = 0;
  size_t offset = 0;
  while (offset + 2 <= size) {
    uint16_t length = static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
    offset += 2;
    if (length == 0xFFFF) {
      gReplies.push_back({true, {}});
      continue;
    }
    size_t take = length < size - offset ? length : size - offset;
    gReplies.push_back({false, std::vector<uint8_t>(data + offset, data + offset + take)});
    offset += take;
  }

  size_t poolBefore = FuzzPlatform().Memory().CurrentBytes();
  EFI_FILE_PROTOCOL directory{};
  directory.Read = FuzzRead;
  EFI_FILE_INFO **listing = ListCapsuleDirectory(&directory);
  if (listing == nullptr) return 0;
  for (size_t i = 0; listing[i] != nullptr; ++i) {
    if (i > 0 && CompareDirectoryEntries(&listing[i], &listing[i - 1]) < 0 &&
        !(listing[i]->FileName[0] == u'.' && listing[i]->FileName[1] == u'.' && listing[i]->FileName[2] == 0)) {
      std::abort();  // out of order
    }
    (void)IsPlainFileName(listing[i]->FileName);
  }
  for (size_t i = 0; listing[i] != nullptr; ++i) FreePool(listing[i]);
  FreePool(listing);
  if (FuzzPlatform().Memory().CurrentBytes() != poolBefore) std::abort();  // leaked an entry
  return 0;
}
