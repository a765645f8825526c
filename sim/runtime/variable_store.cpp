/*
 * Keeps UEFI variables in one in-memory list behind the runtime-service calls, and can mirror the
 * non-volatile ones to a directory of efivarfs-format files. A guest write is validated, checked
 * against injected faults and write protection, passed through the authenticator if it is
 * authenticated, measured against the limits, and then committed to disk, memory and the observer
 * in that order. Host calls such as Put and Erase change the list directly and skip those steps.
 * Attaching a directory merges its contents into the list first, and only after a successful save
 * do later commits go there.
 */
#include "sim/runtime/variable_store.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/uefi/system_table.h"
#include "sim/runtime/efivarfs.h"
#include "sim/runtime/guid_text.h"
#include "sim/transcript/hex.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr UINT32 kEnhancedAuthenticatedAccess = 0x00000080;
constexpr UINT32 kAccessBits = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kHardwareErrorBits =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The attribute bits a caller may pass. Append is among them because it is a valid request, but
// SetVariable strips it before anything is stored.
constexpr UINT32 kSettableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                       EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
constexpr long kEfivarfsMagic = 0xde5e81e4;
// A file larger than this is no variable; refusing it keeps a stray file from filling memory.
constexpr uintmax_t kMaxFileSize = 16u << 20;
// Our own temporary files; a power cut can leave one behind, and a load skips it.
constexpr std::string_view kTempPrefix = ".dxesim-tmp-";

constexpr EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE;

// Global variables that UEFI defines as read-only to callers of SetVariable.
constexpr const char16_t *kReadOnlyGlobals[] = {
    u"SecureBoot",        u"SetupMode", u"SignatureSupport",  u"OsIndicationsSupported", u"VendorKeys",
    u"PlatformLangCodes", u"LangCodes", u"BootOptionSupport", u"HwErrRecSupport"};

// Storage charged for one variable: the name in UTF-16 with its terminating NUL, plus the data. A
// 4-character name with 10 data bytes costs (4 + 1) * 2 + 10 = 20. The per-variable maximum and
// both storage limits are measured in this unit, so they must keep using the same function.
UINT64 Cost(std::u16string_view name, size_t dataSize) {
  return (name.size() + 1) * sizeof(CHAR16) + dataSize;
}

// Text for observer lines and error messages. A name that is not valid UTF-16 gets a placeholder,
// so even such a variable can be reported.
std::string Describe(std::u16string_view name, const EFI_GUID &guid) {
  auto utf8 = Utf16ToUtf8(name);
  return (utf8 ? *utf8 : std::string("<invalid UTF-16>")) + "-" + FormatGuid(guid);
}

std::string Hex32(UINT32 v) {
  return Hex(v, 8, HexCase::kUpper);
}

// Tells whether a path is on, or would be created on, an efivarfs mount. It climbs from the path
// to the nearest ancestor statfs accepts and looks at that file system's type, so a directory
// still to be created is recognised too.
bool IsEfivarfs(const fs::path &directory) {
  struct statfs info {};
  fs::path probe = directory;
  // The directory may not exist yet: the file system that would hold it decides.
  while (!probe.empty() && statfs(probe.c_str(), &info) != 0) {
    // The root is its own parent; without this test the climb would never end there.
    if (probe == probe.parent_path()) return false;
    probe = probe.parent_path();
  }
  return !probe.empty() && static_cast<long>(info.f_type) == kEfivarfsMagic;
}

// Writes a file so that it is either the old or the new content after a crash.
bool WriteFileAtomically(const fs::path &directory, const std::string &fileName, const std::vector<uint8_t> &bytes,
                         std::string *error) {
  const fs::path target = directory / fileName;
  // The temporary file sits in the target's own directory so that the rename stays within one file
  // system, and its prefix lets LoadFromDirectory skip it.
  const fs::path temp = directory / (std::string(kTempPrefix) + fileName);
  // O_TRUNC reuses a temporary file left by an interrupted write, and O_NOFOLLOW makes the open
  // fail if a symbolic link has that name.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = fileName + ": cannot create: " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  // write may accept fewer bytes than asked, so the loop continues from where it stopped: of 100
  // bytes with 60 taken, the next call offers the last 40. An interrupted call is simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The contents must be flushed before the rename. In the other order a crash could leave the
  // final name pointing at data that never reached the disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    *error = fileName + ": cannot write: " + std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
}

