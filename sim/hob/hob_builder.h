// Builds the HOB list that the earlier boot phase hands to DXE: the PHIT handoff HOB first,
// then the HOBs in the order added, then the end-of-list HOB. Every HOB the builder makes
// has a length that is a multiple of 8 (GUID HOB data is zero-padded); AddRaw bytes go in
// unchanged so tests can hand-make malformed lists.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/hob.h"

namespace sim {

// A built HOB list. It owns its buffer: 8-byte aligned, at a fixed address for the life
// of the object (moving keeps the address, copying makes a new buffer with its own
// addresses). Whoever installs it as the HOB list configuration table keeps the HobList
// alive for as long as the table is installed.
class HobList {
 public:
  HobList() = default;
  HobList(const HobList &other);
  HobList &operator=(const HobList &other);
  HobList(HobList &&) noexcept = default;
  HobList &operator=(HobList &&) noexcept = default;

  VOID *Data() const { return mStorage.get(); }
  size_t Size() const { return mSize; }
  std::span<const uint8_t> Bytes() const { return {reinterpret_cast<const uint8_t *>(mStorage.get()), mSize}; }

 private:
  friend class HobListBuilder;
  void Assign(std::span<const uint8_t> bytes, size_t phitOffset, size_t endOffset);
  void FixPhit();

  std::unique_ptr<uint64_t[]> mStorage;
  size_t mSize = 0;
  size_t mPhitOffset = SIZE_MAX;  // where the PHIT lies, to point it at its own buffer
  size_t mEndOffset = 0;          // where the end-of-list HOB lies
};

class HobListBuilder {
 public:
  static constexpr UINT32 kHandoffVersion = 0x0009;
  static constexpr UINT32 kBootWithFullConfiguration = 0x00;

  HobListBuilder &SetBootMode(UINT32 bootMode);
  // GUID extension HOB; data larger than a HOB can hold throws std::length_error.
  HobListBuilder &AddGuid(const EFI_GUID &guid, std::span<const uint8_t> data);
  // The same with HobLength exactly header, GUID and data, not rounded up to 8 as a PI producer
  // rounds it: the data then ends at any byte a test needs. The HOB still takes up the padded
  // space, so a walk that follows this HobLength to the next HOB lands short of it; place it
  // where the walk stops (the first HOB of its GUID that is searched for).
  HobListBuilder &AddGuidUnpadded(const EFI_GUID &guid, std::span<const uint8_t> data);
  HobListBuilder &AddCapsule(const VOID *base, UINT64 length);
  HobListBuilder &AddCapsule(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  HobListBuilder &AddFv(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  HobListBuilder &AddFv2(EFI_PHYSICAL_ADDRESS base, UINT64 length, const EFI_GUID &fvName, const EFI_GUID &fileName);
  HobListBuilder &AddFv3(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 authenticationStatus, BOOLEAN extractedFv,
                         const EFI_GUID &fvName, const EFI_GUID &fileName);
  HobListBuilder &AddRaw(std::span<const uint8_t> bytes);
  // Leaves out the PHIT or the end-of-list HOB, for lists that must be malformed.
  HobListBuilder &OmitHandoff(bool omit = true);
  HobListBuilder &OmitEnd(bool omit = true);

  HobList Build() const;

 private:
  void Append(UINT16 type, std::span<const uint8_t> body);
  void AppendRange(UINT16 type, EFI_PHYSICAL_ADDRESS base, UINT64 length);

  std::vector<uint8_t> mBody;  // the HOBs between the PHIT and the end
  UINT32 mBootMode = kBootWithFullConfiguration;
  bool mOmitHandoff = false;
  bool mOmitEnd = false;
};

}  // namespace sim
