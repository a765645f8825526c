// Look-ups in db, dbx and dbt. Every variable is read afresh for each question, and every
// list is walked within the bytes the variable holds.
#include "image_verification/signature_database.h"

#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "image_verification/execution_info.h"
#include "image_verification/image_verification_dxe.h"
#include "image_verification/signature_service_protocol.h"

namespace {

// Answers whether an image digest or a signature is covered by a signature database. Each question
// copies the variable into a pool buffer through ReadDatabase, steps through it with
// NextSignatureList and frees it before returning. The digest, its type and size come from
// mImageVerification.Verification and must be set beforehand; the match position and signing time
// are left there. Certificate checks are handed to the signature service, while hash entries are
// compared here. A dbx that exists but cannot be read makes both questions answer TRUE, which for
// dbx means refused.
constexpr EFI_GUID kImageSecurityDatabaseGuid = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr EFI_GUID kCertX509Guid = EFI_CERT_X509_GUID;
constexpr EFI_GUID kCertX509Sha256Guid = EFI_CERT_X509_SHA256_GUID;
constexpr EFI_GUID kCertX509Sha384Guid = EFI_CERT_X509_SHA384_GUID;
constexpr EFI_GUID kCertX509Sha512Guid = EFI_CERT_X509_SHA512_GUID;
constexpr CHAR16 kDbxName[] = u"dbx";
constexpr CHAR16 kDbtName[] = u"dbt";
constexpr UINT32 kSignatureFlags = 3;

// ListRevocations entries hold a certificate hash followed by a revocation time. ListOther covers
// the types the signature look-up skips.
enum LIST_KIND { ListOther, ListCertificates, ListHashes, ListRevocations };

BOOLEAN SameName(IN CONST CHAR16 *A, IN CONST CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return *A == *B;
}

SIGNATURE_SERVICE_PROTOCOL *Service() {
  return static_cast<SIGNATURE_SERVICE_PROTOCOL *>(mImageVerification.Verification.SignatureService);
}

// A database as read for one question.
struct DATABASE {
  UINT8 *Data;
  UINTN Size;
};

// FALSE when the database forbids outright: a dbx that exists but cannot be read. Any
// other failure leaves the database empty.
BOOLEAN ReadDatabase(IN CONST CHAR16 *Name, OUT DATABASE *Database) {
  Database->Data = nullptr;
  Database->Size = 0;
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariable(Name, &kImageSecurityDatabaseGuid, &Size, &Data);
  // ReadVariable can fail with its buffer still allocated, when the second GetVariable call fails,
  // so Data is freed on this path too.
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status == EFI_NOT_FOUND || !SameName(Name, kDbxName);
  }
  Database->Data = static_cast<UINT8 *>(Data);
  Database->Size = Size;
  return TRUE;
}

// Sorts a list by its type GUID. RevocationHashSize is nonzero only for ListRevocations, where it
// tells how far into the signature data the time starts. A list of the digest's own type counts as
// hashes only for digests of at least 32 bytes.
LIST_KIND KindOf(IN CONST SIGNATURE_LIST_VIEW &View, OUT UINTN *RevocationHashSize) {
  CONST VERIFICATION_CONTEXT &Context = mImageVerification.Verification;
  CONST EFI_GUID &Type = View.SignatureType;
  *RevocationHashSize = 0;
  if (Type == kCertX509Guid) return ListCertificates;
  if (Type == Context.DigestCertType && Context.DigestSize >= 32) return ListHashes;
  if (Type == kCertX509Sha256Guid) *RevocationHashSize = 32;
  if (Type == kCertX509Sha384Guid) *RevocationHashSize = 48;
  if (Type == kCertX509Sha512Guid) *RevocationHashSize = 64;
  return *RevocationHashSize != 0 ? ListRevocations : ListOther;
}

}  // namespace

