// What a machine file describes, after loading: plain data with every file already read and
// every value range-checked, so building the machine cannot fail on the description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "sim/pcd/pcd_database.h"

namespace dxesim {

struct ConfigWrite {
  unsigned offset = 0;
  unsigned width = 8;  // 8, 16 or 32 bits
  uint32_t value = 0;
};

struct PciFunctionDescription {
  unsigned device = 0;
  unsigned function = 0;
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  std::vector<ConfigWrite> config;
};

struct SidebandWrite {
  unsigned port = 0;
  unsigned offset = 0;
  uint32_t value = 0;
};

struct PcdDescription {
  UINTN token = 0;
  sim::PcdType type = sim::PcdType::U8;
  uint64_t value = 0;
};

struct VariableDescription {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

struct EspFileDescription {
  std::u16string path;  // "\EFI\UpdateCapsule\FW.CAP"
  bool directory = false;
  std::vector<uint8_t> data;
};

struct CapsuleDescription {
  std::string name;
  std::vector<uint8_t> bytes;
  bool inMemory = false;  // handed over by the previous boot phase at the first boot
};

struct FmpDescription {
  std::string name;
  EFI_GUID imageType{};
  uint8_t imageIndex = 1;
  std::u16string imageName = u"Firmware";
  uint32_t version = 1;
  std::u16string versionName = u"1.0";
  uint32_t lowestSupportedVersion = 0;
  uint64_t hardwareInstance = 0;
  EFI_STATUS setImageStatus = EFI_SUCCESS;  // what SetImage answers
  std::optional<uint32_t> refuseWith;       // a last-attempt status every SetImage fails with
  uint32_t esrtFwType = 2;                  // ESRT FwType: 0 unknown, 1 system, 2 device, 3 driver
};

struct BootOptionDescription {
  uint16_t number = 1;
  std::u16string description = u"Boot disk";
  std::u16string file = u"\\EFI\\BOOT\\BOOTX64.EFI";
  bool active = true;
};

// A place in the boot flow where the power fails.
struct PowerCutDescription {
  unsigned boot = 1;
  std::string point;      // one of kPowerCutPoints
  std::string device;     // fmp-* points: the device (empty: any)
  unsigned progress = 0;  // fmp-progress: the completion reported just before the cut
};

inline constexpr const char *kPowerCutPoints[] = {"before-process-capsules", "fmp-set-image", "fmp-progress",
                                                  "before-ready-to-boot"};

// The platform side of an erase request ([erase]), the keys typed at its prompts, and the
// drives it erases.
struct EraseDescription {
  bool present = false;
  bool capability = true;                         // the platform capability HOB
  bool management = true;                         // a management controller
  std::optional<std::string> managementPassword;  // the erase password it hands out
};

struct KeyDescription {
  uint64_t atUs = 0;  // virtual time of the first character
  std::u16string text;
  bool enter = true;  // followed by Enter
};

// A self-encrypting drive's TPer (TCG Storage) behind an ATA drive or an NVMe namespace.
struct TperDescription {
  bool pyrite = false;        // Pyrite SSC 2.0 instead of Opal SSC 2.0
  unsigned nsid = 1;          // NVMe: the namespace it serves
  std::string adminPassword;  // as typed at the prompt; non-empty: owned, Locking SP active
  bool locked = false;        // the global range locked (needs adminPassword)
  std::optional<std::string> msid;
};

struct AtaDriveDescription {
  unsigned port = 0;
  std::optional<TperDescription> tper;
  std::string userPassword;  // non-empty: security enabled
  std::string masterPassword;
};

struct NvmeDescription {
  std::string name = "nvme0";
  unsigned namespaces = 1;
  std::vector<TperDescription> tpers;
};

struct MachineDescription {
  std::string source;  // file name, or "<default>" for an embedded machine
  std::string name;
  std::string description;
  unsigned boots = 3;
  bool powerOnAfterShutdown = false;  // a shutdown ends the run unless someone powers on again

  unsigned sku = 1;
  uint16_t boardId = 3;
  uint32_t cpuSignature = 0x000906A3;
  std::vector<PciFunctionDescription> pci;
  std::vector<SidebandWrite> sideband;
  std::vector<PcdDescription> pcds;  // beyond the platform's own token table

  // The Setup record: zero-filled, with these bytes set.
  uint8_t diskEraseRequest = 0;
  uint8_t diskEraseMode = 0;
  std::vector<std::pair<unsigned, uint8_t>> setupBytes;
  bool osIndicationsFileCapsule = true;  // OsIndications bit 2 at the first boot
  std::vector<VariableDescription> variables;

  std::string espDirectory;  // a host directory; empty: the in-memory tree below
  std::vector<EspFileDescription> espFiles;
  std::vector<BootOptionDescription> bootOptions;  // empty: Boot0001 for \EFI\BOOT\BOOTX64.EFI
  std::vector<uint16_t> bootOrder;                 // empty: the options in file order
  std::optional<uint16_t> bootNext;

  // Secure Boot: the mode variables (unset: no variable) and the databases' contents.
  std::optional<uint8_t> secureBoot;
  std::optional<uint8_t> auditMode;
  std::optional<std::vector<uint8_t>> db, dbx, dbt;

  std::vector<CapsuleDescription> capsules;
  std::vector<FmpDescription> fmp;
  std::vector<PowerCutDescription> powerCuts;

  EraseDescription erase;
  std::vector<KeyDescription> keys;
  std::vector<AtaDriveDescription> ata;
  std::vector<NvmeDescription> nvme;
  // TODO(ImageVerificationDxe): [[volume]] (firmware volumes, trusted or not, with their
  // images) once the volume model is in sim/.
};

}  // namespace dxesim
