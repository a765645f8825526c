// A test's own reading of a PE32+ file's headers (independent of the simulator's loader),
// with the file offsets of the fields the tests check or corrupt.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace efi_test {

inline std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
T Field(const std::vector<uint8_t> &file, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= file.size()) std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

struct PeSection {
  std::string name;
  size_t header;  // file offset of the section header
  uint32_t virtualSize, virtualAddress, rawSize, rawOffset, characteristics;
};

// Offsets into the file; valid only when `ok`.
struct PeLayout {
  bool ok = false;
  size_t pe = 0;        // "PE\0\0"
  size_t file = 0;      // COFF file header
  size_t optional = 0;  // optional header
  size_t directories = 0;
  uint32_t directoryCount = 0;
  std::vector<PeSection> sections;

  size_t Directory(unsigned index) const { return directories + 8 * index; }
};

inline PeLayout ReadLayout(const std::vector<uint8_t> &f) {
  PeLayout l;
  if (f.size() < 0x40 || Field<uint16_t>(f, 0) != 0x5A4D) return l;
  l.pe = Field<uint32_t>(f, 0x3C);
  if (l.pe + 24 > f.size() || Field<uint32_t>(f, l.pe) != 0x00004550) return l;
  l.file = l.pe + 4;
  l.optional = l.file + 20;
  l.directories = l.optional + 112;
  l.directoryCount = Field<uint32_t>(f, l.optional + 108);
  const size_t sections = l.optional + Field<uint16_t>(f, l.file + 16);
  for (uint16_t i = 0; i < Field<uint16_t>(f, l.file + 2); ++i) {
    const size_t h = sections + 40 * size_t{i};
    if (h + 40 > f.size()) return l;
    PeSection s;
    s.name.assign(reinterpret_cast<const char *>(f.data() + h),
                  strnlen(reinterpret_cast<const char *>(f.data() + h), 8));
    s.header = h;
    s.virtualSize = Field<uint32_t>(f, h + 8);
    s.virtualAddress = Field<uint32_t>(f, h + 12);
    s.rawSize = Field<uint32_t>(f, h + 16);
    s.rawOffset = Field<uint32_t>(f, h + 20);
    s.characteristics = Field<uint32_t>(f, h + 36);
    l.sections.push_back(s);
  }
  l.ok = true;
  return l;
}

template <typename T>
void Put(std::vector<uint8_t> &file, size_t offset, T value) {
  std::memcpy(file.data() + offset, &value, sizeof(T));
}

}  // namespace efi_test
