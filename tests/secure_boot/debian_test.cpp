// Debian's signed shim and grub as the firmware would see them: allowed when a certificate
// of the signer's chain is in db, refused by their hash in dbx or with one byte changed.
#include <gtest/gtest.h>

#include <dirent.h>

#include "tests/secure_boot/fixtures.h"

namespace {

// The certificates fetch_debian.sh took from the binary's signatures, by file name.
std::vector<std::string> CertificatesOf(const std::string &binary) {
  // Stays empty when the directory cannot be opened or holds no match; SetUp turns that into a
  // failure.
  std::vector<std::string> names;
  if (DIR *dir = opendir(fixtures::DebianDir().c_str())) {
    while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      // For "shim", a name like shim.sig1.der passes and shim.efi does not. The size test keeps
      // size() - 4 from wrapping below zero.
      if (name.rfind(binary + ".sig", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".der")
        names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// A database of exactly one certificate, so a verdict can be traced to that file.
std::vector<uint8_t> CertificateDb(const std::string &name) {
  return sim::SignatureList(fixtures::kX509Type, fixtures::kOwner,
                            fixtures::ReadFile(fixtures::DebianDir() + "/" + name));
}

class DebianBinaries : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    std::string why;
    // A skip or a failed ASSERT here keeps the test body from running, which is why the bodies may
    // use certificates_[0] unchecked.
    if (!fixtures::DebianAvailable(&why)) GTEST_SKIP() << why;
    image_ = fixtures::ReadFile(fixtures::DebianDir() + "/" + GetParam() + ".efi");
    ASSERT_FALSE(image_.empty());
    certificates_ = CertificatesOf(GetParam());
    ASSERT_FALSE(certificates_.empty());
  }
  std::vector<uint8_t> image_;
  std::vector<std::string> certificates_;
};

TEST_P(DebianBinaries, AllowedByAnyCertificateOfTheirSignaturesInDb) {
  for (const auto &name : certificates_) {
    SCOPED_TRACE(name);
    auto verdict = sim::JudgeImage(image_, {.db = CertificateDb(name)});
    EXPECT_TRUE(verdict.allowed) << sim::FormatVerdict(verdict);
    EXPECT_TRUE(verdict.dbMatchOffset.has_value());
  }
}

TEST_P(DebianBinaries, RefusedByTheirSha256InDbx) {
  auto dbx = sim::SignatureList(fixtures::kSha256Type, fixtures::kOwner, sim::AuthenticodeDigest(image_, 1));
  // The same db allows the image in the test above, so the refusal here can only come from dbx.
  auto verdict = sim::JudgeImage(image_, {.db = CertificateDb(certificates_[0]), .dbx = dbx});
  EXPECT_FALSE(verdict.allowed);
  ASSERT_FALSE(verdict.executionInfo.empty());
  EXPECT_EQ(verdict.executionInfo.back().signatureData, sim::AuthenticodeDigest(image_, 1));
}

TEST_P(DebianBinaries, RefusedWithOneByteOfASectionChanged) {
  uint32_t pe = fixtures::Read32(image_, 0x3C);
  // SizeOfOptionalHeader: 4 bytes of PE signature, then 16 bytes into the COFF header. The section
  // table starts right after the optional header.
  uint16_t optionalHeaderSize = static_cast<uint16_t>(image_[pe + 20] | (image_[pe + 21] << 8));
  // Offset 20 of a section header is PointerToRawData, the file offset of its contents.
  uint32_t firstSection = fixtures::Read32(image_, pe + 24 + optionalHeaderSize + 20);
  // One flipped bit in hashed data. image_ is read anew for each test, so the change does not
  // spread.
  image_[firstSection + 100] ^= 0x01;
  for (const auto &name : certificates_) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(sim::JudgeImage(image_, {.db = CertificateDb(name)}).allowed);
  }
}

INSTANTIATE_TEST_SUITE_P(ShimAndGrub, DebianBinaries, ::testing::Values("shim", "grub"));

}  // namespace
