// PE32+ loading: every field is read with bounds checked against the file (headers,
// section data) or against the image (relocations, which are read from the mapped copy).
#include "sim/loader/pe_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim {

namespace {

constexpr uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kOptionalHeaderFixedSize = 112;  // PE32+ fields before the data directories
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr unsigned kDirectoryImport = 1;
constexpr unsigned kDirectoryBaseReloc = 5;
constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelHighLow = 3;
constexpr uint16_t kRelDir64 = 10;
// Larger than any driver or application this platform loads; keeps a hostile SizeOfImage
// from asking the host for gigabytes.
constexpr uint32_t kMaxImageSize = 64u << 20;

// Pointers to the loaded images, without ownership: LoadPeImage adds an image once it is complete,
// and its destructor takes it out.
std::vector<const PeImage *> gLoaded;
// Called only when gLoaded goes from empty to one image or back to empty, and once at installation
// if images are already loaded.
void (*gPresenceHook)(bool) = nullptr;

// The Get functions build values byte by byte, so fields may lie at odd addresses. They check no
// bounds; callers must do that first.
uint16_t Get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const uint8_t *p) {
  return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}
// Zero needs its own test, since v & (v - 1) is 0 for it as well.
bool PowerOfTwo(uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}
// [offset, offset + length) inside [0, limit), without overflow.
bool Within(uint64_t offset, uint64_t length, uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

struct Section {
  uint32_t virtualAddress;
  uint32_t virtualSize;
  uint32_t rawSize;
  uint32_t rawOffset;
  uint32_t characteristics;
};

// What LoadPeImage needs from the headers, to be used only after ParseHeaders has returned
// EFI_SUCCESS. A relocSize of 0 means there is nothing to relocate.
struct Headers {
  uint16_t subsystem;
  uint16_t fileCharacteristics;
  uint64_t imageBase;
  uint32_t entryRva;
  uint32_t sectionAlignment;
  uint32_t sizeOfImage;
  uint32_t sizeOfHeaders;
  uint32_t relocRva = 0, relocSize = 0;
  std::vector<Section> sections;
};

EFI_STATUS Fail(std::string *error, EFI_STATUS status, const char *why) {
  if (error != nullptr) *error = why;
  return status;
}

// Checks each range before reading from it, so the order of the steps matters. On failure *h may
// be partly filled.
EFI_STATUS ParseHeaders(const uint8_t *f, size_t size, Headers *h, std::string *error) {
  if (!IsPeImage(f, size)) return Fail(error, EFI_UNSUPPORTED, "not a PE image");
  // IsPeImage has shown that the signature and the file header lie inside the file, so the reads
  // up to the optional header are in bounds.
  const uint32_t pe = Get32(f + 0x3C);
  const uint8_t *fh = f + pe + 4;
  if (Get16(fh) != kPeMachineX64) return Fail(error, EFI_UNSUPPORTED, "machine is not x86-64");
  const uint16_t sectionCount = Get16(fh + 2);
  const uint16_t optionalSize = Get16(fh + 16);
  h->fileCharacteristics = Get16(fh + 18);
  const uint64_t optionalAt = uint64_t{pe} + 4 + kFileHeaderSize;
  // Two bytes are enough to read the magic. The full 112 are asked for only after it matches, so
  // another format is reported as unsupported rather than as damaged.
  if (!Within(optionalAt, optionalSize, size) || optionalSize < 2)
    return Fail(error, EFI_LOAD_ERROR, "optional header outside the file");
  const uint8_t *oh = f + optionalAt;
  if (Get16(oh) != kPe32PlusMagic) return Fail(error, EFI_UNSUPPORTED, "not a PE32+ image");
  if (optionalSize < kOptionalHeaderFixedSize) return Fail(error, EFI_LOAD_ERROR, "optional header too short");
  if ((h->fileCharacteristics & kFileExecutableImage) == 0)
    return Fail(error, EFI_UNSUPPORTED, "not an executable image");
  h->entryRva = Get32(oh + 16);
  h->imageBase = Get64(oh + 24);
  h->sectionAlignment = Get32(oh + 32);
  const uint32_t fileAlignment = Get32(oh + 36);
  h->sizeOfImage = Get32(oh + 56);
  h->sizeOfHeaders = Get32(oh + 60);
  h->subsystem = Get16(oh + 68);
  const uint32_t directoryCount = Get32(oh + 108);
  if (h->subsystem != kPeSubsystemEfiApplication && h->subsystem != kPeSubsystemEfiBootServiceDriver &&
      h->subsystem != kPeSubsystemEfiRuntimeDriver)
    return Fail(error, EFI_UNSUPPORTED, "subsystem is not an EFI one");
  // 16 directories need 112 + 16 * 8 = 240 bytes of optional header.
  if (directoryCount > 16 || kOptionalHeaderFixedSize + uint64_t{directoryCount} * 8 > optionalSize)
    return Fail(error, EFI_LOAD_ERROR, "data directories outside the optional header");
  if (!PowerOfTwo(h->sectionAlignment) || !PowerOfTwo(fileAlignment) || fileAlignment > h->sectionAlignment ||
      h->sectionAlignment > (1u << 16))
    return Fail(error, EFI_LOAD_ERROR, "bad section or file alignment");
  if (h->sizeOfImage == 0 || h->sizeOfImage > kMaxImageSize)
    return Fail(error, EFI_LOAD_ERROR, "SizeOfImage is zero or too large");
  const uint64_t sectionsAt = optionalAt + optionalSize;
  const uint64_t sectionsEnd = sectionsAt + uint64_t{sectionCount} * kSectionHeaderSize;
  // Keeping SizeOfHeaders within both the file and the image is what lets LoadPeImage copy the
  // headers without a further check.
  if (sectionCount == 0 || sectionsEnd > h->sizeOfHeaders || h->sizeOfHeaders > size ||
      h->sizeOfHeaders > h->sizeOfImage)
    return Fail(error, EFI_LOAD_ERROR, "section table outside the headers");

  auto directory = [&](unsigned index, uint32_t *rva, uint32_t *length) {
    *rva = *length = 0;
    // A directory the image does not have reads as empty, which the callers take as no imports or
    // no relocations.
    if (index >= directoryCount) return;
    *rva = Get32(oh + kOptionalHeaderFixedSize + index * 8);
    *length = Get32(oh + kOptionalHeaderFixedSize + index * 8 + 4);
  };
  uint32_t importRva, importSize;
  directory(kDirectoryImport, &importRva, &importSize);
  if (importSize != 0) return Fail(error, EFI_UNSUPPORTED, "the image imports from other images");
  directory(kDirectoryBaseReloc, &h->relocRva, &h->relocSize);
  if (h->relocSize != 0 && !Within(h->relocRva, h->relocSize, h->sizeOfImage))
    return Fail(error, EFI_LOAD_ERROR, "relocation directory outside the image");
  // Loaded anywhere but its preferred base: an image that says it cannot move is refused; one
  // without relocations that does not say so has no absolute addresses to fix.
  if ((h->fileCharacteristics & kFileRelocsStripped) != 0)
    return Fail(error, EFI_UNSUPPORTED, "the image cannot move: its base relocations were stripped");

  // Sections: in ascending order, each above the headers and the one before, inside the
  // image, their file data inside the file.
  uint64_t floor = h->sizeOfHeaders;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint8_t *s = f + sectionsAt + uint64_t{i} * kSectionHeaderSize;
    // The offsets are not in ascending order because the file stores VirtualSize before
    // VirtualAddress, the reverse of the struct.
    Section sec{Get32(s + 12), Get32(s + 8), Get32(s + 16), Get32(s + 20), Get32(s + 36)};
    // A virtual size of 0 means the raw size counts. The entry check, the copy and the page
    // protections repeat this rule and must stay in step with it.
    const uint32_t mapped = sec.virtualSize != 0 ? sec.virtualSize : sec.rawSize;
    if (sec.virtualAddress < floor || sec.virtualAddress % h->sectionAlignment != 0 ||
        !Within(sec.virtualAddress, mapped, h->sizeOfImage))
      return Fail(error, EFI_LOAD_ERROR, "section overlaps another or lies outside the image");
    // The file offset is not checked for a section without file data.
    if (sec.rawSize != 0 && !Within(sec.rawOffset, sec.rawSize, size))
      return Fail(error, EFI_LOAD_ERROR, "section data outside the file");
    // The next section must start at or above this. A section at 0x1000 with 0x1800 bytes sets it
    // to 0x2800, so with 0x1000 alignment the next can start at 0x3000. An empty section counts as
    // one byte, so no two sections share an address.
    floor = uint64_t{sec.virtualAddress} + std::max<uint32_t>(mapped, 1);
    h->sections.push_back(sec);
  }
  bool entryInCode = false;
  for (const Section &sec : h->sections) {
    const uint32_t mapped = sec.virtualSize != 0 ? sec.virtualSize : sec.rawSize;
    // The lower bound is tested first so that the subtraction cannot wrap.
    if ((sec.characteristics & kScnMemExecute) != 0 && h->entryRva >= sec.virtualAddress &&
        h->entryRva - sec.virtualAddress < mapped)
      entryInCode = true;
  }
  if (!entryInCode) return Fail(error, EFI_LOAD_ERROR, "entry point outside the image's code");
  return EFI_SUCCESS;
}

