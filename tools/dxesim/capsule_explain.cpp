/*
 * Walks a capsule's bytes from the outer header inwards and turns them into readable lines plus a
 * list of layout faults. One Explainer collects both while it descends from the capsule header to
 * a wrapped capsule or the FMP item list, and from there to each payload header. The raw readers
 * do no bounds checks, so each level proves its range before it reads or cuts a subspan. A fault
 * that makes the following bytes meaningless ends that level, while others are noted and the walk
 * goes on.
 */
#include "tools/dxesim/capsule_explain.h"

#include <cstring>
#include <sstream>

#include "common/uefi/capsule.h"
#include "sim/capsule_builder/capsule_builder.h"
#include "sim/runtime/guid_text.h"

namespace dxesim {
namespace {

constexpr size_t kCapsuleHeaderSize = 28;  // EFI_CAPSULE_HEADER
// The outermost capsule has depth 0, so depths 0 to 3 are explained. A wrapper at depth 3 is
// reported as a fault instead of being opened, which bounds the recursion on crafted nesting.
constexpr unsigned kMaxDepth = 4;          // wrappers inside wrappers
constexpr uint32_t kPersistAcrossReset = 0x00010000;
constexpr uint32_t kPopulateSystemTable = 0x00020000;
constexpr uint32_t kInitiateReset = 0x00040000;

// Little-endian reads that never leave the buffer: callers check the range first.
uint16_t Read16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t Read32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened to unsigned before shifting. Left as int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t Read64(std::span<const uint8_t> b, size_t at) {
  return Read32(b, at) | uint64_t{Read32(b, at + 4)} << 32;
}
EFI_GUID ReadGuid(std::span<const uint8_t> b, size_t at) {
  EFI_GUID g;
  // Copied rather than cast, because the offset need not be aligned for an EFI_GUID.
  std::memcpy(&g, b.data() + at, sizeof g);
  return g;
}
// Compares by subtraction because `at + size` could wrap. With 100 bytes, at 8 and size 96, the
// test is 96 <= 92 and fails.
bool Fits(std::span<const uint8_t> b, uint64_t at, uint64_t size) {
  return at <= b.size() && size <= b.size() - at;
}

std::string HexNumber(uint64_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << v;
  return out.str();
}

// Joins the names of the set bits and shows the low 16 bits as one vendor number: 0x50001 gives
// "PERSIST_ACROSS_RESET | INITIATE_RESET | vendor 0x1".
std::string FlagNames(uint32_t flags) {
  std::string names;
  auto add = [&](uint32_t bit, const char *name) {
    if (flags & bit) names += names.empty() ? name : std::string(" | ") + name;
  };
  add(kPersistAcrossReset, "PERSIST_ACROSS_RESET");
  add(kPopulateSystemTable, "POPULATE_SYSTEM_TABLE");
  add(kInitiateReset, "INITIATE_RESET");
  if (flags & 0xFFFF) names += (names.empty() ? "" : " | ") + std::string("vendor ") + HexNumber(flags & 0xFFFF);
  return names.empty() ? "none" : names;
}

class Explainer {
 public:
  std::vector<std::string> lines;
  std::vector<std::string> faults;