// Reads a whole file into memory up to kMaxFileSize. On failure *bytes may hold a partial read, so
// callers must use it only when this returns true.
bool ReadBoundedFile(const fs::path &path, std::vector<uint8_t> *bytes, std::string *error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  bytes->clear();
  uint8_t chunk[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read: ") + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    // The cap is tested against the bytes really read, before they are appended, so it holds even
    // if the file grows meanwhile. Exactly 16 MiB is accepted; one byte more is refused.
    if (bytes->size() + static_cast<size_t>(n) > kMaxFileSize) {
      *error = "larger than a variable can be";
      ok = false;
      break;
    }
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  ::close(fd);
  return ok;
}

// Length of a caller's NUL-terminated name, looking no further than limit characters.
std::optional<size_t> BoundedLength(const CHAR16 *name, size_t limit) {
  // The limit is inclusive, so up to limit + 1 characters are examined. With a maximum variable
  // size of 1024 the limit is 512: a 512-character name passes here, but its cost of at least 1026
  // makes SetVariable refuse it later.
  for (size_t i = 0; i <= limit; ++i)
    if (name[i] == 0) return i;
  return std::nullopt;
}

}  // namespace

VariableStore::VariableStore() {
  // Protection is an ordinary list entry, so a test can lift it with Unprotect. It stops
  // SetVariable only; the host can still give these variables values through Put.
  for (const char16_t *name : kReadOnlyGlobals) WriteProtect(name, kGlobalVariableGuid);
}

// Returns a position in mVariables, which any insertion or erasure may invalidate. Commit
// therefore looks the variable up again instead of taking an iterator from its caller.
std::vector<Variable>::iterator VariableStore::Lookup(std::u16string_view name, const EFI_GUID &guid) {
  return std::find_if(mVariables.begin(), mVariables.end(),
                      [&](const Variable &v) { return v.guid == guid && v.name == name; });
}

const Variable *VariableStore::Find(std::u16string_view name, const EFI_GUID &guid) const {
  auto it = std::find_if(mVariables.begin(), mVariables.end(),
                         [&](const Variable &v) { return v.guid == guid && v.name == name; });
  return it == mVariables.end() ? nullptr : &*it;
}

// Finds the injected fault, if there is one, that this call must fail with. A fault without a name
// matches every variable. Each matching fault still in its skip phase counts the call and lets the
// search go on, so with skip = 2 two matching calls pass and the third fails.
std::optional<EFI_STATUS> VariableStore::TakeFault(std::vector<Pending> &faults, std::u16string_view name) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->fault.name && *it->fault.name != name) continue;
    if (it->seen < it->fault.skip) {
      ++it->seen;
      continue;
    }
    const EFI_STATUS status = it->fault.status;
    // A one-shot fault is removed when it fires. A repeating one stays with its skip count used
    // up, so it goes on failing matching calls until ClearFaults.
    if (!it->fault.every) faults.erase(it);
    return status;
  }
  return std::nullopt;
}

void VariableStore::ClearFaults() {
  mSetFaults.clear();
  mGetFaults.clear();
}

void VariableStore::Notify(const std::string &line) const {
  if (mObserver) mObserver(line);
}

EFI_STATUS VariableStore::GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // No stored name is longer than the largest variable, so looking further is pointless.
  auto length = BoundedLength(VariableName, mMaxVariableSize / sizeof(CHAR16));
  if (!length) return EFI_NOT_FOUND;
  const std::u16string_view name(VariableName, *length);
  // Faults are consulted only once the arguments are usable, so a call with null pointers or an
  // overlong name does not use one up.
  if (auto fault = TakeFault(mGetFaults, name)) return *fault;
  if (name.empty()) return EFI_NOT_FOUND;
  const Variable *v = Find(name, *VendorGuid);
  if (v == nullptr) return EFI_NOT_FOUND;
  // The size test precedes the null test on Data so that a caller can ask for the size with a null
  // buffer. For 10 stored bytes and *DataSize = 0, this sets *DataSize to 10 and returns
  // EFI_BUFFER_TOO_SMALL.
  if (*DataSize < v->data.size()) {
    *DataSize = v->data.size();
    if (Attributes) *Attributes = v->attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && !v->data.empty()) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) std::memcpy(Data, v->data.data(), v->data.size());
  *DataSize = v->data.size();
  if (Attributes) *Attributes = v->attributes;
  return EFI_SUCCESS;
}

