// The Opal layer against a TPer whose every reply (method replies, the protocol list and
// Level 0 Discovery) is taken, 512 bytes at a time, from the fuzzer's input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "common/lib/uefi_lib.h"
#include "fuzz/tcg/opal_flow.h"
#include "sim/devices/tper/tper_device.h"

namespace {

// Stall is all the Opal layer asks of boot services; time only needs to pass in name.
EFI_STATUS EFIAPI FuzzStall(UINTN) { return EFI_SUCCESS; }

struct Harness {
  EFI_BOOT_SERVICES boot{};
  EFI_SYSTEM_TABLE system{};
  Harness() {
    boot.Stall = FuzzStall;
    system.BootServices = &boot;
    InitializeDriverLibrary(nullptr, &system);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness harness;
  sim::tper::TperModel model;
  model.MakeLocked(sim::tper::Bytes(std::begin(kOpalFlowPassword), std::end(kOpalFlowPassword)));
  size_t offset = 0;
  model.Faults().replyOverride = [&](const std::string &) -> std::optional<sim::tper::Bytes> {
    if (offset >= size) {
      // Out of input: the drive goes silent so that the run ends quickly.
      model.Faults().sendStatus = EFI_DEVICE_ERROR;
      model.Faults().receiveStatus = EFI_DEVICE_ERROR;
      return std::nullopt;
    }
    size_t n = size - offset < TCG_BUFFER_SIZE ? size - offset : TCG_BUFFER_SIZE;
    sim::tper::Bytes reply(data + offset, data + offset + n);
    offset += n;
    return reply;
  };
  sim::tper::StorageSecurityInstance instance;
  sim::tper::InitStorageSecurity(instance, model);

  (void)RunOpalRevertFlow(&instance.protocol, model.Config().baseComId);
  return 0;
}
