// Machine files from anyone: the loader answers every input with a machine or a message that
// names the place, never a crash or a read outside the text. Host files are not read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/dxesim/machine_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  dxesim::LoadOptions options;
  options.allowFiles = false;
  dxesim::LoadResult result = dxesim::ParseMachine(text, "fuzz.toml", options);
  if (!result.machine && result.error.rfind("fuzz.toml", 0) != 0) __builtin_trap();  // a message names the file
  return 0;
}
