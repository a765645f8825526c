/*
 * Reads a whole driver file into memory and wraps the bytes in a DriverImage under the given name.
 * Only the DOS and PE signatures are tested here; LoadPeImage checks the rest.
 */
#include "sim/loader/driver_file.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "sim/loader/pe_loader.h"

namespace sim {

std::optional<DriverImage> DriverFromEfiFile(const std::string &name, const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read " + path;
    return std::nullopt;
  }
  auto bytes =
      std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // An empty file arrives with size 0, which IsPeImage turns down without reading.
  if (!IsPeImage(bytes->data(), bytes->size())) {
    if (error != nullptr) *error = path + " is not a PE image";
    return std::nullopt;
  }
  DriverImage image;
  image.name = name;
  image.peFile = std::move(bytes);
  return image;
}

}  // namespace sim
