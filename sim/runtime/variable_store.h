// The simulated platform's UEFI variable store: GetVariable, GetNextVariableName,
// SetVariable and QueryVariableInfo with the UEFI rules, host access that bypasses them,
// efivarfs persistence and fault injection.
//
// Choices where UEFI leaves room or the firmware differs:
// - GetVariable writes *Attributes on EFI_SUCCESS and on EFI_BUFFER_TOO_SMALL.
// - GetVariable with an empty name is EFI_NOT_FOUND (no variable has that name).
// - GetNextVariableName with a name/GUID that is not an existing variable is
//   EFI_INVALID_PARAMETER, as UEFI 2.7 and later say; EFI_NOT_FOUND only ends the walk.
// - The walk visits variables in creation order; rewriting a variable keeps its place.
// - Storage use of a variable is its name in bytes (with the NUL) plus its data. Volatile
//   and non-volatile variables have separate limits, as a real store keeps them apart.
// - Writes under EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS (new, or to a variable
//   that carries it) go through the authenticator the platform sets; without one they are
//   refused with EFI_SECURITY_VIOLATION. EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS and
//   EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS are EFI_UNSUPPORTED.
// - The read-only variables of the UEFI global namespace (SecureBoot, SetupMode, ...) are
//   write-protected from the start: SetVariable gives EFI_WRITE_PROTECTED. The host sets
//   them with Put.
// - Every SetVariable either completes or changes nothing, so a power cut at any point
//   keeps each completed write. With a persistence directory attached, each completed
//   non-volatile write is on disk (written to a temporary file, then renamed) before
//   SetVariable returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/uefi/base.h"

namespace sim {

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  std::vector<uint8_t> data;
};

// A failure to inject into GetVariable or SetVariable.
struct VariableFault {
  EFI_STATUS status = EFI_DEVICE_ERROR;
  // Matching calls that pass before the first failure: 0 fails the next one.
  uint32_t skip = 0;
  // Fail every matching call from then on instead of only one.
  bool every = false;
  // Only calls for this name (any GUID) match; unset matches every call.
  std::optional<std::u16string> name;
};

// Outcome of loading or saving a directory; on failure the store is unchanged.
struct EfivarfsResult {
  bool ok = true;
  size_t count = 0;                 // variables loaded or files written
  std::vector<std::string> errors;  // one readable line per refused file or failed write
};

// Decides an authenticated write. Given the stored variable (or null) and the request,
// returns EFI_SUCCESS with the data to store in *payload (the authentication descriptor
// removed), or the status that SetVariable returns.
using VariableAuthenticator =
    std::function<EFI_STATUS(const Variable *existing, const std::u16string &name, const EFI_GUID &guid,
                             UINT32 attributes, std::span<const uint8_t> data, std::vector<uint8_t> *payload)>;

class VariableStore {
 public:
  static constexpr UINT64 kDefaultNonVolatileLimit = 128 * 1024;
  static constexpr UINT64 kDefaultVolatileLimit = 64 * 1024;
  static constexpr UINT64 kDefaultMaxVariableSize = 64 * 1024;

  VariableStore();

  // --- The runtime services, with their EFI signatures and rules.
  EFI_STATUS GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                         VOID *Data);
  EFI_STATUS GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
  EFI_STATUS SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                         const VOID *Data);
  EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                               UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);

  // --- Host access, bypassing the rules, the limits, the faults and the observer.
  void Put(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes, std::span<const uint8_t> data);
  const Variable *Find(std::u16string_view name, const EFI_GUID &guid) const;
  const std::vector<Variable> &All() const { return mVariables; }
  bool Erase(std::u16string_view name, const EFI_GUID &guid);
  void Clear() { mVariables.clear(); }

  // What a reset does: drops every variable without EFI_VARIABLE_NON_VOLATILE.
  void ResetVolatile();

  // --- Limits.
  void SetLimits(UINT64 nonVolatileBytes, UINT64 volatileBytes, UINT64 maxVariableSize);
  // Bytes in use by the variables of one kind (name with NUL plus data).
  UINT64 UsedBytes(bool nonVolatile) const;

  // --- Write protection (EFI_WRITE_PROTECTED from SetVariable) and authentication.
  void WriteProtect(std::u16string_view name, const EFI_GUID &guid);
  void Unprotect(std::u16string_view name, const EFI_GUID &guid);
  bool IsWriteProtected(std::u16string_view name, const EFI_GUID &guid) const;
  void SetAuthenticator(VariableAuthenticator authenticator) { mAuthenticator = std::move(authenticator); }

  // --- Fault injection: each fault fires on the matching call it names; faults are kept
  // in the order given and the first that matches decides.
  void InjectSetFault(VariableFault fault) { mSetFaults.push_back(Pending{std::move(fault)}); }
  void InjectGetFault(VariableFault fault) { mGetFaults.push_back(Pending{std::move(fault)}); }
  void ClearFaults();

  // Called with a readable line for every write and deletion that SetVariable completes.
  void SetObserver(std::function<void(const std::string &)> observer) { mObserver = std::move(observer); }

  // --- efivarfs directories. Loading adds to the store (a loaded variable replaces a
  // stored one of the same name and GUID) and is all or nothing: any file that is not a
  // regular file with a valid name and content fails the load with a line per file.
  // Saving writes the non-volatile variables (all with includeVolatile) and removes files
  // in the directory that name a variable of the kind saved but no longer in the store.
  // Neither works on a mounted efivarfs: the simulator never touches real firmware.
  EfivarfsResult LoadFromDirectory(const std::string &directory);
  EfivarfsResult SaveToDirectory(const std::string &directory, bool includeVolatile = false) const;
  // Write-through: loads what the directory holds (its files win over stored variables of
  // the same name), saves the store's non-volatile variables into it, and from then on
  // every completed non-volatile SetVariable updates its file before returning; a failed
  // file write makes SetVariable fail with EFI_DEVICE_ERROR and leaves the store unchanged.
  // Host access (Put, Erase) is not written through. An empty path detaches.
  EfivarfsResult AttachDirectory(const std::string &directory);

 private:
  struct Pending {
    VariableFault fault;
    uint32_t seen = 0;
  };
  std::optional<EFI_STATUS> TakeFault(std::vector<Pending> &faults, std::u16string_view name);
  std::vector<Variable>::iterator Lookup(std::u16string_view name, const EFI_GUID &guid);
  EFI_STATUS Commit(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes, std::vector<uint8_t> data,
                    bool deletion);
  void Notify(const std::string &line) const;

  std::vector<Variable> mVariables;
  struct Key {
    std::u16string name;
    EFI_GUID guid;
  };
  std::vector<Key> mProtected;
  std::vector<Pending> mSetFaults;
  std::vector<Pending> mGetFaults;
  VariableAuthenticator mAuthenticator;
  std::function<void(const std::string &)> mObserver;
  std::string mPersistDirectory;
  UINT64 mNonVolatileLimit = kDefaultNonVolatileLimit;
  UINT64 mVolatileLimit = kDefaultVolatileLimit;
  UINT64 mMaxVariableSize = kDefaultMaxVariableSize;
};

}  // namespace sim
