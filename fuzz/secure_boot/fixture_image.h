// The fixture images the Secure Boot fuzz targets start from (made by the test build).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<uint8_t> FuzzFixture(const std::string &name) {
  std::ifstream in(std::string(SECURE_BOOT_FIXTURE_DIR) + "/" + name, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) __builtin_trap();  // the fixtures were not built
  return bytes;
}