// Offset and View are written only after all checks pass. An accepted list is at least as long as
// its header, so the offset always advances and a walk must end. A list with no entries is
// accepted with EntryCount 0.
BOOLEAN NextSignatureList(IN CONST UINT8 *Data, IN UINTN Size, IN OUT UINTN *Offset, OUT SIGNATURE_LIST_VIEW *View) {
  if (Data == nullptr || *Offset > Size || Size - *Offset < sizeof(EFI_SIGNATURE_LIST)) return FALSE;
  EFI_SIGNATURE_LIST List;
  CopyMem(&List, Data + *Offset, sizeof(List));
  UINT64 ListSize = List.SignatureListSize;
  // Summed in 64 bits, since a header size near the 32-bit limit would otherwise wrap and pass the
  // check below.
  UINT64 HeaderEnd = sizeof(EFI_SIGNATURE_LIST) + static_cast<UINT64>(List.SignatureHeaderSize);
  if (ListSize > Size - *Offset || ListSize < HeaderEnd) return FALSE;
  // The size test comes first and also keeps a zero SignatureSize away from the division. For
  // example, a 124-byte list with a 28-byte list header, no extra header and 48-byte entries
  // leaves 96 bytes, which is two entries.
  if (List.SignatureSize < sizeof(EFI_SIGNATURE_DATA) || (ListSize - HeaderEnd) % List.SignatureSize != 0) return FALSE;
  CopyMem(&View->SignatureType, &List.SignatureType, sizeof(EFI_GUID));
  View->Offset = static_cast<UINT32>(*Offset);
  View->FirstEntry = Data + *Offset + HeaderEnd;
  View->EntryCount = static_cast<UINTN>((ListSize - HeaderEnd) / List.SignatureSize);
  View->EntrySize = List.SignatureSize;
  *Offset += static_cast<UINTN>(ListSize);
  return TRUE;
}

// Tries the caller's buffer first, or size 0 if there is none, and on EFI_BUFFER_TOO_SMALL
// replaces it with one of the size reported. A buffer passed in must therefore come from the pool,
// and the caller has to free *Data after an error as well.
EFI_STATUS ReadVariable(IN CONST CHAR16 *Name, IN CONST EFI_GUID *VendorGuid, IN OUT UINTN *Size, IN OUT VOID **Data) {
  if (*Data == nullptr) *Size = 0;
  EFI_STATUS Status =
      gRT->GetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(VendorGuid), nullptr, Size, *Data);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  FreePool(*Data);
  *Data = AllocatePool(*Size);
  if (*Data == nullptr) return EFI_OUT_OF_RESOURCES;
  return gRT->GetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(VendorGuid), nullptr, Size, *Data);
}

BOOLEAN IsImageHashInDatabase(IN CONST CHAR16 *VariableName) {
  CONST VERIFICATION_CONTEXT &Context = mImageVerification.Verification;
  DATABASE Database;
  if (!ReadDatabase(VariableName, &Database)) return TRUE;
  BOOLEAN Found = FALSE;
  UINTN Offset = 0;
  SIGNATURE_LIST_VIEW View;
  // An empty digest must not reach the comparison: a 16-byte entry would pass the size test, and
  // comparing zero bytes gives a match.
  while (!Found && Context.DigestSize != 0 && NextSignatureList(Database.Data, Database.Size, &Offset, &View)) {
    // An entry is a 16-byte owner GUID and the digest, so a 32-byte digest needs entries of
    // exactly 48 bytes.
    if (!(View.SignatureType == Context.DigestCertType) || View.EntrySize != Context.DigestSize + 16) continue;
    for (UINTN Index = 0; Index < View.EntryCount && !Found; ++Index) {
      CONST UINT8 *Entry = View.FirstEntry + Index * View.EntrySize;
      Found = CompareMem(Entry + sizeof(EFI_SIGNATURE_DATA), Context.Digest, Context.DigestSize) == 0;
    }
  }
  FreePool(Database.Data);
  return Found;
}

