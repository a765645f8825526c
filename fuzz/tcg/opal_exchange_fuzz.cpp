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
EFI_STATUS EFIAPI FuzzStall(UINTN) {
  return EFI_SUCCESS;
}

struct Harness {
  EFI_BOOT_SERVICES boot{};
  EFI_SYSTEM_TABLE system{};
  Harness() {
    boot.Stall = FuzzStall;
    system.BootServices = &boot;
    InitializeDriverLibrary(nullptr, &system);
  }
};

// The drive as the Opal layer sees it: the model, except that a method reply still missing
// after a few polls ends the receive with a device error. Waiting out the full poll limit
// (5000 polls, unit-tested) would spend most of each run on one path.
struct QuietDrive {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL protocol;  // first: the instance is reached from This
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *inner;
  unsigned emptyPolls;
};
constexpr unsigned kMaxEmptyPolls = 4;
constexpr UINT16 kLevel0Specific = 0x0100;  // ComID 1, byte-swapped

EFI_STATUS EFIAPI QuietReceive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                               UINT8 Protocol, UINT16 Specific, UINTN Size, VOID *Buffer, UINTN *Transferred) {
  QuietDrive *drive = reinterpret_cast<QuietDrive *>(This);
  EFI_STATUS status =
      drive->inner->ReceiveData(drive->inner, MediaId, Timeout, Protocol, Specific, Size, Buffer, Transferred);
  const UINT8 *reply = static_cast<const UINT8 *>(Buffer);
  bool waiting = status == EFI_SUCCESS && Protocol == 1 && Specific != kLevel0Specific && Size >= 20 &&
                 (TcgReadBe32(reply + 16) == 0 || TcgReadBe32(reply + 8) != 0);
  if (!waiting) {
    drive->emptyPolls = 0;
    return status;
  }
  return ++drive->emptyPolls > kMaxEmptyPolls ? EFI_DEVICE_ERROR : status;
}

EFI_STATUS EFIAPI QuietSend(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 Protocol,
                            UINT16 Specific, UINTN Size, VOID *Buffer) {
  QuietDrive *drive = reinterpret_cast<QuietDrive *>(This);
  drive->emptyPolls = 0;
  return drive->inner->SendData(drive->inner, MediaId, Timeout, Protocol, Specific, Size, Buffer);
}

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

  QuietDrive drive = {{QuietReceive, QuietSend}, &instance.protocol, 0};
  (void)RunOpalRevertFlow(&drive.protocol, model.Config().baseComId);
  return 0;
}
