/*
 * Collects HOBs as raw bytes in one vector and turns them into a HobList with its own buffer.
 * Typed HOBs go through Append, which writes the header and pads with zeros, while AddRaw inserts
 * bytes as they are. Build puts the PHIT in front and the end HOB behind, with the PHIT's memory
 * fields still zero. Assign then copies the bytes into aligned storage, and FixPhit fills in the
 * addresses, which are known only at that point. Copying a list takes the same path through
 * Assign, so a copy's PHIT describes the copy.
 */
#include "sim/hob/hob_builder.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Rounds up to the next multiple of 8: 29 becomes 32, and 32 stays 32.
constexpr size_t Align8(size_t n) {
  return (n + 7) & ~size_t{7};
}

// The span is a view of the value, not a copy, so the value must outlive it; callers pass a named
// local.
template <typename T>
std::span<const uint8_t> BytesOf(const T &value) {
  return {reinterpret_cast<const uint8_t *>(&value), sizeof(T)};
}

EFI_PHYSICAL_ADDRESS AddressOf(const void *p) {
  return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
}

}  // namespace

HobList::HobList(const HobList &other) {
  *this = other;
}

HobList &HobList::operator=(const HobList &other) {
  // Assign frees the old buffer before it copies, so assigning a list to itself would read freed
  // memory without this check.
  if (this != &other) Assign(other.Bytes(), other.mPhitOffset, other.mEndOffset);
  return *this;
}

void HobList::Assign(std::span<const uint8_t> bytes, size_t phitOffset, size_t endOffset) {
  const size_t words = (bytes.size() + 7) / 8;
  // An empty list still gets one word, so Data() is not null after Build even when there are no
  // bytes.
  mStorage = std::make_unique<uint64_t[]>(words == 0 ? 1 : words);  // zero-filled
  if (!bytes.empty()) std::memcpy(mStorage.get(), bytes.data(), bytes.size());
  mSize = bytes.size();
  mPhitOffset = phitOffset;
  mEndOffset = endOffset;
  // Comes last because it uses the new storage, size and offsets.
  FixPhit();
}

// The PHIT describes the list's own memory, so it must follow the buffer it lies in.
void HobList::FixPhit() {
  // SIZE_MAX means there is no PHIT. It is tested first because adding the table size to it would
  // wrap to a small number and pass the range test.
  if (mPhitOffset == SIZE_MAX || mPhitOffset + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) > mSize) return;
  auto *base = reinterpret_cast<uint8_t *>(mStorage.get());
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, base + mPhitOffset, sizeof phit);
  phit.EfiMemoryBottom = AddressOf(base);
  phit.EfiMemoryTop = AddressOf(base + mSize);
  // Both free memory bounds sit at the top, so the list reports no room to grow.
  phit.EfiFreeMemoryBottom = phit.EfiMemoryTop;
  phit.EfiFreeMemoryTop = phit.EfiMemoryTop;
  // When the end HOB is left out, this is the address just past the last byte.
  phit.EfiEndOfHobList = AddressOf(base + mEndOffset);
  std::memcpy(base + mPhitOffset, &phit, sizeof phit);
}

HobListBuilder &HobListBuilder::SetBootMode(UINT32 bootMode) {
  mBootMode = bootMode;
  return *this;
}

void HobListBuilder::Append(UINT16 type, std::span<const uint8_t> body) {
  const size_t length = Align8(sizeof(EFI_HOB_GENERIC_HEADER) + body.size());
  // The limit applies to the padded length, so the largest HOB is 65528 bytes. The throw comes
  // before mBody changes, so the builder stays as it was.
  if (length > MAX_UINT16) throw std::length_error("HOB longer than its 16-bit length field can tell");
  EFI_HOB_GENERIC_HEADER header{type, static_cast<UINT16>(length), 0};
  // Kept as an offset because resize may move the vector's memory.
  const size_t at = mBody.size();
  mBody.resize(at + length, 0);
  std::memcpy(mBody.data() + at, &header, sizeof header);
  if (!body.empty()) std::memcpy(mBody.data() + at + sizeof header, body.data(), body.size());
}

HobListBuilder &HobListBuilder::AddGuid(const EFI_GUID &guid, std::span<const uint8_t> data) {
  std::vector<uint8_t> body(sizeof(EFI_GUID) + data.size());
  std::memcpy(body.data(), &guid, sizeof guid);
  if (!data.empty()) std::memcpy(body.data() + sizeof guid, data.data(), data.size());
  Append(EFI_HOB_TYPE_GUID_EXTENSION, body);
  return *this;
}

