// Signature list walks of db, dbx and dbt: the input, after a selector byte, is the content of
// the databases it names, for a timestamped image signed by the fixture chain. Hash lists,
// certificate lists and revocation lists (with their dbt look-up) are all reached.
#include "fuzz/secure_boot/fixture_image.h"
#include "sim/secure_boot/image_verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<uint8_t> kSigned = FuzzFixture("signed_timestamped.efi");
  static const std::vector<uint8_t> kUnsigned = FuzzFixture("unsigned.efi");
  static const std::vector<uint8_t> kRoot = FuzzFixture("cert_root.esl");
  if (size < 1 || size > 64 * 1024) return 0;
  uint8_t selector = data[0];
  std::vector<uint8_t> lists(data + 1, data + size);
  sim::SecureBootDatabases databases;
  databases.db = (selector & 1) ? lists : kRoot;
  if (selector & 2) databases.dbx = lists;
  if (selector & 4) databases.dbt = lists;
  sim::ImageVerdictOptions options;
  if (selector & 8) options.auditMode = 1;
  sim::ImageVerdict verdict = sim::JudgeImage((selector & 16) ? kUnsigned : kSigned, databases, options);
  if (!verdict.failure.empty()) __builtin_trap();
  return 0;
}
