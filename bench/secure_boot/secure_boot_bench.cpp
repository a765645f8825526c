// Times the verification of a signed image of more than 16 MiB (signature in db, SHA-256,
// SHA-384 and SHA-512 checked against db and dbx) and compares it with OpenSSL hashing the
// same bytes once with each of the three algorithms. Goal: a ratio of at most 1.10, that is
// no copy of the image and no digest computed twice. Reports; asserts nothing.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/secure_boot/image_verdict.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double HashSeconds(const std::vector<uint8_t> &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  auto start = std::chrono::steady_clock::now();
  for (const EVP_MD *md : {EVP_sha256(), EVP_sha384(), EVP_sha512()})
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string dir = SECURE_BOOT_BENCH_DIR;
  std::vector<uint8_t> image = ReadFile(dir + "/large_signed.efi");
  std::vector<uint8_t> db = ReadFile(dir + "/db.esl");
  if (image.size() < (16u << 20) || db.empty()) {
    std::fprintf(stderr, "bench_secure_boot: the signed image or db is missing in %s\n", dir.c_str());
    return 1;
  }
  sim::ImageVerdictOptions options;
  options.reportDigests = false;
  const int kRounds = 9;
  std::vector<double> verify, hash;
  for (int round = 0; round < kRounds; ++round) {
    sim::ImageVerdict verdict = sim::JudgeImage(image, {.db = db}, options);
    if (!verdict.allowed) {
      std::fprintf(stderr, "bench_secure_boot: the image was refused\n%s", sim::FormatVerdict(verdict).c_str());
      return 1;
    }
    verify.push_back(static_cast<double>(verdict.loadNanoseconds) / 1e9);
    hash.push_back(HashSeconds(image));
  }
  std::sort(verify.begin(), verify.end());
  std::sort(hash.begin(), hash.end());
  // The fastest round of each: the machine is shared, and noise only ever adds time.
  double v = verify.front(), h = hash.front();
  std::printf("image %zu bytes\n", image.size());
  std::printf("verification (best of %d): %.1f ms\n", kRounds, v * 1e3);
  std::printf("OpenSSL SHA-256 + SHA-384 + SHA-512 of the same bytes: %.1f ms\n", h * 1e3);
  std::printf("ratio %.3f (goal <= 1.10)\n", v / h);
  return 0;
}
