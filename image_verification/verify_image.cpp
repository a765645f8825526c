// Secure Boot verification of one image: origin policy, the certificate table walk, the
// db/dbx signature checks, the SHA-256/384/512 hash checks, audit mode, and the record of
// every refusal in the image execution information table.
#include "image_verification/verify_image.h"

#include "common/lib/base_memory.h"
#include "common/lib/device_path_text.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/pe_coff_lib.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/image_authentication.h"
#include "image_verification/execution_info.h"
#include "image_verification/image_hash.h"
#include "image_verification/image_verification_dxe.h"
#include "image_verification/signature_database.h"
#include "image_verification/signature_service_protocol.h"

namespace {

constexpr EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE;
constexpr EFI_GUID kSecureBootSetupGuid = {
    0x7b59104a, 0xc00d, 0x4158, {0x87, 0xff, 0xf0, 0x4d, 0x63, 0x96, 0xa9, 0x15}};
constexpr EFI_GUID kSignatureServiceGuid = SIGNATURE_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID kDbMatchRecordGuid = {0x6683d10c, 0xcf6e, 0x4914, {0xb5, 0xb4, 0xab, 0x8e, 0xd7, 0x37, 0x0e, 0xd7}};
constexpr EFI_GUID kCertTypePkcs7Guid = EFI_CERT_TYPE_PKCS7_GUID;

// Verification policy by origin class: run unverified, or verify and refuse on failure.
constexpr UINT32 kPolicyAlwaysExecute = 0;
constexpr UINT32 kPolicyDenyOnFailure = 4;
// The order must follow IMAGE_ORIGIN, since the handler indexes the copied table with the
// classified origin. Only the second origin runs unverified; the other entries refuse an image
// that fails.
constexpr UINT32 kOriginPolicies[IMAGE_ORIGIN_COUNT] = {
    kPolicyDenyOnFailure, kPolicyAlwaysExecute, kPolicyDenyOnFailure, kPolicyDenyOnFailure, kPolicyDenyOnFailure};

constexpr UINTN kMinimumImageSize = 64;
constexpr UINT32 kPeHeaderOffsetField = 0x3C;
constexpr UINT32 kPeHeadersRead = 248;  // the fields below lie within this many bytes
constexpr UINT32 kPeSignature = 0x00004550;
constexpr UINT16 kDosSignature = 0x5A4D;
constexpr UINT32 kMachineOffset = 4;
constexpr UINT32 kMagicOffset = 0x18;
constexpr UINT32 kPe32RvaCountOffset = 0x74;
constexpr UINT32 kPe32PlusRvaCountOffset = 0x84;
// Entry 4 of the data directory, measured from the PE signature. PE32 starts the directory 0x60
// bytes into the optional header, so 0x18 + 0x60 + 4 * 8 = 0x98; PE32+ starts it at 0x70, which
// gives 0xA8. The entry count is the UINT32 just before the directory, hence 0x74 and 0x84.
constexpr UINT32 kPe32CertificateEntryOffset = 0x98;
constexpr UINT32 kPe32PlusCertificateEntryOffset = 0xA8;
constexpr UINT16 kPe32Magic = 0x10B;
constexpr UINT16 kPe32PlusMagic = 0x20B;

constexpr UINT32 kActionSigFailed = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
constexpr UINT32 kActionSigPassed = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
constexpr UINT32 kActionSigNotFound = EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND;
constexpr UINT32 kActionSigFound = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
constexpr UINT32 kActionNoService = EFI_IMAGE_EXECUTION_POLICY_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED;

// Contents of the published configuration table. Readers outside the driver depend on this layout,
// so the two fields must stay adjacent and unpadded.
struct DB_MATCH_RECORD {
  UINT32 Offset;
  UINT32 Size;
};
static_assert(sizeof(DB_MATCH_RECORD) == 8);

UINT16 Read16(IN CONST UINT8 *Bytes) {
  return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8));
}
// Copies instead of dereferencing, because a header or certificate record can start at an
// unaligned address in the file buffer.
UINT32 Read32(IN CONST UINT8 *Bytes) {
  UINT32 Value;
  CopyMem(&Value, Bytes, sizeof(Value));
  return Value;
}

