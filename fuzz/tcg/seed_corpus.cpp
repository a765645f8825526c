// Writes the fuzz seed corpora from the TPer model: each reply of a full unlock, MSID read
// and revert on its own (tcg_decoder), and all of them in order as one input (tcg_opal).
// Usage: tcg_seed_corpus <decoder dir> <opal dir>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/lib/uefi_lib.h"
#include "fuzz/tcg/opal_flow.h"
#include "sim/devices/tper/tper_device.h"

namespace {

EFI_STATUS EFIAPI SeedStall(UINTN) {
  return EFI_SUCCESS;
}

void Write(const std::string &path, const sim::tper::Bytes &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <decoder corpus dir> <opal corpus dir>\n", argv[0]);
    return 2;
  }
  EFI_BOOT_SERVICES boot{};
  boot.Stall = SeedStall;
  EFI_SYSTEM_TABLE system{};
  system.BootServices = &boot;
  InitializeDriverLibrary(nullptr, &system);

  sim::tper::TperConfig config;
  config.dataRemoval = true;
  config.removalSupported = 0x05, config.removalFormats = 0x04, config.removalTimes = {10, 0, 3, 0, 0, 0};
  config.activeRemovalMechanism = 2;
  sim::tper::TperModel model(config);
  model.MakeLocked(sim::tper::Bytes(std::begin(kOpalFlowPassword), std::end(kOpalFlowPassword)));
  sim::tper::Bytes all;
  int count = 0;
  model.SetReplyTap([&](const std::string &what, const sim::tper::Bytes &reply) {
    sim::tper::Bytes padded = reply;
    padded.resize(TCG_BUFFER_SIZE, 0);
    Write(std::string(argv[1]) + "/" + std::to_string(count++) + "-" + what, padded);
    all.insert(all.end(), padded.begin(), padded.end());
  });
  sim::tper::StorageSecurityInstance instance;
  sim::tper::InitStorageSecurity(instance, model);

  bool ok = RunOpalRevertFlow(&instance.protocol, 0);
  Write(std::string(argv[2]) + "/revert-flow", all);
  std::printf("%d replies, flow %s\n", count, ok ? "succeeded" : "failed");
  return ok ? 0 : 1;
}
