// The files make_fixtures.sh and fetch_debian.sh leave in the build tree, and small helpers
// for the Secure Boot tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "sim/secure_boot/image_verdict.h"

namespace fixtures {

// The owner GUID make_fixtures.sh gives its signature lists.
constexpr EFI_GUID kOwner = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kSha256Type = EFI_CERT_SHA256_GUID;
constexpr EFI_GUID kSha384Type = EFI_CERT_SHA384_GUID;
constexpr EFI_GUID kSha512Type = EFI_CERT_SHA512_GUID;
constexpr EFI_GUID kX509Type = EFI_CERT_X509_GUID;

std::vector<uint8_t> ReadFile(const std::string &path);
bool Exists(const std::string &path);
// A file of the fixture directory (an image, .der certificate or .esl list).
std::vector<uint8_t> File(const std::string &name);
std::string DebianDir();
// Empty when the Debian binaries could not be fetched (the reason is in *why).
bool DebianAvailable(std::string *why);

struct PeerDigest {
  std::string image;
  int algorithm;  // 1 SHA-256, 2 SHA-384, 3 SHA-512
  std::vector<uint8_t> digest;
};
// digests.txt of a fixture directory.
std::vector<PeerDigest> PeerDigests(const std::string &directory);
std::string FixtureDir();

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);
std::vector<uint8_t> FromHex(const std::string &hex);
EFI_TIME Time(uint16_t year, uint8_t month, uint8_t day);
uint32_t Read32(const std::vector<uint8_t> &bytes, size_t offset);
void Write32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value);

}  // namespace fixtures
