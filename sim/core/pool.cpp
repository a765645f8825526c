/*
 * Serves pool and page requests from the host heap and records each success in one map keyed by
 * start address, which frees, lookups and content searches all consult. A request passes its
 * argument checks, then the fault injector, which numbers it, then the host allocator, and is
 * finally tracked. Releasing a block scans its bytes before the memory goes back, so a search can
 * still find data that was freed without being wiped.
 */
#include "sim/core/pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace sim {
namespace {

// Types a caller may allocate: the UEFI-defined data and code types, and the OEM and OS
// ranges; free memory types are no allocation type.
bool IsAllocatableType(EFI_MEMORY_TYPE type) {
  const auto t = static_cast<uint32_t>(type);
  if (t >= 0x70000000u) return true;
  if (t >= EfiMaxMemoryType) return false;
  return type != EfiConventionalMemory && type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

// An empty needle counts as found, even in an empty haystack.
bool Search(const uint8_t *haystack, size_t size, const void *needle, size_t needleSize) {
  if (needleSize == 0 || size < needleSize) return needleSize == 0;
  return memmem(haystack, size, needle, needleSize) != nullptr;
}

}  // namespace

Pool::~Pool() {
  for (auto &[address, block] : live_) std::free(block.address);
}

// Numbers the request even if it then fails, so sequence numbers of live blocks can have gaps. The
// Nth-request fault fires once and outranks the type fault, which outranks the size fault; those
// two stay until cleared.
std::optional<EFI_STATUS> Pool::InjectedFault(EFI_MEMORY_TYPE type, size_t size) {
  ++sequence_;
  std::optional<EFI_STATUS> fault;
  if (failAt_ && *failAt_ == sequence_) {
    fault = failAtStatus_;
    failAt_.reset();
  }
  if (auto it = failTypes_.find(static_cast<int>(type)); !fault && it != failTypes_.end()) fault = it->second;
  if (!fault && failSize_ && size >= *failSize_) fault = failSizeStatus_;
  if (fault) {
    ++failed_;
    Note("allocation #" + std::to_string(sequence_) + " of " + std::to_string(size) + " bytes failed (injected)");
  }
  return fault;
}

// Relies on InjectedFault having just advanced sequence_ for this request. The fill pattern keeps
// callers from finding zeroed memory by luck.
void Pool::Track(void *address, size_t size, EFI_MEMORY_TYPE type, bool pages) {
  std::memset(address, kFillByte, size);
  live_[reinterpret_cast<uintptr_t>(address)] = PoolBlock{address, size, type, pages, sequence_};
  currentBytes_ += size;
  if (currentBytes_ > peakBytes_) peakBytes_ = currentBytes_;
}

void Pool::ScanFreed(const PoolBlock &block) {
  if (block.size <= kArchiveBlockMax) {
    const auto *bytes = static_cast<const uint8_t *>(block.address);
    freed_.emplace_back(bytes, bytes + block.size);
    archivedBytes_ += block.size;
    // Evicts oldest first: with a limit of 100 and blocks of 60 and 30 archived, freeing 20 makes
    // 110, so the 60 goes and 50 remain.
    while (archivedBytes_ > archiveLimit_ && !freed_.empty()) {
      archivedBytes_ -= freed_.front().size();
      freed_.pop_front();
      archiveTruncated_ = true;
    }
  }
  for (Watched &w : watched_) {
    if (!w.seenFreed)
      w.seenFreed = Search(static_cast<const uint8_t *>(block.address), block.size, w.bytes.data(), w.bytes.size());
  }
}

// Copies the pattern; only blocks released after this call are checked for it.
void Pool::WatchFor(const void *bytes, size_t size) {
  const auto *b = static_cast<const uint8_t *>(bytes);
  watched_.push_back(Watched{std::vector<uint8_t>(b, b + size), false});
}

void Pool::Release(std::map<uintptr_t, PoolBlock>::iterator block) {
  // Must come before the free, since it reads the block's contents.
  ScanFreed(block->second);
  currentBytes_ -= block->second.size;
  std::free(block->second.address);
  live_.erase(block);
}

EFI_STATUS Pool::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (buffer == nullptr || !IsAllocatableType(type)) return EFI_INVALID_PARAMETER;
  if (auto fault = InjectedFault(type, size)) {
    *buffer = nullptr;
    return *fault;
  }
  // Host limits stand in for the machine's memory size.
  if (size > (size_t{1} << 40)) return EFI_OUT_OF_RESOURCES;
  // malloc(0) may return null, which would look like exhaustion; one byte gives an empty block its
  // own address, though it is recorded with size 0.
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  Track(p, size, type, false);
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Pool::FreePool(VOID *buffer) {
  auto it = live_.find(reinterpret_cast<uintptr_t>(buffer));
  if (buffer == nullptr || it == live_.end() || it->second.pages) {
    ++invalidFrees_;
    Note("FreePool of memory that is no live pool block");
    return EFI_INVALID_PARAMETER;
  }
  Release(it);
  return EFI_SUCCESS;
}

EFI_STATUS Pool::AllocatePages(EFI_ALLOCATE_TYPE allocType, EFI_MEMORY_TYPE type, UINTN pages,
                               EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || allocType >= MaxAllocateType || !IsAllocatableType(type)) return EFI_INVALID_PARAMETER;
  // Dividing the maximum keeps the multiplication below from wrapping.
  if (pages == 0 || pages > std::numeric_limits<size_t>::max() / kPageSize) return EFI_OUT_OF_RESOURCES;
  const size_t size = pages * kPageSize;
  if (allocType == AllocateAddress) {
    // Host memory cannot be placed at a chosen address.
    Note("AllocatePages at a fixed address is not available");
    return EFI_NOT_FOUND;
  }
  if (auto fault = InjectedFault(type, size)) return *fault;
  if (size > (size_t{1} << 40)) return EFI_OUT_OF_RESOURCES;
  void *p = std::aligned_alloc(kPageSize, size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  const auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
  // On input *memory is the highest address the last byte may have: 0x2000 bytes at 0x10000 end at
  // 0x11FFF, so a limit of 0x11FFF passes and 0x11000 fails.
  if (allocType == AllocateMaxAddress && address + size - 1 > *memory) {
    std::free(p);
    return EFI_OUT_OF_RESOURCES;
  }
  Track(p, size, type, true);
  *memory = address;
  return EFI_SUCCESS;
}

// Takes back whole allocations only: the start address and page count must both match.
EFI_STATUS Pool::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if ((memory & (kPageSize - 1)) != 0) return EFI_INVALID_PARAMETER;
  auto it = live_.find(static_cast<uintptr_t>(memory));
  if (it == live_.end() || !it->second.pages || pages > std::numeric_limits<size_t>::max() / kPageSize ||
      it->second.size != pages * kPageSize) {
    ++invalidFrees_;
    Note("FreePages of memory that is no live page allocation of that size");
    return EFI_NOT_FOUND;
  }
  Release(it);
  return EFI_SUCCESS;
}

