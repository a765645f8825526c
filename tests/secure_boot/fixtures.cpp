/*
 * Loads the Secure Boot test files from two directories fixed at build time and converts or
 * patches their bytes. A file that cannot be opened reads as an empty vector, not an error, so
 * callers check for emptiness. digests.txt marks the Debian directory as usable and also feeds
 * PeerDigests, which decodes each digest with FromHex.
 */
#include "tests/secure_boot/fixtures.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fixtures {

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string &path) {
  return std::ifstream(path).good();
}

std::string FixtureDir() {
  return SECURE_BOOT_FIXTURE_DIR;
}
std::string DebianDir() {
  return SECURE_BOOT_DEBIAN_DIR;
}

std::vector<uint8_t> File(const std::string &name) {
  return ReadFile(FixtureDir() + "/" + name);
}

bool DebianAvailable(std::string *why) {
  if (Exists(DebianDir() + "/digests.txt")) return true;
  auto log = ReadFile(DebianDir() + "/UNAVAILABLE");
  *why = "Debian's signed binaries could not be fetched: " + std::string(log.begin(), log.end());
  return false;
}

std::vector<PeerDigest> PeerDigests(const std::string &directory) {
  std::ifstream in(directory + "/digests.txt");
  std::vector<PeerDigest> digests;
  std::string image, algorithm, hex;
  // Three fields separated by white space make one record; reading stops at the first incomplete
  // one.
  while (in >> image >> algorithm >> hex) {
    int index = algorithm == "sha256" ? 1 : algorithm == "sha384" ? 2 : algorithm == "sha512" ? 3 : 0;
    digests.push_back({image, index, FromHex(hex)});
  }
  return digests;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<uint8_t> FromHex(const std::string &hex) {
  std::vector<uint8_t> out;
  // Takes two digits at a time and drops an odd last one: "0aff1" gives 0x0A, 0xFF. std::stoi
  // throws when a pair does not start with a number.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

EFI_TIME Time(uint16_t year, uint8_t month, uint8_t day) {
  EFI_TIME time{};
  time.Year = year;
  time.Month = month;
  time.Day = day;
  return time;
}

uint32_t Read32(const std::vector<uint8_t> &bytes, size_t offset) {
  uint32_t value;
  // memcpy permits unaligned offsets, and the value is in host byte order. The caller must keep
  // offset + 4 within the vector.
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

void Write32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

}  // namespace fixtures