// Applies the relocation blocks to the mapped image, moved by `delta` from its preferred base.
EFI_STATUS Relocate(uint8_t *image, const Headers &h, uint64_t delta, std::string *error) {
  const uint8_t *at = image + h.relocRva;
  uint32_t left = h.relocSize;
  // Each block starts with an 8-byte header: page address and block size. An empty directory skips
  // the loop and succeeds.
  while (left >= 8) {
    const uint32_t page = Get32(at);
    const uint32_t blockSize = Get32(at + 4);
    // The minimum of 8 makes every pass move forward, and an even size keeps the 2-byte entries
    // whole.
    if (blockSize < 8 || blockSize > left || blockSize % 2 != 0)
      return Fail(error, EFI_LOAD_ERROR, "relocation block size out of range");
    for (uint32_t e = 8; e < blockSize; e += 2) {
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 on page 0x2000
      // is a DIR64 at 0x2123.
      const uint16_t entry = Get16(at + e);
      const uint16_t type = entry >> 12;
      const uint64_t target = uint64_t{page} + (entry & 0x0FFF);
      // These entries are padding, so their target is not range checked.
      if (type == kRelAbsolute) continue;
      const unsigned width = type == kRelDir64 ? 8 : type == kRelHighLow ? 4 : 0;
      if (width == 0) return Fail(error, EFI_UNSUPPORTED, "unsupported base relocation type");
      if (!Within(target, width, h.sizeOfImage)) return Fail(error, EFI_LOAD_ERROR, "relocation outside the image");
      uint8_t *p = image + target;
      if (width == 8) {
        // Unsigned wraparound makes moves to a lower address work too: preferred base 0x400000 and
        // actual base 0x300000 turn 0x401000 into 0x301000.
        const uint64_t v = Get64(p) + delta;
        std::memcpy(p, &v, 8);
      } else {
        const uint32_t v = Get32(p) + static_cast<uint32_t>(delta);
        std::memcpy(p, &v, 4);
      }
    }
    at += blockSize;
    left -= blockSize;
  }
  // One to seven bytes left over cannot hold a block header.
  if (left != 0) return Fail(error, EFI_LOAD_ERROR, "relocation directory ends inside a block header");
  return EFI_SUCCESS;
}

