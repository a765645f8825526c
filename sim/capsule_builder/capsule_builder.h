// Builds UEFI capsules for tests and for users: FMP capsules with embedded drivers and
// payloads, wrapper capsules, plain capsules and flash image capsules, and the malformed
// variants a hostile operating system could hand over. Written from the UEFI layouts.
//
// FMP capsule layout: EFI_CAPSULE_HEADER (HeaderSize bytes, default 32 with zero padding),
// then EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER (Version 1, E, P, ItemOffsetList[E + P]) with
// offsets relative to it, then the items back to back: the E driver images, then the P
// payloads, each an image header (32, 40 or 48 bytes for versions 1, 2, 3, unless
// FmpPayload::headerBytes says otherwise) followed by the image and the vendor code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/capsule.h"
#include "common/uefi/system_table.h"

namespace sim {

namespace capsule_guids {
inline constexpr EFI_GUID kFmpCapsule = EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID;
// Vendor wrappers the capsule driver unwraps, in its table order.
inline constexpr EFI_GUID kWrappers[6] = {
    {0x254ba3a1, 0x2e94, 0x4654, {0xab, 0x24, 0x5b, 0x30, 0x03, 0xc2, 0xaf, 0xba}},
    {0x69585d92, 0xb50a, 0x4ad7, {0xb2, 0x65, 0x2e, 0xb1, 0xae, 0x06, 0x65, 0x74}},
    {0x4e88068b, 0x41b2, 0x4e05, {0x89, 0x3c, 0xdb, 0x0b, 0x43, 0xf7, 0xd3, 0x48}},
    {0x0eab05c1, 0x766a, 0x4805, {0xa0, 0x39, 0x30, 0x81, 0xde, 0x02, 0x10, 0xc7}},
    {0x359af80a, 0x2fbf, 0x419c, {0x84, 0x5b, 0xe9, 0x98, 0x41, 0x0c, 0x18, 0xf6}},
    {0x83de4dca, 0x7ead, 0x4779, {0xbb, 0x9f, 0x05, 0xa0, 0x0a, 0x5a, 0xfa, 0x66}},
};
// Capsule files with these GUIDs are flash images, left on disk for a later boot phase.
inline constexpr EFI_GUID kFlashImages[2] = {
    {0x4a3ca68b, 0x7723, 0x48fb, {0x80, 0x3d, 0x57, 0x8c, 0xc1, 0xfe, 0xc4, 0x4d}},
    {0x254ba3a1, 0x2e94, 0x4654, {0xab, 0x24, 0x5b, 0x30, 0x03, 0xc2, 0xaf, 0xba}},
};
}  // namespace capsule_guids

struct FmpPayload {
  // 1, 2 or 3: the UEFI header sizes are 32, 40 and 48 bytes. A reader that always takes the
  // image from byte 40 of the item matches version 2 only; headerBytes lays any version out
  // with another header length (for example a version 1 header padded to 40 bytes).
  uint32_t headerVersion = 2;
  std::optional<size_t> headerBytes;
  EFI_GUID imageTypeId{};
  uint8_t imageIndex = 1;
  std::vector<uint8_t> image;
  std::vector<uint8_t> vendorCode;
  uint64_t hardwareInstance = 0;     // written for versions 2 and 3
  uint64_t imageCapsuleSupport = 0;  // written for version 3
  // Malformed variants: header fields that disagree with the bytes carried.
  std::optional<uint32_t> imageSizeField;
  std::optional<uint32_t> vendorCodeSizeField;
};

class FmpCapsuleBuilder {
 public:
  FmpCapsuleBuilder &AddDriver(std::vector<uint8_t> image);
  FmpCapsuleBuilder &AddPayload(FmpPayload payload);
  FmpCapsuleBuilder &SetFlags(uint32_t flags);
  FmpCapsuleBuilder &SetHeaderSize(uint32_t headerSize);  // >= 28; default 32
  FmpCapsuleBuilder &SetFmpVersion(uint32_t version);

  // Malformed variants.
  FmpCapsuleBuilder &SetCapsuleImageSizeField(uint32_t size);  // instead of the real size
  FmpCapsuleBuilder &SetHeaderSizeField(uint32_t size);        // written, layout unchanged
  // Item counts written in the FMP header (the offset list keeps the real items' entries).
  FmpCapsuleBuilder &SetItemCountFields(uint16_t drivers, uint16_t payloads);
  // Offsets written instead of the computed ones (entries beyond the list are appended).
  FmpCapsuleBuilder &SetOffsetList(std::vector<uint64_t> offsets);
  // Cut the built capsule to this many bytes (CapsuleImageSize still claims the full size).
  FmpCapsuleBuilder &TruncateTo(size_t bytes);

  std::vector<uint8_t> Build() const;
  // Offsets of the items (relative to the FMP header) in the last layout computed.
  std::vector<uint64_t> ItemOffsets() const;

 private:
  std::vector<std::vector<uint8_t>> drivers_;
  std::vector<FmpPayload> payloads_;
  uint32_t flags_ = 0;
  uint32_t headerSize_ = 32;
  uint32_t fmpVersion_ = EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION;
  std::optional<uint32_t> imageSizeField_;
  std::optional<uint32_t> headerSizeField_;
  std::optional<std::pair<uint16_t, uint16_t>> countFields_;
  std::optional<std::vector<uint64_t>> offsetList_;
  std::optional<size_t> truncateTo_;
};

// The bytes of one payload item (image header, image, vendor code).
std::vector<uint8_t> BuildPayloadItem(const FmpPayload &payload);

// A capsule of `guid` whose body (at `headerSize`) is `body`.
std::vector<uint8_t> BuildPlainCapsule(const EFI_GUID &guid, std::span<const uint8_t> body, uint32_t flags = 0,
                                       uint32_t headerSize = 28);
// A wrapper capsule: `inner` (a whole capsule) as the body of a capsule of `wrapperGuid`.
std::vector<uint8_t> BuildWrapperCapsule(const EFI_GUID &wrapperGuid, std::span<const uint8_t> inner,
                                         uint32_t flags = 0, uint32_t headerSize = 28);
// A flash image capsule file: a capsule of one of capsule_guids::kFlashImages (by index)
// carrying `body`.
std::vector<uint8_t> BuildFlashImageCapsule(std::span<const uint8_t> body, unsigned guidIndex = 0, uint32_t flags = 0);
// A capsule header alone with any field values, for sizes that lie.
std::vector<uint8_t> BuildCapsuleHeader(const EFI_GUID &guid, uint32_t headerSize, uint32_t flags,
                                        uint32_t capsuleImageSize);

// An embedded driver image that sim::CapsuleDrivers recognises ("SIMDRV01", id, size),
// padded with a byte pattern to `size` bytes (at least 16).
std::vector<uint8_t> BuildDriverImage(uint32_t driverId, size_t size = 64);
inline constexpr char kDriverImageMagic[8] = {'S', 'I', 'M', 'D', 'R', 'V', '0', '1'};
inline constexpr size_t kDriverImageHeaderSize = 16;

}  // namespace sim
