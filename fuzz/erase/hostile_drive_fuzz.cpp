// Drives that answer every command as the input says: for each ATA or NVMe command one
// byte picks the completion (the drive's own, an error, a timeout, success without doing
// anything, or success with input bytes as the returned data). The passes must end, with a
// status, without reading outside their buffers and without leaving a secret behind.
#include <cstring>

#include "fuzz/erase/erase_fuzz_machine.h"

namespace {

enum Completion : uint8_t { kModel, kError, kTimeout, kEmptySuccess, kDataSuccess, kCount };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  erase_fuzz::Input input{data, size};
  const bool remote = (input.Byte() & 1) != 0;
  sim::nvme::NvmeControllerConfig config;
  config.namespaces = sim::nvme::NvmeControllerConfig::Namespaces(2);
  config.fna = input.Byte();
  erase_fuzz::FuzzMachine machine(config);

  auto pick = [&]() { return input.Empty() ? kModel : static_cast<Completion>(input.Byte() % kCount); };
  for (auto *drive : {machine.secured.get(), machine.plain.get()}) {
    drive->Faults().reply = [&](uint8_t command, uint8_t *in, uint32_t length) -> std::optional<EFI_STATUS> {
      switch (pick()) {
        case kModel:
          return std::nullopt;
        case kError:
          return EFI_DEVICE_ERROR;
        case kTimeout:
          return EFI_TIMEOUT;
        case kEmptySuccess:
          return EFI_SUCCESS;
        default:
          if (in != nullptr) input.Fill(in, length);
          return EFI_SUCCESS;
      }
    };
  }
  machine.nvme->Faults().reply = [&](const sim::nvme::NvmeCommandRecord &, uint8_t *buffer,
                                     uint32_t length) -> std::optional<uint8_t> {
    switch (pick()) {
      case kModel:
        return std::nullopt;
      case kError:
        return sim::nvme::sc::kInvalidField;
      case kTimeout:
        return sim::nvme::sc::kInvalidNamespace;
      case kEmptySuccess:
        return sim::nvme::sc::kSuccess;
      default:
        if (buffer != nullptr) input.Fill(buffer, length);
        return sim::nvme::sc::kSuccess;
    }
  };
  machine.Run(remote, data, size);
  return 0;
}
