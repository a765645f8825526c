// The simulator's PE/COFF image loader, as a DXE core has one: it checks that a file is a
// PE32+ EFI image for x86-64 (machine, subsystem, headers, section table), maps its sections
// into fresh host memory, applies its base relocations, gives each section the page
// protection its flags ask for, and hands back the entry point. Each load is a new mapping,
// so an image's data starts as built and its zero-filled state is zero at every load.
//
// Statuses, as LoadImage returns them: EFI_UNSUPPORTED for a file that is not a PE image or
// is one this platform does not run (another machine, a non-EFI subsystem, imports, a base
// relocation type other than DIR64/HIGHLOW); EFI_LOAD_ERROR for a PE image whose headers,
// sections or relocations are inconsistent or reach outside the file or the image;
// EFI_OUT_OF_RESOURCES when the memory cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/uefi/system_table.h"

namespace sim {

inline constexpr uint16_t kPeMachineX64 = 0x8664;
inline constexpr uint16_t kPeSubsystemEfiApplication = 10;
inline constexpr uint16_t kPeSubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t kPeSubsystemEfiRuntimeDriver = 12;

// One loaded image; the mapping lives as long as the object.
class PeImage {
 public:
  PeImage(const PeImage &) = delete;
  PeImage &operator=(const PeImage &) = delete;
  ~PeImage();

  const std::string &Name() const { return name_; }
  void *Base() const { return base_; }
  size_t Size() const { return size_; }
  uint16_t Subsystem() const { return subsystem_; }
  EFI_IMAGE_ENTRY_POINT Entry() const { return entry_; }
  // Whether `address` lies inside this image.
  bool Contains(uintptr_t address) const {
    return address >= reinterpret_cast<uintptr_t>(base_) && address - reinterpret_cast<uintptr_t>(base_) < size_;
  }

 private:
  friend EFI_STATUS LoadPeImage(const void *file, size_t size, const std::string &name, std::shared_ptr<PeImage> *image,
                                std::string *error);
  PeImage() = default;

  std::string name_;
  void *mapping_ = nullptr;  // what mmap returned (may start below base_ for alignment)
  size_t mappingSize_ = 0;
  void *base_ = nullptr;
  size_t size_ = 0;
  uint16_t subsystem_ = 0;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
};

// True when the buffer starts like a PE image (DOS stub pointing at a PE signature). The
// buffers of other loaders (the simulator's scripted drivers) never do.
bool IsPeImage(const void *file, size_t size);

// Loads the image; on failure *image stays null and *error (if given) says why.
[[nodiscard]] EFI_STATUS LoadPeImage(const void *file, size_t size, const std::string &name,
                                     std::shared_ptr<PeImage> *image, std::string *error = nullptr);

// The loaded image whose mapping holds `address`, or null. Used to tell an image's own
// instructions from the host's (hardware accesses of image code are the simulator's to
// answer). Safe to call from a synchronous signal handler on the loading thread.
const PeImage *FindPeImage(uintptr_t address);

// Called with true when the first image is loaded and with false when the last one goes.
void SetPeImagePresenceHook(void (*hook)(bool anyLoaded));

}  // namespace sim