BOOLEAN IsSignatureInDatabase(IN CONST UINT8 *AuthData, IN UINTN AuthSize, IN CONST CHAR16 *VariableName,
                              IN UINT8 Operation) {
  VERIFICATION_CONTEXT &Context = mImageVerification.Verification;
  // Cleared on each call, so a time left from an earlier signature cannot be used for this one.
  Context.SigningTime = 0;
  SIGNATURE_SERVICE_PROTOCOL *Signatures = Service();
  DATABASE Database;
  if (!ReadDatabase(VariableName, &Database)) return TRUE;
  BOOLEAN Found = FALSE;
  BOOLEAN Done = FALSE;
  BOOLEAN DbtConsulted = FALSE;
  BOOLEAN DbtAnswer = FALSE;
  UINTN Offset = 0;
  SIGNATURE_LIST_VIEW View;
  while (!Done && NextSignatureList(Database.Data, Database.Size, &Offset, &View)) {
    UINTN RevocationHashSize = 0;
    LIST_KIND Kind = KindOf(View, &RevocationHashSize);
    if (Kind == ListOther) continue;
    for (UINTN Index = 0; Index < View.EntryCount && !Done; ++Index) {
      CONST UINT8 *Entry = View.FirstEntry + Index * View.EntrySize;
      CONST UINT8 *SignatureData = Entry + sizeof(EFI_SIGNATURE_DATA);
      UINTN SignatureDataSize = View.EntrySize - sizeof(EFI_SIGNATURE_DATA);
      // Hash entries are settled without the service, whatever the Operation. Such a match leaves
      // MatchOffset and MatchSize as they were.
      if (Kind == ListHashes) {
        if (SignatureDataSize == Context.DigestSize &&
            CompareMem(SignatureData, Context.Digest, Context.DigestSize) == 0)
          Found = Done = TRUE;
        continue;
      }
      if (Signatures == nullptr || Signatures->Pkcs7Operation == nullptr) continue;
      // Fresh locals for each entry, because the service may change both; in a timestamp query the
      // time comes back in DataSize.
      VOID *DigestPointer = Context.Digest;
      UINTN DataSize = Context.DigestSize;
      if (EFI_ERROR(Signatures->Pkcs7Operation(Signatures, AuthData, AuthSize, SignatureData, SignatureDataSize,
                                               &DigestPointer, &DataSize, Operation, kSignatureFlags)))
        continue;
      Found = TRUE;
      if (Operation == PKCS7_OP_VERIFY) {
        // Stored as an offset because the buffer is freed before returning. It points at the
        // entry's owner GUID, not at the certificate.
        Context.MatchOffset = static_cast<UINT32>(Entry - Database.Data);
        Context.MatchSize = View.EntrySize;
        Done = TRUE;
      } else if (Operation == PKCS7_OP_TIMESTAMP) {
        Context.SigningTime = static_cast<INT32>(static_cast<UINT32>(DataSize));
        Done = TRUE;
      } else if (Kind == ListCertificates) {
        Done = TRUE;
      } else {
        // Revoked by to-be-signed hash: only a trusted timestamp from before the revocation
        // keeps the signature. The entry's time follows its hash.
        UINT64 RevocationTime = 0;
        EFI_TIME Time;
        // Found is already TRUE, so ending the search here lets the revocation stand. An entry too
        // short for a time, or with an invalid or zero time, thus revokes regardless of when the
        // signature was made.
        if (SignatureDataSize < RevocationHashSize + sizeof(EFI_TIME)) {
          Done = TRUE;
          continue;
        }
        CopyMem(&Time, SignatureData + RevocationHashSize, sizeof(Time));
        if (EFI_ERROR(EfiTimeToSeconds(&Time, &RevocationTime)) || RevocationTime == 0) {
          Done = TRUE;
          continue;
        }
        // dbt is asked at most once per call, and its answer serves later revocation entries too.
        // The nested call sets Context.SigningTime and cannot recurse further, as a timestamp
        // operation never gets to this branch.
        if (!DbtConsulted) {
          DbtConsulted = TRUE;
          DbtAnswer = IsSignatureInDatabase(AuthData, AuthSize, kDbtName, PKCS7_OP_TIMESTAMP);
        }
        // The stored time is signed 32-bit, so a value with the top bit set widens to a huge
        // number and counts as later than the revocation.
        UINT64 SigningTime = static_cast<UINT64>(static_cast<INT64>(Context.SigningTime));
        // A signature made in the very second of the revocation is ruled out as well: with a
        // revocation at 1577836800, a time of 1577836799 passes and 1577836800 does not.
        if (!DbtAnswer || SigningTime >= RevocationTime) {
          Done = TRUE;
          continue;
        }
        // This entry is overruled but Done stays FALSE, since a later entry may still revoke the
        // signature.
        Found = FALSE;
      }
    }
  }
  FreePool(Database.Data);
  return Found;
}

