// dbx updates from anyone: the lists found are exactly a tail of the input, and every read
// stays inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/dxesim/dbx_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  auto lists = dxesim::DbxUpdateLists(bytes);
  if (lists && (lists->size() > size ||
                (!lists->empty() && std::memcmp(lists->data(), data + size - lists->size(), lists->size()) != 0)))
    __builtin_trap();
  return 0;
}
