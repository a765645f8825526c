// IDENTIFY DEVICE and Identify Controller data as a drive reports them, taken from the input
// (512 bytes, then 4096 bytes, then the controller's PCI vendor, device, subsystem vendor and
// subsystem IDs): the ATA and NVMe passes run on it against otherwise well-behaved drives.
#include <cstring>

#include "fuzz/erase/erase_fuzz_machine.h"
#include "secure_erase/ata_erase.h"
#include "secure_erase/nvme_erase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  erase_fuzz::Input input{data, size};
  uint8_t identify[ATA_IDENTIFY_SIZE];
  input.Fill(identify, sizeof(identify));
  auto controller = std::make_shared<std::vector<uint8_t>>(NVME_IDENTIFY_CONTROLLER_SIZE);
  input.Fill(controller->data(), controller->size());
  (void)AtaEraseUnitTimeout(identify);
  (void)NvmeEraseMethod(0x8086, 0x2522, 0x8086, 0x3807, controller->data());

  sim::nvme::NvmeControllerConfig config;
  config.pci.vendorId = static_cast<uint16_t>(input.Byte() | input.Byte() << 8);
  config.pci.deviceId = static_cast<uint16_t>(input.Byte() | input.Byte() << 8);
  config.pci.subsystemVendorId = static_cast<uint16_t>(input.Byte() | input.Byte() << 8);
  config.pci.subsystemId = static_cast<uint16_t>(input.Byte() | input.Byte() << 8);
  const bool remote = (input.Byte() & 1) != 0;
  erase_fuzz::FuzzMachine machine(config);
  for (auto *drive : {machine.secured.get(), machine.plain.get()}) {
    drive->Faults().reply = [&](uint8_t command, uint8_t *in, uint32_t length) -> std::optional<EFI_STATUS> {
      if (command != sim::ata::cmd::kIdentifyDevice || in == nullptr) return std::nullopt;
      std::memcpy(in, identify, length < sizeof(identify) ? length : sizeof(identify));
      return EFI_SUCCESS;
    };
  }
  machine.nvme->Faults().reply = [&](const sim::nvme::NvmeCommandRecord &record, uint8_t *buffer,
                                     uint32_t length) -> std::optional<uint8_t> {
    if (record.opcode != NVME_ADMIN_IDENTIFY || buffer == nullptr) return std::nullopt;
    std::memcpy(buffer, controller->data(), length < controller->size() ? length : controller->size());
    return sim::nvme::sc::kSuccess;
  };
  machine.Run(remote, data, size);
  return 0;
}