  // Explains one capsule and calls itself for a wrapped one, indenting two spaces per depth. The
  // header fields are printed before they are checked, so a reader sees the values that caused a
  // fault.
  void Capsule(std::span<const uint8_t> b, unsigned depth) {
    std::string in(depth * 2, ' ');
    if (b.size() < kCapsuleHeaderSize)
      return Fault(in, "only " + std::to_string(b.size()) + " bytes: a capsule header is 28");
    const EFI_GUID guid = ReadGuid(b, 0);
    const uint32_t headerSize = Read32(b, 16), flags = Read32(b, 20), imageSize = Read32(b, 24);
    Line(in + "CapsuleGuid        " + sim::FormatGuid(guid) + " (" + Kind(guid) + ")");
    Line(in + "HeaderSize         " + std::to_string(headerSize));
    Line(in + "Flags              " + HexNumber(flags) + " (" + FlagNames(flags) + ")");
    Line(in + "CapsuleImageSize   " + std::to_string(imageSize) +
         (imageSize == b.size() ? "" : " (the data holds " + std::to_string(b.size()) + ")"));
    // These three tests together establish 28 <= HeaderSize <= CapsuleImageSize <= data size,
    // which the subspan below needs.
    if (headerSize < kCapsuleHeaderSize || headerSize > b.size()) return Fault(in, "HeaderSize outside the capsule");
    if (imageSize > b.size()) return Fault(in, "CapsuleImageSize is larger than the data");
    if (imageSize < headerSize) return Fault(in, "CapsuleImageSize is smaller than HeaderSize");
    // Bad flag combinations do not affect the layout, so they are recorded without returning.
    if ((flags & kPopulateSystemTable) && !(flags & kPersistAcrossReset))
      Fault(in, "POPULATE_SYSTEM_TABLE without PERSIST_ACROSS_RESET");
    if ((flags & kInitiateReset) && !(flags & kPersistAcrossReset))
      Fault(in, "INITIATE_RESET without PERSIST_ACROSS_RESET");
    // The body ends at CapsuleImageSize, not at the end of the data. With 120 bytes, a header of
    // 32 and an image size of 100, it is 68 bytes long.
    std::span<const uint8_t> body = b.subspan(headerSize, imageSize - headerSize);
    if (sim::FormatGuid(guid) == sim::FormatGuid(sim::capsule_guids::kFmpCapsule)) return Fmp(body, in);
    for (const EFI_GUID &wrapper : sim::capsule_guids::kWrappers) {
      // A flash image GUID is kept out of this branch, because its body is not treated as another
      // capsule; it gets just the size line below.
      if (std::memcmp(&wrapper, &guid, sizeof guid) == 0 && !IsFlash(guid)) {
        if (depth + 1 >= kMaxDepth) return Fault(in, "wrappers nested too deep");
        Line(in + "wraps:");
        // The inner capsule sees only the outer body, so its sizes are checked against that and
        // not against the whole file.
        return Capsule(body, depth + 1);
      }
    }
    Line(in + "body               " + std::to_string(body.size()) + " bytes");
  }

 private:
  void Line(std::string text) { lines.push_back(std::move(text)); }
  // Puts the fault both in line at its place, marked with "!", and in the separate list that
  // callers count.
  void Fault(const std::string &in, const std::string &text) {
    lines.push_back(in + "! " + text);
    faults.push_back(text);
  }
  static bool IsFlash(const EFI_GUID &guid) {
    for (const EFI_GUID &g : sim::capsule_guids::kFlashImages)
      if (std::memcmp(&g, &guid, sizeof guid) == 0) return true;
    return false;
  }
  static std::string Kind(const EFI_GUID &guid) {
    if (std::memcmp(&guid, &sim::capsule_guids::kFmpCapsule, sizeof guid) == 0) return "FMP capsule";
    // Tested before the wrappers, so a GUID found in both lists is described as a flash image, in
    // step with the check in Capsule.
    if (IsFlash(guid)) return "flash image, left for a later boot phase";
    for (const EFI_GUID &g : sim::capsule_guids::kWrappers)
      if (std::memcmp(&g, &guid, sizeof guid) == 0) return "vendor wrapper";
    return "not an FMP capsule or a known wrapper";
  }

