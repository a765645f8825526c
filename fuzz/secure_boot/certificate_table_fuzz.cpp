// The certificate table walk: the input becomes the certificate table of a real image, which
// is then loaded with its signer in db.
#include <cstring>

#include "fuzz/secure_boot/fixture_image.h"
#include "sim/secure_boot/image_verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<uint8_t> kImage = FuzzFixture("unsigned.efi");
  static const std::vector<uint8_t> kDb = FuzzFixture("cert_root.esl");
  if (size > 64 * 1024) return 0;
  std::vector<uint8_t> image = kImage;
  image.resize((image.size() + 7) & ~size_t{7}, 0);
  uint32_t tableOffset = static_cast<uint32_t>(image.size());
  uint32_t tableSize = static_cast<uint32_t>(size);
  image.insert(image.end(), data, data + size);
  uint32_t pe;
  std::memcpy(&pe, image.data() + 0x3C, sizeof(pe));
  std::memcpy(image.data() + pe + 0xA8, &tableOffset, sizeof(tableOffset));
  std::memcpy(image.data() + pe + 0xAC, &tableSize, sizeof(tableSize));
  sim::ImageVerdict verdict = sim::JudgeImage(image, {.db = kDb});
  if (!verdict.failure.empty()) __builtin_trap();
  return 0;
}