// Counts whole days since 1970 and then adds the time of day. For 2000-03-01 00:00:00, 30 years
// give 10957 days, the table adds 59 and the leap day 1, so 11017 days or 951868800 seconds. The
// time zone field is not read, and *Seconds is 0 on failure.
EFI_STATUS EfiTimeToSeconds(IN CONST EFI_TIME *Time, OUT UINT64 *Seconds) {
  static constexpr UINT32 kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  *Seconds = 0;
  if (Time->Year < 1970 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 || Time->Day > 31 || Time->Hour > 23 ||
      Time->Minute > 59 || Time->Second > 60)
    return EFI_INVALID_PARAMETER;
  auto IsLeap = [](UINT32 Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); };
  UINT64 Days = 0;
  for (UINT32 Year = 1970; Year < Time->Year; ++Year) Days += IsLeap(Year) ? 366 : 365;
  Days += kDaysBeforeMonth[Time->Month - 1];
  // The table holds days for a common year, so the leap day is added only for dates after
  // February.
  if (Time->Month > 2 && IsLeap(Time->Year)) ++Days;
  Days += Time->Day - 1u;
  *Seconds = Days * 86400 + Time->Hour * 3600u + Time->Minute * 60u + Time->Second;
  return EFI_SUCCESS;
}

VOID RecordSignatureCertificates(IN CONST UINT8 *AuthData, IN UINTN AuthSize, IN BOOLEAN Verified,
                                 IN CONST CHAR16 *Name OPTIONAL, IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL) {
  SIGNATURE_SERVICE_PROTOCOL *Signatures = Service();
  if (Signatures == nullptr || Signatures->Pkcs7Operation == nullptr) return;
  struct {
    UINT8 Operation;
    UINT32 Action;
  } const Lists[] = {
      {PKCS7_OP_OTHER_CERTIFICATES, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED},
      {PKCS7_OP_SIGNER_CERTIFICATES,
       (Verified ? EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED : EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED) |
           EFI_IMAGE_EXECUTION_INITIALIZED},
  };
  // Certificates off the signer's chain are recorded as failed even when Verified is TRUE; only
  // the signer's chain follows Verified. The service's status is ignored, and a list is used only
  // if it came back non-empty.
  for (CONST auto &Entry : Lists) {
    VOID *List = nullptr;
    UINTN ListSize = 0;
    (void)Signatures->Pkcs7Operation(Signatures, AuthData, AuthSize, nullptr, 0, &List, &ListSize, Entry.Operation,
                                     kSignatureFlags);
    if (List != nullptr && ListSize != 0)
      AddCertificateListToExecutionInfo(static_cast<CONST UINT8 *>(List), ListSize, Entry.Action, Name, File);
    FreePool(List);
  }
}

// Belongs after the last look-up or recording for this AuthData, since the service then drops what
// it keeps about it.
VOID ReleaseSignatureState(IN CONST UINT8 *AuthData, IN UINTN AuthSize) {
  SIGNATURE_SERVICE_PROTOCOL *Signatures = Service();
  if (Signatures == nullptr || Signatures->Pkcs7Operation == nullptr) return;
  (void)Signatures->Pkcs7Operation(Signatures, AuthData, AuthSize, nullptr, 0, nullptr, nullptr, PKCS7_OP_RELEASE, 0);
}