// Enumerates in list order without keeping a cursor: the caller's previous name and GUID are
// looked up and the entry after them is returned. An empty name starts from the beginning. If the
// previous variable has been deleted in between, its place is lost and the call returns
// EFI_INVALID_PARAMETER.
EFI_STATUS VariableStore::GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  const size_t capacity = *VariableNameSize / sizeof(CHAR16);
  size_t length = 0;
  while (length < capacity && VariableName[length] != 0) ++length;
  if (length == capacity) return EFI_INVALID_PARAMETER;  // no NUL within the buffer

  size_t next = 0;
  if (length != 0) {
    auto it = Lookup(std::u16string_view(VariableName, length), *VendorGuid);
    if (it == mVariables.end()) return EFI_INVALID_PARAMETER;
    next = static_cast<size_t>(it - mVariables.begin()) + 1;
  }
  // Covers both the end of the list and an empty store, where next is 0 and so is the size.
  if (next >= mVariables.size()) return EFI_NOT_FOUND;
  const Variable &v = mVariables[next];
  const UINTN needed = (v.name.size() + 1) * sizeof(CHAR16);
  // Only the size is written here. The caller's name and GUID stay as they were, so the same step
  // can be retried with a larger buffer. An 8-character name needs (8 + 1) * 2 = 18 bytes.
  if (*VariableNameSize < needed) {
    *VariableNameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(VariableName, v.name.c_str(), needed);
  *VendorGuid = v.guid;
  *VariableNameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                      UINTN DataSize, const VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  auto length = BoundedLength(VariableName, mMaxVariableSize / sizeof(CHAR16));
  if (!length) return EFI_INVALID_PARAMETER;  // longer than any variable may be
  if (*length == 0) return EFI_INVALID_PARAMETER;
  if (DataSize > 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  // Must come before the mask test below. These bits are also outside kSettableAttributes, and
  // would otherwise be answered with EFI_INVALID_PARAMETER instead of EFI_UNSUPPORTED.
  if (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | kEnhancedAuthenticatedAccess)) return EFI_UNSUPPORTED;
  if (Attributes & ~kSettableAttributes) return EFI_INVALID_PARAMETER;
  // Runtime access is valid only together with boot-services access. Neither bit being set passes
  // here, because that is how a deletion is requested.
  if ((Attributes & kAccessBits) == EFI_VARIABLE_RUNTIME_ACCESS) return EFI_INVALID_PARAMETER;
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) && (Attributes & kHardwareErrorBits) != kHardwareErrorBits)
    return EFI_INVALID_PARAMETER;

  // Name and GUID are copied because the caller's pointers, or the list entry a deletion erases,
  // may not outlast the call; Commit still uses both for the observer line after erasing.
  const std::u16string name(VariableName, *length);
  const EFI_GUID guid = *VendorGuid;
  // Placed after argument validation, so malformed calls do not consume a fault, and before write
  // protection, so an injected status wins over EFI_WRITE_PROTECTED.
  if (auto fault = TakeFault(mSetFaults, name)) return *fault;
  if (IsWriteProtected(name, guid)) return EFI_WRITE_PROTECTED;

  auto existing = Lookup(name, guid);
  const Variable *current = existing == mVariables.end() ? nullptr : &*existing;
  const bool append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Append describes the request and not the variable, so it is removed before attributes are
  // compared or stored.
  const UINT32 attributes = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // A rewrite must keep the attributes; only a deletion may name none, and an append is
  // never a deletion, so an append that names no access bits is a change of attributes.
  if (current && (attributes != 0 || append) && current->attributes != attributes) return EFI_INVALID_PARAMETER;
  if (append && (attributes & kAccessBits) == 0) return EFI_INVALID_PARAMETER;

  const auto *bytes = static_cast<const uint8_t *>(Data);
  std::vector<uint8_t> payload(bytes, bytes + DataSize);
  // Naming no access bits asks for deletion. Empty data does so too, but that is decided below,
  // since for an authenticated write only the verified payload shows whether data remains.
  bool deletion = !append && (attributes & kAccessBits) == 0;
  // The stored attributes count as well as the requested ones. Otherwise an authenticated variable
  // could be deleted without a check by passing attributes of 0.
  const bool authenticated = (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) ||
                             (current && (current->attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS));
  if (authenticated) {
    // The data carries an authentication descriptor; only the platform can check it.
    if (!mAuthenticator) return EFI_SECURITY_VIOLATION;
    std::vector<uint8_t> verified;
    // The authenticator receives the caller's original Attributes, append bit included, and the
    // raw data with its descriptor. What it puts in verified replaces the payload, so the
    // descriptor itself is stored only if the authenticator returns it.
    EFI_STATUS status = mAuthenticator(current, name, guid, Attributes, {bytes, DataSize}, &verified);
    if (EFI_ERROR(status)) return status;
    payload = std::move(verified);
    deletion = deletion || (payload.empty() && !append);
  } else {
    deletion = deletion || (DataSize == 0 && !append);
  }

  if (deletion) {
    if (!current) return EFI_NOT_FOUND;
    // Passes the stored attributes because the caller's may be 0, and Commit needs the
    // non-volatile bit to know that there is a file to remove.
    return Commit(name, guid, current->attributes, {}, true);
  }
  if (append) {
    if (payload.empty()) return EFI_SUCCESS;  // appending nothing changes nothing
    // The old contents go in front of the new ones, so the size checks below see the combined
    // variable. If none exists yet, the append simply creates it.
    if (current) payload.insert(payload.begin(), current->data.begin(), current->data.end());
  }
  if (Cost(name, payload.size()) > mMaxVariableSize) return EFI_INVALID_PARAMETER;
  const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  const UINT64 limit = nonVolatile ? mNonVolatileLimit : mVolatileLimit;
  // The old version is taken out of the total because it will be replaced. With a limit of 100, 80
  // used and an old cost of 30, a new cost of 45 fits: 50 + 45 = 95. The subtraction cannot wrap,
  // since the attributes were found equal above and so the old version is part of this same total.
  const UINT64 used = UsedBytes(nonVolatile) - (current ? Cost(name, current->data.size()) : 0);
  if (used + Cost(name, payload.size()) > limit) return EFI_OUT_OF_RESOURCES;
  return Commit(name, guid, attributes, std::move(payload), false);
}

