// Authenticode digest of the image held in the verification context.
#include "image_verification/image_hash.h"

#include "common/lib/base_memory.h"
#include "common/lib/pe_coff_lib.h"
#include "image_verification/image_verification_dxe.h"
#include "image_verification/signature_service_protocol.h"

namespace {

// Computes the Authenticode digest of the image that the verification context points to. The PE
// headers are first turned into an ordered list of byte ranges, which leaves out the fields that
// signing changes, and the signature service then hashes that list. A signature's data selects the
// algorithm through HashImageForSignature, which passes its number to HashImage. Results go into
// the shared context, where the digest is named only once the service has succeeded, so the
// context's image fields and service pointer must be set beforehand.
struct DIGEST_ALGORITHM_INFO {
  UINTN DigestSize;
  EFI_GUID CertType;  // signature type of a db/dbx entry holding such a digest
  EFI_GUID HashGuid;  // what the signature service is asked for
};

// Indexed directly by algorithm number, so row order must stay 0 SHA-1, 1 SHA-256, 2 SHA-384, 3
// SHA-512.
constexpr DIGEST_ALGORITHM_INFO kDigestAlgorithms[] = {
    {20, EFI_CERT_SHA1_GUID, EFI_HASH_ALGORITHM_SHA1_GUID},
    {32, EFI_CERT_SHA256_GUID, EFI_HASH_ALGORITHM_SHA256_GUID},
    {48, EFI_CERT_SHA384_GUID, EFI_HASH_ALGORITHM_SHA384_GUID},
    {64, EFI_CERT_SHA512_GUID, EFI_HASH_ALGORITHM_SHA512_GUID},
};

// Offsets from the PE signature.
constexpr UINT32 kMachineOffset = 4;
constexpr UINT32 kNumberOfSectionsOffset = 6;
constexpr UINT32 kSizeOfOptionalHeaderOffset = 20;
constexpr UINT32 kMagicOffset = 24;
constexpr UINT32 kSizeOfHeadersOffset = 84;
constexpr UINT32 kCheckSumOffset = 88;
constexpr UINT32 kCheckSumEnd = 92;
constexpr UINT32 kPe32RvaCountOffset = 116;
constexpr UINT32 kPe32PlusRvaCountOffset = 132;
constexpr UINT32 kPe32CertificateEntryOffset = 152;
// Directory entries are 8 bytes each and start right after the 4-byte count: 132 + 4 + 4 * 8 =
// 168, and for PE32 116 + 4 + 32 = 152.
constexpr UINT32 kPe32PlusCertificateEntryOffset = 168;
constexpr UINT32 kFileHeaderEnd = 24;  // the signature and the COFF file header
constexpr UINT32 kSectionHeaderSize = 40;
constexpr UINT32 kSizeOfRawDataOffset = 16;
constexpr UINT32 kPointerToRawDataOffset = 20;
constexpr UINT32 kCertificateTableIndex = 4;
constexpr UINT16 kPe32Magic = 0x10B;
constexpr UINT16 kPe32PlusMagic = 0x20B;
// Every field read above lies within this many bytes of the PE signature.
constexpr UINT32 kHeaderBytesRead = kPe32PlusCertificateEntryOffset + 8;

UINT16 Read16(IN CONST UINT8 *Bytes) {
  return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8));
}
// Assembles little-endian bytes one at a time, so the field needs no alignment. Each byte is
// widened before shifting, since a top byte of 0x80 or more shifted by 24 would not fit a signed
// int.
UINT32 Read32(IN CONST UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) | (static_cast<UINT32>(Bytes[2]) << 16) |
         (static_cast<UINT32>(Bytes[3]) << 24);
}

// Appends a region; FALSE when the limit is reached.
BOOLEAN AddRegion(IN OUT HASH_REGIONS *Regions, IN CONST UINT8 *Start, IN UINTN Length) {
  if (Regions->Count >= HASH_REGION_LIMIT) return FALSE;
  Regions->Address[Regions->Count] = Start;
  Regions->Length[Regions->Count] = Length;
  ++Regions->Count;
  return TRUE;
}

struct RAW_SECTION {
  UINT32 PointerToRawData;
  UINT32 SizeOfRawData;
};

}  // namespace