// Write and execute both bring read access with them. A section with none of the three flags gets
// no access at all.
int Protection(uint32_t characteristics) {
  int prot = PROT_NONE;
  if ((characteristics & kScnMemRead) != 0) prot |= PROT_READ;
  if ((characteristics & kScnMemWrite) != 0) prot |= PROT_READ | PROT_WRITE;
  if ((characteristics & kScnMemExecute) != 0) prot |= PROT_READ | PROT_EXEC;
  return prot;
}

}  // namespace

PeImage::~PeImage() {
  const size_t before = gLoaded.size();
  gLoaded.erase(std::remove(gLoaded.begin(), gLoaded.end(), this), gLoaded.end());
  // An image whose load failed was never in the list, so its destruction does not report that the
  // last image has gone.
  if (before != 0 && gLoaded.empty() && gPresenceHook != nullptr) gPresenceHook(false);
  if (mapping_ != nullptr) munmap(mapping_, mappingSize_);
}

bool IsPeImage(const void *file, size_t size) {
  const auto *f = static_cast<const uint8_t *>(file);
  // 0x40 bytes cover the DOS header, whose last field, at 0x3C, holds the offset of the PE
  // signature.
  if (f == nullptr || size < 0x40 || Get16(f) != kDosMagic) return false;
  const uint32_t pe = Get32(f + 0x3C);
  // The range takes in the 20-byte file header as well as the signature, because ParseHeaders
  // reads it without another check.
  return Within(pe, 4 + kFileHeaderSize, size) && Get32(f + pe) == kPeSignature;
}

