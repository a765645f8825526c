// Capsule layouts from the UEFI specification, byte by byte.
#include "sim/capsule_builder/capsule_builder.h"

#include <cstring>
#include <stdexcept>

namespace sim {
namespace {
// Writes the raw bytes of value at offset, growing the buffer with zeros when needed and never
// shrinking it. An offset equal to the current size therefore appends, which is how Build writes
// its offset list.
template <typename T>
void Put(std::vector<uint8_t> &out, size_t offset, const T &value) {
  if (out.size() < offset + sizeof(T)) out.resize(offset + sizeof(T), 0);
  std::memcpy(out.data() + offset, &value, sizeof(T));
}

// Versions other than 1 and 2, including 0 and unknown ones, get the version 3 length.
size_t ImageHeaderSize(uint32_t version) {
  switch (version) {
    case 1:
      return EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V1;
    case 2:
      return EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V2;
    default:
      return EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V3;
  }
}

uint32_t Size32(size_t size) {
  // UINT32_MAX itself still passes; one byte more throws, so a size field never wraps.
  if (size > UINT32_MAX) throw std::length_error("capsule larger than 4 GiB");
  return static_cast<uint32_t>(size);
}
}  // namespace

// Returns only the fixed header fields, whatever headerSize says. Callers pad the result to the
// header length they want.
std::vector<uint8_t> BuildCapsuleHeader(const EFI_GUID &guid, uint32_t headerSize, uint32_t flags,
                                        uint32_t capsuleImageSize) {
  std::vector<uint8_t> out(sizeof(EFI_CAPSULE_HEADER), 0);
  EFI_CAPSULE_HEADER h{guid, headerSize, flags, capsuleImageSize};
  Put(out, 0, h);
  return out;
}

// Lays out one payload item as header, image, vendor code, without padding between them.
// headerBytes sets the real header length independently of the version: with 20, only the first 20
// header bytes are written and the image starts at offset 20.
std::vector<uint8_t> BuildPayloadItem(const FmpPayload &p) {
  const size_t headerSize = p.headerBytes.value_or(ImageHeaderSize(p.headerVersion));
  std::vector<uint8_t> out(headerSize, 0);
  EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER h{};
  h.Version = p.headerVersion;
  h.UpdateImageTypeId = p.imageTypeId;
  h.UpdateImageIndex = p.imageIndex;
  // The override changes just the stored number; the image bytes appended below stay the same.
  // value_or evaluates its argument first, so an oversized image throws even with an override set.
  h.UpdateImageSize = p.imageSizeField.value_or(Size32(p.image.size()));
  h.UpdateVendorCodeSize = p.vendorCodeSizeField.value_or(Size32(p.vendorCode.size()));
  h.UpdateHardwareInstance = p.hardwareInstance;
  h.ImageCapsuleSupport = p.imageCapsuleSupport;
  // The fields that fit the header length; a longer header is zero-padded.
  std::memcpy(out.data(), &h, std::min(headerSize, ImageHeaderSize(p.headerVersion)));
  out.insert(out.end(), p.image.begin(), p.image.end());
  out.insert(out.end(), p.vendorCode.begin(), p.vendorCode.end());
  return out;
}

FmpCapsuleBuilder &FmpCapsuleBuilder::AddDriver(std::vector<uint8_t> image) {
  drivers_.push_back(std::move(image));
  return *this;
}
FmpCapsuleBuilder &FmpCapsuleBuilder::AddPayload(FmpPayload payload) {
  payloads_.push_back(std::move(payload));
  return *this;
}
FmpCapsuleBuilder &FmpCapsuleBuilder::SetFlags(uint32_t flags) {
  flags_ = flags;
  return *this;
}
// Sets the real distance from the capsule start to the body, and also the HeaderSize field unless
// SetHeaderSizeField overrides it. A smaller value would make Build cut into the fixed header
// fields.
FmpCapsuleBuilder &FmpCapsuleBuilder::SetHeaderSize(uint32_t headerSize) {
  if (headerSize < sizeof(EFI_CAPSULE_HEADER)) throw std::invalid_argument("HeaderSize below 28");
  headerSize_ = headerSize;
  return *this;
}
FmpCapsuleBuilder &FmpCapsuleBuilder::SetFmpVersion(uint32_t version) {
  fmpVersion_ = version;
  return *this;
}
FmpCapsuleBuilder &FmpCapsuleBuilder::SetCapsuleImageSizeField(uint32_t size) {
  imageSizeField_ = size;
  return *this;
}
FmpCapsuleBuilder &FmpCapsuleBuilder::SetHeaderSizeField(uint32_t size) {
  headerSizeField_ = size;
  return *this;
}
// Replaces both counts in the FMP header only; the offset list and the items still follow what was
// added.
FmpCapsuleBuilder &FmpCapsuleBuilder::SetItemCountFields(uint16_t drivers, uint16_t payloads) {
  countFields_ = std::make_pair(drivers, payloads);
  return *this;
}
FmpCapsuleBuilder &FmpCapsuleBuilder::SetOffsetList(std::vector<uint64_t> offsets) {
  offsetList_ = std::move(offsets);
  return *this;
}
// Only ever shortens: a length at or above the finished size has no effect.
FmpCapsuleBuilder &FmpCapsuleBuilder::TruncateTo(size_t bytes) {
  truncateTo_ = bytes;
  return *this;
}

// Offsets count from the start of the FMP header, not of the capsule, with drivers before payloads
// as Build appends them. A 100-byte driver and one payload give 8 + 2 * 8 = 24 for the driver and
// 124 for the payload.
std::vector<uint64_t> FmpCapsuleBuilder::ItemOffsets() const {
  const size_t items = drivers_.size() + payloads_.size();
  std::vector<uint64_t> offsets;
  uint64_t at = sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER) + 8 * items;
  for (const auto &d : drivers_) {
    offsets.push_back(at);
    at += d.size();
  }
  for (const auto &p : payloads_) {
    offsets.push_back(at);
    // Measuring the built item keeps the offsets right when headerBytes changes the header length.
    at += BuildPayloadItem(p).size();
  }
  return offsets;
}

