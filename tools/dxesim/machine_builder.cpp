/*
 * Turns a loaded MachineDescription and the caller's BuildOptions into a BuiltMachine, stage by
 * stage. Early stages put chipset state, PCDs and variables into the machine; later ones create
 * devices, add them to it and keep shared pointers to many of them in the result. Order matters:
 * firmware devices exist before an ESRT seeds them, and the variables of the description and of
 * the boot disk are in the store before a dump or a state directory is laid over them. The stages
 * that use host directories can fail, which ends the build with a reason in *error.
 */
#include "tools/dxesim/machine_builder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/setup_variables.h"
#include "common/uefi/image_authentication.h"
#include "common/uefi/system_table.h"
#include "secure_erase/secure_erase_dxe.h"
#include "sim/devices/disk/boot_options.h"
#include "sim/devices/disk/disk.h"
#include "sim/devices/erase_platform/erase_platform.h"
#include "sim/devices/pci/pci_device.h"
#include "sim/pcd/setup_data_tokens.h"
#include "sim/runtime/efivarfs.h"
#include "sim/runtime/esrt_sysfs.h"
#include "sim/services/signature_service/signature_service.h"

namespace dxesim {
namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID kGlobalVariable = EFI_GLOBAL_VARIABLE;
constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The platform's values for the tokens SetupDataDxe mirrors: board 3 unless the machine
// says otherwise, unit selector 2; the rest as a fresh board leaves them.
constexpr UINTN kUnitSelectorValue = 2;
// Replays the described register contents into one PciDevice, in file order. Nothing is checked
// here: the loader has already limited device, function, offset, width and value.
void AddChipset(sim::Machine &machine, const MachineDescription &d) {
  auto pci = std::make_shared<sim::PciDevice>();
  sim::PciModel &model = pci->Config();
  for (const PciFunctionDescription &f : d.pci) {
    model.AddFunction(f.device, f.function, f.vendorId, f.deviceId);
    for (const ConfigWrite &w : f.config) {
      // At most one of the three tests holds, and the narrowing casts lose no bits because the
      // loader bounds each value by its width: 255 for width 8, 65535 for width 16.
      if (w.width == 8) model.SetConfig8(f.device, f.function, w.offset, static_cast<uint8_t>(w.value));
      if (w.width == 16) model.SetConfig16(f.device, f.function, w.offset, static_cast<uint16_t>(w.value));
      if (w.width == 32) model.SetConfig32(f.device, f.function, w.offset, w.value);
    }
  }
  for (const SidebandWrite &w : d.sideband) model.SetSideband32(w.port, w.offset, w.value);
  // CPUID leaf 1 reports the processor signature in EAX, so that word comes from the description;
  // the other three are fixed.
  model.SetCpuid(1, {d.cpuSignature, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF});
  machine.AddDevice(pci);
}

void AddPcds(sim::Machine &machine, const MachineDescription &d) {
  sim::PcdDatabase &pcds = machine.Pcds();
  // Looked up by the callback below when the platform's tokens are defined. A token that is not
  // listed gets 0, so a new default other than 0 has to be entered here.
  const std::map<UINTN, uint64_t> values = {
      {PCD_BOARD_ID.Token, d.boardId}, {PCD_UNIT_SELECTOR.Token, kUnitSelectorValue}, {24, 1}, {181, 1}};
  const uint8_t boardFacts[16] = {};
  sim::DefineSetupDataPcds(
      pcds,
      [&](UINTN token) -> std::optional<uint64_t> {
        auto it = values.find(token);
        // A miss gives an optional holding 0, not an empty one: both arms of the conditional
        // become uint64_t before the conversion.
        return it == values.end() ? 0 : it->second;
      },
      0, boardFacts);
  // The machine's own tokens, defined after the platform's so that they win.
  for (const PcdDescription &p : d.pcds) pcds.Define(p.token, p.type, p.value);
  pcds.DeclareSku(d.sku);
  pcds.SetSku(d.sku);
}

// Puts the platform's own variables first and the description's free-form ones last, so a
// described variable with the same name and GUID is written after the built-in one.
void PutVariables(sim::Machine &machine, const MachineDescription &d) {
  sim::VariableStore &store = machine.Variables();
  std::vector<uint8_t> setup(SETUP_DATA_SIZE, 0);
  setup[offsetof(SETUP_DATA, DiskEraseMode)] = d.diskEraseMode;
  setup[offsetof(SETUP_DATA, DiskEraseRequest)] = d.diskEraseRequest;
  // Applied after the two named fields, so an entry at one of their offsets replaces it, and of
  // two entries for one offset the later stays. The index is not checked here; the loader keeps it
  // below SETUP_DATA_SIZE.
  for (const auto &[offset, value] : d.setupBytes) setup[offset] = value;
  store.Put(u"Setup", kSetupGuid, kNvBsRt, setup);
  store.Put(u"SetupVolatileData", kSetupGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
            std::vector<uint8_t>(SETUP_VOLATILE_DATA_SIZE, 0));
  if (d.osIndicationsFileCapsule) {
    const uint64_t osIndications = EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED;
    // Copies the eight bytes in the host's own order, which matches the little-endian layout UEFI
    // uses when the simulator runs on a little-endian host.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&osIndications);
    store.Put(u"OsIndications", kGlobalVariable, kNvBsRt, std::vector<uint8_t>(bytes, bytes + sizeof osIndications));
  }
  constexpr EFI_GUID kImageSecurityDatabase = EFI_IMAGE_SECURITY_DATABASE_GUID;
  constexpr UINT32 kModeAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 kDatabaseAttributes = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  // Tests whether a value was given, not what it is: secure_boot = 0 still creates the variable,
  // holding one zero byte, while leaving the key out creates none. The mode variables lack the
  // non-volatile attribute, unlike the databases below.
  if (d.secureBoot) store.Put(u"SecureBoot", kGlobalVariable, kModeAttributes, std::vector<uint8_t>{*d.secureBoot});
  if (d.auditMode) store.Put(u"AuditMode", kGlobalVariable, kModeAttributes, std::vector<uint8_t>{*d.auditMode});
  const std::pair<const char16_t *, const std::optional<std::vector<uint8_t>> *> databases[] = {
      {u"db", &d.db}, {u"dbx", &d.dbx}, {u"dbt", &d.dbt}};
  // The outer pointer is never null; *data is the optional, so a database that was given but is
  // empty still reaches Put.
  for (const auto &[name, data] : databases)
    if (*data) store.Put(name, kImageSecurityDatabase, kDatabaseAttributes, **data);
  for (const VariableDescription &v : d.variables) store.Put(v.name, v.guid, v.attributes, v.data);
}

// The platform's signature service (hashing and PKCS#7), which ImageVerificationDxe uses.
class SignatureServiceDevice : public sim::Device {
 public:
  std::string Name() const override { return "signature-service"; }
  // Publishes the service's protocol. The null handle asks the firmware to create a new handle for
  // it.
  void Attach(sim::Boot &boot) override {
    constexpr EFI_GUID kSignatureService = SIGNATURE_SERVICE_PROTOCOL_GUID;
    EFI_HANDLE handle = nullptr;
    (void)boot.Platform().InstallProtocolInterface(&handle, &kSignatureService, EFI_NATIVE_INTERFACE,
                                                   service_.Protocol());
  }

