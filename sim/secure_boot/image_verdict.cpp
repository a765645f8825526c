// One fresh machine per question: the databases as variables, the signature service, the
// driver armed after end-of-DXE, then a LoadImage of the file by a file path.
#include "sim/secure_boot/image_verdict.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "image_verification/image_hash.h"
#include "image_verification/image_verification_dxe.h"
#include "image_verification/verification_start_protocol.h"
#include "sim/machine/machine.h"
#include "sim/runtime/efivarfs.h"
#include "sim/runtime/guid_text.h"
#include "sim/services/signature_service/signature_service.h"

namespace sim {
namespace {

// Serves twice: as the vendor GUID of the db, dbx and dbt variables, and as the key of the
// configuration table from which the execution information is read.
constexpr EFI_GUID kImageSecurityDatabaseGuid = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE;
constexpr EFI_GUID kSignatureServiceGuid = SIGNATURE_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID kVerificationStartGuid = VERIFICATION_START_PROTOCOL_GUID;
constexpr EFI_GUID kEndOfDxeGuid = EFI_EVENT_GROUP_END_OF_DXE;
// Key of a configuration table that JudgeImage reads as two 32-bit values, the offset and size of
// the matching part of db.
constexpr EFI_GUID kDbMatchRecordGuid = {0x6683d10c, 0xcf6e, 0x4914, {0xb5, 0xb4, 0xab, 0x8e, 0xd7, 0x37, 0x0e, 0xd7}};
constexpr UINT32 kDatabaseAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// Without the non-volatile bit, unlike the databases: the mode variables describe the current
// boot.
constexpr UINT32 kModeAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Exists because a DriverImage needs an entry point. JudgeImage only loads and unloads the image
// and never starts it.
EFI_STATUS EFIAPI JudgedImageEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return EFI_SUCCESS;
}

// Copies instead of casting, because the fields read here can lie at unaligned addresses. The
// caller must make sure that 4 bytes are there.
uint32_t Read32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// A file path device path for `name`.
std::vector<uint8_t> FilePath(const std::u16string &name) {
  std::vector<uint8_t> path;
  // The node length counts its 4-byte header and the name with its terminator: "a.efi" gives 4 + 6
  // * 2 = 16, stored low byte first.
  size_t nodeLength = 4 + (name.size() + 1) * 2;
  path.push_back(MEDIA_DEVICE_PATH);
  path.push_back(MEDIA_FILEPATH_DP);
  path.push_back(static_cast<uint8_t>(nodeLength));
  path.push_back(static_cast<uint8_t>(nodeLength >> 8));
  for (char16_t c : name) {
    path.push_back(static_cast<uint8_t>(c));
    path.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The first two zeros terminate the name; the other four bytes are the end node with its own
  // length of 4.
  path.insert(path.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

// The entries of an image execution information table, read within the sizes it states.
std::vector<ExecutionInfoRecord> ReadExecutionInfo(const uint8_t *table) {
  std::vector<ExecutionInfoRecord> records;
  if (table == nullptr) return records;
  uint64_t count;
  std::memcpy(&count, table, sizeof(count));
  // The count takes the first 8 bytes. Each entry then holds an action, its own total size, a
  // UTF-16 name, a device path and possibly a signature list.
  const uint8_t *entry = table + 8;
  for (uint64_t i = 0; i < count; ++i) {
    ExecutionInfoRecord record;
    record.action = Read32(entry);
    uint32_t infoSize = Read32(entry + 4);
    // The size includes these two fields, so less than 8 is no entry. Going on with a size of 0
    // would read the same place again and again.
    if (infoSize < 8) break;
    const uint8_t *end = entry + infoSize;
    const uint8_t *p = entry + 8;
    while (p + 2 <= end && (p[0] | p[1]) != 0) {
      record.name.push_back(static_cast<char16_t>(p[0] | (p[1] << 8)));
      p += 2;
    }
    // Steps over the name's terminator; an empty name consists of nothing else.
    p += 2;
    // The device path, up to and including its end node.
    while (p + 4 <= end) {
      uint16_t length = static_cast<uint16_t>(p[2] | (p[3] << 8));
      bool last = p[0] == END_DEVICE_PATH_TYPE && p[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      // A node length includes its 4-byte header, so a smaller one cannot be stepped over and a
      // zero would loop forever.
      if (length < 4) break;
      p += length;
      if (last) break;
    }
    // An entry without room for a signature list is still recorded, with no signature type.
    if (p + sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_SIGNATURE_DATA) <= end) {
      EFI_SIGNATURE_LIST list;
      std::memcpy(&list, p, sizeof(list));
      record.signatureType = list.SignatureType;
      const uint8_t *data = p + sizeof(list) + list.SignatureHeaderSize + sizeof(EFI_SIGNATURE_DATA);
      if (list.SignatureSize >= sizeof(EFI_SIGNATURE_DATA) && data + list.SignatureSize - 16 <= end)
        record.signatureData.assign(data, data + list.SignatureSize - sizeof(EFI_SIGNATURE_DATA));
    }
    records.push_back(std::move(record));
    // Moves on by the stated size, not by how far the parsing got, so a part that was not
    // understood does not shift the next entry.
    entry = end;
  }
  return records;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// Each UTF-16 unit outside ASCII becomes one question mark, so a surrogate pair gives two.
std::string Narrow(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The initialized flag is a separate bit on top of the action number, so it is masked off for the
// lookup and named at the end: 0x9 gives "signature failed, initialized". Numbers past the table
// are printed as they are.
std::string ActionName(uint32_t action) {
  static const char *const kNames[] = {"untested",        "signature failed", "signature passed", "signature not found",
                                       "signature found", "policy failed"};
  uint32_t base = action & ~EFI_IMAGE_EXECUTION_INITIALIZED;
  std::string name = base < 6 ? kNames[base] : "action " + std::to_string(base);
  if (action & EFI_IMAGE_EXECUTION_INITIALIZED) name += ", initialized";
  return name;
}

// An unlisted type is shown as its GUID, so no entry goes without a type in the output.
std::string TypeName(const EFI_GUID &type) {
  static const struct {
    EFI_GUID guid;
    const char *name;
  } kTypes[] = {{EFI_CERT_SHA1_GUID, "sha1"},
                {EFI_CERT_SHA256_GUID, "sha256"},
                {EFI_CERT_SHA384_GUID, "sha384"},
                {EFI_CERT_SHA512_GUID, "sha512"},
                {EFI_CERT_X509_GUID, "x509"},
                {EFI_CERT_X509_SHA256_GUID, "x509-sha256"},
                {EFI_CERT_X509_SHA384_GUID, "x509-sha384"},
                {EFI_CERT_X509_SHA512_GUID, "x509-sha512"}};
  for (const auto &t : kTypes)
    if (t.guid == type) return t.name;
  return FormatGuid(type);
}

}  // namespace

std::vector<ExecutionInfoRecord> ImageExecutionInfo(const void *table) {
  return ReadExecutionInfo(static_cast<const uint8_t *>(table));
}

std::string ExecutionActionName(uint32_t action) {
  return ActionName(action);
}

// Returns the bare signature lists whichever way the file was made. If its name parses as an
// efivarfs name with the image security GUID, the content is parsed and only the variable's data
// is returned; any other file is returned unchanged. `error` may be null.
std::optional<std::vector<uint8_t>> LoadSignatureDatabase(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read " + path;
    return std::nullopt;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the last path component can be an efivarfs name; a path without a slash is used whole.
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  auto name = ParseEfivarfsFileName(base);
  if (!name || !(name->guid == kImageSecurityDatabaseGuid)) return bytes;
  auto content = ParseEfivarfsContent(bytes, error);
  if (!content) return std::nullopt;
  return content->data;
}

// Hashes the image over the regions that BuildImageHashRegions selects. `algorithm` is 0 for
// SHA-1, 1 for SHA-256, 2 for SHA-384 and 3 for SHA-512; an empty result means that the image or
// the number was not usable.
std::vector<uint8_t> AuthenticodeDigest(const std::vector<uint8_t> &image, int algorithm) {
  // The PE offset is the 4 bytes at 0x3C, so an image needs at least 0x40 bytes for that read.
  // Without the MZ mark the PE header is taken to be at 0.
  if (image.size() < 0x40) return {};
  uint32_t peOffset = (image[0] == 'M' && image[1] == 'Z') ? Read32(image.data() + 0x3C) : 0;
  HASH_REGIONS regions;
  if (!BuildImageHashRegions(image.data(), image.size(), peOffset, &regions)) return {};
  static constexpr EFI_GUID kHashes[] = {EFI_HASH_ALGORITHM_SHA1_GUID, EFI_HASH_ALGORITHM_SHA256_GUID,
                                         EFI_HASH_ALGORITHM_SHA384_GUID, EFI_HASH_ALGORITHM_SHA512_GUID};
  if (algorithm < 0 || algorithm > 3) return {};
  SignatureService service;
  // Large enough for the longest digest; it is cut to the chosen algorithm's length after hashing.
  std::vector<uint8_t> digest(64);
  if (service.HashRegions(kHashes[algorithm], regions.Count, regions.Address, regions.Length, digest.data()) !=
      EFI_SUCCESS)
    return {};
  digest.resize(algorithm == 0 ? 20 : algorithm == 1 ? 32 : algorithm == 2 ? 48 : 64);
  return digest;
}

// Builds a list with exactly one entry and no extra header. A SHA-256 digest of 32 bytes gives a
// signature size of 16 + 32 = 48 and a list size of 28 + 48 = 76.
std::vector<uint8_t> SignatureList(const EFI_GUID &type, const EFI_GUID &owner, const std::vector<uint8_t> &data) {
  EFI_SIGNATURE_LIST header{type, static_cast<UINT32>(sizeof(EFI_SIGNATURE_LIST) + 16 + data.size()), 0,
                            static_cast<UINT32>(16 + data.size())};
  std::vector<uint8_t> list(sizeof(header));
  std::memcpy(list.data(), &header, sizeof(header));
  const auto *o = reinterpret_cast<const uint8_t *>(&owner);
  list.insert(list.end(), o, o + sizeof(owner));
  list.insert(list.end(), data.begin(), data.end());
  return list;
}

std::vector<uint8_t> TbsRevocationList(const std::vector<uint8_t> &certificateDer, int algorithm, const EFI_TIME &time,
                                       const EFI_GUID &owner) {
  static constexpr EFI_GUID kTypes[] = {EFI_CERT_X509_SHA256_GUID, EFI_CERT_X509_SHA384_GUID,
                                        EFI_CERT_X509_SHA512_GUID};
  // Uses the same numbers as AuthenticodeDigest, but there is no SHA-1 type here, so 0 is refused
  // and the table index is one lower.
  if (algorithm < 1 || algorithm > 3) return {};
  std::vector<uint8_t> data = CertificateTbsDigest(certificateDer, algorithm);
  if (data.empty()) return {};
  const auto *t = reinterpret_cast<const uint8_t *>(&time);
  // The revocation time follows the digest directly, so a SHA-256 entry carries 32 + 16 = 48 bytes
  // of data.
  data.insert(data.end(), t, t + sizeof(time));
  return SignatureList(kTypes[algorithm - 1], owner, data);
}

// Problems of the simulation itself go into `failure`, while the driver's answer goes into
// `status` and `allowed`. An early return leaves the later fields at their defaults, so callers
// should look at `failure` first.
ImageVerdict JudgeImage(const std::vector<uint8_t> &image, const SecureBootDatabases &databases,
                        const ImageVerdictOptions &options) {
  ImageVerdict verdict;
  if (options.reportDigests) {
    verdict.sha256 = AuthenticodeDigest(image, 1);
    verdict.sha384 = AuthenticodeDigest(image, 2);
    verdict.sha512 = AuthenticodeDigest(image, 3);
  }
  if (image.empty()) {
    verdict.failure = "the image is empty";
    verdict.status = EFI_LOAD_ERROR;
    return verdict;
  }

  Machine machine;
  VariableStore &variables = machine.Variables();
  // The variables are stored before PowerOn, so they are already there when the driver starts.
  variables.Put(u"SecureBoot", kGlobalVariableGuid, kModeAttributes, std::vector<uint8_t>{options.secureBoot});
  if (options.auditMode)
    variables.Put(u"AuditMode", kGlobalVariableGuid, kModeAttributes, std::vector<uint8_t>{*options.auditMode});
  const std::pair<const char16_t *, const std::optional<std::vector<uint8_t>> *> lists[] = {
      {u"db", &databases.db}, {u"dbx", &databases.dbx}, {u"dbt", &databases.dbt}};
  // A database that was not given leaves its variable out altogether, which is not the same as
  // storing an empty one.
  for (const auto &[name, data] : lists)
    if (*data) variables.Put(name, kImageSecurityDatabaseGuid, kDatabaseAttributes, **data);

  SignatureService service;
  Boot &boot = machine.PowerOn();
  Platform &platform = boot.Platform();
  // Accepts any non-null source without looking at its bytes, so this loader does not turn an
  // image down for its format.
  platform.AddImageLoader([](const void *source, size_t, const EFI_DEVICE_PATH_PROTOCOL *) {
    std::optional<LoadedImageSource> found;
    if (source != nullptr) found = LoadedImageSource{DriverImage{"judged image", &JudgedImageEntry}, nullptr, {}};
    return found;
  });
  // The signature service is installed before the driver runs, so the driver can find it from its
  // entry point on.
  bool ran = boot.Run([&] {
    EFI_HANDLE handle = nullptr;
    (void)platform.InstallProtocolInterface(&handle, &kSignatureServiceGuid, EFI_NATIVE_INTERFACE, service.Protocol());
  });
  EFI_STATUS entry = boot.RunDriver(
      DriverImage{"ImageVerificationDxe", &ImageVerificationDxeEntry, &mImageVerification, sizeof(mImageVerification)});
  if (!ran || EFI_ERROR(entry)) {
    verdict.failure = "ImageVerificationDxe did not start";
    return verdict;
  }
  // Injected only after the driver has started, so the faults hit reads made from here on and not
  // those of its entry point.
  for (const VariableFault &fault : options.readFaults) variables.InjectGetFault(fault);
  std::vector<uint8_t> path = FilePath(options.fileName);
  // LoadImage takes a writable source; neither the core nor the driver writes to it.
  auto *source = const_cast<uint8_t *>(image.data());
  uint64_t before = 0;
  ran = boot.Run([&] {
    // The order matters: end of DXE first, then the start protocol, then the load. The protocol
    // has no interface, so its presence alone is the signal.
    platform.SignalEventGroup(kEndOfDxeGuid);
    EFI_HANDLE start = nullptr;
    (void)platform.InstallProtocolInterface(&start, &kVerificationStartGuid, EFI_NATIVE_INTERFACE, nullptr);
    // Taken after the arming steps, so that memory the driver allocated for itself up to here is
    // not counted as leaked by the load.
    before = platform.Memory().AllocationCount();
    EFI_HANDLE loaded = nullptr;
    // A steady clock is not moved by clock adjustments, and the interval covers LoadImage alone,
    // without the unload.
    auto started = std::chrono::steady_clock::now();
    verdict.status =
        platform.LoadImage(FALSE, platform.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                           source, image.size(), &loaded);
    verdict.loadNanoseconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    // Tests the handle and not the status, because LoadImage can return a security violation and
    // still create a handle that has to be unloaded.
    if (loaded != nullptr) (void)platform.UnloadImage(loaded);
  });
  if (!ran) {
    verdict.failure = "the boot ended during the load";
    return verdict;
  }
  // Only plain success counts as allowed; a security violation that left a loaded image behind is
  // a refusal.
  verdict.allowed = verdict.status == EFI_SUCCESS;
  verdict.executionInfo =
      ReadExecutionInfo(static_cast<const uint8_t *>(platform.ConfigurationTable(kImageSecurityDatabaseGuid)));
  if (const auto *match = static_cast<const uint8_t *>(platform.ConfigurationTable(kDbMatchRecordGuid))) {
    verdict.dbMatchOffset = Read32(match);
    verdict.dbMatchSize = Read32(match + 4);
    // Subtracting avoids a sum that could wrap. For a db of 100 bytes, offset 76 with size 48
    // fails because only 24 bytes remain; the numbers are still reported, but no data is copied.
    if (databases.db && *verdict.dbMatchOffset <= databases.db->size() &&
        *verdict.dbMatchSize <= databases.db->size() - *verdict.dbMatchOffset)
      verdict.dbMatchData.assign(databases.db->begin() + *verdict.dbMatchOffset,
                                 databases.db->begin() + *verdict.dbMatchOffset + *verdict.dbMatchSize);
  }
  verdict.serviceStats = service.Stats();
  // Allocations are numbered in order: if the count before the load was 120, block 121 is reported
  // and block 120 is not.
  for (const PoolBlock &block : boot.Leaks())
    if (block.sequence > before)
      verdict.leaks += std::to_string(block.size) + " bytes (allocation " + std::to_string(block.sequence) + ")\n";
  // Comes last, after the configuration tables and the leak list of this boot have been read.
  boot.Stop();
  return verdict;
}

// Writes one labelled line per fact in a fixed order, with a dash for a missing digest. The stream
// is set back to decimal after each hexadecimal number, since the setting would otherwise stick to
// the sizes and offsets below.
std::string FormatVerdict(const ImageVerdict &verdict) {
  std::ostringstream out;
  if (!verdict.failure.empty()) out << "error: " << verdict.failure << "\n";
  out << "verdict: " << (verdict.allowed ? "allowed" : "refused") << "\n";
  out << "status: 0x" << std::hex << verdict.status << std::dec << "\n";
  // The summary shows the action of the last entry; all entries follow further down.
  if (!verdict.executionInfo.empty())
    out << "action: " << ActionName(verdict.executionInfo.back().action) << " (0x" << std::hex
        << verdict.executionInfo.back().action << std::dec << ")\n";
  else
    out << "action: none recorded\n";
  out << "sha256: " << (verdict.sha256.empty() ? "-" : Hex(verdict.sha256)) << "\n";
  out << "sha384: " << (verdict.sha384.empty() ? "-" : Hex(verdict.sha384)) << "\n";
  out << "sha512: " << (verdict.sha512.empty() ? "-" : Hex(verdict.sha512)) << "\n";
  if (verdict.dbMatchOffset)
    out << "db match: offset " << *verdict.dbMatchOffset << ", size " << *verdict.dbMatchSize << "\n";
  for (const auto &record : verdict.executionInfo) {
    out << "entry: " << ActionName(record.action) << " \"" << Narrow(record.name) << "\"";
    // 128 hex digits are 64 bytes, enough for a SHA-512 digest, while a whole certificate is cut
    // short.
    if (record.signatureType)
      out << " " << TypeName(*record.signatureType) << " " << Hex(record.signatureData).substr(0, 128);
    out << "\n";
  }
  return out.str();
}

}  // namespace sim
