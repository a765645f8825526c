// The platform's SIGNATURE_SERVICE_PROTOCOL, built on OpenSSL's libcrypto: Authenticode
// digests over memory regions, and PKCS#7 checks with UEFI Secure Boot conventions (a db
// or dbx certificate may be any certificate of the signer's chain, the signer's own
// included; validity periods are not checked; extended key usages are not required).
//
// Certificate lists: list A (operation 18) holds the certificates the signature carries
// that are not on the signer's chain; list B (operation 17) holds the signer's chain as the
// signature carries it, signer first. Each is one pool buffer: the count byte, the 12-byte
// records, then the DER certificates the records point at.
//
// The Flags argument of Pkcs7Operation is accepted and not interpreted. Nothing is kept
// between calls, so operation 0 has nothing to release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_verification/signature_service_protocol.h"

namespace sim {

struct SignatureServiceStats {
  uint64_t hashCalls[4] = {};  // HashRegions by digest algorithm index
  uint64_t hashedBytes[4] = {};
  uint64_t pkcs7Calls[19] = {};  // Pkcs7Operation by operation
};

class SignatureService {
 public:
  SignatureService();
  SignatureService(const SignatureService &) = delete;
  SignatureService &operator=(const SignatureService &) = delete;

  // The interface to install under SIGNATURE_SERVICE_PROTOCOL_GUID.
  SIGNATURE_SERVICE_PROTOCOL *Protocol() { return &instance_.protocol; }
  const SignatureServiceStats &Stats() const { return stats_; }
  void ResetStats() { stats_ = {}; }
  // Makes every call of `operation` fail with EFI_DEVICE_ERROR (tests of a failing service);
  // -1 names HashRegions.
  void FailOperation(int operation) { failing_.push_back(operation); }

  // The member functions, callable from host code as well.
  EFI_STATUS Pkcs7Operation(const void *signedData, size_t signedSize, const void *trusted, size_t trustedSize,
                            void **data, UINTN *dataSize, uint8_t operation);
  EFI_STATUS HashRegions(const EFI_GUID &algorithm, size_t count, const void *const *addresses, const UINTN *lengths,
                         uint8_t *digest);

 private:
  struct Instance {
    SIGNATURE_SERVICE_PROTOCOL protocol;
    SignatureService *owner;
  };
  static SignatureService *From(SIGNATURE_SERVICE_PROTOCOL *protocol);
  static EFI_STATUS EFIAPI ReservedThunk(SIGNATURE_SERVICE_PROTOCOL *This);
  static EFI_STATUS EFIAPI Pkcs7Thunk(SIGNATURE_SERVICE_PROTOCOL *This, const VOID *signedData, UINTN signedSize,
                                      const VOID *trusted, UINTN trustedSize, VOID **data, UINTN *dataSize,
                                      UINT8 operation, UINT32 flags);
  static EFI_STATUS EFIAPI HashThunk(SIGNATURE_SERVICE_PROTOCOL *This, const EFI_GUID *algorithm, UINTN count,
                                     const VOID *const *addresses, const UINTN *lengths, UINT8 *digest);

  Instance instance_;
  SignatureServiceStats stats_;
  std::vector<int> failing_;
};

// Host helpers shared with the tests and the verdict API.
// Index 0-3 of the digest algorithm a hash GUID names, or -1.
int DigestIndexOfHashGuid(const EFI_GUID &algorithm);
// The SHA digest of `size` bytes with algorithm index 0-3 (empty for another index).
std::vector<uint8_t> Digest(int algorithm, const void *data, size_t size);
// The digest (algorithm 0-3) of a DER certificate's to-be-signed part as it is encoded;
// empty when the certificate cannot be parsed.
std::vector<uint8_t> CertificateTbsDigest(const std::vector<uint8_t> &certificateDer, int algorithm);

}  // namespace sim
