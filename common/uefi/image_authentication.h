// Secure Boot definitions of the UEFI specification: signature lists as the db, dbx and
// dbt variables hold them, WIN_CERTIFICATE records of a PE/COFF certificate table, the
// image execution information table, and the GUIDs that name hashes and certificates.
#pragma once

#include "common/uefi/base.h"

// Vendor GUID of db, dbx and dbt; also names the image execution information table.
#define EFI_IMAGE_SECURITY_DATABASE_GUID             \
  {                                                  \
    0xd719b2cb, 0x3d3a, 0x4596, {                    \
      0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f \
    }                                                \
  }

// Hash algorithms (EFI_HASH_PROTOCOL names).
#define EFI_HASH_ALGORITHM_SHA1_GUID                 \
  {                                                  \
    0x2ae9d80f, 0x3fb2, 0x4095, {                    \
      0xb7, 0xb1, 0xe9, 0x31, 0x57, 0xb9, 0x46, 0xb6 \
    }                                                \
  }
#define EFI_HASH_ALGORITHM_SHA256_GUID               \
  {                                                  \
    0x51aa59de, 0xfdf2, 0x4ea3, {                    \
      0xbc, 0x63, 0x87, 0x5f, 0xb7, 0x84, 0x2e, 0xe9 \
    }                                                \
  }
#define EFI_HASH_ALGORITHM_SHA384_GUID               \
  {                                                  \
    0xefa96432, 0xde33, 0x4dd2, {                    \
      0xae, 0xe6, 0x32, 0x8c, 0x33, 0xdf, 0x77, 0x7a \
    }                                                \
  }
#define EFI_HASH_ALGORITHM_SHA512_GUID               \
  {                                                  \
    0xcaa4381e, 0x750c, 0x4770, {                    \
      0xb8, 0x70, 0x7a, 0x23, 0xb4, 0xe4, 0x21, 0x30 \
    }                                                \
  }

// Signature types.
#define EFI_CERT_SHA1_GUID                           \
  {                                                  \
    0x826ca512, 0xcf10, 0x4ac9, {                    \
      0xb1, 0x87, 0xbe, 0x01, 0x49, 0x66, 0x31, 0xbd \
    }                                                \
  }
#define EFI_CERT_SHA256_GUID                         \
  {                                                  \
    0xc1c41626, 0x504c, 0x4092, {                    \
      0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28 \
    }                                                \
  }
#define EFI_CERT_SHA384_GUID                         \
  {                                                  \
    0xff3e5307, 0x9fd0, 0x48c9, {                    \
      0x85, 0xf1, 0x8a, 0xd5, 0x6c, 0x70, 0x1e, 0x01 \
    }                                                \
  }
#define EFI_CERT_SHA512_GUID                         \
  {                                                  \
    0x093e0fae, 0xa6c4, 0x4f50, {                    \
      0x9f, 0x1b, 0xd4, 0x1e, 0x2b, 0x89, 0xc1, 0x9a \
    }                                                \
  }
#define EFI_CERT_X509_GUID                           \
  {                                                  \
    0xa5c059a1, 0x94e4, 0x4aa7, {                    \
      0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72 \
    }                                                \
  }
#define EFI_CERT_X509_SHA256_GUID                    \
  {                                                  \
    0x3bd2a492, 0x96c0, 0x4079, {                    \
      0xb4, 0x20, 0xfc, 0xf9, 0x8e, 0xf1, 0x03, 0xed \
    }                                                \
  }
#define EFI_CERT_X509_SHA384_GUID                    \
  {                                                  \
    0x7076876e, 0x80c2, 0x4ee6, {                    \
      0xaa, 0xd2, 0x28, 0xb3, 0x49, 0xa6, 0x86, 0x5b \
    }                                                \
  }
#define EFI_CERT_X509_SHA512_GUID                    \
  {                                                  \
    0x446dbf63, 0x2502, 0x4cda, {                    \
      0xbc, 0xfa, 0x24, 0x65, 0xd2, 0xb0, 0xfe, 0x9d \
    }                                                \
  }
// CertType of a WIN_CERTIFICATE_UEFI_GUID that carries PKCS#7 signed data.
#define EFI_CERT_TYPE_PKCS7_GUID                     \
  {                                                  \
    0x4aafd29d, 0x68df, 0x49ee, {                    \
      0x8a, 0xa9, 0x34, 0x7d, 0x37, 0x56, 0x65, 0xa7 \
    }                                                \
  }

#pragma pack(push, 1)

struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;    // the whole list
  UINT32 SignatureHeaderSize;  // bytes of header after this record
  UINT32 SignatureSize;        // each EFI_SIGNATURE_DATA, owner included
};
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureType) == 0);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);

// Followed by SignatureSize - 16 bytes of SignatureData.
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
};
static_assert(sizeof(EFI_SIGNATURE_DATA) == 16);

#define WIN_CERT_REVISION_2_0 0x0200
#define WIN_CERT_TYPE_PKCS_SIGNED_DATA 0x0002
#define WIN_CERT_TYPE_EFI_GUID 0x0EF1

struct WIN_CERTIFICATE {
  UINT32 dwLength;  // the whole record, header included
  UINT16 wRevision;
  UINT16 wCertificateType;
};
static_assert(sizeof(WIN_CERTIFICATE) == 8);
static_assert(offsetof(WIN_CERTIFICATE, dwLength) == 0);
static_assert(offsetof(WIN_CERTIFICATE, wRevision) == 4);
static_assert(offsetof(WIN_CERTIFICATE, wCertificateType) == 6);

// WIN_CERT_TYPE_EFI_GUID: the data after CertType is of that type.
struct WIN_CERTIFICATE_UEFI_GUID {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
};
static_assert(sizeof(WIN_CERTIFICATE_UEFI_GUID) == 24);
static_assert(offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType) == 8);

// EFI_IMAGE_EXECUTION_ACTION values.
#define EFI_IMAGE_EXECUTION_AUTH_UNTESTED 0x00000000u
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED 0x00000001u
#define EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED 0x00000002u
#define EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND 0x00000003u
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND 0x00000004u
#define EFI_IMAGE_EXECUTION_POLICY_FAILED 0x00000005u
#define EFI_IMAGE_EXECUTION_INITIALIZED 0x00000008u

// One entry of the image execution information table, followed by the name (CHAR16,
// NUL-terminated), the device path and an optional signature list; InfoSize covers all.
struct EFI_IMAGE_EXECUTION_INFO {
  UINT32 Action;
  UINT32 InfoSize;
};
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO) == 8);
static_assert(offsetof(EFI_IMAGE_EXECUTION_INFO, InfoSize) == 4);

// Followed by NumberOfImages entries back to back.
struct EFI_IMAGE_EXECUTION_INFO_TABLE {
  UINTN NumberOfImages;
};
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE) == 8);

#pragma pack(pop)
