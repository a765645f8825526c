// The firmware region HOB loader on arbitrary HOBs: the input is the HOB, in a buffer of
// exactly its size; every record it keeps must lie within the input, and the look-ups must
// read only the copied records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "image_verification/image_verification_dxe.h"
#include "sim/core/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static sim::Platform *platform = new sim::Platform();
  platform->Activate();
  InitializeDriverLibrary(platform->CoreImageHandle(), platform->SystemTable());
  mImageVerification = {};
  std::vector<uint8_t> hob(data, data + size);
  const EFI_STATUS status = ReadFirmwareRegionHob(hob.empty() ? nullptr : hob.data(), hob.size());
  const FIRMWARE_REGION_TABLE &table = mImageVerification.Regions;
  if (status == EFI_SUCCESS) {
    if (table.Count != 0 && (table.Records == nullptr || table.RecordSize < FIRMWARE_REGION_RECORD_MIN_SIZE))
      std::abort();
    if (table.Count * (table.RecordSize + 8) > size) std::abort();
    EFI_GUID name = {};
    if (size >= 64) std::memcpy(&name, data + 48, sizeof name);
    (void)FindRegionByName(&name);
    (void)FindRegionByAddress(size >= 72 ? data[64] : 0);
  } else if (table.Count != 0 || table.Records != nullptr) {
    std::abort();
  }
  if (table.Records != nullptr) FreePool(table.Records);
  mImageVerification = {};
  return 0;
}
