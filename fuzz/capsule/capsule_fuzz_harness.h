// A machine for feeding capsules straight to ProcessCapsule: one boot, kept for the whole
// run, with an ESP named by the boot options (so memory capsules get their backup copy),
// FMP instances of the seed image types (one with hardware instance 5), a capsule-carried
// driver (id 1) that installs an FMP instance, a display, and a handler under a vendor GUID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_processing.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "sim/devices/capsule/capsule_devices.h"
#include "sim/devices/disk/boot_options.h"
#include "sim/devices/disk/disk.h"
#include "sim/devices/fmp/fmp_device.h"
#include "sim/devices/fs/file_system.h"
#include "sim/machine/machine.h"

namespace capsule_fuzz {

inline EFI_GUID ImageType() {
  return sim::TestGuid(0xF022);
}
inline EFI_GUID VendorCapsule() {
  return sim::TestGuid(0xF0C0);
}

class Harness {
 public:
  Harness() {
    esp_ = std::make_shared<sim::MemoryFileSystem>();
    sim::DiskConfig disk;
    sim::PartitionConfig partition;
    partition.sizeLba = 204800;
    partition.uniqueGuid = sim::TestGuid(0xE5);
    partition.fileSystem = esp_;
    disk.partitions.push_back(partition);
    auto diskDevice = std::make_shared<sim::Disk>(disk);
    machine_.AddDevice(diskDevice);
    std::vector<uint8_t> path = sim::DevicePathBuilder().HardDrive(diskDevice->PartitionNode(1)).Build();
    sim::PutBootOption(machine_.Variables(), 1, sim::MakeLoadOption(u"ESP", path));
    sim::PutBootOrder(machine_.Variables(), {1});

    for (uint64_t instance : {0ull, 5ull}) {
      sim::FmpConfig config;
      config.name = instance ? "fmp-hw5" : "fmp";
      config.descriptors[0].imageTypeId = ImageType();
      config.descriptors[0].hardwareInstance = instance;
      config.vendorCodeSize = 4;
      fmps_.push_back(std::make_shared<sim::FmpDevice>(config));
      machine_.AddDevice(fmps_.back());
    }
    sim::FmpConfig carried;
    carried.name = "carried";
    carried.descriptors[0].imageTypeId = ImageType();
    carried.setImageStatus = EFI_ABORTED;
    carried.abortReason = u"refused";
    fmps_.push_back(std::make_shared<sim::FmpDevice>(carried));
    auto drivers = std::make_shared<sim::CapsuleDrivers>();
    drivers->Add(sim::CapsuleDriverConfig{.id = 1, .fmps = {fmps_.back()}});
    machine_.AddDevice(drivers);
    machine_.AddDevice(std::make_shared<sim::FirmwareUpdateUi>());
    machine_.AddDevice(std::make_shared<sim::CapsuleHandler>(VendorCapsule(), EFI_SUCCESS, false));

    boot_ = &machine_.PowerOn();
    (void)boot_->RunDriver(sim::DriverImage{"CapsuleOnDiskDxe", CapsuleOnDiskDxeEntry, &mCapsule, sizeof mCapsule});
  }

  // One capsule of `size` bytes; the fuzzer's buffer is exactly that long.
  void Process(const uint8_t *data, size_t size, const CHAR16 *fileName, bool fromMemory) {
    boot_->Run([&] {
      mCapsule.FmpHandlesAtStart = nullptr;
      mCapsule.FmpHandlesAtStartCount = 0;
      EFI_GUID fmp = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
      mCapsule.FmpHandlesAtStartKnown =
          EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &fmp, nullptr, &mCapsule.FmpHandlesAtStartCount,
                                            &mCapsule.FmpHandlesAtStart))
              ? FALSE
              : TRUE;
      (void)ProcessCapsule(reinterpret_cast<const EFI_CAPSULE_HEADER *>(data), size, fileName, fromMemory);
      FreePool(mCapsule.FmpHandlesAtStart);
      mCapsule.FmpHandlesAtStart = nullptr;
      mCapsule.FmpHandlesAtStartCount = 0;
    });
    for (auto &device : fmps_) device->ClearRecords();
    machine_.Transcript().Clear();
  }

 private:
  sim::Machine machine_;
  std::shared_ptr<sim::MemoryFileSystem> esp_;
  std::vector<std::shared_ptr<sim::FmpDevice>> fmps_;
  sim::Boot *boot_ = nullptr;
};

}  // namespace capsule_fuzz
