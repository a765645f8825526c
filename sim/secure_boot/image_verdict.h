// "Would this firmware load this image?": runs a PE file through ImageVerificationDxe on a
// fresh simulated machine with the given Secure Boot databases, and reports the verdict,
// the action recorded, the image's Authenticode digests and the database entries involved.
// Also builds signature lists for hosts and tests (certificates, hashes, to-be-signed
// hash revocations with a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/image_authentication.h"
#include "sim/runtime/variable_store.h"
#include "sim/services/signature_service/signature_service.h"

namespace sim {

// The contents of db, dbx and dbt; an unset database is a variable that does not exist.
struct SecureBootDatabases {
  std::optional<std::vector<uint8_t>> db = std::nullopt;
  std::optional<std::vector<uint8_t>> dbx = std::nullopt;
  std::optional<std::vector<uint8_t>> dbt = std::nullopt;
};

// A database from a file: an efivarfs file (its name "Name-d719b2cb-3d3a-4596-a3bc-
// dad00e67656f", 4 attribute bytes then the data) or a bare sequence of signature lists.
// nullopt with a reason in *error when the file cannot be read or is not a valid efivarfs
// file.
std::optional<std::vector<uint8_t>> LoadSignatureDatabase(const std::string &path, std::string *error);

struct ImageVerdictOptions {
  uint8_t secureBoot = 1;
  std::optional<uint8_t> auditMode;                     // unset: no AuditMode variable
  std::u16string fileName = u"\\EFI\\BOOT\\image.efi";  // of the file path the image is loaded by
  // GetVariable failures to inject once the driver runs (a database that cannot be read).
  std::vector<VariableFault> readFaults;
  // Whether to report the digests (hashed here, apart from the driver's own hashing).
  bool reportDigests = true;
};

struct ExecutionInfoRecord {
  uint32_t action = 0;
  std::u16string name;
  std::optional<EFI_GUID> signatureType;  // the first signature list's type, if any
  std::vector<uint8_t> signatureData;     // its first entry's data
};

// The records of an image execution information table (the EFI_IMAGE_SECURITY_DATABASE_GUID
// configuration table), oldest first; none for a null table.
std::vector<ExecutionInfoRecord> ImageExecutionInfo(const void *table);
// "signature failed", "signature not found, initialized", ...
std::string ExecutionActionName(uint32_t action);

struct ImageVerdict {
  EFI_STATUS status = EFI_SUCCESS;  // what LoadImage returned
  bool allowed = false;
  // Authenticode digests of the image (empty where its headers do not allow one).
  std::vector<uint8_t> sha256, sha384, sha512;
  // The image execution information table after the load.
  std::vector<ExecutionInfoRecord> executionInfo;
  // DB_MATCH_RECORD, when published: the db entry that authorised the signature, as the
  // offset of its EFI_SIGNATURE_DATA in db and its size, with that entry's owner and data.
  std::optional<uint32_t> dbMatchOffset, dbMatchSize;
  std::vector<uint8_t> dbMatchData;
  std::string failure;                 // why the machine could not judge the image, empty if it did
  uint64_t loadNanoseconds = 0;        // host time of the LoadImage call (the verification)
  SignatureServiceStats serviceStats;  // the driver's calls into the signature service
  // Boot-services pool the load allocated and left behind (tables excepted), one line each.
  std::string leaks;
};

ImageVerdict JudgeImage(const std::vector<uint8_t> &image, const SecureBootDatabases &databases,
                        const ImageVerdictOptions &options = {});
// A readable report: verdict, status, action, digests, matching entries.
std::string FormatVerdict(const ImageVerdict &verdict);

// Signature lists of one entry each, with the given owner.
std::vector<uint8_t> SignatureList(const EFI_GUID &type, const EFI_GUID &owner, const std::vector<uint8_t> &data);
// An EFI_CERT_X509_SHA256/384/512 revocation of a DER certificate by the hash of its
// to-be-signed part (algorithm 1, 2 or 3), revoked from `time` on; empty if the
// certificate cannot be parsed.
std::vector<uint8_t> TbsRevocationList(const std::vector<uint8_t> &certificateDer, int algorithm, const EFI_TIME &time,
                                       const EFI_GUID &owner);
// The Authenticode digest of a PE image with algorithm 0-3; empty when its headers do not
// describe the regions.
std::vector<uint8_t> AuthenticodeDigest(const std::vector<uint8_t> &image, int algorithm);

}  // namespace sim
