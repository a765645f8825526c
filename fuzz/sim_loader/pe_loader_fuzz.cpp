// The simulator's PE/COFF loader on arbitrary files: images come from capsules, disks and
// command lines. A load either fails with a status or maps an image that lies wholly inside
// its mapping; nothing is read outside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "sim/loader/pe_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::shared_ptr<sim::PeImage> image;
  const EFI_STATUS status = sim::LoadPeImage(data, size, "fuzz", &image);
  if ((status == EFI_SUCCESS) != (image != nullptr)) std::abort();
  if (image != nullptr) {
    const auto entry = reinterpret_cast<uintptr_t>(image->Entry());
    if (!image->Contains(entry) || sim::FindPeImage(entry) != image.get()) std::abort();
  }
  return 0;
}
