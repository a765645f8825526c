// Writes the seed corpora of the capsule fuzz targets from the capsule builder:
//   capsule_fuzz_seeds <corpus root>   (creates fuzz_capsule_memory/, fuzz_capsule_file/,
//                                       fuzz_device_path_text/)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/capsule/capsule_fuzz_harness.h"
#include "sim/capsule_builder/capsule_builder.h"

namespace {

// Creates missing parent directories and replaces a file of the same name, so a second run
// rewrites the seeds in place.
void Write(const std::filesystem::path &directory, const std::string &name, const std::vector<uint8_t> &bytes) {
  std::filesystem::create_directories(directory);
  std::ofstream out(directory / name, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The image type is the one the harness gives its FMP devices, so a seed can match a device there.
// The fill bytes are arbitrary; a vendorCode of 0 leaves that part empty.
sim::FmpPayload Payload(uint32_t version, uint64_t instance, size_t imageSize, size_t vendorCode) {
  sim::FmpPayload payload;
  payload.headerVersion = version;
  payload.imageTypeId = capsule_fuzz::ImageType();
  payload.hardwareInstance = instance;
  payload.image.assign(imageSize, 0x5A);
  payload.vendorCode.assign(vendorCode, 0xC0);
  return payload;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
    return 2;
  }
  std::filesystem::path root = argv[1];
  // Each name becomes a file name. The values mirror the harness: instance 5 with 4 vendor code
  // bytes fits its second FMP device, driver id 1 is the one it registers, and the last capsule
  // carries its handler's GUID.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> capsules = {
      {"one_payload", sim::FmpCapsuleBuilder().AddPayload(Payload(2, 0, 64, 0)).Build()},
      {"vendor_code_hw5", sim::FmpCapsuleBuilder().AddPayload(Payload(3, 5, 48, 4)).Build()},
      {"driver_and_two_payloads", sim::FmpCapsuleBuilder()
                                      .AddDriver(sim::BuildDriverImage(1, 48))
                                      .AddPayload(Payload(2, 0, 32, 0))
                                      .AddPayload(Payload(1, 0, 40, 0))
                                      .Build()},
      {"wrapped", sim::BuildWrapperCapsule(sim::capsule_guids::kWrappers[3],
                                           sim::FmpCapsuleBuilder().AddPayload(Payload(2, 0, 16, 0)).Build())},
      {"vendor_capsule", sim::BuildPlainCapsule(capsule_fuzz::VendorCapsule(), std::vector<uint8_t>(24, 7))},
  };
  // Both targets pass their input to ProcessCapsule and differ only in the file name and memory
  // flag, so the same bytes serve both.
  for (const auto &[name, bytes] : capsules) {
    Write(root / "fuzz_capsule_memory", name, bytes);
    Write(root / "fuzz_capsule_file", name, bytes);
  }
  // The hard drive node is written out by hand, so its length must be right: {42, 0} is 42 in
  // little-endian order.
  Write(root / "fuzz_device_path_text", "disk_partition_file",
        sim::DevicePathBuilder()
            .PciRoot(0)
            .Pci(0x17, 0)
            .Sata(0)
            .HardDrive(HARDDRIVE_DEVICE_PATH{{4, 1, {42, 0}}, 1, 2048, 4096, {1, 2, 3}, 2, 2})
            .FilePath(u"\\EFI\\UpdateCapsule")
            .Build());
  // The third argument is the whole node length, 4 header bytes included: 12 data bytes give 16,
  // none give 4, two give 6. Type 0x7F with subtype 1 ends one instance without ending the path,
  // so the type 9 node starts a second.
  Write(root / "fuzz_device_path_text", "generic_and_instances",
        sim::DevicePathBuilder()
            .RawNode(3, 0x17, 16, std::vector<uint8_t>(12, 1))
            .RawNode(0x7F, 1, 4)
            .RawNode(9, 9, 6, std::vector<uint8_t>{1, 2})
            .Build());
  return 0;
}
