// The device path walks of the security driver on arbitrary paths: the origin classifier
// (with a firmware volume, a PCI function, block media and a load-file handle to find), and
// the trusted-volume walk over a volume whose own path is the input. The first input byte
// picks the walk; the path is the rest, in a buffer of exactly its size, and only a path
// that ends within it is handed over (as the DXE core hands only whole paths).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/lib/device_path_lib.h"
#include "common/lib/uefi_lib.h"
#include "image_verification/image_verification_dxe.h"
#include "sim/core/platform.h"
#include "sim/devices/disk/boot_options.h"
#include "sim/devices/image_sources/image_sources.h"

namespace {

constexpr EFI_GUID kVolumeName = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
constexpr EFI_GUID kBuiltInLoadFile = {0x5023b95c, 0xdb26, 0x429b, {0xa6, 0x48, 0xbd, 0x47, 0x66, 0x4c, 0x80, 0x12}};
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

struct World {
  sim::Platform platform;
  sim::FirmwareVolume volume{"fv", kVolumeName};
  sim::OptionRomDevice rom{"rom", sim::DevicePathBuilder().PciRoot(0).Pci(2, 0).Build(),
                           EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM};
  sim::BlockMedia disk{"disk", sim::DevicePathBuilder().PciRoot(0).Pci(0x17, 0).Sata(0).Build(), false, false, true};
  sim::LoadFileSource builtIn{"built-in", sim::Concat({sim::VendorMediaNode(kBuiltInLoadFile), sim::EndNode()})};
  std::vector<uint8_t> regionHob;

  World() {
    InitializeDriverLibrary(platform.CoreImageHandle(), platform.SystemTable());
    mImageVerification = {};
    for (sim::ImageSource *source : std::initializer_list<sim::ImageSource *>{&volume, &rom, &disk, &builtIn})
      if (source->Install(platform) != EFI_SUCCESS) std::abort();
    // Regions for the volume's name and for low memory, so that both look-ups find one.
    regionHob.assign(40 + 2 * 48, 0);
    const uint16_t length = static_cast<uint16_t>(regionHob.size());
    regionHob[0] = EFI_HOB_TYPE_GUID_EXTENSION;
    regionHob[2] = static_cast<uint8_t>(length);
    regionHob[3] = static_cast<uint8_t>(length >> 8);
    regionHob[28] = 40;
    regionHob[32] = 48;
    std::memcpy(&regionHob[48], &kVolumeName, sizeof kVolumeName);
    regionHob[48 + 36 + 1] = 0x02;  // trusted
    regionHob[96 + 28] = 0xFF;      // Base 0, Size 0xFF
    if (ReadFirmwareRegionHob(regionHob.data(), regionHob.size()) != EFI_SUCCESS) std::abort();
    OnVolumeInstalled(nullptr, nullptr);
  }
};

World &TheWorld() {
  static World *world = new World();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  World &world = TheWorld();
  world.platform.Activate();
  std::vector<uint8_t> bytes(data + 1, data + size);
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
  if (bytes.empty() || GetDevicePathSizeBounded(path, bytes.size()) == 0) return 0;
  if (data[0] % 2 == 0) {
    const IMAGE_ORIGIN origin = ClassifyImageOrigin(path);
    if (origin > ORIGIN_FIXED_MEDIA) std::abort();
  } else {
    // A volume whose device path is the input: the region walk and the extraction look-ups.
    EFI_HANDLE handle = nullptr;
    if (world.platform.InstallProtocolInterface(&handle, &kDevicePathGuid, EFI_NATIVE_INTERFACE, path) != EFI_SUCCESS)
      return 0;
    (void)IsTrustedVolume(handle);
    (void)world.platform.UninstallProtocolInterface(handle, &kDevicePathGuid, path);
  }
  return 0;
}