std::vector<uint8_t> FmpCapsuleBuilder::Build() const {
  // Both counts are 16-bit fields, so this limit keeps the casts below from truncating.
  if (drivers_.size() + payloads_.size() > 0xFFFF) throw std::length_error("too many items");
  std::vector<uint8_t> body(sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER), 0);
  EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER fh{};
  fh.Version = fmpVersion_;
  fh.EmbeddedDriverCount = countFields_ ? countFields_->first : static_cast<uint16_t>(drivers_.size());
  fh.PayloadItemCount = countFields_ ? countFields_->second : static_cast<uint16_t>(payloads_.size());
  Put(body, 0, fh);
  // A custom list may have any length. For two items, a one-entry list ends at byte 16 and is
  // zero-padded to 24, while a three-entry list pushes the first item to 32.
  std::vector<uint64_t> offsets = offsetList_ ? *offsetList_ : ItemOffsets();
  for (uint64_t o : offsets) Put(body, body.size(), o);
  // Items follow the offset list the real items need, whatever list was written.
  body.resize(std::max<size_t>(body.size(), sizeof fh + 8 * (drivers_.size() + payloads_.size())), 0);
  for (const auto &d : drivers_) body.insert(body.end(), d.begin(), d.end());
  for (const auto &p : payloads_) {
    std::vector<uint8_t> item = BuildPayloadItem(p);
    body.insert(body.end(), item.begin(), item.end());
  }

  // The image size starts as 0 because the total is known only once the body is attached.
  std::vector<uint8_t> out =
      BuildCapsuleHeader(capsule_guids::kFmpCapsule, headerSizeField_.value_or(headerSize_), flags_, 0);
  // Padding follows the real header size, so a false HeaderSize field does not move the body.
  out.resize(headerSize_, 0);
  out.insert(out.end(), body.begin(), body.end());
  Put(out, offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize), imageSizeField_.value_or(Size32(out.size())));
  // Cutting comes last, so CapsuleImageSize still states the length before truncation unless it
  // was overridden.
  if (truncateTo_ && *truncateTo_ < out.size()) out.resize(*truncateTo_);
  return out;
}

std::vector<uint8_t> BuildPlainCapsule(const EFI_GUID &guid, std::span<const uint8_t> body, uint32_t flags,
                                       uint32_t headerSize) {
  if (headerSize < sizeof(EFI_CAPSULE_HEADER)) throw std::invalid_argument("HeaderSize below 28");
  std::vector<uint8_t> out = BuildCapsuleHeader(guid, headerSize, flags, 0);
  out.resize(headerSize, 0);
  out.insert(out.end(), body.begin(), body.end());
  // The size covers the padded header as well as the body.
  Put(out, offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize), Size32(out.size()));
  return out;
}

// The inner capsule travels unchanged as the body, so its own header starts at headerSize and the
// outer image size counts both.
std::vector<uint8_t> BuildWrapperCapsule(const EFI_GUID &wrapperGuid, std::span<const uint8_t> inner, uint32_t flags,
                                         uint32_t headerSize) {
  return BuildPlainCapsule(wrapperGuid, inner, flags, headerSize);
}

std::vector<uint8_t> BuildFlashImageCapsule(std::span<const uint8_t> body, unsigned guidIndex, uint32_t flags) {
  if (guidIndex >= 2) throw std::out_of_range("flash image GUID index");
  return BuildPlainCapsule(capsule_guids::kFlashImages[guidIndex], body, flags);
}

// A size below the header length is raised to it, so the result can be longer than requested. The
// size stored at offset 12 is the raised one.
std::vector<uint8_t> BuildDriverImage(uint32_t driverId, size_t size) {
  size = std::max(size, kDriverImageHeaderSize);
  std::vector<uint8_t> out(size);
  std::memcpy(out.data(), kDriverImageMagic, sizeof kDriverImageMagic);
  Put(out, 8, driverId);
  Put(out, 12, Size32(size));
  // The filler depends on the absolute offset and repeats every 16 bytes: an offset ending in hex
  // digit 3 holds 0xD3. Misplaced or shifted content thus shows up in a comparison.
  for (size_t i = kDriverImageHeaderSize; i < size; ++i) out[i] = static_cast<uint8_t>(0xD0 + (i & 0x0F));
  return out;
}

}  // namespace sim
