// Boot-services memory of one boot: pool and pages as real host allocations, tracked with
// their EFI memory type, with fault injection, usage statistics, a leak report and a secret
// scan that also covers memory already freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/system_table.h"

namespace sim {

struct PoolBlock {
  void *address = nullptr;
  size_t size = 0;  // bytes asked for (pages * 4096 for page allocations)
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  bool pages = false;
  uint64_t sequence = 0;  // 1 for the first allocation of the boot
};

class Pool {
 public:
  static constexpr uint8_t kFillByte = 0xAF;  // fresh allocations are not zero, as on hardware
  static constexpr size_t kPageSize = 4096;

  Pool() = default;
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
  ~Pool();

  // The boot-services calls, with their UEFI parameter rules.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS FreePool(VOID *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE allocType, EFI_MEMORY_TYPE type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);

  // Fault injection; each counts pool and page allocations alike.
  // The nth allocation from now (1 = the next one) fails once with `status`.
  void FailNth(uint64_t n, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  // Every allocation of `type` fails until ClearFaults.
  void FailType(EFI_MEMORY_TYPE type, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  // Every allocation of `size` bytes or more fails until ClearFaults.
  void FailSizeAtLeast(size_t size, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  void ClearFaults();
  uint64_t FailedAllocations() const { return failed_; }

  // Statistics (benchmarks).
  uint64_t AllocationCount() const { return sequence_; }  // attempts, failed ones included
  size_t CurrentBytes() const { return currentBytes_; }
  size_t PeakBytes() const { return peakBytes_; }
  void ResetPeak() { peakBytes_ = currentBytes_; }

  // Live allocations in allocation order.
  std::vector<PoolBlock> Live() const;
  // The live block that contains `address`, if any.
  std::optional<PoolBlock> BlockOf(const void *address) const;
  // FreePool/FreePages calls on memory this pool never handed out (or already freed).
  uint64_t InvalidFrees() const { return invalidFrees_; }

  // True if `bytes` appear in live memory or in what freed memory held when it was freed.
  // The host allocator reuses freed memory, so freed content is looked at as it is freed:
  // blocks up to kArchiveBlockMax bytes (where secrets live) are kept aside for later
  // queries; larger ones (capsule buffers) are not copied, only scanned then for the
  // secrets named by WatchFor, so a large capsule does not double the host memory.
  bool Contains(const void *bytes, size_t size) const;
  void WatchFor(const void *bytes, size_t size);
  static constexpr size_t kArchiveBlockMax = size_t{1} << 20;
  // Bytes of freed content kept for Contains; past the limit the oldest is dropped and
  // ArchiveTruncated() turns true. Default 256 MiB.
  void SetFreedArchiveLimit(size_t bytes) { archiveLimit_ = bytes; }
  bool ArchiveTruncated() const { return archiveTruncated_; }

  void SetObserver(std::function<void(const std::string &)> observer) { observer_ = std::move(observer); }

 private:
  std::optional<EFI_STATUS> InjectedFault(EFI_MEMORY_TYPE type, size_t size);
  void Track(void *address, size_t size, EFI_MEMORY_TYPE type, bool pages);
  void ScanFreed(const PoolBlock &block);
  void Release(std::map<uintptr_t, PoolBlock>::iterator block);
  void Note(const std::string &text) {
    if (observer_) observer_(text);
  }

  std::map<uintptr_t, PoolBlock> live_;
  std::deque<std::vector<uint8_t>> freed_;
  size_t archivedBytes_ = 0;
  size_t archiveLimit_ = size_t{256} << 20;
  bool archiveTruncated_ = false;
  struct Watched {
    std::vector<uint8_t> bytes;
    bool seenFreed = false;
  };
  std::vector<Watched> watched_;
  uint64_t sequence_ = 0;
  uint64_t failed_ = 0;
  uint64_t invalidFrees_ = 0;
  size_t currentBytes_ = 0;
  size_t peakBytes_ = 0;
  std::optional<uint64_t> failAt_;
  EFI_STATUS failAtStatus_ = EFI_OUT_OF_RESOURCES;
  std::map<int, EFI_STATUS> failTypes_;
  std::optional<size_t> failSize_;
  EFI_STATUS failSizeStatus_ = EFI_OUT_OF_RESOURCES;
  std::function<void(const std::string &)> observer_;
};

}  // namespace sim
