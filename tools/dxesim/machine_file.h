// Machine files: TOML descriptions of a simulated machine (the schema is in
// examples/README.md). Loading checks every key, type and range and reads every file the
// description names; a fault is reported as "FILE:LINE: KEY: what is wrong".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/dxesim/machine_description.h"

namespace dxesim {

struct LoadOptions {
  std::string baseDirectory;  // relative file names resolve against it
  bool allowFiles = true;     // false: any key naming a host file or directory is refused
};

struct LoadResult {
  std::optional<MachineDescription> machine;
  std::string error;  // set when machine is empty
};

LoadResult ParseMachine(std::string_view text, const std::string &sourceName, const LoadOptions &options);
// Reads `path` and parses it with relative names resolved against its directory.
LoadResult LoadMachineFile(const std::string &path);

// "EFI_DEVICE_ERROR" -> its value.
std::optional<EFI_STATUS> ParseStatusName(std::string_view name);

}  // namespace dxesim