 private:
  // Held by value, so the protocol pointer handed out in Attach refers to storage that lasts as
  // long as this device.
  sim::SignatureService service_;
};

// Makes one device per described firmware and then the ESRT over all of them. It reads
// built.description and built.machine, so both must be set first.
void AddFmpDevices(BuiltMachine &built, const BuildOptions &options) {
  for (const FmpDescription &f : built.description.fmp) {
    sim::FmpConfig config;
    config.name = f.name;
    sim::FmpDescriptorConfig &descriptor = config.descriptors[0];
    descriptor.imageIndex = f.imageIndex;
    descriptor.imageTypeId = f.imageType;
    descriptor.imageIdName = f.imageName;
    descriptor.version = f.version;
    descriptor.versionName = f.versionName;
    descriptor.lowestSupportedImageVersion = f.lowestSupportedVersion;
    descriptor.hardwareInstance = f.hardwareInstance;
    descriptor.esrtFwType = f.esrtFwType;
    config.setImageStatus = f.setImageStatus;
    // The command-wide refusal overrides a device's own refuse_with, and does so for every device;
    // without it each device keeps what its description says.
    config.refuseWith = options.firmwareRefuses ? options.firmwareRefuses : f.refuseWith;
    auto device = std::make_shared<sim::FmpDevice>(config);
    built.machine->AddDevice(device);
    built.fmp.push_back(device);
  }
  // Built after the loop because it is given the list of devices; one created later would not be
  // in that list. A machine without firmware devices still gets a table.
  built.esrt = std::make_shared<sim::EsrtTable>(built.fmp);
  built.machine->AddDevice(built.esrt);
}

// Gives the firmware devices the state recorded in a sysfs ESRT. No directory means nothing to do,
// which counts as success; a directory that cannot be read fails the build, with one indented line
// per read error.
bool SeedFromEsrt(BuiltMachine &built, const BuildOptions &options, std::string *error) {
  if (options.esrtDirectory.empty()) return true;
  sim::EsrtSysfsResult read;
  std::optional<sim::Esrt> esrt = sim::ReadEsrtSysfs(options.esrtDirectory, &read);
  if (!esrt) {
    *error = "cannot load " + options.esrtDirectory + ":";
    for (const std::string &line : read.errors) *error += "\n  " + line;
    return false;
  }
  // The result is dropped on purpose of the cast, so a device that cannot be seeded from this
  // table does not stop the build.
  for (const std::shared_ptr<sim::FmpDevice> &device : built.fmp) (void)sim::SeedFromEsrt(*device, *esrt);
  return true;
}

// Power cuts inside SetImage: the FMP device calls back on entry and after each progress call.
void ArmPowerCuts(BuiltMachine &built) {
  // The hooks keep this raw pointer. It stays valid when BuiltMachine is moved out to the caller,
  // because the machine itself lives on the heap and only its unique_ptr moves.
  sim::Machine *machine = built.machine.get();
  for (const std::shared_ptr<sim::FmpDevice> &device : built.fmp) {
    // Each device gets its own copy of the cuts that concern it, captured by value, so the hooks
    // do not depend on where the description is stored later. Points that do not start with "fmp-"
    // are not handled here.
    std::vector<PowerCutDescription> cuts;
    for (const PowerCutDescription &cut : built.description.powerCuts)
      if (cut.point.rfind("fmp-", 0) == 0 && (cut.device.empty() || cut.device == device->Name())) cuts.push_back(cut);
    if (cuts.empty()) continue;
    auto cutIf = [machine, cuts](const char *point, unsigned progress) {
      for (const PowerCutDescription &cut : cuts) {
        // All conditions must match exactly. A cut with boot 2, point fmp-progress and progress 50
        // fires when the second boot reports 50; a device that steps from 40 to 60 does not
        // trigger it. For fmp-set-image the progress is ignored.
        if (cut.point == point && cut.boot == machine->Current()->Number() &&
            (cut.point != "fmp-progress" || cut.progress == progress)) {
          // The transcript line is added before the cut, so the record does not depend on control
          // coming back from CutPower.
          machine->Transcript().Add("power", "cut at " + cut.point);
          machine->Current()->CutPower();
        }
      }
    };
    device->SetEnterHook([cutIf](const sim::SetImageRecord &) { cutIf("fmp-set-image", 0); });
    device->SetProgressHook([cutIf](UINTN completion) { cutIf("fmp-progress", static_cast<unsigned>(completion)); });
  }
}

// Turns an ESP path into host form: "\EFI\BOOT\BOOTX64.EFI" becomes "/EFI/BOOT/BOOTX64.EFI". The
// leading slash stays, and the caller removes it.
std::string HostName(std::u16string_view uefiPath) {
  std::string out = sim::Utf16ToUtf8(uefiPath).value_or("");
  for (char &c : out)
    if (c == '\\') c = '/';
  return out;
}

bool WriteTree(const MachineDescription &d, const fs::path &root, std::string *error) {
  for (const EspFileDescription &f : d.espFiles) {
    // Without substr(1) the right side would be an absolute path, and the / operator of
    // std::filesystem would then discard root and write outside the tree.
    fs::path path = root / HostName(f.path).substr(1);
    std::error_code ec;
    // Makes the missing parents as well, so a file entry needs no directory entry before it;
    // directories that exist already are not an error.
    fs::create_directories(f.directory ? path : path.parent_path(), ec);
    if (ec) return *error = "cannot make " + path.string() + ": " + ec.message(), false;
    if (f.directory) continue;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
    out.close();
    // Checked after close so that a failure while flushing the last bytes is reported too.
    if (!out) return *error = "cannot write " + path.string(), false;
  }
  return true;
}

std::shared_ptr<sim::FileSystem> MemoryTree(const MachineDescription &d) {
  auto memory = std::make_shared<sim::MemoryFileSystem>();
  for (const EspFileDescription &f : d.espFiles) {
    if (f.directory)
      memory->AddDirectory(f.path);
    else
      memory->AddFile(f.path, f.data);
  }
  return memory;
}

// The ESP: a state directory's esp/ (made from the description the first time), a host
// directory, or the description's tree in memory.
bool AttachEsp(BuiltMachine &built, const BuildOptions &options, std::string *error) {
  // Chooses the ESP, puts the boot disk around it and writes the boot variables. It must run
  // before AttachVariables, so that these variables are in the store when a dump or state
  // directory is applied.
  const MachineDescription &d = built.description;
  std::string hostDirectory = options.espDirectory.empty() ? d.espDirectory : options.espDirectory;
  std::error_code ec;
  // Only the command-line directory is tested here; the one from the description was tested when
  // the machine file was loaded.
  if (!options.espDirectory.empty() && !fs::is_directory(options.espDirectory, ec))
    return *error = "--esp: no such directory: " + options.espDirectory, false;
  if (!options.stateDirectory.empty()) {
    fs::path esp = fs::path(options.stateDirectory) / "esp";
    // An esp/ that exists is taken as it is, and neither the host directory nor the described
    // files are copied into it again. That is how changes from one run reach the next.
    if (!fs::exists(esp, ec)) {
      fs::create_directories(esp, ec);
      if (ec) return *error = "cannot make " + esp.string() + ": " + ec.message(), false;
      if (!hostDirectory.empty()) {
        fs::copy(hostDirectory, esp, fs::copy_options::recursive, ec);
        if (ec) return *error = "cannot copy " + hostDirectory + " to " + esp.string() + ": " + ec.message(), false;
      } else if (!WriteTree(d, esp, error)) {
        return false;
      }
    }
    // From here on the copy is the ESP, so the machine works on the state directory and not on the
    // directory it was copied from.
    hostDirectory = esp.string();
  }
  if (!hostDirectory.empty()) {
    built.esp = std::make_shared<sim::HostDirectoryFileSystem>(hostDirectory);
    built.espHostDirectory = hostDirectory;
  } else {
    built.esp = MemoryTree(d);
  }

  sim::BootDiskLayout layout;
  // Fixed identifiers give the disk and its partition the same identity in each run, so boot
  // options kept in a state directory can still name them.
  layout.diskGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
  layout.partitionGuid = {0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
  layout.sizeLba = 0x100000;
  std::shared_ptr<sim::Disk> disk = sim::AddBootDisk(*built.machine, built.esp, layout);
  built.bootDisk = disk;

  // Boot options replace the disk's default Boot0001 when described.
  sim::VariableStore &store = built.machine->Variables();
  if (!d.bootOptions.empty()) {
    // Needed when the described options do not include number 1: with only Boot0005 described, the
    // disk's default Boot0001 would otherwise remain beside it.
    store.Erase(sim::BootOptionName(1), kGlobalVariable);
    std::vector<uint16_t> order;
    for (const BootOptionDescription &b : d.bootOptions) {
      std::vector<uint8_t> path = sim::DevicePathBuilder().HardDrive(disk->PartitionNode(1)).FilePath(b.file).Build();
      sim::PutBootOption(store, b.number, sim::MakeLoadOption(b.description, path, b.active ? LOAD_OPTION_ACTIVE : 0));
      order.push_back(b.number);
    }
    // Without an explicit order the options boot in file order, inactive ones included: options
    // numbered 3 and 1 give the order 3, 1.
    sim::PutBootOrder(store, d.bootOrder.empty() ? order : d.bootOrder);
  } else if (!d.bootOrder.empty()) {
    sim::PutBootOrder(store, d.bootOrder);
  }
  if (d.bootNext) sim::PutBootNext(store, *d.bootNext);
  return true;
}

// Lays outside variables over those already in the store: first the dump, then the state
// directory. Both are optional, and a failure carries the list of read errors.
bool AttachVariables(BuiltMachine &built, const BuildOptions &options, std::string *error) {
  sim::VariableStore &store = built.machine->Variables();
  auto report = [error](const std::string &what, const sim::EfivarfsResult &r) {
    *error = what;
    for (const std::string &line : r.errors) *error += "\n  " + line;
    return false;
  };
  if (!options.efivarsDirectory.empty()) {
    // Erased before loading, because a dump that holds no OsIndications would otherwise leave the
    // description's capsule request standing.
    store.Erase(u"OsIndications", kGlobalVariable);
    sim::EfivarfsResult loaded = store.LoadFromDirectory(options.efivarsDirectory);
    if (!loaded.ok) return report("cannot load " + options.efivarsDirectory + ":", loaded);
  }
  if (!options.stateDirectory.empty()) {
    fs::path efivars = fs::path(options.stateDirectory) / "efivars";
    std::error_code ec;
    fs::create_directories(efivars, ec);
    if (ec) return *error = "cannot make " + efivars.string() + ": " + ec.message(), false;
    sim::EfivarfsResult attached = store.AttachDirectory(efivars.string());
    if (!attached.ok) return report("cannot use " + efivars.string() + ":", attached);
  }
  return true;
}

// A TPer as its owner left it. The platform hands the drive a typed password's characters
// last-to-first, so that is the PIN it holds.
std::shared_ptr<sim::tper::TperDevice> MakeTper(const TperDescription &t, std::string name) {
  sim::tper::TperConfig config;
  if (t.pyrite) {
    config.opal2 = false;
    config.pyrite2 = true;
    config.mediaEncryption = false;
  }
  if (t.msid) config.msid.assign(t.msid->begin(), t.msid->end());
  auto tper = std::make_shared<sim::tper::TperDevice>(std::move(config), std::move(name));
  // Reversed copy: an admin password "abc" becomes the PIN "cba".
  const sim::tper::Bytes pin(t.adminPassword.rbegin(), t.adminPassword.rend());
  // A locked drive gets its PIN through MakeLocked; an unlocked one with a password gets an owner
  // PIN and an active Locking SP; with neither, the drive keeps the state its configuration gives
  // it.
  if (t.locked) {
    tper->Model().MakeLocked(pin);
  } else if (!pin.empty()) {
    tper->Model().SetSidPin(pin);
    tper->Model().ActivateLocking(pin);
  }
  return tper;
}

// The erase platform: capability HOB, the two PCDs the driver sets when it arms an erase, a
// text console on an 800 x 600 display, a keyboard with the keys typed, a management
// controller, and the drives.
void AddErasePlatform(BuiltMachine &built) {
  const MachineDescription &d = built.description;
  sim::Machine &machine = *built.machine;
  if (d.erase.present && d.erase.capability)
    built.platformHobs = [](sim::HobListBuilder &hobs) { sim::erase_platform::AddCapabilityHob(hobs); };
  // Keys or drives are enough to bring in the console and keyboard, even without an [erase] table.
  // When this returns early, the console, keyboard and management pointers stay null, so users of
  // BuiltMachine must test them.
  if (!d.erase.present && d.keys.empty() && d.ata.empty() && d.nvme.empty()) return;
  machine.Pcds().Define(ERASE_PCD_ARMED_FIRST, sim::PcdType::Bool, 0);
  machine.Pcds().Define(ERASE_PCD_ARMED_SECOND, sim::PcdType::Bool, 0);
  built.console = std::make_shared<sim::console::TextConsole>(sim::console::ConsoleConfig{});
  built.keyboard = std::make_shared<sim::keyboard::Keyboard>();
  // Weak, so the keyboard's observer does not keep the console alive; once the console is gone, a
  // key read captures nothing.
  std::weak_ptr<sim::console::TextConsole> console = built.console;
  // A frame at every key read; the typed character is not part of its cause.
  built.keyboard->SetReadObserver([console](const EFI_INPUT_KEY &key) {
    char cause[32];
    // The Escape key, scan code 0x17, gives "key (scan 0x0017)": 17 characters, well within the
    // buffer.
    std::snprintf(cause, sizeof cause, "key (scan 0x%04X)", key.ScanCode);
    if (auto screen = console.lock()) screen->Capture(cause);
  });
  for (const KeyDescription &k : d.keys) {
    built.keyboard->Type(k.text, k.atUs);
    if (k.enter) built.keyboard->Enter(k.atUs);
  }
  machine.AddDevice(built.console);
  machine.AddDevice(built.keyboard);
  // This flag defaults to true, so a machine that has drives or keys but no [erase] table gets a
  // management controller too.
  if (d.erase.management) {
    built.management = std::make_shared<sim::management::ManagementController>();
    if (d.erase.managementPassword)
      built.management->QueueReply(sim::management::PasswordReply(*d.erase.managementPassword));
    machine.AddDevice(built.management);
  }
  if (!d.ata.empty()) {
    auto controller = std::make_shared<sim::ata::AtaController>();
    for (const AtaDriveDescription &a : d.ata) {
      auto drive = std::make_shared<sim::ata::AtaDrive>();
      if (!a.masterPassword.empty()) drive->SetMasterPassword(a.masterPassword);
      if (!a.userPassword.empty()) drive->SetUserPassword(a.userPassword);
      controller->AddDrive(static_cast<uint16_t>(a.port), drive);
      built.ataDrives.push_back(drive);
      if (a.tper) {
        auto tper = MakeTper(*a.tper, "tper-ata" + std::to_string(a.port));
        controller->AttachTper(static_cast<uint16_t>(a.port), sim::ata::kNoPortMultiplier, *tper);
        built.tpers.push_back(tper);
      }
    }
    machine.AddDevice(controller);
  }
  for (const NvmeDescription &n : d.nvme) {
    sim::nvme::NvmeControllerConfig config;
    config.name = n.name;
    config.namespaces = sim::nvme::NvmeControllerConfig::Namespaces(n.namespaces);
    built.nvme.push_back(std::make_shared<sim::nvme::NvmeController>(config));
    machine.AddDevice(built.nvme.back());
    for (const TperDescription &t : n.tpers) {
      // Joins controller and namespace: namespace 1 of nvme0 gives "tper-nvme0n1".
      auto tper = MakeTper(t, "tper-" + n.name + "n" + std::to_string(t.nsid));
      built.nvme.back()->AttachTper(t.nsid, *tper);
      built.tpers.push_back(tper);
    }
  }
  // After the drives, so each TPer finds its drive's handle.
  for (const auto &tper : built.tpers) machine.AddDevice(tper);
}

}  // namespace

// Runs the stages in dependency order. The error pointer must not be null, since failing stages
// write through it, and a failure discards the partly built machine. Files already written under a
// state directory stay there.
std::optional<BuiltMachine> BuildMachine(const MachineDescription &description, const BuildOptions &options,
                                         std::string *error) {
  BuiltMachine built;
  // Copied first: several stages read the description from the result, and the result stays usable
  // after the caller's description is gone.
  built.description = description;
  built.machine = std::make_unique<sim::Machine>();
  sim::Machine &machine = *built.machine;

  AddChipset(machine, description);
  AddPcds(machine, description);
  machine.AddDevice(std::make_shared<sim::DevicePathToText>());
  machine.AddDevice(std::make_shared<SignatureServiceDevice>());
  PutVariables(machine, description);
  AddFmpDevices(built, options);
  if (!SeedFromEsrt(built, options, error)) return std::nullopt;
  ArmPowerCuts(built);
  if (!AttachEsp(built, options, error)) return std::nullopt;
  if (!AttachVariables(built, options, error)) return std::nullopt;

  built.capsuleMemory = std::make_unique<sim::CapsuleMemory>();
  // A capsule without in_memory is not placed here; it reaches the machine when an ESP file entry
  // names it as its contents.
  for (const CapsuleDescription &c : description.capsules)
    if (c.inMemory) built.capsuleMemory->Place(c.bytes);
  AddErasePlatform(built);
  // ReplaceHobs comes before the platform's own HOBs are added, so that those are appended to the
  // new list and not lost with the old one.
  built.capsuleMemory->ReplaceHobs(machine.Hobs());
  if (built.platformHobs) built.platformHobs(machine.Hobs());
  return built;
}

}  // namespace dxesim
