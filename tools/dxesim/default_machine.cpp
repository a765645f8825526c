/*
 * Assembles a ready-to-boot simulated machine: chipset, PCDs, setup variables, one firmware device
 * with its ESRT, and a boot disk with an ESP. By default the ESP lives in memory and holds a
 * sample capsule whose image type matches the firmware device, and OsIndications asks for it to be
 * processed. Directories named in the options can replace the ESP, seed the firmware from an ESRT
 * dump, or supply the variables. If a dump cannot be loaded, the result has no machine and the
 * error text says why.
 */
#include "tools/dxesim/default_machine.h"

#include <map>
#include <optional>
#include <vector>

#include "common/setup_variables.h"
#include "sim/capsule_builder/capsule_builder.h"
#include "sim/devices/capsule/capsule_devices.h"
#include "sim/devices/disk/disk.h"
#include "sim/devices/fs/file_system.h"
#include "sim/devices/pci/pci_device.h"
#include "sim/pcd/setup_data_tokens.h"

namespace dxesim {
namespace {

// Used both for the firmware device's descriptor and for the sample capsule's payload. The two
// must agree, or the capsule would name an image type the device does not have.
constexpr EFI_GUID kSystemFirmwareImage = {
    0x6a5c1f0e, 0x0d3b, 0x4f4e, {0x9a, 0x61, 0x2b, 0x7c, 0x11, 0x58, 0x40, 0x01}};
constexpr EFI_GUID kGlobalVariable = EFI_GLOBAL_VARIABLE;
constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// SKU 1, board 3: a series-2 chipset at stepping code 0x21, a root port on function 2.
void AddChipset(sim::Machine &machine) {
  auto pci = std::make_shared<sim::PciDevice>();
  sim::PciModel &model = pci->Config();
  model.AddFunction(0, 0, 0x8086, 0x4660);
  model.AddFunction(31, 0, 0x8086, 0xA081);
  model.SetConfig8(31, 0, 8, 0x31);
  model.AddFunction(20, 3, 0x8086, 0x7AF0);
  model.SetSideband32(0x80, 0, 2u << 8);
  model.AddFunction(28, 2, 0x8086, 0x7AB8);
  model.SetConfig16(28, 2, 0x5A, 0x0040);
  model.SetCpuid(1, {0x000906A3, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF});
  machine.AddDevice(pci);
}

// The tokens the board code reads, and those it writes (so their writes are recorded).
void AddPcds(sim::Machine &machine) {
  sim::PcdDatabase &pcds = machine.Pcds();
  // Board 3; unit selector 2; the rest as a fresh board leaves them.
  const std::map<UINTN, uint64_t> values = {{PCD_BOARD_ID.Token, 3}, {PCD_UNIT_SELECTOR.Token, 2}, {24, 1}, {181, 1}};
  // All sixteen bytes stay zero, in line with the tokens that have no entry in the map above.
  const uint8_t boardFacts[16] = {};
  sim::DefineSetupDataPcds(
      pcds,
      [&](UINTN token) -> std::optional<uint64_t> {
        // A token missing from the map yields 0 and not an empty optional. Token 181 gives 1, for
        // example, while a token that is not listed gives 0.
        auto it = values.find(token);
        return it == values.end() ? 0 : it->second;
      },
      0, boardFacts);
  // The SKU is declared before it is made the current one, so keep the two calls in this order and
  // on the same number.
  pcds.DeclareSku(1);
  pcds.SetSku(1);
}

std::vector<uint8_t> SampleCapsule() {
  sim::FmpPayload payload;
  payload.imageTypeId = kSystemFirmwareImage;
  // The image is 4096 bytes of one repeated value, which makes it easy to recognise where it ends
  // up. Index, hardware instance and header version keep the builder's defaults.
  payload.image.assign(4096, 0xA5);
  return sim::FmpCapsuleBuilder().AddPayload(payload).Build();
}

}  // namespace

// Callers must test `machine` for null to detect failure, because `firmware` and `esrt` may
// already be set by then. `error` is written without a null check, so it must be valid whenever an
// ESRT or variable directory is given.
DefaultMachine BuildDefaultMachine(const DefaultMachineOptions &options, std::string *error) {
  DefaultMachine result;
  result.machine = std::make_unique<sim::Machine>();
  sim::Machine &machine = *result.machine;

  AddChipset(machine);
  AddPcds(machine);
  machine.AddDevice(std::make_shared<sim::DevicePathToText>());
  // Both setup variables are created at full size and zero-filled, so a reader that expects the
  // whole structure finds it. The volatile one has boot-service access only and is not kept in
  // non-volatile storage.
  machine.Variables().Put(u"Setup", kSetupGuid, kNvBsRt, std::vector<uint8_t>(SETUP_DATA_SIZE, 0));
  machine.Variables().Put(u"SetupVolatileData", kSetupGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                          std::vector<uint8_t>(SETUP_VOLATILE_DATA_SIZE, 0));

  sim::FmpConfig fmp;
  fmp.name = "system-firmware";
  fmp.descriptors[0].imageTypeId = kSystemFirmwareImage;
  fmp.descriptors[0].imageIdName = u"System Firmware";
  fmp.descriptors[0].esrtFwType = ESRT_FW_TYPE_SYSTEMFIRMWARE;
  fmp.refuseWith = options.firmwareRefuses;
  // The device is shared between the machine, the ESRT and the result, so a caller can look at the
  // very device the boot worked on.
  result.firmware = std::make_shared<sim::FmpDevice>(fmp);
  machine.AddDevice(result.firmware);
  result.esrt = std::make_shared<sim::EsrtTable>(std::vector<std::shared_ptr<sim::FmpDevice>>{result.firmware});
  machine.AddDevice(result.esrt);
  if (!options.esrtDirectory.empty()) {
    sim::EsrtSysfsResult read;
    std::optional<sim::Esrt> esrt = sim::ReadEsrtSysfs(options.esrtDirectory, &read);
    // A failed read stops the build here, before the ESP and disk are set up. The individual read
    // errors are appended to the message, one per line.
    if (!esrt) {
      *error = "cannot load " + options.esrtDirectory + ":";
      for (const std::string &line : read.errors) *error += "\n  " + line;
      result.machine.reset();
      return result;
    }
    (void)sim::SeedFromEsrt(*result.firmware, *esrt);
  }

  std::shared_ptr<sim::FileSystem> esp;
  if (!options.espDirectory.empty()) {
    // The host directory takes the place of the whole in-memory tree, so the sample capsule is not
    // added to it.
    esp = std::make_shared<sim::HostDirectoryFileSystem>(options.espDirectory);
  } else {
    auto memory = std::make_shared<sim::MemoryFileSystem>();
    memory->AddDirectory(u"\\EFI");
    memory->AddDirectory(u"\\EFI\\BOOT");
    memory->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", std::vector<uint8_t>(512, 0));
    memory->AddDirectory(u"\\EFI\\UpdateCapsule");
    memory->AddFile(u"\\EFI\\UpdateCapsule\\FW.CAP", SampleCapsule());
    esp = memory;
  }
  sim::BootDiskLayout layout;
  // Fixed GUIDs keep the disk's identity the same from run to run.
  layout.diskGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
  layout.partitionGuid = {0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
  layout.sizeLba = 0x100000;
  (void)sim::AddBootDisk(machine, esp, layout);
  // The sample machine asks for its capsule step itself; a loaded variable dump speaks for
  // the operating system instead, and without OsIndications in it there is no request.
  if (options.efivarsDirectory.empty()) {
    // The variable holds the raw eight bytes of this 64-bit value in host order, which on a
    // little-endian host is the layout UEFI uses.
    const uint64_t osIndications = EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&osIndications);
    machine.Variables().Put(u"OsIndications", kGlobalVariable, kNvBsRt,
                            std::vector<uint8_t>(bytes, bytes + sizeof osIndications));
  } else {
    sim::EfivarfsResult loaded = machine.Variables().LoadFromDirectory(options.efivarsDirectory);
    if (!loaded.ok) {
      *error = "cannot load " + options.efivarsDirectory + ":";
      for (const std::string &line : loaded.errors) *error += "\n  " + line;
      // Dropping the machine marks the failure; the half-loaded variables go with it, and the
      // shared return below hands back the empty result.
      result.machine.reset();
    }
  }
  return result;
}

}  // namespace dxesim