// Applies a change that SetVariable has already checked. The disk is written first, so a failure
// there returns EFI_DEVICE_ERROR with the in-memory list unchanged and the observer not called.
EFI_STATUS VariableStore::Commit(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                                 std::vector<uint8_t> data, bool deletion) {
  if (!mPersistDirectory.empty() && (attributes & EFI_VARIABLE_NON_VOLATILE)) {
    auto fileName = FormatEfivarfsFileName(name, guid);
    if (!fileName) return EFI_DEVICE_ERROR;
    std::string error;
    if (deletion) {
      std::error_code ec;
      // Removing a file that does not exist is not an error for std::filesystem, so a variable
      // without a file can still be deleted.
      fs::remove(fs::path(mPersistDirectory) / *fileName, ec);
      if (ec) return EFI_DEVICE_ERROR;
    } else if (!WriteFileAtomically(mPersistDirectory, *fileName, FormatEfivarfsContent(attributes, data), &error)) {
      return EFI_DEVICE_ERROR;
    }
  }
  auto it = Lookup(name, guid);
  if (deletion) {
    mVariables.erase(it);
    Notify("DeleteVariable " + Describe(name, guid));
    return EFI_SUCCESS;
  }
  // Taken before the data is moved away, because the observer line reports it. On a rewrite only
  // the data is replaced, as SetVariable has already required equal attributes.
  const size_t size = data.size();
  if (it == mVariables.end())
    mVariables.push_back(Variable{std::u16string(name), guid, attributes, std::move(data)});
  else
    it->data = std::move(data);
  Notify("SetVariable " + Describe(name, guid) + " attributes=" + Hex32(attributes) + " size=" + std::to_string(size));
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                            UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (!MaximumVariableStorageSize || !RemainingVariableStorageSize || !MaximumVariableSize)
    return EFI_INVALID_PARAMETER;
  if (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | kEnhancedAuthenticatedAccess)) return EFI_UNSUPPORTED;
  // A query must name a kind of storage through its access bits. Append is refused here although
  // SetVariable accepts it, because it describes a write.
  if ((Attributes & kAccessBits) == 0 || (Attributes & ~kSettableAttributes) ||
      (Attributes & EFI_VARIABLE_APPEND_WRITE))
    return EFI_INVALID_PARAMETER;
  if ((Attributes & kAccessBits) == EFI_VARIABLE_RUNTIME_ACCESS) return EFI_INVALID_PARAMETER;
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) && (Attributes & kHardwareErrorBits) != kHardwareErrorBits)
    return EFI_INVALID_PARAMETER;
  const bool nonVolatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  const UINT64 limit = nonVolatile ? mNonVolatileLimit : mVolatileLimit;
  // Usage can exceed the limit, since Put does not check it and SetLimits can lower it below what
  // is stored. The remaining size is then reported as 0 instead of wrapping to a huge unsigned
  // number.
  const UINT64 used = UsedBytes(nonVolatile);
  *MaximumVariableStorageSize = limit;
  *RemainingVariableStorageSize = used < limit ? limit - used : 0;
  *MaximumVariableSize = mMaxVariableSize;
  return EFI_SUCCESS;
}

