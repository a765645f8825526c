// PeCoffLoaderGetImageInfo on arbitrary bytes: every read goes through a bounded read
// function over a buffer of exactly the input, and what it reports must fit the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/lib/pe_coff_lib.h"

namespace {

struct ImageBuffer {
  const uint8_t *data;
  size_t size;
};

EFI_STATUS EFIAPI ReadBuffer(VOID *handle, UINTN offset, UINTN *readSize, VOID *buffer) {
  const auto *image = static_cast<const ImageBuffer *>(handle);
  if (offset >= image->size || *readSize > image->size - offset) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, image->data + offset, *readSize);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  ImageBuffer image{bytes.data(), bytes.size()};
  PE_COFF_LOADER_IMAGE_CONTEXT context = {};
  context.Handle = &image;
  context.ImageRead = ReadBuffer;
  const EFI_STATUS status = PeCoffLoaderGetImageInfo(&context);
  if (status == EFI_SUCCESS) {
    if (context.ImageError != IMAGE_ERROR_SUCCESS || context.ImageSize == 0) std::abort();
    if (context.EntryPoint >= context.ImageSize + (context.IsTeImage ? 0x10000u : 0u)) std::abort();
    if (context.PeCoffHeaderOffset >= size || context.SizeOfHeaders > size) std::abort();
  } else if (status != EFI_UNSUPPORTED || context.ImageError == IMAGE_ERROR_SUCCESS) {
    std::abort();
  }
  return 0;
}
