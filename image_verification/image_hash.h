// Authenticode image digests: the regions of a PE/COFF image that its digest covers, and
// the digest of the image in the verification context computed through the signature
// service.
#pragma once

#include "common/uefi/base.h"

// A digest covers at most this many regions; needing one more is a failure.
#define HASH_REGION_LIMIT 27

struct HASH_REGIONS {
  UINTN Count;
  CONST VOID *Address[HASH_REGION_LIMIT];
  UINTN Length[HASH_REGION_LIMIT];
};

// The regions of the image's Authenticode digest, in hashing order: the headers without
// CheckSum and the certificate table entry, the sections by file offset, then any data
// between the last section and the certificate table. FALSE when the headers do not
// describe such regions within the ImageSize bytes at ImageBase (PeHeaderOffset is where
// the PE signature is, at least 248 bytes before the end), or when more than
// HASH_REGION_LIMIT regions would be needed.
[[nodiscard]] BOOLEAN BuildImageHashRegions(IN CONST UINT8 *ImageBase, IN UINTN ImageSize, IN UINT32 PeHeaderOffset,
                                            OUT HASH_REGIONS *Regions);

// Digest of the verification context's image with Algorithm (0 SHA-1 to 3 SHA-512) into
// its Digest, DigestSize and DigestCertType. On failure the context holds no digest
// (DigestAlgorithm 4, DigestSize 0), so that nothing looks an uncomputed digest up.
[[nodiscard]] BOOLEAN HashImage(IN UINT32 Algorithm);

// Hashes the image with the digest algorithm the Authenticode signature names.
// EFI_UNSUPPORTED for an algorithm other than SHA-1/256/384/512, EFI_SECURITY_VIOLATION
// when hashing fails, or the service's error.
[[nodiscard]] EFI_STATUS HashImageForSignature(IN CONST UINT8 *AuthData, IN UINTN AuthSize);
