// Authenticode on OpenSSL. The signature is parsed afresh on every call: a few kilobytes,
// and nothing to go stale between calls.
#include "sim/services/signature_service/signature_service.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "sim/core/platform.h"

namespace sim {
namespace {

// The position in this array is the algorithm number used throughout: kDigestSizes, DigestMethod,
// DigestIndexOfNid and the hash statistics follow the same order, so all must change together.
constexpr EFI_GUID kHashGuids[4] = {EFI_HASH_ALGORITHM_SHA1_GUID, EFI_HASH_ALGORITHM_SHA256_GUID,
                                    EFI_HASH_ALGORITHM_SHA384_GUID, EFI_HASH_ALGORITHM_SHA512_GUID};
constexpr size_t kDigestSizes[4] = {20, 32, 48, 64};
// SpcIndirectDataContent, and the unsigned attribute holding an RFC 3161 timestamp token.
constexpr const char *kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char *kRfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";
// Chains longer than this are not followed (a loop of cross-signed certificates).
constexpr int kMaxChainLength = 16;

const EVP_MD *DigestMethod(int index) {
  switch (index) {
    case 0:
      return EVP_sha1();
    case 1:
      return EVP_sha256();
    case 2:
      return EVP_sha384();
    case 3:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// -1 marks a digest the service does not handle; callers must test for it before using it as an
// array index.
int DigestIndexOfNid(int nid) {
  switch (nid) {
    case NID_sha1:
      return 0;
    case NID_sha256:
      return 1;
    case NID_sha384:
      return 2;
    case NID_sha512:
      return 3;
    default:
      return -1;
  }
}

struct Pkcs7Free {
  void operator()(PKCS7 *p) const { PKCS7_free(p); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
// Frees a whole chain of BIOs, not just the first one.
struct BioFree {
  void operator()(BIO *b) const { BIO_free_all(b); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One DER element: its content and the whole element.
struct DerElement {
  const unsigned char *content = nullptr;
  long contentLength = 0;
  const unsigned char *end = nullptr;  // just after the element
  int tag = 0;
  int xclass = 0;
};

// Reads the element at *p within `limit` bytes; false on malformed or indefinite-length DER.
bool ReadDer(const unsigned char *p, long limit, DerElement *out) {
  if (limit <= 0) return false;
  const unsigned char *q = p;
  long length = 0;
  int tag = 0, xclass = 0;
  int flags = ASN1_get_object(&q, &length, &tag, &xclass, limit);
  // ASN1_get_object sets bit 0x80 on an error and returns 0x21 for a constructed element of
  // indefinite length, whose end would not be known from its header.
  if ((flags & 0x80) != 0 || flags == 0x21) return false;
  // The content must fit in what is left after the header: with limit 10 and a 2-byte header, a
  // length of 8 passes and 9 fails.
  if (length < 0 || length > limit - (q - p)) return false;
  *out = {q, length, q + length, tag, xclass};
  return true;
}

// An Authenticode signature: the PKCS#7 signed data, the signed SpcIndirectDataContent
// (without its own tag and length, as the signature's message digest covers it) and the
// image digest it carries.
struct Authenticode {
  // Owns the decoded structure that content and digest point into, so those two are valid only as
  // long as it lives.
  Pkcs7Ptr p7;
  const unsigned char *content = nullptr;
  long contentLength = 0;
  int digestIndex = -1;
  const unsigned char *digest = nullptr;
  long digestLength = 0;
};

// Decodes the PKCS#7 structure with OpenSSL, then walks the SpcIndirectDataContent by hand down to
// the image digest. *out is written only after the last check has passed. Nothing is verified
// here; that is left to VerifiesAgainst.
bool ParseAuthenticode(const void *data, size_t size, Authenticode *out) {
  if (data == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX)) return false;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  // The end position in p is not compared with the size, unlike in ParseCertificate, so bytes
  // after the structure, such as alignment padding, are accepted.
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return false;
  PKCS7 *inner = p7->d.sign->contents;
  if (inner == nullptr || inner->type == nullptr) return false;
  ASN1_OBJECT *spc = OBJ_txt2obj(kSpcIndirectDataOid, 1);
  bool isSpc = spc != nullptr && OBJ_cmp(inner->type, spc) == 0;
  ASN1_OBJECT_free(spc);
  // The content is a union selected by the type, so d.other may be read only once the type is
  // known to be the SPC one, which OpenSSL keeps as a generic ASN.1 value.
  if (!isSpc || inner->d.other == nullptr || inner->d.other->type != V_ASN1_SEQUENCE) return false;
  const ASN1_STRING *sequence = inner->d.other->value.sequence;
  DerElement whole, attribute, digestInfo, algorithm, oid, digest;
  // The stored string includes the SEQUENCE's own tag and length; this read steps inside them.
  if (!ReadDer(sequence->data, sequence->length, &whole) || whole.tag != V_ASN1_SEQUENCE) return false;
  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
  long rest = whole.contentLength;
  if (!ReadDer(whole.content, rest, &attribute)) return false;
  // What remains for the DigestInfo. With 76 content bytes and a 25-byte attribute, 51 are left:
  // for SHA-256 a 2-byte header, a 15-byte algorithm and a 34-byte octet string.
  rest -= attribute.end - whole.content;
  if (!ReadDer(attribute.end, rest, &digestInfo) || digestInfo.tag != V_ASN1_SEQUENCE) return false;
  if (!ReadDer(digestInfo.content, digestInfo.contentLength, &algorithm) || algorithm.tag != V_ASN1_SEQUENCE)
    return false;
  if (!ReadDer(algorithm.content, algorithm.contentLength, &oid) || oid.tag != V_ASN1_OBJECT) return false;
  // The digest may extend only to the end of the DigestInfo, not to the end of the surrounding
  // content: in the example above, 49 - 15 = 34 bytes.
  if (!ReadDer(algorithm.end, digestInfo.content + digestInfo.contentLength - algorithm.end, &digest) ||
      digest.tag != V_ASN1_OCTET_STRING)
    return false;
  // The decoder needs the identifier with its tag and length, so it starts at the algorithm's
  // content rather than at oid.content.
  const unsigned char *oidDer = algorithm.content;
  ASN1_OBJECT *algorithmObject = d2i_ASN1_OBJECT(nullptr, &oidDer, oid.end - algorithm.content);
  if (algorithmObject == nullptr) return false;
  // An unknown algorithm leaves -1 here and parsing still succeeds, so the certificates of such a
  // signature can be listed; operations that need the digest check the index themselves.
  out->digestIndex = DigestIndexOfNid(OBJ_obj2nid(algorithmObject));
  ASN1_OBJECT_free(algorithmObject);
  out->content = whole.content;
  out->contentLength = whole.contentLength;
  out->digest = digest.content;
  out->digestLength = digest.contentLength;
  // Moving the pointer does not move the structure, so content and digest set above stay valid.
  out->p7 = std::move(p7);
  return true;
}

// The DER certificate `data` fills completely, or null.
X509Ptr ParseCertificate(const void *data, size_t size) {
  if (data == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  // Trailing bytes make this fail. PKCS7_OP_REVOKED relies on a null result to tell a hash
  // revocation from a certificate.
  if (!cert || p != static_cast<const unsigned char *>(data) + size) return nullptr;
  return cert;
}

// Borrowed from the signature. It may be null when no certificates are carried; sk_X509_num then
// returns -1 and the loops over it do not run.
STACK_OF(X509) * CarriedCertificates(const Authenticode &sig) {
  return sig.p7->d.sign->cert;
}

// The signer's certificate among those the signature carries, or null.
X509 *SignerCertificate(const Authenticode &sig) {
  STACK_OF(X509) *signers = PKCS7_get0_signers(sig.p7.get(), nullptr, 0);
  if (signers == nullptr) return nullptr;
  // A signature with several signers has no single chain to follow and is treated as having no
  // signer. Only the stack is freed below; the certificate belongs to the signature.
  X509 *signer = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  return signer;
}

// The signer and the issuers above it that the signature carries, signer first.
std::vector<X509 *> SignerChain(const Authenticode &sig) {
  std::vector<X509 *> chain;
  X509 *current = SignerCertificate(sig);
  STACK_OF(X509) *carried = CarriedCertificates(sig);
  while (current != nullptr && static_cast<int>(chain.size()) < kMaxChainLength) {
    // Stops a loop among carried certificates: these are compared by address, so a second copy of
    // the same certificate counts as another one and the length limit ends such a walk.
    if (std::find(chain.begin(), chain.end(), current) != chain.end()) break;
    chain.push_back(current);
    if (X509_check_issued(current, current) == X509_V_OK) break;  // self-issued root
    X509 *issuer = nullptr;
    for (int i = 0; i < sk_X509_num(carried); ++i) {
      X509 *candidate = sk_X509_value(carried, i);
      // This matches names and key identifiers without verifying the issuer's signature, and the
      // first match wins, so the chain shows claimed issuers and is no proof of trust.
      if (candidate != current && X509_check_issued(candidate, current) == X509_V_OK) {
        issuer = candidate;
        break;
      }
    }
    current = issuer;
  }
  return chain;
}

// A store trusting only `anchor`, with the Secure Boot rules: any certificate of the
// chain may be the anchor, no validity periods, no key usage purposes.
std::unique_ptr<X509_STORE, StoreFree> AnchorStore(X509 *anchor) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // The store takes its own reference, so the caller keeps ownership of the anchor.
  if (!store || X509_STORE_add_cert(store.get(), anchor) != 1) return nullptr;
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  // Set explicitly because PKCS7_verify would otherwise apply its S/MIME signing purpose to the
  // signer.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

// The signature verifies over its SpcIndirectDataContent with a chain ending at `anchor`.
bool VerifiesAgainst(const Authenticode &sig, X509 *anchor) {
  auto store = AnchorStore(anchor);
  if (!store) return false;
  // Behind a buffering BIO: PKCS7_verify copies a bare memory BIO into one of its own, which
  // OpenSSL 3.0 leaks when the signature names a digest it cannot set up.
  std::unique_ptr<BIO, BioFree> memory(BIO_new_mem_buf(sig.content, static_cast<int>(sig.contentLength)));
  if (!memory) return false;
  BIO *buffer = BIO_new(BIO_f_buffer());
  if (buffer == nullptr) return false;
  // The chain now owns the memory BIO, so the single BIO_free_all below releases both.
  BIO *content = BIO_push(buffer, memory.release());
  // With no extra certificates given, the signer and intermediates come from the signature itself.
  // PKCS7_BINARY keeps the content from being treated as text.
  int ok = PKCS7_verify(sig.p7.get(), nullptr, store.get(), content, nullptr, PKCS7_BINARY);
  BIO_free_all(content);
  // A failed verification is an ordinary outcome when trying one database entry after another; its
  // errors must not stay in the thread's queue for later OpenSSL calls to find.
  ERR_clear_error();
  return ok == 1;
}

// The digest of the certificate's to-be-signed part as it was encoded.
std::vector<uint8_t> TbsDigest(X509 *cert, int algorithm) {
  unsigned char *der = nullptr;
  int length = i2d_X509(cert, &der);
  std::vector<uint8_t> result;
  DerElement whole, tbs;
  // The to-be-signed part is the first element inside the certificate's SEQUENCE. The hash runs
  // from the start of that element to its end, so its own tag and length are included.
  if (length > 0 && ReadDer(der, length, &whole) && ReadDer(whole.content, whole.contentLength, &tbs))
    result = Digest(algorithm, whole.content, static_cast<size_t>(tbs.end - whole.content));
  OPENSSL_free(der);
  return result;
}

// The RFC 3161 token among the signer's unsigned attributes, or null.
Pkcs7Ptr TimestampToken(const Authenticode &sig, PKCS7_SIGNER_INFO **signerInfo) {
  STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(sig.p7.get());
  // With exactly one signer there is no doubt which signature value the token belongs to. On this
  // and the next early return *signerInfo is left untouched, so callers must check the token
  // first.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return nullptr;
  PKCS7_SIGNER_INFO *info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  ASN1_OBJECT *oid = OBJ_txt2obj(kRfc3161TimestampOid, 1);
  if (oid == nullptr) return nullptr;
  Pkcs7Ptr token;
  // Goes on past attributes of other types and tokens that do not decode, and stops at the first
  // one that does.
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(info->unauth_attr) && !token; ++i) {
    X509_ATTRIBUTE *attribute = sk_X509_ATTRIBUTE_value(info->unauth_attr, i);
    if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attribute), oid) != 0 || X509_ATTRIBUTE_count(attribute) < 1) continue;
    ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
    const unsigned char *p = value->value.sequence->data;
    token.reset(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
  }
  ASN1_OBJECT_free(oid);
  *signerInfo = info;
  return token;
}

// The signing time the token states when it verifies against `anchor` and stamps the
// signer's signature value; -1 otherwise.
int64_t VerifiedSigningTime(const Authenticode &sig, X509 *anchor) {
  PKCS7_SIGNER_INFO *info = nullptr;
  Pkcs7Ptr token = TimestampToken(sig, &info);
  if (!token) return -1;
  // The time and the imprint read below are borrowed from this object, so it must be freed after
  // their last use.
  TS_TST_INFO *tst = PKCS7_to_TS_TST_INFO(token.get());
  if (tst == nullptr) return -1;
  int64_t result = -1;
  const ASN1_GENERALIZEDTIME *time = TS_TST_INFO_get_time(tst);
  TS_MSG_IMPRINT *imprint = TS_TST_INFO_get_msg_imprint(tst);
  X509_ALGOR *algorithm = TS_MSG_IMPRINT_get_algo(imprint);
  ASN1_STRING *stamped = TS_MSG_IMPRINT_get_msg(imprint);
  // The token chooses the hash for its imprint, which may differ from the image's digest
  // algorithm.
  const EVP_MD *md = EVP_get_digestbyobj(algorithm->algorithm);
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expectedLength = 0;
  // Ties the token to this signature: its imprint must equal the hash of the signer's encrypted
  // digest. Without this comparison, a valid token made for another signature would supply the
  // time.
  bool imprintOk = md != nullptr &&
                   EVP_Digest(info->enc_digest->data, static_cast<size_t>(info->enc_digest->length), expected,
                              &expectedLength, md, nullptr) == 1 &&
                   stamped != nullptr && static_cast<unsigned int>(stamped->length) == expectedLength &&
                   std::memcmp(stamped->data, expected, expectedLength) == 0;
  auto store = AnchorStore(anchor);
  TS_VERIFY_CTX *ctx = TS_VERIFY_CTX_new();
  if (imprintOk && store && ctx != nullptr) {
    // Asks OpenSSL for the token's signature and chain only; the imprint has been compared above.
    TS_VERIFY_CTX_set_flags(ctx, TS_VFY_SIGNATURE);
    TS_VERIFY_CTX_set_store(ctx, store.release());  // the context owns it from here
    struct tm parts = {};
    // The parts are in UTC, so timegm is needed to keep the host's time zone out: 19700102000000Z
    // gives 86400.
    if (TS_RESP_verify_token(ctx, token.get()) == 1 && time != nullptr && ASN1_TIME_to_tm(time, &parts) == 1)
      result = static_cast<int64_t>(timegm(&parts));
  }
  TS_VERIFY_CTX_free(ctx);
  TS_TST_INFO_free(tst);
  ERR_clear_error();
  return result;
}

// One pool buffer holding a certificate list (count byte, records, DER bytes).
EFI_STATUS BuildCertificateList(const std::vector<X509 *> &certs, void **data, UINTN *dataSize) {
  std::vector<std::vector<uint8_t>> ders;
  for (X509 *cert : certs) {
    if (ders.size() == 255) break;  // the count is one byte
    unsigned char *der = nullptr;
    int length = i2d_X509(cert, &der);
    // A certificate that cannot be encoded is left out, so the count may be lower than
    // certs.size().
    if (length <= 0) continue;
    ders.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  // For two certificates of 800 and 900 bytes and records of R bytes, the header is 1 + 2R; the
  // DER data starts there and at 1 + 2R + 800, and the total is 1 + 2R + 1700.
  size_t header = 1 + ders.size() * sizeof(SIGNATURE_CERTIFICATE_RECORD);
  size_t total = header;
  for (const auto &der : ders) total += der.size();
  VOID *buffer = nullptr;
  // Allocated from the active platform's pool in one piece, so freeing the buffer releases the
  // records and the DER bytes together.
  EFI_STATUS status = Platform::Active()->BootServices()->AllocatePool(EfiBootServicesData, total, &buffer);
  if (EFI_ERROR(status)) return status;
  auto *bytes = static_cast<uint8_t *>(buffer);
  bytes[0] = static_cast<uint8_t>(ders.size());
  size_t at = header;
  for (size_t i = 0; i < ders.size(); ++i) {
    SIGNATURE_CERTIFICATE_RECORD record{static_cast<UINT32>(ders[i].size()), bytes + at};
    // Copied bytewise because the records start at offset 1 and are not aligned. Each holds an
    // absolute address inside this buffer, so a copy of the buffer would still point into the
    // original.
    std::memcpy(bytes + 1 + i * sizeof(record), &record, sizeof(record));
    std::memcpy(bytes + at, ders[i].data(), ders[i].size());
    at += ders[i].size();
  }
  *data = buffer;
  *dataSize = total;
  return EFI_SUCCESS;
}

}  // namespace

int DigestIndexOfHashGuid(const EFI_GUID &algorithm) {
  for (int i = 0; i < 4; ++i)
    if (algorithm == kHashGuids[i]) return i;
  return -1;
}

// Returns an empty vector for an unknown algorithm or a failed hash; the buffer starts at
// OpenSSL's largest digest size and is cut to the real length.
std::vector<uint8_t> Digest(int algorithm, const void *data, size_t size) {
  const EVP_MD *md = DigestMethod(algorithm);
  if (md == nullptr) return {};
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data, size, out.data(), &length, md, nullptr) != 1) return {};
  out.resize(length);
  return out;
}

// Empty both when the bytes are not exactly one certificate and when the algorithm is unknown, so
// the result must be checked before use.
std::vector<uint8_t> CertificateTbsDigest(const std::vector<uint8_t> &certificateDer, int algorithm) {
  X509Ptr cert = ParseCertificate(certificateDer.data(), certificateDer.size());
  return cert ? TbsDigest(cert.get(), algorithm) : std::vector<uint8_t>{};
}

// The instance stores this object's address next to the function table, which is how the static
// thunks get back to it.
SignatureService::SignatureService()
    : instance_{{&SignatureService::ReservedThunk, &SignatureService::Pkcs7Thunk, &SignatureService::HashThunk}, this} {
}

SignatureService *SignatureService::From(SIGNATURE_SERVICE_PROTOCOL *protocol) {
  // The protocol is the first member of the instance, which names its owner.
  return protocol == nullptr ? nullptr : reinterpret_cast<Instance *>(protocol)->owner;
}

EFI_STATUS EFIAPI SignatureService::ReservedThunk(SIGNATURE_SERVICE_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SignatureService::Pkcs7Thunk(SIGNATURE_SERVICE_PROTOCOL *This, const VOID *signedData,
                                               UINTN signedSize, const VOID *trusted, UINTN trustedSize, VOID **data,
                                               UINTN *dataSize, UINT8 operation, UINT32) {
  SignatureService *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return self->Pkcs7Operation(signedData, signedSize, trusted, trustedSize, data, dataSize, operation);
}

EFI_STATUS EFIAPI SignatureService::HashThunk(SIGNATURE_SERVICE_PROTOCOL *This, const EFI_GUID *algorithm, UINTN count,
                                              const VOID *const *addresses, const UINTN *lengths, UINT8 *digest) {
  SignatureService *self = From(This);
  // Checked here because the next call turns the pointer into a reference.
  if (self == nullptr || algorithm == nullptr) return EFI_INVALID_PARAMETER;
  return self->HashRegions(*algorithm, count, addresses, lengths, digest);
}

EFI_STATUS SignatureService::HashRegions(const EFI_GUID &algorithm, size_t count, const void *const *addresses,
                                         const UINTN *lengths, uint8_t *digest) {
  int index = DigestIndexOfHashGuid(algorithm);
  if (index < 0) return EFI_UNSUPPORTED;
  if (digest == nullptr || (count != 0 && (addresses == nullptr || lengths == nullptr))) return EFI_INVALID_PARAMETER;
  // The entry -1 stands for hashing; other entries are compared with PKCS#7 operation numbers. An
  // injected failure returns before the call is counted, whereas Pkcs7Operation counts first.
  if (std::find(failing_.begin(), failing_.end(), -1) != failing_.end()) return EFI_DEVICE_ERROR;
  ++stats_.hashCalls[index];
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, DigestMethod(index), nullptr) == 1;
  for (size_t i = 0; ok && i < count; ++i) {
    // An empty region may have a null address; it adds nothing to the hash. With no regions at all
    // the result is the digest of empty input.
    if (lengths[i] != 0 && addresses[i] == nullptr) ok = false;
    if (ok && lengths[i] != 0) ok = EVP_DigestUpdate(ctx, addresses[i], lengths[i]) == 1;
    stats_.hashedBytes[index] += lengths[i];
  }
  unsigned int length = 0;
  // Written straight into the caller's buffer, which must have room for the full digest, up to 64
  // bytes for SHA-512.
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == kDigestSizes[index];
  EVP_MD_CTX_free(ctx);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS SignatureService::Pkcs7Operation(const void *signedData, size_t signedSize, const void *trusted,
                                            size_t trustedSize, void **data, UINTN *dataSize, uint8_t operation) {
  // Operation numbers beyond the array are not counted, but still go through the checks below.
  if (operation < std::size(stats_.pkcs7Calls)) ++stats_.pkcs7Calls[operation];
  if (std::find(failing_.begin(), failing_.end(), operation) != failing_.end()) return EFI_DEVICE_ERROR;
  // Handled before parsing, so releasing needs no valid signature. Nothing is kept between calls
  // that would have to be freed.
  if (operation == PKCS7_OP_RELEASE) return EFI_SUCCESS;
  Authenticode sig;
  // An unreadable signature is reported before the operation's own arguments are looked at,
  // whatever the operation.
  if (!ParseAuthenticode(signedData, signedSize, &sig)) return EFI_SECURITY_VIOLATION;
  switch (operation) {
    case PKCS7_OP_DIGEST_ALGORITHM: {
      // Here *data is the caller's buffer and receives one byte, the algorithm number 0-3.
      if (data == nullptr || *data == nullptr) return EFI_INVALID_PARAMETER;
      if (sig.digestIndex < 0) return EFI_UNSUPPORTED;
      *static_cast<uint8_t *>(*data) = static_cast<uint8_t>(sig.digestIndex);
      return EFI_SUCCESS;
    }
    case PKCS7_OP_VERIFY: {
      // Here *data and *dataSize are inputs: the digest the caller computed over the image.
      if (data == nullptr || *data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
      X509Ptr anchor = ParseCertificate(trusted, trustedSize);
      if (!anchor || sig.digestIndex < 0) return EFI_SECURITY_VIOLATION;
      // The signed digest must be the image's, of the algorithm the signature names.
      if (static_cast<size_t>(sig.digestLength) != *dataSize || *dataSize != kDigestSizes[sig.digestIndex] ||
          std::memcmp(sig.digest, *data, *dataSize) != 0)
        return EFI_SECURITY_VIOLATION;
      // The comparison above ties the image to the signed content; this call ties that content to
      // the anchor. Both are needed for acceptance.
      return VerifiesAgainst(sig, anchor.get()) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
    }
    // EFI_SUCCESS means that the entry revokes the signature and EFI_NOT_FOUND that it does not,
    // so success is the unfavourable answer here.
    case PKCS7_OP_REVOKED: {
      if (X509Ptr anchor = ParseCertificate(trusted, trustedSize))
        return VerifiesAgainst(sig, anchor.get()) ? EFI_SUCCESS : EFI_NOT_FOUND;
      // A revocation by to-be-signed hash: the hash, then the EFI_TIME of the revocation.
      if (trusted == nullptr || trustedSize < sizeof(EFI_TIME)) return EFI_INVALID_PARAMETER;
      size_t hashSize = trustedSize - sizeof(EFI_TIME);
      // The entry's length selects the hash: EFI_TIME takes 16 bytes, so 48 bytes leave 32 for
      // SHA-256, 64 leave 48 for SHA-384 and 80 leave 64 for SHA-512. The time itself is not read
      // here.
      int algorithm = hashSize == 32 ? 1 : hashSize == 48 ? 2 : hashSize == 64 ? 3 : -1;
      if (algorithm < 0) return EFI_INVALID_PARAMETER;
      // Any certificate from the signer upwards can be the revoked one, so an issuer's hash
      // matches too.
      for (X509 *cert : SignerChain(sig)) {
        std::vector<uint8_t> tbs = TbsDigest(cert, algorithm);
        if (tbs.size() == hashSize && std::memcmp(tbs.data(), trusted, hashSize) == 0) return EFI_SUCCESS;
      }
      return EFI_NOT_FOUND;
    }
    case PKCS7_OP_TIMESTAMP: {
      if (dataSize == nullptr) return EFI_INVALID_PARAMETER;
      X509Ptr anchor = ParseCertificate(trusted, trustedSize);
      if (!anchor) return EFI_SECURITY_VIOLATION;
      // The time is returned in *dataSize as seconds since 1970, and data is not used. Negative
      // values signal failure, in which case *dataSize keeps its old value.
      int64_t time = VerifiedSigningTime(sig, anchor.get());
      if (time < 0) return EFI_SECURITY_VIOLATION;
      *dataSize = static_cast<UINTN>(time);
      return EFI_SUCCESS;
    }
    case PKCS7_OP_SIGNER_CERTIFICATES:
    case PKCS7_OP_OTHER_CERTIFICATES: {
      if (data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
      *data = nullptr;
      *dataSize = 0;
      // The certificates are borrowed from sig, which lives until the list has been built from
      // their encodings.
      std::vector<X509 *> chain = SignerChain(sig);
      if (operation == PKCS7_OP_SIGNER_CERTIFICATES) return BuildCertificateList(chain, data, dataSize);
      std::vector<X509 *> others;
      STACK_OF(X509) *carried = CarriedCertificates(sig);
      for (int i = 0; i < sk_X509_num(carried); ++i) {
        X509 *cert = sk_X509_value(carried, i);
        // Comparing addresses works because the chain was picked from this same stack. When no
        // signer is found the chain is empty and every carried certificate is listed here.
        if (std::find(chain.begin(), chain.end(), cert) == chain.end()) others.push_back(cert);
      }
      return BuildCertificateList(others, data, dataSize);
    }
    default:
      return EFI_UNSUPPORTED;
  }
}

}  // namespace sim
