/*
 * Keeps a table of typed configuration tokens and exposes it through two static protocol tables. A
 * call from a driver enters a thunk, which looks up the current database and forwards to a member
 * such as GetValue or SetPointer. A write is checked, may be failed by an injected fault, and is
 * then stored, recorded, reported to the observer and announced to callbacks. Each token holds a
 * live value beside its per-SKU defaults, and SetSku reloads the former from the latter. Refused
 * reads and writes go into the access log that Writes filters.
 */
#include "sim/pcd/pcd_database.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/core/current_boot.h"
#include "sim/transcript/hex.h"

namespace sim {

namespace {

// Keeps the low width bytes: 0x12345 at width 2 becomes 0x2345. Width 8 returns early because
// shifting a 64-bit value by 64 is undefined. Width 0 gives a zero mask and so 0.
uint64_t Truncate(uint64_t value, size_t width) {
  return width >= 8 ? value : value & ((uint64_t{1} << (8 * width)) - 1);
}

PcdDatabase *Db() {
  return CurrentBootContext().pcds;
}

// --- Protocol thunks: each reaches the active database.
template <typename T, size_t Width>
T EFIAPI ThunkGet(UINTN token) {
  // Protocol members have no instance argument, so the database is looked up on each call. With
  // none active, reads give zero, while writes report EFI_NOT_READY.
  PcdDatabase *db = Db();
  return db ? static_cast<T>(db->GetValue(token, Width)) : T{};
}
template <typename T, size_t Width>
T EFIAPI ThunkGetEx(CONST EFI_GUID *, UINTN token) {
  // The token space GUID is ignored here and in the other Ex thunks for get, set and size, so a
  // token number means the same under any GUID.
  return ThunkGet<T, Width>(token);
}
template <typename T, size_t Width>
EFI_STATUS EFIAPI ThunkSet(UINTN token, T value) {
  PcdDatabase *db = Db();
  return db ? db->SetValue(token, Width, static_cast<uint64_t>(value)) : EFI_NOT_READY;
}
template <typename T, size_t Width>
EFI_STATUS EFIAPI ThunkSetEx(CONST EFI_GUID *, UINTN token, T value) {
  return ThunkSet<T, Width>(token, value);
}

VOID EFIAPI ThunkSetSku(UINTN sku) {
  if (PcdDatabase *db = Db()) db->SetSku(sku);
}
VOID *EFIAPI ThunkGetPtr(UINTN token) {
  PcdDatabase *db = Db();
  return db ? db->GetPointer(token) : nullptr;
}
VOID *EFIAPI ThunkGetPtrEx(CONST EFI_GUID *, UINTN token) {
  return ThunkGetPtr(token);
}
UINTN EFIAPI ThunkGetSize(UINTN token) {
  PcdDatabase *db = Db();
  return db ? db->GetSize(token) : 0;
}
UINTN EFIAPI ThunkGetSizeEx(CONST EFI_GUID *, UINTN token) {
  return ThunkGetSize(token);
}
EFI_STATUS EFIAPI ThunkSetPtr(UINTN token, UINTN *size, VOID *buffer) {
  PcdDatabase *db = Db();
  return db ? db->SetPointer(token, size, buffer) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI ThunkSetPtrEx(CONST EFI_GUID *, UINTN token, UINTN *size, VOID *buffer) {
  return ThunkSetPtr(token, size, buffer);
}
EFI_STATUS EFIAPI ThunkCallbackOnSet(CONST EFI_GUID *, UINTN token, PCD_PROTOCOL_CALLBACK callback) {
  PcdDatabase *db = Db();
  return db ? db->CallbackOnSet(token, callback) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI ThunkCancelCallback(CONST EFI_GUID *, UINTN token, PCD_PROTOCOL_CALLBACK callback) {
  PcdDatabase *db = Db();
  return db ? db->CancelCallback(token, callback) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI ThunkGetNextToken(CONST EFI_GUID *guid, UINTN *token) {
  PcdDatabase *db = Db();
  // A missing database is reported before the GUID is looked at.
  if (!db) return EFI_NOT_READY;
  // Tokens of a named token space: there are none beside the single default space.
  if (guid != nullptr) return EFI_NOT_FOUND;
  return db->GetNextToken(token);
}
EFI_STATUS EFIAPI ThunkGetNextTokenSpace(CONST EFI_GUID **guid) {
  // Only the default token space exists, and it is not listed.
  return guid == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI ThunkGetInfo(CONST EFI_GUID *, UINTN token, EFI_PCD_INFO *info) {
  PcdDatabase *db = Db();
  return db ? db->GetInfo(token, info) : EFI_NOT_READY;
}
UINTN EFIAPI ThunkGetSku() {
  PcdDatabase *db = Db();
  return db ? db->Sku() : 0;
}

// One table serves every database, since the thunks choose the active one. Get8 and GetBool both
// pass width 1 and no type, so the database accepts either for a U8 or a Bool token.
PCD_PROTOCOL gPcdProtocol = {
    .SetSku = ThunkSetSku,
    .Get8 = ThunkGet<UINT8, 1>,
    .Get16 = ThunkGet<UINT16, 2>,
    .Get32 = ThunkGet<UINT32, 4>,
    .Get64 = ThunkGet<UINT64, 8>,
    .GetPtr = ThunkGetPtr,
    .GetBool = ThunkGet<BOOLEAN, 1>,
    .GetSize = ThunkGetSize,
    .Get8Ex = ThunkGetEx<UINT8, 1>,
    .Get16Ex = ThunkGetEx<UINT16, 2>,
    .Get32Ex = ThunkGetEx<UINT32, 4>,
    .Get64Ex = ThunkGetEx<UINT64, 8>,
    .GetPtrEx = ThunkGetPtrEx,
    .GetBoolEx = ThunkGetEx<BOOLEAN, 1>,
    .GetSizeEx = ThunkGetSizeEx,
    .Set8 = ThunkSet<UINT8, 1>,
    .Set16 = ThunkSet<UINT16, 2>,
    .Set32 = ThunkSet<UINT32, 4>,
    .Set64 = ThunkSet<UINT64, 8>,
    .SetPtr = ThunkSetPtr,
    .SetBool = ThunkSet<BOOLEAN, 1>,
    .Set8Ex = ThunkSetEx<UINT8, 1>,
    .Set16Ex = ThunkSetEx<UINT16, 2>,
    .Set32Ex = ThunkSetEx<UINT32, 4>,
    .Set64Ex = ThunkSetEx<UINT64, 8>,
    .SetPtrEx = ThunkSetPtrEx,
    .SetBoolEx = ThunkSetEx<BOOLEAN, 1>,
    .CallbackOnSet = ThunkCallbackOnSet,
    .CancelCallback = ThunkCancelCallback,
    .GetNextToken = ThunkGetNextToken,
    .GetNextTokenSpace = ThunkGetNextTokenSpace,
};

EFI_GET_PCD_INFO_PROTOCOL gPcdInfoProtocol = {
    .GetInfo = ThunkGetInfo,
    .GetSku = ThunkGetSku,
};

}  // namespace

size_t PcdWidth(PcdType type) {
  switch (type) {
    case PcdType::U8:
    case PcdType::Bool:
      return 1;
    case PcdType::U16:
      return 2;
    case PcdType::U32:
      return 4;
    case PcdType::U64:
      return 8;
    // Zero matches none of the widths the thunks pass, which sets pointer tokens apart from value
    // tokens.
    case PcdType::Ptr:
      return 0;
  }
  return 0;
}

PcdDatabase::~PcdDatabase() {
  Deactivate();
}

void PcdDatabase::Define(UINTN token, PcdType type, uint64_t value) {
  if (token == 0) throw std::invalid_argument("PCD token 0 is the invalid token number");
  if (type == PcdType::Ptr) throw std::invalid_argument("pointer PCDs are defined with DefinePtr");
  Token t;
  t.type = type;
  // A Bool is reduced to 0 or 1 before truncation; otherwise 0x100 would be cut to 0. A U8 given
  // 0x1FF stores 0xFF.
  t.value = Truncate(type == PcdType::Bool ? (value != 0) : value, PcdWidth(type));
  // The entry for SKU 0 is the default that SetSku falls back to when a token has no value for the
  // chosen SKU.
  t.skuValues[0] = t.value;
  // Defining a token again replaces the whole entry, including its callbacks and its values for
  // other SKUs.
  mTokens[token] = std::move(t);
}

void PcdDatabase::DefinePtr(UINTN token, std::span<const uint8_t> bytes, size_t maxSize) {
  if (token == 0) throw std::invalid_argument("PCD token 0 is the invalid token number");
  // This check also keeps the copy below within storage, which is sized from maxSize.
  if (bytes.size() > maxSize) throw std::invalid_argument("PCD value larger than its maximum size");
  Token t;
  t.type = PcdType::Ptr;
  // One extra byte keeps a zero-size token's pointer valid and distinct.
  t.storage.assign(maxSize == 0 ? 1 : maxSize, 0);
  // Storage has its full size from the start, so SetPointer never reallocates it and addresses
  // from GetPointer survive writes. With maxSize 16 and 4 bytes given, storage holds 16 bytes and
  // size is 4.
  t.maxSize = maxSize;
  std::copy(bytes.begin(), bytes.end(), t.storage.begin());
  t.size = bytes.size();
  t.skuBytes[0].assign(bytes.begin(), bytes.end());
  mTokens[token] = std::move(t);
}

void PcdDatabase::DeclareSku(UINTN sku) {
  if (std::find(mSkus.begin(), mSkus.end(), sku) == mSkus.end()) mSkus.push_back(sku);
}

// The token must be defined first, because its type decides how the value is cut. The SKU is
// declared on the way, so no separate DeclareSku call is needed.
void PcdDatabase::DefineSku(UINTN sku, UINTN token, uint64_t value) {
  auto it = mTokens.find(token);
  if (it == mTokens.end() || it->second.type == PcdType::Ptr)
    throw std::invalid_argument("SKU value for a token that is not a defined value token");
  DeclareSku(sku);
  const uint64_t stored = Truncate(it->second.type == PcdType::Bool ? (value != 0) : value, PcdWidth(it->second.type));
  it->second.skuValues[sku] = stored;
  // A value for the selected SKU takes effect at once, with no access record, observer message or
  // callback.
  if (sku == mSku) it->second.value = stored;
}

void PcdDatabase::DefineSkuPtr(UINTN sku, UINTN token, std::span<const uint8_t> bytes) {
  auto it = mTokens.find(token);
  if (it == mTokens.end() || it->second.type != PcdType::Ptr)
    throw std::invalid_argument("SKU bytes for a token that is not a defined pointer token");
  if (bytes.size() > it->second.maxSize) throw std::invalid_argument("PCD value larger than its maximum size");
  DeclareSku(sku);
  it->second.skuBytes[sku].assign(bytes.begin(), bytes.end());
  if (sku == mSku) {
    // Clearing first keeps old bytes from showing past a shorter value: 4 bytes written over 8
    // leave bytes 4 to 7 zero.
    std::fill(it->second.storage.begin(), it->second.storage.end(), 0);
    std::copy(bytes.begin(), bytes.end(), it->second.storage.begin());
    it->second.size = bytes.size();
  }
}

// Lookup for host code: unlike GetValue, it logs nothing, and an empty result stands for both an
// unknown token and a pointer token.
std::optional<uint64_t> PcdDatabase::Get(UINTN token) const {
  auto it = mTokens.find(token);
  if (it == mTokens.end() || it->second.type == PcdType::Ptr) return std::nullopt;
  return it->second.value;
}

std::optional<std::span<const uint8_t>> PcdDatabase::GetPtr(UINTN token) const {
  auto it = mTokens.find(token);
  if (it == mTokens.end() || it->second.type != PcdType::Ptr) return std::nullopt;
  // The span views live storage, so a later write shows through it, but its length stays as it was
  // when taken.
  return std::span<const uint8_t>(it->second.storage.data(), it->second.size);
}

std::optional<PcdType> PcdDatabase::TypeOf(UINTN token) const {
  auto it = mTokens.find(token);
  if (it == mTokens.end()) return std::nullopt;
  return it->second.type;
}

bool PcdDatabase::SetSku(UINTN sku) {
  const bool known = std::find(mSkus.begin(), mSkus.end(), sku) != mSkus.end();
  // The attempt is logged even for an unknown SKU, with the SKU number in the token field.
  Record(PcdAccess{PcdAccess::kSetSku, sku, 0, 0, {}, known ? EFI_SUCCESS : EFI_NOT_FOUND, known ? "" : "unknown SKU"});
  if (!known) return false;
  mSku = sku;
  // Every live value is reloaded from the SKU defaults, so earlier driver writes are lost. With
  // default 5, a SKU 2 value of 9 and a driver write of 7, choosing SKU 2 gives 9. Callbacks are
  // not run.
  for (auto &[number, t] : mTokens) {
    if (t.type == PcdType::Ptr) {
      auto sit = t.skuBytes.find(sku);
      const std::vector<uint8_t> &bytes = sit != t.skuBytes.end() ? sit->second : t.skuBytes[0];
      std::fill(t.storage.begin(), t.storage.end(), 0);
      std::copy(bytes.begin(), bytes.end(), t.storage.begin());
      t.size = bytes.size();
    } else {
      auto sit = t.skuValues.find(sku);
      t.value = sit != t.skuValues.end() ? sit->second : t.skuValues[0];
    }
  }
  if (mObserver) mObserver("PcdSetSku " + std::to_string(sku));
  return true;
}

std::vector<PcdDatabase::Write> PcdDatabase::Writes() const {
  std::vector<Write> writes;
  // Only accepted token writes are returned, in the order they were logged. SKU changes, reads and
  // refused writes are left out.
  for (const PcdAccess &a : mAccesses)
    if (a.kind == PcdAccess::kSet && !EFI_ERROR(a.status)) writes.push_back(Write{a.token, a.width, a.value, a.bytes});
  return writes;
}

void PcdDatabase::FailSet(UINTN token, EFI_STATUS status, bool every) {
  mFaults.push_back(Fault{token, status, every});
}

// Takes the first fault queued for the token. A one-shot fault is removed, so two of them fail the
// next two writes and let the third through. A fault marked every stays and hides those queued
// after it for the same token.
std::optional<EFI_STATUS> PcdDatabase::TakeFault(UINTN token) {
  auto it = std::find_if(mFaults.begin(), mFaults.end(), [&](const Fault &f) { return f.token == token; });
  if (it == mFaults.end()) return std::nullopt;
  // Copied out first because erase invalidates the iterator.
  const EFI_STATUS status = it->status;
  if (!it->every) mFaults.erase(it);
  return status;
}

void PcdDatabase::Record(PcdAccess access) {
  mAccesses.push_back(std::move(access));
}

PCD_PROTOCOL *PcdDatabase::Protocol() {
  return &gPcdProtocol;
}
EFI_GET_PCD_INFO_PROTOCOL *PcdDatabase::InfoProtocol() {
  return &gPcdInfoProtocol;
}
void PcdDatabase::Activate() {
  CurrentBootContext().pcds = this;
}
void PcdDatabase::Deactivate() {
  ClearCurrent(CurrentBootContext().pcds, this);
}
PcdDatabase *PcdDatabase::Active() {
  return Db();
}

// Reads have no status to return, so misuse shows up only in the log, and the caller gets 0 for an
// unknown or pointer token. Successful reads are not logged.
uint64_t PcdDatabase::GetValue(UINTN token, size_t width) {
  auto it = mTokens.find(token);
  if (it == mTokens.end()) {
    Record(PcdAccess{PcdAccess::kGet, token, width, 0, {}, EFI_NOT_FOUND, "unknown token"});
    return 0;
  }
  const Token &t = it->second;
  if (t.type == PcdType::Ptr) {
    Record(PcdAccess{PcdAccess::kGet, token, width, 0, {}, EFI_INVALID_PARAMETER, "value read of a pointer token"});
    return 0;
  }
  if (PcdWidth(t.type) != width)
    Record(PcdAccess{PcdAccess::kGet, token, width, 0, {}, EFI_INVALID_PARAMETER, "width mismatch"});
  // A width mismatch is logged but still answered: a U32 holding 0x12345 read at width 2 gives
  // 0x2345, and a U8 read at width 4 gives its byte zero-extended.
  return Truncate(t.value, width);
}

VOID *PcdDatabase::GetPointer(UINTN token) {
  auto it = mTokens.find(token);
  if (it == mTokens.end()) {
    Record(PcdAccess{PcdAccess::kGet, token, 0, 0, {}, EFI_NOT_FOUND, "unknown token"});
    return nullptr;
  }
  Token &t = it->second;
  // The caller gets the live storage, so anything written through this pointer changes the value
  // without a record or callback.
  if (t.type == PcdType::Ptr) return t.storage.data();
  return &t.value;  // little-endian, so the low bytes come first as in a packed database
}

UINTN PcdDatabase::GetSize(UINTN token) {
  auto it = mTokens.find(token);
  if (it == mTokens.end()) {
    Record(PcdAccess{PcdAccess::kGet, token, 0, 0, {}, EFI_NOT_FOUND, "unknown token"});
    return 0;
  }
  const Token &t = it->second;
  // For a pointer token this is the length of the current value, not the maximum.
  return t.type == PcdType::Ptr ? t.size : PcdWidth(t.type);
}

EFI_STATUS PcdDatabase::SetValue(UINTN token, size_t width, uint64_t value) {
  value = Truncate(value, width);
  auto it = mTokens.find(token);
  if (it == mTokens.end()) {
    Record(PcdAccess{PcdAccess::kSet, token, width, value, {}, EFI_NOT_FOUND, "unknown token"});
    return EFI_NOT_FOUND;
  }
  Token &t = it->second;
  // Unlike a read, a write of the wrong width is refused and the value stays unchanged.
  if (t.type == PcdType::Ptr || PcdWidth(t.type) != width) {
    Record(PcdAccess{PcdAccess::kSet, token, width, value, {}, EFI_INVALID_PARAMETER, "width mismatch"});
    return EFI_INVALID_PARAMETER;
  }
  // Faults are consulted only after the checks above, so a refused write does not use up a
  // one-shot fault.
  if (auto fault = TakeFault(token)) {
    Record(PcdAccess{PcdAccess::kSet, token, width, value, {}, *fault, "injected failure"});
    return *fault;
  }
  // Width 1 also admits Set8 on a Bool token; writing 2 that way stores and logs 1.
  if (t.type == PcdType::Bool) value = value != 0;
  t.value = value;
  Record(PcdAccess{PcdAccess::kSet, token, width, value, {}, EFI_SUCCESS, ""});
  if (mObserver)
    mObserver("PcdSet" + std::to_string(width * 8) + " " + std::to_string(token) + " = " +
              Hex(value, 1, HexCase::kUpper));
  // Callbacks come last so that they can read the new value, and so that writes they make are
  // logged after this one.
  RunCallbacks(token, t);
  return EFI_SUCCESS;
}

EFI_STATUS PcdDatabase::SetPointer(UINTN token, UINTN *sizeOfBuffer, const VOID *buffer) {
  // A null buffer is accepted with size 0, which empties the value.
  if (sizeOfBuffer == nullptr || (*sizeOfBuffer > 0 && buffer == nullptr)) {
    Record(PcdAccess{PcdAccess::kSet, token, 0, 0, {}, EFI_INVALID_PARAMETER, "null size or buffer"});
    return EFI_INVALID_PARAMETER;
  }
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  auto it = mTokens.find(token);
  if (it == mTokens.end()) {
    Record(PcdAccess{PcdAccess::kSet, token, 0, 0, {}, EFI_NOT_FOUND, "unknown token"});
    return EFI_NOT_FOUND;
  }
  Token &t = it->second;
  if (t.type != PcdType::Ptr) {
    Record(PcdAccess{PcdAccess::kSet, token, 0, 0, {}, EFI_INVALID_PARAMETER, "pointer write of a value token"});
    return EFI_INVALID_PARAMETER;
  }
  const size_t maxSize = t.maxSize;
  if (*sizeOfBuffer > maxSize) {
    Record(PcdAccess{PcdAccess::kSet, token, 0, 0, {}, EFI_INVALID_PARAMETER, "larger than the maximum size"});
    *sizeOfBuffer = maxSize;
    return EFI_INVALID_PARAMETER;
  }
  // The bytes are copied out before storage is cleared, because the caller may pass an address
  // inside that storage, obtained from GetPointer.
  std::vector<uint8_t> value(bytes, bytes + *sizeOfBuffer);
  if (auto fault = TakeFault(token)) {
    Record(PcdAccess{PcdAccess::kSet, token, 0, 0, std::move(value), *fault, "injected failure"});
    return *fault;
  }
  std::fill(t.storage.begin(), t.storage.end(), 0);
  std::copy(value.begin(), value.end(), t.storage.begin());
  t.size = value.size();
  // The observer runs before Record because value is moved into the log entry there.
  if (mObserver) mObserver("PcdSetPtr " + std::to_string(token) + " size=" + std::to_string(value.size()));
  Record(PcdAccess{PcdAccess::kSet, token, 0, 0, std::move(value), EFI_SUCCESS, ""});
  RunCallbacks(token, t);
  return EFI_SUCCESS;
}

EFI_STATUS PcdDatabase::GetInfo(UINTN token, EFI_PCD_INFO *info) {
  if (info == nullptr) return EFI_INVALID_PARAMETER;
  auto it = mTokens.find(token);
  if (it == mTokens.end()) return EFI_NOT_FOUND;
  static constexpr EFI_PCD_TYPE kTypes[] = {EFI_PCD_TYPE_8,  EFI_PCD_TYPE_16,   EFI_PCD_TYPE_32,
                                            EFI_PCD_TYPE_64, EFI_PCD_TYPE_BOOL, EFI_PCD_TYPE_PTR};
  // The table is indexed by the numeric value of PcdType, so its order must follow the enum's.
  info->PcdType = kTypes[static_cast<size_t>(it->second.type)];
  info->PcdSize = it->second.type == PcdType::Ptr ? it->second.size : PcdWidth(it->second.type);
  info->PcdName = nullptr;  // the database keeps no names
  return EFI_SUCCESS;
}

EFI_STATUS PcdDatabase::GetNextToken(UINTN *token) const {
  if (token == nullptr) return EFI_INVALID_PARAMETER;
  // Zero starts the walk. If the table holds 3 and then 7, successive calls give 3, 7 and 0; an
  // empty table gives 0 with success at once.
  if (*token == 0) {
    *token = mTokens.empty() ? 0 : mTokens.begin()->first;
    return EFI_SUCCESS;
  }
  auto it = mTokens.find(*token);
  if (it == mTokens.end()) return EFI_NOT_FOUND;
  ++it;
  *token = it == mTokens.end() ? 0 : it->first;  // 0 ends the walk
  return EFI_SUCCESS;
}

EFI_STATUS PcdDatabase::CallbackOnSet(UINTN token, PCD_PROTOCOL_CALLBACK callback) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  auto it = mTokens.find(token);
  if (it == mTokens.end()) return EFI_NOT_FOUND;
  // Duplicates are kept: a callback registered twice runs twice per write, and CancelCallback
  // removes one registration at a time.
  it->second.callbacks.push_back(callback);
  return EFI_SUCCESS;
}

EFI_STATUS PcdDatabase::CancelCallback(UINTN token, PCD_PROTOCOL_CALLBACK callback) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  auto it = mTokens.find(token);
  if (it == mTokens.end()) return EFI_NOT_FOUND;
  auto &list = it->second.callbacks;
  auto found = std::find(list.begin(), list.end(), callback);
  // The same status is returned for an unknown token and for a callback that was not registered on
  // it.
  if (found == list.end()) return EFI_NOT_FOUND;
  list.erase(found);
  return EFI_SUCCESS;
}

void PcdDatabase::RunCallbacks(UINTN token, Token &t) {
  // A callback may cancel itself; walk a copy.
  const auto callbacks = t.callbacks;
  // Since the copy is fixed, a callback cancelled by an earlier one still runs this round, and one
  // added now waits for the next write.
  for (PCD_PROTOCOL_CALLBACK callback : callbacks) {
    // Data and size are read afresh for each callback, so if one writes the token again, those
    // after it see the newer value. The null GUID stands for the default token space.
    if (t.type == PcdType::Ptr)
      callback(nullptr, token, t.storage.data(), t.size);
    else
      callback(nullptr, token, &t.value, PcdWidth(t.type));
  }
}

}  // namespace sim
