// Images loaded through the simulated DXE core with ImageVerificationDxe armed: verdicts,
// the actions and signatures recorded in the image execution information table, and
// DB_MATCH_RECORD.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/secure_boot/fixtures.h"

namespace {

using fixtures::Concat;
using fixtures::File;
using sim::SecureBootDatabases;

constexpr uint32_t kSigFailed = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
constexpr uint32_t kSigPassed = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
constexpr uint32_t kSigFound = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
constexpr uint32_t kInitialized = EFI_IMAGE_EXECUTION_INITIALIZED;

sim::ImageVerdict Judge(const std::string &image, const SecureBootDatabases &databases,
                        const sim::ImageVerdictOptions &options = {}) {
  auto verdict = sim::JudgeImage(File(image), databases, options);
  EXPECT_EQ(verdict.failure, "");
  EXPECT_EQ(verdict.leaks, "") << "pool the verification left behind";
  return verdict;
}

std::vector<uint8_t> Digest(const std::string &image, int algorithm) {
  return sim::AuthenticodeDigest(File(image), algorithm);
}

std::vector<uint8_t> HashList(const EFI_GUID &type, const std::vector<uint8_t> &digest) {
  return sim::SignatureList(type, fixtures::kOwner, digest);
}

// The one entry a refusal leaves: its action and signature.
void ExpectRefusal(const sim::ImageVerdict &verdict, uint32_t action, const EFI_GUID *type,
                   const std::vector<uint8_t> &data) {
  EXPECT_FALSE(verdict.allowed);
  EXPECT_EQ(verdict.status, EFI_ACCESS_DENIED);
  ASSERT_EQ(verdict.executionInfo.size(), 1u) << sim::FormatVerdict(verdict);
  const auto &entry = verdict.executionInfo[0];
  EXPECT_EQ(entry.action, action);
  EXPECT_EQ(entry.name, u"\\EFI\\BOOT\\image.efi");
  if (type == nullptr) {
    EXPECT_FALSE(entry.signatureType.has_value());
  } else {
    ASSERT_TRUE(entry.signatureType.has_value());
    EXPECT_TRUE(*entry.signatureType == *type);
    EXPECT_EQ(entry.signatureData, data);
  }
}

void ExpectAllowedSilently(const sim::ImageVerdict &verdict) {
  EXPECT_TRUE(verdict.allowed) << sim::FormatVerdict(verdict);
  EXPECT_EQ(verdict.status, EFI_SUCCESS);
  EXPECT_TRUE(verdict.executionInfo.empty());
}

TEST(SecureBootVerdict, AnyCertificateOfTheSignersChainInDbAllowsTheSignedImage) {
  for (const char *image : {"signed_sb.efi", "signed_os.efi", "signed_sha384.efi", "signed_trailing.efi",
                            "signed_nested.efi", "signed_timestamped.efi"}) {
    for (const char *cert : {"cert_leaf.esl", "cert_inter.esl", "cert_root.esl"}) {
      SCOPED_TRACE(std::string(image) + " with db " + cert);
      ExpectAllowedSilently(Judge(image, {.db = File(cert)}));
    }
  }
}

TEST(SecureBootVerdict, ASignerOutsideDbIsRefusedAsNotFoundWithTheImageDigest) {
  // The other signer's certificate verifies nothing signed by the fixture chain.
  auto verdict = Judge("signed_sb.efi", {.db = File("cert_other_leaf.esl")});
  ExpectRefusal(verdict, kSigFailed, &fixtures::kSha512Type, Digest("signed_sb.efi", 3));
}

TEST(SecureBootVerdict, ANestedSignatureIsNotOneOfTheImagesSignatures) {
  // Only WIN_CERTIFICATE records of the table count, as in UEFI firmware; the signature
  // nested inside the first one (osslsigncode -nest) is not looked at.
  EXPECT_FALSE(Judge("signed_nested.efi", {.db = File("cert_other_leaf.esl")}).allowed);
}

TEST(SecureBootVerdict, EitherOfTwoSignaturesInTheTableIsEnough) {
  ExpectAllowedSilently(Judge("signed_two.efi", {.db = File("cert_root.esl")}));
  ExpectAllowedSilently(Judge("signed_two.efi", {.db = File("cert_other_leaf.esl")}));
}

TEST(SecureBootVerdict, ASignatureRuledOutByDbxRefusesWithoutHashChecks) {
  auto verdict = Judge("signed_sha384.efi", {.db = File("cert_root.esl"), .dbx = File("cert_leaf.esl")});
  // The digest of that signature's algorithm, not the SHA-512 the hash checks end with.
  ExpectRefusal(verdict, kSigFailed, &fixtures::kSha384Type, Digest("signed_sha384.efi", 2));
}

TEST(SecureBootVerdict, ASha1SignatureIsCheckedWithASha1Digest) {
  ExpectAllowedSilently(Judge("signed_sha1.efi", {.db = File("cert_root.esl")}));
  constexpr EFI_GUID kSha1Type = EFI_CERT_SHA1_GUID;
  auto verdict = Judge("signed_sha1.efi", {.db = File("cert_root.esl"), .dbx = File("cert_leaf.esl")});
  ExpectRefusal(verdict, kSigFailed, &kSha1Type, Digest("signed_sha1.efi", 0));
  EXPECT_EQ(verdict.executionInfo[0].signatureData.size(), 20u);
}

TEST(SecureBootVerdict, UnsignedImageAllowedByItsSha256InDbUnlessItsSha384IsInDbx) {
  // hash_unsigned.esl is efitools' own SHA-256 of the image.
  ExpectAllowedSilently(Judge("unsigned.efi", {.db = File("hash_unsigned.esl")}));
  auto dbx = HashList(fixtures::kSha384Type, Digest("unsigned.efi", 2));
  ExpectRefusal(Judge("unsigned.efi", {.db = File("hash_unsigned.esl"), .dbx = dbx}), kSigFailed,
                &fixtures::kSha384Type, Digest("unsigned.efi", 2));
}

TEST(SecureBootVerdict, AHashInDbAllowsASignedImageWhoseSignerIsUnknown) {
  auto db = Concat({File("cert_other_leaf.esl"), HashList(fixtures::kSha256Type, Digest("signed_sb.efi", 1))});
  ExpectAllowedSilently(Judge("signed_sb.efi", {.db = db}));
}

TEST(SecureBootVerdict, TbsRevocationHonoursATrustedTimestampFromBeforeTheRevocation) {
  // The fixture's timestamp says 2023-11-14; the leaf is revoked by its to-be-signed hash.
  struct Case {
    const char *what;
    EFI_TIME revoked;
    bool withDbt;
    bool allowed;
  } const cases[] = {
      {"revoked after the timestamp", fixtures::Time(2024, 1, 1), true, true},
      {"revoked before the timestamp", fixtures::Time(2023, 1, 1), true, false},
      {"no dbt to vouch for the timestamp", fixtures::Time(2024, 1, 1), false, false},
  };
  auto leaf = File("leaf.der");
  for (const auto &c : cases) {
    for (int algorithm : {1, 2, 3}) {
      SCOPED_TRACE(std::string(c.what) + ", hash " + std::to_string(algorithm));
      SecureBootDatabases databases{.db = File("cert_root.esl"),
                                    .dbx = sim::TbsRevocationList(leaf, algorithm, c.revoked, fixtures::kOwner)};
      if (c.withDbt) databases.dbt = File("cert_tsa_root.esl");
      auto verdict = Judge("signed_timestamped.efi", databases);
      EXPECT_EQ(verdict.allowed, c.allowed) << sim::FormatVerdict(verdict);
    }
  }
  // Without a timestamp in the signature, dbt cannot vouch for anything.
  SecureBootDatabases untimed{.db = File("cert_root.esl"),
                              .dbx = sim::TbsRevocationList(leaf, 1, fixtures::Time(2099, 1, 1), fixtures::kOwner),
                              .dbt = File("cert_tsa_root.esl")};
  EXPECT_FALSE(Judge("signed_os.efi", untimed).allowed);
}

TEST(SecureBootVerdict, DbtIsConsultedOnceHoweverManyRevocationsMatch) {
  // Both the signer and its issuer are revoked after the timestamp; dbt's first entry does
  // not verify the timestamp, its second does.
  auto later = fixtures::Time(2024, 1, 1);
  SecureBootDatabases databases{.db = File("cert_root.esl"),
                                .dbx = Concat({sim::TbsRevocationList(File("leaf.der"), 1, later, fixtures::kOwner),
                                               sim::TbsRevocationList(File("inter.der"), 2, later, fixtures::kOwner)}),
                                .dbt = Concat({File("cert_other_leaf.esl"), File("cert_tsa_root.esl")})};
  auto verdict = Judge("signed_timestamped.efi", databases);
  EXPECT_TRUE(verdict.allowed) << sim::FormatVerdict(verdict);
  EXPECT_EQ(verdict.serviceStats.pkcs7Calls[PKCS7_OP_TIMESTAMP], 2u);
}

TEST(SecureBootVerdict, AMalformedCertificateTableClearsTheSignatureMatch) {
  // A partial record after the signature: the table no longer ends where it says.
  auto image = File("signed_sb.efi");
  uint32_t pe = fixtures::Read32(image, 0x3C);
  uint32_t tableSize = fixtures::Read32(image, pe + 0xAC);
  fixtures::Write32(image, pe + 0xAC, tableSize + 8);
  image.insert(image.end(), 8, 0);
  auto sha256 = sim::AuthenticodeDigest(image, 1);
  auto refused = sim::JudgeImage(image, {.db = File("cert_leaf.esl")});
  EXPECT_FALSE(refused.allowed);
  ASSERT_EQ(refused.executionInfo.size(), 1u);
  EXPECT_EQ(refused.executionInfo[0].action, kSigFailed);
  auto viaHash =
      sim::JudgeImage(image, {.db = Concat({File("cert_leaf.esl"), HashList(fixtures::kSha256Type, sha256)})});
  EXPECT_TRUE(viaHash.allowed);
}

TEST(SecureBootVerdict, ACertificateTableBeyondTheFileRefusesWithoutDigest) {
  auto image = File("signed_sb.efi");
  uint32_t pe = fixtures::Read32(image, 0x3C);
  fixtures::Write32(image, pe + 0xAC, fixtures::Read32(image, pe + 0xAC) + 1);
  auto verdict = sim::JudgeImage(image, {.db = Concat({File("cert_leaf.esl"), File("hash_unsigned.esl")})});
  ExpectRefusal(verdict, kSigFailed, nullptr, {});
}

TEST(SecureBootVerdict, AnUnreadableDbxForbidsEverythingAMissingOneNothing) {
  SecureBootDatabases databases{.db = File("hash_unsigned.esl"), .dbx = File("cert_other_leaf.esl")};
  ExpectAllowedSilently(Judge("unsigned.efi", {.db = File("hash_unsigned.esl")}));
  sim::ImageVerdictOptions unreadable;
  unreadable.readFaults.push_back({.status = EFI_DEVICE_ERROR, .every = true, .name = u"dbx"});
  EXPECT_FALSE(Judge("unsigned.efi", databases, unreadable).allowed);
  EXPECT_FALSE(Judge("signed_sb.efi", {.db = File("cert_leaf.esl")}, unreadable).allowed);
  // An unreadable db or dbt allows nothing but forbids nothing either.
  sim::ImageVerdictOptions dbUnreadable;
  dbUnreadable.readFaults.push_back({.status = EFI_DEVICE_ERROR, .every = true, .name = u"db"});
  EXPECT_FALSE(Judge("unsigned.efi", databases, dbUnreadable).allowed);
}

TEST(SecureBootVerdict, SecureBootOffWithoutAuditModeAllowsEverythingSilently) {
  sim::ImageVerdictOptions off;
  off.secureBoot = 0;
  off.auditMode = 0;
  ExpectAllowedSilently(Judge("unsigned.efi", {}, off));
  ExpectAllowedSilently(Judge("signed_sb.efi", {.dbx = File("cert_leaf.esl")}, off));
}

TEST(SecureBootVerdict, AuditModeRecordsEveryFindingAndRefusesNothing) {
  sim::ImageVerdictOptions audit;
  audit.auditMode = 1;
  auto unsignedVerdict =
      Judge("unsigned.efi", {.dbx = HashList(fixtures::kSha384Type, Digest("unsigned.efi", 2))}, audit);
  EXPECT_TRUE(unsignedVerdict.allowed);
  // One entry per hash; the final refusal entry equals the SHA-512 one and is not repeated.
  ASSERT_EQ(unsignedVerdict.executionInfo.size(), 3u) << sim::FormatVerdict(unsignedVerdict);
  EXPECT_EQ(unsignedVerdict.executionInfo[0].action, kSigFailed | kInitialized);
  EXPECT_EQ(unsignedVerdict.executionInfo[1].action, kSigFound | kInitialized);
  EXPECT_EQ(unsignedVerdict.executionInfo[2].action, kSigFailed | kInitialized);
  EXPECT_EQ(unsignedVerdict.executionInfo[1].signatureData, Digest("unsigned.efi", 2));

  // A signature verified by db: the signer's chain as passed, then the three hashes.
  auto signedVerdict = Judge("signed_sb.efi", {.db = File("cert_root.esl")}, audit);
  EXPECT_TRUE(signedVerdict.allowed);
  ASSERT_EQ(signedVerdict.executionInfo.size(), 5u) << sim::FormatVerdict(signedVerdict);
  EXPECT_EQ(signedVerdict.executionInfo[0].action, kSigPassed | kInitialized);
  EXPECT_EQ(signedVerdict.executionInfo[0].signatureData, File("leaf.der"));
  EXPECT_EQ(signedVerdict.executionInfo[1].signatureData, File("inter.der"));
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(signedVerdict.executionInfo[i].action, kSigFailed | kInitialized);
}

TEST(SecureBootVerdict, DbMatchRecordNamesTheEntryThatVerifiedTheSignature) {
  // Two lists in db: a hash list that does not match, then the root certificate.
  auto hashes = HashList(fixtures::kSha256Type, std::vector<uint8_t>(32, 0xEE));
  auto root = File("cert_root.esl");
  auto verdict = Judge("signed_sb.efi", {.db = Concat({hashes, root})});
  EXPECT_TRUE(verdict.allowed);
  ASSERT_TRUE(verdict.dbMatchOffset.has_value());
  // The entry's SignatureOwner sits after the hash list and the certificate list's header.
  EXPECT_EQ(*verdict.dbMatchOffset, hashes.size() + sizeof(EFI_SIGNATURE_LIST));
  EXPECT_EQ(*verdict.dbMatchSize, fixtures::Read32(root, 24));
  EXPECT_EQ(verdict.dbMatchData, std::vector<uint8_t>(root.begin() + sizeof(EFI_SIGNATURE_LIST), root.end()));
  // An image allowed by hash publishes nothing.
  EXPECT_FALSE(Judge("unsigned.efi", {.db = File("hash_unsigned.esl")}).dbMatchOffset.has_value());
}

TEST(SecureBootVerdict, AHashThatCouldNotBeComputedIsNeverLookedUp) {
  // More sections than one digest may cover: every hash fails. An all-zero SHA-256 entry
  // in db must not stand in for the digest that was never computed.
  auto zeros = HashList(fixtures::kSha256Type, std::vector<uint8_t>(32, 0));
  auto verdict = Judge("signed_many_sections.efi", {.db = Concat({File("cert_leaf.esl"), zeros})});
  EXPECT_FALSE(verdict.allowed);
  ASSERT_EQ(verdict.executionInfo.size(), 1u);
  EXPECT_FALSE(verdict.executionInfo[0].signatureType.has_value()) << "no digest is recorded";
}

TEST(SecureBootVerdict, BrokenSignatureListsEndTheWalkWithoutReadingPastDb) {
  auto good = File("hash_unsigned.esl");
  struct Case {
    const char *what;
    uint32_t listSize, headerSize, entrySize;
  } const cases[] = {
      {"list size below its header", 20, 0, 48},
      {"entry size 0", 28 + 48, 0, 0},
      {"entries that do not fill the list", 28 + 50, 0, 48},
      {"list beyond the variable", 0x10000, 0, 48},
      {"header beyond the list", 28 + 48, 0xFFFFFFF0u, 48},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> broken(28 + 48, 0);
    std::memcpy(broken.data(), &fixtures::kSha256Type, sizeof(EFI_GUID));
    fixtures::Write32(broken, 16, c.listSize);
    fixtures::Write32(broken, 20, c.headerSize);
    fixtures::Write32(broken, 24, c.entrySize);
    // The valid list after the broken one is never reached.
    EXPECT_FALSE(Judge("unsigned.efi", {.db = Concat({broken, good})}).allowed);
  }
  EXPECT_TRUE(Judge("unsigned.efi", {.db = Concat({good, good})}).allowed);
}

TEST(SecureBootVerdict, ImagesThatAreNotPeFilesAreRefusedUntested) {
  auto image = File("unsigned.efi");
  uint32_t pe = fixtures::Read32(image, 0x3C);
  auto badMagic = image;
  badMagic[pe + 0x18] = 0x0B;
  badMagic[pe + 0x19] = 0x03;
  auto truncated = std::vector<uint8_t>(image.begin(), image.begin() + 40);
  for (const auto &candidate : {badMagic, truncated}) {
    auto verdict = sim::JudgeImage(candidate, {.db = File("hash_unsigned.esl")});
    ExpectRefusal(verdict, EFI_IMAGE_EXECUTION_AUTH_UNTESTED, nullptr, {});
  }
}

}  // namespace
