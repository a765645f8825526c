// The platform's dynamic PCD database: typed tokens by number, SKU values, a history of
// every write, and the EDK II PCD protocol and PI PCD information protocol in front of it.
//
// Rules:
// - Token 0 is not a token (the invalid token number of the PCD protocol).
// - Unknown token: Get returns 0 (GetPtr null, GetSize 0), Set returns EFI_NOT_FOUND; the
//   access is recorded.
// - Set with the wrong width: EFI_INVALID_PARAMETER, recorded, the value unchanged. Get
//   with the wrong width returns the value truncated to the width asked for and records it.
//   GetPtr of a value token returns its storage (as the EDK II database does).
// - SetPtr of more than the token's maximum size: EFI_INVALID_PARAMETER with
//   *SizeOfBuffer set to the maximum. GetPtr returns a pointer into the database's own
//   storage, stable for the life of the database; GetSize is the size last set.
// - The Ex variants ignore the token-space GUID: there is one token space.
// - SKUs: Define gives the default (SKU 0) value, DefineSku a value for one SKU. SetSku of
//   a defined SKU makes each token take that SKU's value (or the default) and is recorded;
//   SetSku of an unknown SKU changes nothing and is recorded.
// - Copying gives an independent database with its own storage (a boot starts from a copy
//   of the machine's configured one); the copy is not active.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/protocols/pcd.h"

namespace sim {

enum class PcdType { U8, U16, U32, U64, Bool, Ptr };

// Width in bytes of a value type (1 for Bool); 0 for Ptr.
size_t PcdWidth(PcdType type);

struct PcdAccess {
  enum Kind { kGet, kSet, kSetSku } kind;
  UINTN token;                 // SKU id for kSetSku
  size_t width;                // bytes the caller used; 0 for pointer access
  uint64_t value;              // value set (kSet of a value token)
  std::vector<uint8_t> bytes;  // bytes set (kSet of a pointer token)
  EFI_STATUS status;
  std::string note;  // "unknown token", "width mismatch", ... ; empty when ordinary
};

class PcdDatabase {
 public:
  PcdDatabase() = default;
  PcdDatabase(const PcdDatabase &) = default;
  // Replaces the pointer storage: GetPtr results of this database do not survive it.
  PcdDatabase &operator=(const PcdDatabase &) = default;
  ~PcdDatabase();

  // --- Configuration (host). Redefining a token replaces it. Token 0 or a Ptr type given
  // to Define throws std::invalid_argument; so does DefinePtr with bytes beyond maxSize.
  void Define(UINTN token, PcdType type, uint64_t value);
  void DefinePtr(UINTN token, std::span<const uint8_t> bytes, size_t maxSize);
  // A SKU-specific value for a defined token; declares the SKU.
  void DefineSku(UINTN sku, UINTN token, uint64_t value);
  void DefineSkuPtr(UINTN sku, UINTN token, std::span<const uint8_t> bytes);
  void DeclareSku(UINTN sku);

  // --- Host reads and SKU.
  std::optional<uint64_t> Get(UINTN token) const;
  std::optional<std::span<const uint8_t>> GetPtr(UINTN token) const;
  std::optional<PcdType> TypeOf(UINTN token) const;
  bool SetSku(UINTN sku);
  UINTN Sku() const { return mSku; }

  // Every write through the protocol (successful or not), every SetSku, and every read
  // of an unknown token or with the wrong width, in order.
  const std::vector<PcdAccess> &Accesses() const { return mAccesses; }
  // The successful writes only: token, width in bytes (0 for pointers), value.
  struct Write {
    UINTN token;
    size_t width;
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  std::vector<Write> Writes() const;
  void ClearHistory() { mAccesses.clear(); }

  // Makes the next Set of the token fail (every one with every) with the status.
  void FailSet(UINTN token, EFI_STATUS status, bool every = false);
  void ClearFaults() { mFaults.clear(); }

  void SetObserver(std::function<void(const std::string &)> observer) { mObserver = std::move(observer); }

  // --- The protocols. Their functions reach the active database; with none active, reads
  // give 0 and writes EFI_NOT_READY.
  static PCD_PROTOCOL *Protocol();
  static EFI_GET_PCD_INFO_PROTOCOL *InfoProtocol();
  void Activate();
  void Deactivate();
  static PcdDatabase *Active();

  // The calls behind the protocols, for host code that wants them directly.
  uint64_t GetValue(UINTN token, size_t width);
  VOID *GetPointer(UINTN token);
  UINTN GetSize(UINTN token);
  EFI_STATUS SetValue(UINTN token, size_t width, uint64_t value);
  EFI_STATUS SetPointer(UINTN token, UINTN *sizeOfBuffer, const VOID *buffer);
  EFI_STATUS GetInfo(UINTN token, EFI_PCD_INFO *info);
  EFI_STATUS GetNextToken(UINTN *token) const;
  EFI_STATUS CallbackOnSet(UINTN token, PCD_PROTOCOL_CALLBACK callback);
  EFI_STATUS CancelCallback(UINTN token, PCD_PROTOCOL_CALLBACK callback);

 private:
  struct Token {
    PcdType type = PcdType::U8;
    uint64_t value = 0;                              // value tokens; also the default for SKU 0
    std::vector<uint8_t> storage;                    // pointer tokens: maxSize bytes (at least 1), never resized
    size_t maxSize = 0;                              // pointer tokens
    size_t size = 0;                                 // pointer tokens: bytes in use
    std::map<UINTN, std::vector<uint8_t>> skuBytes;  // per SKU (0 = default), pointer tokens
    std::map<UINTN, uint64_t> skuValues;             // per SKU (0 = default), value tokens
    std::vector<PCD_PROTOCOL_CALLBACK> callbacks;
  };
  struct Fault {
    UINTN token;
    EFI_STATUS status;
    bool every;
  };
  void Record(PcdAccess access);
  std::optional<EFI_STATUS> TakeFault(UINTN token);
  void RunCallbacks(UINTN token, Token &t);

  std::map<UINTN, Token> mTokens;
  std::vector<UINTN> mSkus{0};
  UINTN mSku = 0;
  std::vector<PcdAccess> mAccesses;
  std::vector<Fault> mFaults;
  std::function<void(const std::string &)> mObserver;
};

}  // namespace sim