// The regions point into the image buffer and copy nothing, so the buffer must outlive them. After
// FALSE, Regions may hold a partial list.
BOOLEAN BuildImageHashRegions(IN CONST UINT8 *ImageBase, IN UINTN ImageSize, IN UINT32 PeHeaderOffset,
                              OUT HASH_REGIONS *Regions) {
  Regions->Count = 0;
  // The offset is compared before the subtraction, which would otherwise wrap to a huge unsigned
  // value.
  if (ImageBase == nullptr || PeHeaderOffset > ImageSize || ImageSize - PeHeaderOffset < kHeaderBytesRead) return FALSE;
  CONST UINT8 *Nt = ImageBase + PeHeaderOffset;
  UINT16 Magic = Read16(Nt + kMagicOffset);
  // IA-64 images carry PE32+ layouts under the PE32 magic.
  BOOLEAN Pe32Plus;
  if (Read16(Nt + kMachineOffset) == IMAGE_FILE_MACHINE_IA64 && Magic == kPe32Magic) {
    Pe32Plus = TRUE;
  } else if (Magic == kPe32Magic || Magic == kPe32PlusMagic) {
    Pe32Plus = Magic == kPe32PlusMagic;
  } else {
    return FALSE;
  }
  UINT32 RvaCount = Read32(Nt + (Pe32Plus ? kPe32PlusRvaCountOffset : kPe32RvaCountOffset));
  UINT32 CertEntryOffset = Pe32Plus ? kPe32PlusCertificateEntryOffset : kPe32CertificateEntryOffset;
  // The entry at index 4 exists only if the header declares at least five directories.
  BOOLEAN HasCertEntry = RvaCount > kCertificateTableIndex;
  UINT64 SizeOfHeaders = Read32(Nt + kSizeOfHeadersOffset);
  if (SizeOfHeaders > ImageSize) return FALSE;
  CONST UINT8 *HeadersEnd = ImageBase + SizeOfHeaders;

  // The headers, without CheckSum and the certificate table's directory entry.
  CONST UINT8 *CheckSum = Nt + kCheckSumOffset;
  if (!AddRegion(Regions, ImageBase, static_cast<UINTN>(CheckSum - ImageBase)) || CheckSum == ImageBase) return FALSE;
  CONST UINT8 *AfterCheckSum = Nt + kCheckSumEnd;
  if (!HasCertEntry) {
    // The end must lie beyond the last excluded field, or the pointer difference would be negative
    // and become a huge length.
    if (HeadersEnd <= AfterCheckSum) return FALSE;
    if (!AddRegion(Regions, AfterCheckSum, static_cast<UINTN>(HeadersEnd - AfterCheckSum))) return FALSE;
  } else {
    CONST UINT8 *CertEntry = Nt + CertEntryOffset;
    CONST UINT8 *AfterCertEntry = CertEntry + 8;
    if (HeadersEnd <= AfterCertEntry) return FALSE;
    if (!AddRegion(Regions, AfterCheckSum, static_cast<UINTN>(CertEntry - AfterCheckSum))) return FALSE;
    if (!AddRegion(Regions, AfterCertEntry, static_cast<UINTN>(HeadersEnd - AfterCertEntry))) return FALSE;
  }
  // Counts the whole headers, including the skipped CheckSum and directory entry, because this sum
  // later serves as the file offset where trailing data begins.
  UINT64 SumOfBytesHashed = SizeOfHeaders;

  // Sections without raw data are not hashed, so only those with data need sorting, and
  // there can be no more of them than free regions.
  UINT32 SectionCount = Read16(Nt + kNumberOfSectionsOffset);
  // The optional header's size comes from the image, so the table's position varies. The 64-bit
  // arithmetic keeps the bounds check below from wrapping.
  UINT64 SectionTable = static_cast<UINT64>(PeHeaderOffset) + kFileHeaderEnd + Read16(Nt + kSizeOfOptionalHeaderOffset);
  if (SectionTable + static_cast<UINT64>(SectionCount) * kSectionHeaderSize > ImageSize) return FALSE;
  RAW_SECTION Sorted[HASH_REGION_LIMIT];
  UINTN SortedCount = 0;
  for (UINT32 Index = 0; Index < SectionCount; ++Index) {
    CONST UINT8 *Header = ImageBase + SectionTable + static_cast<UINT64>(Index) * kSectionHeaderSize;
    RAW_SECTION Section{Read32(Header + kPointerToRawDataOffset), Read32(Header + kSizeOfRawDataOffset)};
    if (Section.SizeOfRawData == 0) continue;
    // Also keeps the insertion inside Sorted. With three header regions, 24 sections fit and a
    // 25th with data fails.
    if (Regions->Count + SortedCount >= HASH_REGION_LIMIT) return FALSE;
    // Insertion by file offset; sections at the same offset keep their table order.
    UINTN Slot = SortedCount;
    while (Slot > 0 && Sorted[Slot - 1].PointerToRawData > Section.PointerToRawData) {
      Sorted[Slot] = Sorted[Slot - 1];
      --Slot;
    }
    Sorted[Slot] = Section;
    ++SortedCount;
  }
  for (UINTN Index = 0; Index < SortedCount; ++Index) {
    // Widened first: in 32 bits, 0xFFFFFF00 + 0x200 would wrap to 0x100 and pass the check.
    UINT64 End = static_cast<UINT64>(Sorted[Index].PointerToRawData) + Sorted[Index].SizeOfRawData;
    if (End > ImageSize) return FALSE;
    if (!AddRegion(Regions, ImageBase + Sorted[Index].PointerToRawData, Sorted[Index].SizeOfRawData)) return FALSE;
    SumOfBytesHashed += Sorted[Index].SizeOfRawData;
    // Sections may each fit the file yet overlap, so their total is bounded too.
    if (SumOfBytesHashed > ImageSize) return FALSE;
  }

  // Whatever follows the sections, up to the certificate table that ends the file.
  if (ImageSize > SumOfBytesHashed) {
    // The entry's second field is the table's size. Example: headers 0x400 and sections 0x1600 sum
    // to 0x1A00; with ImageSize 0x2000 and CertSize 0x500, 0x100 bytes at 0x1A00 are added.
    UINT64 CertSize = HasCertEntry ? Read32(Nt + CertEntryOffset + 4) : 0;
    // Rejecting this case keeps the length subtraction below from wrapping.
    if (ImageSize < SumOfBytesHashed + CertSize) return FALSE;
    if (ImageSize > SumOfBytesHashed + CertSize &&
        !AddRegion(Regions, ImageBase + SumOfBytesHashed, static_cast<UINTN>(ImageSize - CertSize - SumOfBytesHashed)))
      return FALSE;
  }
  return TRUE;
}

