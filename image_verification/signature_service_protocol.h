// SIGNATURE_SERVICE_PROTOCOL: hashing and Authenticode PKCS#7 work done on this driver's
// behalf by another firmware component. An error status from either member is a negative
// answer to the question asked.
#pragma once

#include "common/uefi/base.h"
#include "common/uefi/image_authentication.h"

#define SIGNATURE_SERVICE_PROTOCOL_GUID              \
  {                                                  \
    0x5f87ba17, 0x957d, 0x433d, {                    \
      0x9e, 0x15, 0xc0, 0xe7, 0xc8, 0x79, 0x88, 0x99 \
    }                                                \
  }

// Pkcs7Operation operations.
#define PKCS7_OP_RELEASE 0               // forget what is kept about SignedData
#define PKCS7_OP_VERIFY 1                // signature verifies for *Data against a db entry
#define PKCS7_OP_DIGEST_ALGORITHM 6      // writes the signed digest's algorithm index to **Data
#define PKCS7_OP_REVOKED 12              // a dbx entry rules the signature out
#define PKCS7_OP_TIMESTAMP 16            // a dbt entry verifies the timestamp; *DataSize = time
#define PKCS7_OP_SIGNER_CERTIFICATES 17  // certificate list B: the signer's chain
#define PKCS7_OP_OTHER_CERTIFICATES 18   // certificate list A: certificates off that chain

// Digest algorithm indexes (operation 6, and the driver's own).
#define DIGEST_ALGORITHM_SHA1 0u
#define DIGEST_ALGORITHM_SHA256 1u
#define DIGEST_ALGORITHM_SHA384 2u
#define DIGEST_ALGORITHM_SHA512 3u
#define DIGEST_ALGORITHM_NONE 4u

// One record of a certificate list (operations 17 and 18). The list is a pool buffer: a
// count byte, then that many packed records.
#pragma pack(push, 1)
struct SIGNATURE_CERTIFICATE_RECORD {
  UINT32 CertSize;
  UINT8 *CertPointer;  // CertSize bytes of DER certificate
};
#pragma pack(pop)
static_assert(sizeof(SIGNATURE_CERTIFICATE_RECORD) == 12);
static_assert(offsetof(SIGNATURE_CERTIFICATE_RECORD, CertSize) == 0);
static_assert(offsetof(SIGNATURE_CERTIFICATE_RECORD, CertPointer) == 4);

struct SIGNATURE_SERVICE_PROTOCOL;

// Not used by this driver.
typedef EFI_STATUS(EFIAPI *SIGNATURE_SERVICE_RESERVED)(IN SIGNATURE_SERVICE_PROTOCOL *This);

typedef EFI_STATUS(EFIAPI *SIGNATURE_SERVICE_PKCS7_OPERATION)(IN SIGNATURE_SERVICE_PROTOCOL *This,
                                                              IN CONST VOID *SignedData, IN UINTN SignedDataSize,
                                                              IN CONST VOID *TrustedData OPTIONAL,
                                                              IN UINTN TrustedDataSize, IN OUT VOID **Data,
                                                              IN OUT UINTN *DataSize, IN UINT8 Operation,
                                                              IN UINT32 Flags);

// Hashes the regions in array order as one message; on success writes the whole digest.
typedef EFI_STATUS(EFIAPI *SIGNATURE_SERVICE_HASH_REGIONS)(IN SIGNATURE_SERVICE_PROTOCOL *This,
                                                           IN CONST EFI_GUID *HashAlgorithm, IN UINTN RegionCount,
                                                           IN CONST VOID *CONST *RegionAddresses,
                                                           IN CONST UINTN *RegionLengths, OUT UINT8 *Digest);

struct SIGNATURE_SERVICE_PROTOCOL {
  SIGNATURE_SERVICE_RESERVED Reserved;
  SIGNATURE_SERVICE_PKCS7_OPERATION Pkcs7Operation;
  SIGNATURE_SERVICE_HASH_REGIONS HashRegions;
};