  // Item offsets count from the start of this body, where the FMP header lies, and not from the
  // start of the capsule.
  void Fmp(std::span<const uint8_t> b, const std::string &in) {
    if (b.size() < 8) return Fault(in, "FMP header cut short");
    const uint32_t version = Read32(b, 0);
    const uint16_t drivers = Read16(b, 4), payloads = Read16(b, 6);
    Line(in + "FMP Version        " + std::to_string(version));
    Line(in + "EmbeddedDriverCount " + std::to_string(drivers));
    Line(in + "PayloadItemCount   " + std::to_string(payloads));
    if (version != EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION) Fault(in, "FMP header version is not 1");
    // Drivers come first in the offset list, then payloads, so a single index covers both.
    const uint64_t items = uint64_t{drivers} + payloads;
    if (items == 0) return Fault(in, "no items");
    if (!Fits(b, 8, items * 8)) return Fault(in, "the ItemOffsetList runs past the capsule");
    for (uint64_t i = 0; i < items; ++i) {
      const uint64_t offset = Read64(b, 8 + i * 8);
      // Items carry no length here: each ends where the next starts, and the last at the end of
      // the body. With two items at 24 and 1024 in a 3000-byte body, the lengths are 1000 and
      // 1976.
      const uint64_t end = i + 1 < items ? Read64(b, 8 + (i + 1) * 8) : b.size();
      const bool driver = i < drivers;
      std::string name = driver ? "driver " + std::to_string(i) : "payload " + std::to_string(i - drivers);
      Line(in + name + " at offset " + std::to_string(offset));
      // No item may start inside the header or the offset list; with two items the lowest valid
      // offset is 8 + 2 * 8 = 24. A bad item is skipped so that the others are still explained.
      if (offset < 8 + items * 8 || offset > b.size()) {
        Fault(in + "  ", name + ": offset outside the capsule");
        continue;
      }
      // The end may come from the next item's unchecked offset, so it is tested here before the
      // subspan is cut.
      if (end < offset || end > b.size()) {
        Fault(in + "  ", name + ": the next item starts before this one");
        continue;
      }
      std::span<const uint8_t> item = b.subspan(offset, end - offset);
      if (driver) {
        Line(in + "  image            " + std::to_string(item.size()) + " bytes");
      } else {
        Payload(item, in + "  ");
      }
    }
  }

  void Payload(std::span<const uint8_t> b, const std::string &in) {
    if (b.size() < 4) return Fault(in, "payload header cut short");
    const uint32_t version = Read32(b, 0);
    // An unknown version is measured with the version 3 header, the longest, so the optional
    // fields read below for versions above 3 are covered too.
    size_t headerSize = version == 1   ? EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V1
                        : version == 2 ? EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V2
                                       : EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_SIZE_V3;
    Line(in + "Version            " + std::to_string(version));
    if (version < 1 || version > 3) Fault(in, "image header version is not 1, 2 or 3");
    if (b.size() < headerSize) return Fault(in, "payload header cut short");
    const uint32_t imageSize = Read32(b, 24), vendorSize = Read32(b, 28);
    Line(in + "UpdateImageTypeId  " + sim::FormatGuid(ReadGuid(b, 4)));
    Line(in + "UpdateImageIndex   " + std::to_string(b[20]));
    Line(in + "UpdateImageSize    " + std::to_string(imageSize));
    Line(in + "UpdateVendorCodeSize " + std::to_string(vendorSize));
    if (version >= 2) Line(in + "UpdateHardwareInstance " + std::to_string(Read64(b, 32)));
    if (version >= 3) Line(in + "ImageCapsuleSupport " + HexNumber(Read64(b, 40)));
    // The sum is made in 64 bits, since two 32-bit sizes could wrap to a small number and pass.
    // Only an overrun is a fault; spare bytes at the end are not reported.
    if (uint64_t{imageSize} + vendorSize > b.size() - headerSize)
      Fault(in, "image and vendor code run past the item (" + std::to_string(b.size() - headerSize) + " bytes)");
  }
};

}  // namespace

CapsuleExplanation ExplainCapsule(std::span<const uint8_t> capsule) {
  Explainer e;
  e.Capsule(capsule, 0);
  return {std::move(e.lines), std::move(e.faults)};
}

}  // namespace dxesim