// The first byte of a global variable, or Default when it cannot be read.
UINT8 ReadFirstByte(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, IN UINT8 Default) {
  VOID *Data = nullptr;
  UINTN Size = 0;
  UINT8 Value = Default;
  // A read error, a missing buffer and an empty variable all keep Default, so the caller decides
  // what an unreadable variable means: 1 for SecureBoot keeps verification on, 0 for AuditMode
  // keeps refusals in force.
  if (!EFI_ERROR(ReadVariable(Name, Guid, &Size, &Data)) && Data != nullptr && Size != 0)
    Value = *static_cast<UINT8 *>(Data);
  FreePool(Data);
  return Value;
}

// Publishes the db entry that authorised the image for consumers outside this driver.
VOID PublishDbMatch(IN UINT32 Offset, IN UINT32 Size) {
  VOID *Table = nullptr;
  // A table already installed under this GUID is overwritten in place, so it describes the latest
  // match and a pointer that a consumer looked up earlier stays usable.
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&kDbMatchRecordGuid, &Table)) || Table == nullptr) {
    Table = AllocateZeroPool(sizeof(DB_MATCH_RECORD));
    if (Table == nullptr) return;
    // Until this succeeds the allocation is still owned here and has to be freed; afterwards it
    // must stay allocated. A failure loses only the record, not the verdict on the image.
    if (EFI_ERROR(gBS->InstallConfigurationTable(const_cast<EFI_GUID *>(&kDbMatchRecordGuid), Table))) {
      FreePool(Table);
      return;
    }
  }
  DB_MATCH_RECORD Record{Offset, Size};
  CopyMem(Table, &Record, sizeof(Record));
}

// Where a signature's PKCS#7 data lies in a certificate table record.
enum RECORD_KIND { RecordEnd, RecordSkip, RecordSignature };

// Sorts a record by certificate type and points AuthData into it without copying; the outputs are
// set only for RecordSignature. RecordEnd means the length is too small for the type and the walk
// must stop. The caller has already checked that a header is readable and that Length bytes fit in
// the table.
RECORD_KIND ExamineRecord(IN CONST UINT8 *Record, IN UINT32 Length, OUT CONST UINT8 **AuthData, OUT UINTN *AuthSize) {
  UINT16 Type = Read16(Record + offsetof(WIN_CERTIFICATE, wCertificateType));
  if (Type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
    if (Length <= sizeof(WIN_CERTIFICATE)) return RecordEnd;
    *AuthData = Record + sizeof(WIN_CERTIFICATE);
    *AuthSize = Length - sizeof(WIN_CERTIFICATE);
    return RecordSignature;
  }
  if (Type == WIN_CERT_TYPE_EFI_GUID) {
    if (Length <= sizeof(WIN_CERTIFICATE_UEFI_GUID)) return RecordEnd;
    EFI_GUID CertType;
    CopyMem(&CertType, Record + offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType), sizeof(CertType));
    if (!(CertType == kCertTypePkcs7Guid)) return RecordSkip;
    *AuthData = Record + sizeof(WIN_CERTIFICATE_UEFI_GUID);
    *AuthSize = Length - sizeof(WIN_CERTIFICATE_UEFI_GUID);
    return RecordSignature;
  }
  // A skipped record is at least one header long, which guarantees that the walk advances. A
  // length of 0 would otherwise leave Offset where it is and loop for ever.
  return Length < sizeof(WIN_CERTIFICATE) ? RecordEnd : RecordSkip;
}

}  // namespace

