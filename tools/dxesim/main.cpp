// dxesim: boots a simulated machine through the drivers and prints what the firmware did.
//
//   dxesim [--esp DIR] [--efivars DIR] [--boots N] [--save-efivars DIR]
//          [--esrt DIR] [--save-esrt DIR] [--fmp-refuse CODE] [--drivers linked|efi] [--efi-dir DIR]
//
// A boot loads SetupDataDxe and CapsuleOnDiskDxe (linked into dxesim, or with --drivers efi
// from their PE32+ images in --efi-dir, by default the build's efi directory), then plays the
// platform's part: PCI enumeration completes, the boot flow calls ProcessCapsules, ready-to-boot and
// exit-boot-services are signalled. A boot that ends in ResetSystem is followed by the next
// one, up to --boots (default 3).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_processing_protocol.h"
#include "common/uefi/protocols/pci_enumeration_complete.h"
#include "setup_data/setup_data_dxe.h"
#include "sim/loader/driver_file.h"
#include "tools/dxesim/default_machine.h"

namespace {

constexpr EFI_GUID kPciEnumerationComplete = EFI_PCI_ENUMERATION_COMPLETE_GUID;
constexpr EFI_GUID kCapsuleProcessing = CAPSULE_PROCESSING_PROTOCOL_GUID;
constexpr EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT;
constexpr EFI_GUID kExitBootServices = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;

int Usage() {
  std::fprintf(stderr,
               "usage: dxesim [--esp DIR] [--efivars DIR] [--boots N] [--save-efivars DIR]\n"
               "              [--esrt DIR] [--save-esrt DIR] [--fmp-refuse CODE] [--drivers linked|efi]\n"
               "              [--efi-dir DIR]\n");
  return 2;
}

const char *ResetName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold:
      return "cold";
    case EfiResetWarm:
      return "warm";
    case EfiResetShutdown:
      return "shutdown";
    default:
      return "platform-specific";
  }
}

// One boot as the platform would run it; returns true if it ended in a reset.
bool RunBoot(sim::Machine &machine, const std::vector<sim::DriverImage> &drivers) {
  sim::Boot &boot = machine.PowerOn();
  sim::Platform &platform = boot.Platform();
  for (const sim::DriverImage &driver : drivers) (void)boot.RunDriver(driver);
  boot.Run([&] {
    EFI_HANDLE handle = nullptr;
    (void)platform.InstallProtocolInterface(&handle, &kPciEnumerationComplete, EFI_NATIVE_INTERFACE, nullptr);
  });
  boot.Run([&] {
    void *interface = nullptr;
    if (platform.LocateProtocol(&kCapsuleProcessing, nullptr, &interface) == EFI_SUCCESS)
      (void)static_cast<CAPSULE_PROCESSING_PROTOCOL *>(interface)->ProcessCapsules();
  });
  boot.Run([&] { platform.SignalEventGroup(kReadyToBoot); });
  boot.Run([&] { platform.SignalEventGroup(kExitBootServices); });
  if (boot.Reset()) return true;
  if (!boot.Ended()) boot.Stop();
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  dxesim::DefaultMachineOptions options;
  std::string saveEfivars;
  std::string saveEsrt;
  std::string driverForm = "linked";
  std::string efiDirectory = DXE_EFI_DIR;
  long boots = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (arg == "--esp" && (v = value())) {
      options.espDirectory = v;
    } else if (arg == "--efivars" && (v = value())) {
      options.efivarsDirectory = v;
    } else if (arg == "--save-efivars" && (v = value())) {
      saveEfivars = v;
    } else if (arg == "--drivers" && (v = value()) && (std::strcmp(v, "linked") == 0 || std::strcmp(v, "efi") == 0)) {
      driverForm = v;
    } else if (arg == "--efi-dir" && (v = value())) {
      efiDirectory = v;
    } else if (arg == "--esrt" && (v = value())) {
      options.esrtDirectory = v;
    } else if (arg == "--save-esrt" && (v = value())) {
      saveEsrt = v;
    } else if (arg == "--fmp-refuse" && (v = value())) {
      char *end = nullptr;
      unsigned long code = std::strtoul(v, &end, 0);
      if (*end != '\0' || code == 0 || code > 0xFFFFFFFFul) return Usage();
      options.firmwareRefuses = static_cast<uint32_t>(code);
    } else if (arg == "--boots" && (v = value())) {
      char *end = nullptr;
      boots = std::strtol(v, &end, 10);
      if (*end != '\0' || boots < 1 || boots > 100) return Usage();
    } else {
      return Usage();
    }
  }

  std::string error;
  std::vector<sim::DriverImage> drivers = {{"SetupDataDxe", SetupDataDxeEntry, &mSetupData, sizeof mSetupData},
                                           {"CapsuleOnDiskDxe", CapsuleOnDiskDxeEntry, &mCapsule, sizeof mCapsule}};
  if (driverForm == "efi") {
    for (sim::DriverImage &driver : drivers) {
      std::optional<sim::DriverImage> image =
          sim::DriverFromEfiFile(driver.name, efiDirectory + "/" + driver.name + ".efi", &error);
      if (!image) {
        std::fprintf(stderr, "dxesim: %s\n", error.c_str());
        return 1;
      }
      driver = *image;
    }
  }
  dxesim::DefaultMachine built = dxesim::BuildDefaultMachine(options, &error);
  if (!built.machine) {
    std::fprintf(stderr, "dxesim: %s\n", error.c_str());
    return 1;
  }
  sim::Machine &machine = *built.machine;
  machine.Transcript().SetEcho([](const sim::TranscriptEntry &e) {
    std::printf("[boot %u %10.6f s] %-8s %s\n", e.boot, static_cast<double>(e.timeUs) / 1e6, e.source.c_str(),
                e.text.c_str());
  });

  for (long n = 0; n < boots; ++n) {
    if (!RunBoot(machine, drivers)) break;
    const sim::ResetRecord &reset = *machine.Current()->Reset();
    std::printf("== boot %u ended in a %s reset\n", machine.Current()->Number(), ResetName(reset.type));
  }
  std::printf("== %u boot(s); firmware device got %zu image(s)\n", machine.BootCount(),
              built.firmware->Records().size());

  if (!saveEfivars.empty()) {
    sim::EfivarfsResult saved = machine.Variables().SaveToDirectory(saveEfivars);
    for (const std::string &line : saved.errors) std::fprintf(stderr, "dxesim: %s\n", line.c_str());
    if (!saved.ok) return 1;
  }
  if (!saveEsrt.empty()) {
    // The table of the last boot that reached ready-to-boot: what the operating system sees.
    sim::EsrtSysfsResult saved = sim::WriteEsrtSysfs(built.esrt->Last().value_or(sim::Esrt{}), saveEsrt);
    for (const std::string &line : saved.errors) std::fprintf(stderr, "dxesim: %s\n", line.c_str());
    if (!saved.ok) return 1;
  }
  return 0;
}
