// Our Authenticode digests against what pesign (SHA-256) and osslsigncode (SHA-384/512)
// report for the same files.
#include <gtest/gtest.h>

#include "tests/secure_boot/fixtures.h"

namespace {

// Returns void because the ASSERT macros need it. A failed ASSERT leaves the function, so the
// peers after it go unchecked.
void ExpectPeerDigests(const std::string &directory) {
  auto peers = fixtures::PeerDigests(directory);
  ASSERT_FALSE(peers.empty()) << directory;
  for (const auto &peer : peers) {
    SCOPED_TRACE(peer.image + " algorithm " + std::to_string(peer.algorithm));
    // Without this check an empty peer digest would equal an empty digest of ours and pass.
    ASSERT_FALSE(peer.digest.empty()) << "the peer reported no digest";
    auto image = fixtures::ReadFile(directory + "/" + peer.image + ".efi");
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(sim::AuthenticodeDigest(image, peer.algorithm), peer.digest);
  }
}

TEST(AuthenticodeDigest, EqualsThePeersForEveryFixture) {
  ExpectPeerDigests(fixtures::FixtureDir());
}

TEST(AuthenticodeDigest, EqualsPesignForDebiansShimAndGrub) {
  std::string why;
  if (!fixtures::DebianAvailable(&why)) GTEST_SKIP() << why;
  ExpectPeerDigests(fixtures::DebianDir());
}

TEST(AuthenticodeDigest, TrailingDataIsHashedAndTheCertificateTableIsNot) {
  auto unsigned_ = fixtures::File("unsigned.efi");
  auto trailing = fixtures::File("trailing.efi");
  // Bytes appended after the image must change the digest.
  EXPECT_NE(sim::AuthenticodeDigest(unsigned_, 1), sim::AuthenticodeDigest(trailing, 1));
  // The two signatures must not: both files hash alike, since the certificate table is left out.
  EXPECT_EQ(sim::AuthenticodeDigest(unsigned_, 1), sim::AuthenticodeDigest(fixtures::File("signed_two.efi"), 1));
}

}  // namespace