HobListBuilder &HobListBuilder::AddGuidUnpadded(const EFI_GUID &guid, std::span<const uint8_t> data) {
  const size_t at = mBody.size();
  AddGuid(guid, data);
  // With 5 data bytes this is 8 + 16 + 5 = 29, while the HOB occupies 32. The cast cannot cut the
  // value, as AddGuid has already thrown for longer data.
  const UINT16 exact = static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + data.size());
  std::memcpy(mBody.data() + at + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), &exact, sizeof exact);
  return *this;
}

HobListBuilder &HobListBuilder::AddCapsule(const VOID *base, UINT64 length) {
  return AddCapsule(AddressOf(base), length);
}

// Capsule and FV HOBs share one layout: header, base address, length.
void HobListBuilder::AppendRange(UINT16 type, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  static_assert(sizeof(EFI_HOB_UEFI_CAPSULE) == sizeof(EFI_HOB_FIRMWARE_VOLUME));
  EFI_HOB_FIRMWARE_VOLUME hob{};
  hob.BaseAddress = base;
  hob.Length = length;
  // The struct's own header is cut off because Append writes one with the given type and length.
  Append(type, BytesOf(hob).subspan(sizeof(EFI_HOB_GENERIC_HEADER)));
}

HobListBuilder &HobListBuilder::AddCapsule(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  AppendRange(EFI_HOB_TYPE_UEFI_CAPSULE, base, length);
  return *this;
}

HobListBuilder &HobListBuilder::AddFv(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  AppendRange(EFI_HOB_TYPE_FV, base, length);
  return *this;
}

HobListBuilder &HobListBuilder::AddFv2(EFI_PHYSICAL_ADDRESS base, UINT64 length, const EFI_GUID &fvName,
                                       const EFI_GUID &fileName) {
  EFI_HOB_FIRMWARE_VOLUME2 hob{};
  hob.BaseAddress = base;
  hob.Length = length;
  hob.FvName = fvName;
  hob.FileName = fileName;
  Append(EFI_HOB_TYPE_FV2, BytesOf(hob).subspan(sizeof(EFI_HOB_GENERIC_HEADER)));
  return *this;
}

HobListBuilder &HobListBuilder::AddFv3(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 authenticationStatus,
                                       BOOLEAN extractedFv, const EFI_GUID &fvName, const EFI_GUID &fileName) {
  EFI_HOB_FIRMWARE_VOLUME3 hob{};
  hob.BaseAddress = base;
  hob.Length = length;
  hob.AuthenticationStatus = authenticationStatus;
  hob.ExtractedFv = extractedFv;
  hob.FvName = fvName;
  hob.FileName = fileName;
  Append(EFI_HOB_TYPE_FV3, BytesOf(hob).subspan(sizeof(EFI_HOB_GENERIC_HEADER)));
  return *this;
}

HobListBuilder &HobListBuilder::AddRaw(std::span<const uint8_t> bytes) {
  mBody.insert(mBody.end(), bytes.begin(), bytes.end());
  return *this;
}

HobListBuilder &HobListBuilder::OmitHandoff(bool omit) {
  mOmitHandoff = omit;
  return *this;
}

HobListBuilder &HobListBuilder::OmitEnd(bool omit) {
  mOmitEnd = omit;
  return *this;
}

HobList HobListBuilder::Build() const {
  std::vector<uint8_t> bytes;
  size_t phitOffset = SIZE_MAX;
  if (!mOmitHandoff) {
    EFI_HOB_HANDOFF_INFO_TABLE phit{};
    phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
    phit.Version = kHandoffVersion;
    phit.BootMode = mBootMode;
    auto raw = BytesOf(phit);
    bytes.assign(raw.begin(), raw.end());
    phitOffset = 0;
  }
  bytes.insert(bytes.end(), mBody.begin(), mBody.end());
  // Taken before the end HOB is added, so it is that HOB's offset, or the total size when it is
  // omitted.
  const size_t endOffset = bytes.size();
  if (!mOmitEnd) {
    EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    auto raw = BytesOf(end);
    bytes.insert(bytes.end(), raw.begin(), raw.end());
  }
  HobList list;
  list.Assign(bytes, phitOffset, endOffset);
  return list;
}

}  // namespace sim