// Fills the shared context before adding the handler, which takes its policy, Secure Boot state
// and signature service from there. Those values are captured here, so a later change goes
// unnoticed, whereas AuditMode is read again during image verification.
VOID EFIAPI ArmImageVerification(IN EFI_EVENT Event, IN VOID *Context) {
  VERIFICATION_CONTEXT &Verification = mImageVerification.Verification;
  // Read as the platform has it; the policies it could describe stay fixed.
  VOID *SetupData = nullptr;
  UINTN SetupSize = 0;
  (void)ReadVariable(u"SecureBootSetup", &kSecureBootSetupGuid, &SetupSize, &SetupData);
  FreePool(SetupData);
  CopyMem(Verification.Policy, kOriginPolicies, sizeof(kOriginPolicies));
  Verification.SecureBoot = ReadFirstByte(u"SecureBoot", &kGlobalVariableGuid, 1);
  VOID *Service = nullptr;
  // A failed lookup leaves a null service, and the handler then refuses the images it has to
  // verify unless audit mode is on.
  if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID *>(&kSignatureServiceGuid), nullptr, &Service)))
    Service = nullptr;
  Verification.SignatureService = Service;
  (void)AddSecurityHandler(VerifyImageHandler, SECURITY_OP_IMAGE_REQUIRED | SECURITY_OP_VERIFY_IMAGE);
}