// Sets a variable from the host side, without limits, write protection, faults, the observer or
// the attached directory. Unlike SetVariable it may change the attributes of an existing variable,
// which keeps its place in the enumeration order.
void VariableStore::Put(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                        std::span<const uint8_t> data) {
  auto it = Lookup(name, guid);
  if (it == mVariables.end()) {
    mVariables.push_back(Variable{std::u16string(name), guid, attributes, {data.begin(), data.end()}});
    return;
  }
  it->attributes = attributes;
  it->data.assign(data.begin(), data.end());
}

// Host-side removal from memory only: an attached directory keeps its file, and the observer is
// not told.
bool VariableStore::Erase(std::u16string_view name, const EFI_GUID &guid) {
  auto it = Lookup(name, guid);
  if (it == mVariables.end()) return false;
  mVariables.erase(it);
  return true;
}

void VariableStore::ResetVolatile() {
  std::erase_if(mVariables, [](const Variable &v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0; });
}

// Variables already stored are not re-checked. The new limits affect later SetVariable and
// QueryVariableInfo calls, and the maximum size also bounds how far names are scanned.
void VariableStore::SetLimits(UINT64 nonVolatileBytes, UINT64 volatileBytes, UINT64 maxVariableSize) {
  mNonVolatileLimit = nonVolatileBytes;
  mVolatileLimit = volatileBytes;
  mMaxVariableSize = maxVariableSize;
}

