// The unit information HOB as the earlier boot phase may hand it over: any length, any
// bytes, with any value of the selector PCD. The ready-to-boot handler must stay inside
// the HOB data and set PCD 470 exactly when an in-bounds unit is active.
// Input: selector byte, 16-bit little-endian data length, then the bytes that fill the
// data, repeated as needed, so that short inputs reach the flags of both units and every
// length around them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/lib/uefi_lib.h"
#include "common/uefi/hob.h"
#include "common/uefi/protocols/pcd.h"
#include "setup_data/setup_data_dxe.h"
#include "sim/core/platform.h"
#include "sim/hob/hob_builder.h"
#include "sim/pcd/pcd_database.h"

namespace {

constexpr EFI_GUID kUnitInformationHob = {0x9b2071d4, 0xb054, 0x4e0c, {0x8d, 0x09, 0x11, 0xcf, 0x8b, 0x9f, 0x03, 0x23}};
constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID kPcdGuid = PCD_PROTOCOL_GUID;
constexpr size_t kMaxData = 0xFFF0 - sizeof(EFI_HOB_GUID_TYPE);

bool UnitActive(const std::vector<uint8_t> &data, size_t flagA) {
  return flagA + 64 < data.size() && data[flagA] != 0 && data[flagA + 64] == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  if (size < 3) return 0;
  const uint8_t selector = bytes[0];
  const size_t length = std::min<size_t>(bytes[1] | size_t{bytes[2]} << 8, kMaxData);
  const uint8_t *fill = bytes + 3;
  const size_t fillSize = size - 3;
  std::vector<uint8_t> data(length, 0);
  for (size_t i = 0; fillSize != 0 && i < length; ++i) data[i] = fill[i % fillSize];

  sim::Platform platform;
  sim::PcdDatabase pcds;
  pcds.Define(200, sim::PcdType::U8, selector);
  pcds.Define(470, sim::PcdType::Bool, 0);
  pcds.Activate();
  EFI_HANDLE handle = nullptr;
  if (platform.InstallProtocolInterface(&handle, &kPcdGuid, EFI_NATIVE_INTERFACE, sim::PcdDatabase::Protocol()) !=
      EFI_SUCCESS)
    __builtin_trap();
  sim::HobList hobs = sim::HobListBuilder().AddGuid(kUnitInformationHob, data).Build();
  if (platform.InstallConfigurationTable(&kHobListGuid, hobs.Data()) != EFI_SUCCESS) __builtin_trap();
  InitializeDriverLibrary(nullptr, platform.SystemTable());

  if (ReadyToBootHandler() != EFI_SUCCESS) __builtin_trap();

  // The builder pads GUID HOB data with zeros to a multiple of 8; the handler sees those too.
  data.resize((sizeof(EFI_HOB_GUID_TYPE) + data.size() + 7) / 8 * 8 - sizeof(EFI_HOB_GUID_TYPE), 0);
  const bool expected =
      (selector == 2 || selector == 3 || selector == 4) && (UnitActive(data, 0xEE) || UnitActive(data, 0x229));
  if ((*pcds.Get(470) != 0) != expected) __builtin_trap();
  pcds.Deactivate();
  return 0;
}