void Pool::FailNth(uint64_t n, EFI_STATUS status) {
  if (n == 0) return;
  // Counts from now: after 5 requests, n = 2 fails the 7th. A later call replaces a pending one.
  failAt_ = sequence_ + n;
  failAtStatus_ = status;
}

void Pool::FailType(EFI_MEMORY_TYPE type, EFI_STATUS status) {
  failTypes_[static_cast<int>(type)] = status;
}

void Pool::FailSizeAtLeast(size_t size, EFI_STATUS status) {
  failSize_ = size;
  failSizeStatus_ = status;
}

void Pool::ClearFaults() {
  failAt_.reset();
  failTypes_.clear();
  failSize_.reset();
}

std::vector<PoolBlock> Pool::Live() const {
  std::vector<PoolBlock> blocks;
  for (const auto &[address, block] : live_) blocks.push_back(block);
  // The map is ordered by address; sorting restores allocation order.
  std::sort(blocks.begin(), blocks.end(),
            [](const PoolBlock &a, const PoolBlock &b) { return a.sequence < b.sequence; });
  return blocks;
}

std::optional<PoolBlock> Pool::BlockOf(const void *address) const {
  const auto a = reinterpret_cast<uintptr_t>(address);
  // Finds the first block starting above the address, so the one before it is the only candidate.
  // With blocks at 0x1000 (0x20 bytes) and 0x2000, 0x1010 steps back to 0x1000 and matches, while
  // 0x1020 is past its end.
  auto it = live_.upper_bound(a);
  if (it == live_.begin()) return std::nullopt;
  --it;
  if (a >= it->first && a < it->first + (it->second.size == 0 ? 1 : it->second.size)) return it->second;
  return std::nullopt;
}

bool Pool::Contains(const void *bytes, size_t size) const {
  for (const auto &[address, block] : live_)
    if (Search(static_cast<const uint8_t *>(block.address), block.size, bytes, size)) return true;
  for (const auto &freed : freed_)
    if (Search(freed.data(), freed.size(), bytes, size)) return true;
  // Watched patterns still answer after the archive dropped their block, but only for exactly the
  // same bytes and length.
  for (const Watched &w : watched_)
    if (w.seenFreed && w.bytes.size() == size && std::memcmp(w.bytes.data(), bytes, size) == 0) return true;
  return false;
}

}  // namespace sim