// Callback for the PE/COFF loader, with the image's base address as FileHandle. The bound comes
// from the shared context, so ImageSize must be set before the loader is called. A read that would
// cross the end fails as a whole instead of returning a short count.
EFI_STATUS EFIAPI ReadImageBytes(IN VOID *FileHandle, IN UINTN FileOffset, IN OUT UINTN *ReadSize, OUT VOID *Buffer) {
  UINTN ImageSize = mImageVerification.Verification.ImageSize;
  if (FileHandle == nullptr || ReadSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Subtracting from the limit avoids an overflowing sum: offset 0xFFFFFFF0 leaves 15, so a
  // 16-byte read is rejected.
  if (FileOffset > 0xFFFFFFFFu || 0xFFFFFFFFu - FileOffset < *ReadSize) return EFI_INVALID_PARAMETER;
  if (FileOffset >= ImageSize || *ReadSize > ImageSize - FileOffset) return EFI_INVALID_PARAMETER;
  CopyMem(Buffer, static_cast<CONST UINT8 *>(FileHandle) + FileOffset, *ReadSize);
  return EFI_SUCCESS;
}

// Works in stages: origin policy, Secure Boot and audit state, headers, signatures, then hashes.
// Verified carries the verdict from the signatures to the hashes, and Action holds the reason to
// record. Outside audit mode a dbx match refuses at once, while a db match only sets Verified so
// that the remaining dbx checks still run. After the early returns, every path leaves through
// Finish, which releases the list and the name.
EFI_STATUS EFIAPI VerifyImageHandler(IN UINT32 AuthenticationStatus, IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL,
                                     IN VOID *FileBuffer OPTIONAL, IN UINTN FileSize, IN BOOLEAN BootPolicy) {
  VERIFICATION_CONTEXT &Context = mImageVerification.Verification;
  UINT32 Action = EFI_IMAGE_EXECUTION_AUTH_UNTESTED;
  BOOLEAN Verified = FALSE;
  VOID *SignatureList = nullptr;
  UINTN SignatureListSize = 0;
  // The context outlives the call. Clearing the digest keeps the previous image's hash from being
  // reused or recorded for this one; size 0 means that no digest exists yet.
  Context.DigestAlgorithm = DIGEST_ALGORITHM_NONE;
  Context.DigestSize = 0;

  IMAGE_ORIGIN Origin = File != nullptr ? ClassifyImageOrigin(File) : ORIGIN_UNKNOWN;
  // An origin outside the table is denied on failure instead of indexing past the end.
  UINT32 Policy = static_cast<UINT32>(Origin) < IMAGE_ORIGIN_COUNT ? Context.Policy[Origin] : kPolicyDenyOnFailure;
  if (Policy == kPolicyAlwaysExecute) return EFI_SUCCESS;
  Context.AuditMode = ReadFirstByte(u"AuditMode", &kGlobalVariableGuid, 0);
  if (Context.SecureBoot == 0 && Context.AuditMode == 0) return EFI_SUCCESS;
  // Only the value 1 turns refusals into success. Another nonzero value still starts verification
  // with Secure Boot off, but its refusals then count.
  BOOLEAN Audit = Context.AuditMode == 1;
  CHAR16 *Name = File != nullptr ? ConvertDevicePathToText(File, FALSE, TRUE) : nullptr;
  EFI_STATUS Status = EFI_ACCESS_DENIED;
  CONST UINT8 *Image = static_cast<CONST UINT8 *>(FileBuffer);

  if (Context.SignatureService == nullptr || FileBuffer == nullptr) {
    Action = kActionNoService;
    goto Refuse;
  }
  Context.ImageBase = static_cast<UINT8 *>(FileBuffer);
  Context.ImageSize = FileSize;
  {
    PE_COFF_LOADER_IMAGE_CONTEXT Loader;
    ZeroMem(&Loader, sizeof(Loader));
    Loader.Handle = FileBuffer;
    Loader.ImageRead = ReadImageBytes;
    // The 64-byte minimum covers the UINT32 at 0x3C, which ends at byte 0x3F and is read next.
    if (EFI_ERROR(PeCoffLoaderGetImageInfo(&Loader)) || FileSize < kMinimumImageSize) goto Refuse;
  }
  Context.PeHeaderOffset = Read16(Image) == kDosSignature ? Read32(Image + kPeHeaderOffsetField) : 0;
  // The sum is taken in 64 bits: in 32 bits, offset 0xFFFFFFF0 plus 248 would wrap to 232 and
  // pass.
  if (static_cast<UINT64>(Context.PeHeaderOffset) + kPeHeadersRead > FileSize) goto Refuse;
  Context.NtHeaders = Context.ImageBase + Context.PeHeaderOffset;
  if (Read32(Context.NtHeaders) != kPeSignature) goto Refuse;
  {
    // The enclosing braces end these variables before the labels below, because C++ rejects a goto
    // that enters the scope of a variable past its initialisation.
    UINT16 Magic = Read16(Context.NtHeaders + kMagicOffset);
    // A magic that is neither PE32 nor PE32+ says nothing about where the fields are.
    if (Magic != kPe32Magic && Magic != kPe32PlusMagic) goto Refuse;
    // An Itanium image is read with the PE32+ layout even when its magic says PE32.
    BOOLEAN Pe32Plus = Magic == kPe32PlusMagic || Read16(Context.NtHeaders + kMachineOffset) == IMAGE_FILE_MACHINE_IA64;
    UINT32 RvaCount = Read32(Context.NtHeaders + (Pe32Plus ? kPe32PlusRvaCountOffset : kPe32RvaCountOffset));
    CONST UINT8 *CertEntry =
        Context.NtHeaders + (Pe32Plus ? kPe32PlusCertificateEntryOffset : kPe32CertificateEntryOffset);
    UINT32 TableOffset = Read32(CertEntry);
    UINT32 TableSize = Read32(CertEntry + 4);

    // Entry 4 exists only in a directory of at least five entries; with fewer, the offset and size
    // just read are not a certificate entry.
    if (RvaCount > 4 && TableSize != 0) {
      // Signed: every signature in the table is checked against dbx, then db.
      Action = kActionSigFailed;
      UINT64 TableEnd = static_cast<UINT64>(TableOffset) + TableSize;
      if (TableEnd > FileSize) goto Refuse;
      UINT64 Offset = TableOffset;
      for (;;) {
        if (Offset < TableOffset || Offset >= TableEnd) break;
        UINT64 Remaining = TableEnd - Offset;
        if (Remaining <= sizeof(WIN_CERTIFICATE)) break;
        CONST UINT8 *Record = Image + Offset;
        UINT32 Length = Read32(Record);
        if (Remaining < Length) break;
        CONST UINT8 *AuthData = nullptr;
        UINTN AuthSize = 0;
        RECORD_KIND Kind = ExamineRecord(Record, Length, &AuthData, &AuthSize);
        if (Kind == RecordEnd) break;
        if (Kind == RecordSignature && !EFI_ERROR(HashImageForSignature(AuthData, AuthSize))) {
          // Runs for each hashed signature even after a db match, so a revoked signature outweighs
          // an accepted one before it.
          if (IsSignatureInDatabase(AuthData, AuthSize, u"dbx", PKCS7_OP_REVOKED)) {
            Action = kActionSigFound;
            Verified = FALSE;
            if (!Audit) {
              ReleaseSignatureState(AuthData, AuthSize);
              goto RefuseWithDigest;
            }
          } else if (!Verified && IsSignatureInDatabase(AuthData, AuthSize, u"db", PKCS7_OP_VERIFY)) {
            Verified = TRUE;
          }
          if (Audit) RecordSignatureCertificates(AuthData, AuthSize, Verified, Name, File);
          ReleaseSignatureState(AuthData, AuthSize);
        }
        // Records are padded to 8 bytes, so length 0x5A3 advances by 0x5A8. The table size must
        // include that padding: a table of 0x5A3 bytes would leave Offset 5 bytes past TableEnd.
        Offset += (static_cast<UINT64>(Length) + 7) & ~static_cast<UINT64>(7);
        if (Offset > 0xFFFFFFFFu) {
          Offset = 0xFFFFFFFFu;
          break;
        }
      }
      if (Action != kActionSigFound) {
        // Landing exactly on TableEnd shows that the walk covered the whole table. Otherwise a
        // signature's approval is withdrawn, though a db hash can still allow the image below.
        if (Offset == TableEnd) {
          Action = kActionSigNotFound;
        } else {
          Verified = FALSE;  // a table that does not end where it says is malformed
        }
      }
    }
  }

  // Hash checks: a hash in dbx refuses, a hash in db allows what no signature did.
  for (UINT32 Algorithm = DIGEST_ALGORITHM_SHA256; Algorithm <= DIGEST_ALGORITHM_SHA512; ++Algorithm) {
    // The digest left by the signature walk is reused when its algorithm matches. The loop needs
    // the algorithm constants to be consecutive.
    if (Context.DigestAlgorithm != Algorithm && !HashImage(Algorithm)) break;
    // Also asked for an image that a signature has verified, so a dbx hash overrides a db
    // signature.
    if (IsImageHashInDatabase(u"dbx")) {
      Verified = FALSE;
      Action = kActionSigFound;
      if (!Audit) goto RefuseWithDigest;
    } else if (!Verified && IsImageHashInDatabase(u"db")) {
      Verified = TRUE;
      Action = kActionSigPassed;
    } else {
      Action = kActionSigFailed;
    }
    if (Audit) {
      VOID *List = nullptr;
      UINTN ListSize = 0;
      if (!EFI_ERROR(
              BuildSignatureList(Context.Digest, Context.DigestSize, &Context.DigestCertType, &List, &ListSize))) {
        Action |= EFI_IMAGE_EXECUTION_INITIALIZED;
        AddImageExecutionInfo(Action, Name, File, List, ListSize);
        FreePool(List);
      }
    }
  }
  if (Verified) goto Success;

// Reached from a dbx match or by leaving the hash loop unverified, and falls through to Refuse.
// Jumps straight to Refuse come before the digest is wanted and record an empty list.
RefuseWithDigest:
  // A dbx match is recorded as a failed signature. The mask also catches the value after audit
  // mode has added the INITIALIZED bit.
  if ((Action & kActionSigFound) != 0) Action = kActionSigFailed;
  if (Context.DigestSize != 0 &&
      EFI_ERROR(BuildSignatureList(Context.Digest, Context.DigestSize, &Context.DigestCertType, &SignatureList,
                                   &SignatureListSize))) {
    SignatureList = nullptr;
    SignatureListSize = 0;
  }

Refuse:
  AddImageExecutionInfo(Action, Name, File, SignatureList, SignatureListSize);
  Status = EFI_ACCESS_DENIED;
  goto Finish;

Success:
  // A zero offset or size means there is no entry to publish. Clearing both afterwards keeps this
  // match from being published for the next image.
  if (Context.MatchOffset != 0 && Context.MatchSize != 0) PublishDbMatch(Context.MatchOffset, Context.MatchSize);
  Context.MatchOffset = 0;
  Context.MatchSize = 0;
  Status = EFI_SUCCESS;

Finish:
  FreePool(SignatureList);
  FreePool(Name);
  // Audit mode only records: a refusal, even for a missing service, still returns success.
  return Audit ? EFI_SUCCESS : Status;
}