EFI_STATUS LoadPeImage(const void *file, size_t size, const std::string &name, std::shared_ptr<PeImage> *image,
                       std::string *error) {
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  // Cleared first, so a failed load cannot leave the caller holding an earlier image.
  image->reset();
  const auto *f = static_cast<const uint8_t *>(file);
  Headers h;
  if (EFI_STATUS status = ParseHeaders(f, size, &h, error); status != EFI_SUCCESS) return status;

  // Page granularity for the protections; more when the sections ask for it.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t alignment = std::max<size_t>(page, h.sectionAlignment);
  // Rounded up to whole pages: with 4 KiB pages, 0x2345 becomes 0x3000.
  const size_t imageSpan = (size_t{h.sizeOfImage} + page - 1) / page * page;
  // Owns the mapping from here on, so every early return below unmaps it through the destructor.
  std::shared_ptr<PeImage> loaded(new PeImage());
  // Spare room for moving the base up to its alignment. mmap returns a page boundary, so with
  // 0x10000 alignment and 0x1000 pages the shift is at most 0xF000.
  loaded->mappingSize_ = imageSpan + alignment - page;
  void *mapping = mmap(nullptr, loaded->mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return Fail(error, EFI_OUT_OF_RESOURCES, "no memory for the image");
  loaded->mapping_ = mapping;
  const uintptr_t base = (reinterpret_cast<uintptr_t>(mapping) + alignment - 1) / alignment * alignment;
  auto *mem = reinterpret_cast<uint8_t *>(base);
  loaded->base_ = mem;
  loaded->size_ = h.sizeOfImage;
  loaded->name_ = name;
  loaded->subsystem_ = h.subsystem;

  std::memcpy(mem, f, h.sizeOfHeaders);
  for (const Section &sec : h.sections) {
    const uint32_t mapped = sec.virtualSize != 0 ? sec.virtualSize : sec.rawSize;
    // Raw data beyond the mapped size is dropped. Where the mapped size is larger, the rest stays
    // zero from the anonymous mapping.
    std::memcpy(mem + sec.virtualAddress, f + sec.rawOffset, std::min(sec.rawSize, mapped));
  }
  // Has to run while all pages are still writable, since relocations may lie in sections that
  // become read-only below.
  if (EFI_STATUS status = Relocate(mem, h, base - h.imageBase, error); status != EFI_SUCCESS) return status;

  // Headers read-only, each section as its flags say. Sections aligned below the page
  // size share pages, which then get what every section on them needs.
  std::vector<int> pages(imageSpan / page, -1);  // -1: headers or a gap between sections
  // max turns the -1 mark into 0 before the OR, because -1 has every bit set and would swallow the
  // flags. Headers that share a page with a section get that section's protection.
  for (const Section &sec : h.sections) {
    const uint32_t mapped = sec.virtualSize != 0 ? sec.virtualSize : sec.rawSize;
    // One past the last page: 0x1800 bytes at 0x1000 give 3, so pages 1 and 2 are marked.
    const size_t last = (size_t{sec.virtualAddress} + mapped + page - 1) / page;
    for (size_t p = sec.virtualAddress / page; p < last; ++p)
      pages[p] = std::max(pages[p], 0) | Protection(sec.characteristics);
  }
  for (int &prot : pages)
    if (prot < 0) prot = PROT_READ;
  // Neighbouring pages with equal protection are changed in one mprotect call.
  for (size_t p = 0; p < pages.size();) {
    size_t run = p + 1;
    while (run < pages.size() && pages[run] == pages[p]) ++run;
    if (mprotect(mem + p * page, (run - p) * page, pages[p]) != 0)
      return Fail(error, EFI_OUT_OF_RESOURCES, "mprotect failed");
    p = run;
  }
  loaded->entry_ = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(mem + h.entryRva);
  // Registered only when nothing can fail any more, and before the hook runs, so FindPeImage
  // already finds the image from inside the hook.
  gLoaded.push_back(loaded.get());
  if (gLoaded.size() == 1 && gPresenceHook != nullptr) gPresenceHook(true);
  *image = std::move(loaded);
  return EFI_SUCCESS;
}

// Mappings do not overlap, so at most one image matches. Contains goes by SizeOfImage, so the
// unused tail of the last page belongs to no image.
const PeImage *FindPeImage(uintptr_t address) {
  for (const PeImage *image : gLoaded)
    if (image->Contains(address)) return image;
  return nullptr;
}

void SetPeImagePresenceHook(void (*hook)(bool anyLoaded)) {
  gPresenceHook = hook;
  // A hook set late learns at once that images are loaded. With none loaded it is not called, and
  // null removes the hook.
  if (hook != nullptr && !gLoaded.empty()) hook(true);
}

}  // namespace sim