UINT64 VariableStore::UsedBytes(bool nonVolatile) const {
  UINT64 used = 0;
  for (const Variable &v : mVariables)
    if (((v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == nonVolatile) used += Cost(v.name, v.data.size());
  return used;
}

void VariableStore::WriteProtect(std::u16string_view name, const EFI_GUID &guid) {
  if (!IsWriteProtected(name, guid)) mProtected.push_back(Key{std::u16string(name), guid});
}

void VariableStore::Unprotect(std::u16string_view name, const EFI_GUID &guid) {
  std::erase_if(mProtected, [&](const Key &k) { return k.guid == guid && k.name == name; });
}

bool VariableStore::IsWriteProtected(std::u16string_view name, const EFI_GUID &guid) const {
  return std::any_of(mProtected.begin(), mProtected.end(),
                     [&](const Key &k) { return k.guid == guid && k.name == name; });
}

// Loads all or nothing: files are parsed into a separate list, every problem is collected, and the
// store is touched only if there were none. Loaded variables replace those of the same name and
// GUID, and others in the store remain.
EfivarfsResult VariableStore::LoadFromDirectory(const std::string &directory) {
  EfivarfsResult result;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  if (ec) {
    result.ok = false;
    result.errors.push_back(directory + ": cannot list: " + ec.message());
    return result;
  }
  // Directory order is unspecified. Sorting gives the same load order, and so the same enumeration
  // order for newly added variables, on every host.
  std::sort(files.begin(), files.end());

  std::vector<Variable> loaded;
  for (const fs::path &path : files) {
    const std::string fileName = path.filename().string();
    if (fileName.starts_with(kTempPrefix)) continue;
    std::string error;
    // Looks at the entry itself without following links, so a symbolic link is reported as an
    // error even if it leads to a regular file.
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) {
      result.errors.push_back(fileName + ": not a regular file");
      continue;
    }
    auto parsedName = ParseEfivarfsFileName(fileName, &error);
    if (!parsedName) {
      result.errors.push_back(fileName + ": " + error);
      continue;
    }
    std::vector<uint8_t> bytes;
    if (!ReadBoundedFile(path, &bytes, &error)) {
      result.errors.push_back(fileName + ": " + error);
      continue;
    }
    auto content = ParseEfivarfsContent(bytes, &error);
    if (!content) {
      result.errors.push_back(fileName + ": " + error);
      continue;
    }
    const bool duplicate = std::any_of(loaded.begin(), loaded.end(), [&](const Variable &v) {
      return v.guid == parsedName->guid && v.name == parsedName->name;
    });
    if (duplicate) {
      result.errors.push_back(fileName + ": the same variable as another file");
      continue;
    }
    loaded.push_back(
        Variable{std::move(parsedName->name), parsedName->guid, content->attributes, std::move(content->data)});
  }
  if (!result.errors.empty()) {
    result.ok = false;
    return result;
  }
  for (const Variable &v : loaded) Put(v.name, v.guid, v.attributes, v.data);
  result.count = loaded.size();
  return result;
}

// Makes the directory match the store in two passes: write the selected variables, then remove
// leftover variable files. A failure on one variable is recorded and the rest are still processed,
// so count can be above zero while ok is false.
EfivarfsResult VariableStore::SaveToDirectory(const std::string &directory, bool includeVolatile) const {
  EfivarfsResult result;
  // Tested before the directory is created, so a refused path is left untouched.
  if (IsEfivarfs(directory)) {
    result.ok = false;
    result.errors.push_back(directory + ": is a mounted efivarfs; the simulator never writes real firmware variables");
    return result;
  }
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) {
    result.ok = false;
    result.errors.push_back(directory + ": cannot create: " + ec.message());
    return result;
  }
  std::set<std::string> written;
  for (const Variable &v : mVariables) {
    if (!includeVolatile && !(v.attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    auto fileName = FormatEfivarfsFileName(v.name, v.guid);
    if (!fileName) {
      result.errors.push_back(Describe(v.name, v.guid) + ": the name cannot be a file name");
      continue;
    }
    std::string error;
    if (!WriteFileAtomically(directory, *fileName, FormatEfivarfsContent(v.attributes, v.data), &error)) {
      result.errors.push_back(error);
      continue;
    }
    written.insert(*fileName);
    ++result.count;
  }
  // Files of variables deleted since: only those that are plainly ours to manage.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string fileName = it->path().filename().string();
    // A file is a candidate for removal only if its name parses, it is a regular file and its
    // contents parse too. Unrelated files in the directory therefore stay.
    if (written.count(fileName) || !ParseEfivarfsFileName(fileName)) continue;
    auto status = fs::symlink_status(it->path(), ec);
    if (ec || !fs::is_regular_file(status)) continue;
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadBoundedFile(it->path(), &bytes, &error)) continue;
    auto content = ParseEfivarfsContent(bytes);
    // When volatile variables are not being saved, a file holding one is kept, because this save
    // says nothing about whether it is still current.
    if (!content || (!includeVolatile && !(content->attributes & EFI_VARIABLE_NON_VOLATILE))) continue;
    std::error_code removeError;
    fs::remove(it->path(), removeError);
    if (removeError) result.errors.push_back(fileName + ": cannot remove: " + removeError.message());
  }
  result.ok = result.errors.empty();
  return result;
}

// An empty path detaches: files stay on disk and later commits go to memory only. Otherwise the
// directory is loaded and then saved, so for a variable present in both places the value on disk
// wins.
EfivarfsResult VariableStore::AttachDirectory(const std::string &directory) {
  if (directory.empty()) {
    mPersistDirectory.clear();
    return {};
  }
  // The directory is the machine's persisted state: take in what it holds before making it
  // match the store, so that attaching never deletes a variable that was only on disk.
  if (IsEfivarfs(directory)) return SaveToDirectory(directory);  // refused, with its reason
  std::error_code ec;
  if (fs::exists(directory, ec)) {
    EfivarfsResult loaded = LoadFromDirectory(directory);
    // A directory with even one unreadable entry is refused here, before the save could alter it.
    // The store and any earlier attachment are unchanged.
    if (!loaded.ok) return loaded;
  }
  EfivarfsResult result = SaveToDirectory(directory);
  // Set only after a full save, so that Commit's file-by-file updates start from a directory that
  // already matches the store. If the save fails, the loaded variables stay in memory and the
  // previous attachment remains in force.
  if (result.ok) mPersistDirectory = directory;
  return result;
}

}  // namespace sim