BOOLEAN HashImage(IN UINT32 Algorithm) {
  VERIFICATION_CONTEXT &Context = mImageVerification.Verification;
  // The old digest is dropped before any check, so every early return leaves the context without
  // one.
  ZeroMem(Context.Digest, sizeof(Context.Digest));
  Context.DigestAlgorithm = DIGEST_ALGORITHM_NONE;
  Context.DigestSize = 0;
  // Bounds the index into kDigestAlgorithms; DIGEST_ALGORITHM_NONE is refused here as well.
  if (Algorithm > DIGEST_ALGORITHM_SHA512) return FALSE;
  auto *Service = static_cast<SIGNATURE_SERVICE_PROTOCOL *>(Context.SignatureService);
  if (Service == nullptr || Service->HashRegions == nullptr) return FALSE;
  HASH_REGIONS Regions;
  if (!BuildImageHashRegions(Context.ImageBase, Context.ImageSize, Context.PeHeaderOffset, &Regions)) return FALSE;
  CONST DIGEST_ALGORITHM_INFO &Info = kDigestAlgorithms[Algorithm];
  if (EFI_ERROR(Service->HashRegions(Service, &Info.HashGuid, Regions.Count, Regions.Address, Regions.Length,
                                     Context.Digest))) {
    // A failing service may have written part of the buffer.
    ZeroMem(Context.Digest, sizeof(Context.Digest));
    return FALSE;
  }
  // Only a computed digest is ever named as the image's.
  Context.DigestAlgorithm = Algorithm;
  Context.DigestSize = Info.DigestSize;
  Context.DigestCertType = Info.CertType;
  return TRUE;
}

// Asks the service for the signature's digest algorithm, then hashes the image with it. An error
// from that query is returned unchanged, before the context's digest is touched.
EFI_STATUS HashImageForSignature(IN CONST UINT8 *AuthData, IN UINTN AuthSize) {
  VERIFICATION_CONTEXT &Context = mImageVerification.Verification;
  auto *Service = static_cast<SIGNATURE_SERVICE_PROTOCOL *>(Context.SignatureService);
  if (Service == nullptr || Service->Pkcs7Operation == nullptr) return EFI_UNSUPPORTED;
  // Starts as none, so if the service succeeds without storing a number, the range check below
  // yields EFI_UNSUPPORTED.
  UINT8 Algorithm = DIGEST_ALGORITHM_NONE;
  VOID *Result = &Algorithm;
  UINTN ResultSize = 0;
  EFI_STATUS Status = Service->Pkcs7Operation(Service, AuthData, AuthSize, nullptr, 0, &Result, &ResultSize,
                                              PKCS7_OP_DIGEST_ALGORITHM, 1);
  if (EFI_ERROR(Status)) return Status;
  if (Algorithm > DIGEST_ALGORITHM_SHA512) return EFI_UNSUPPORTED;
  return HashImage(Algorithm) ? Status : EFI_SECURITY_VIOLATION;
}
