/*
 * Runs a simulated machine through its boots and records each as a list of named steps. RunBoots
 * has one FlowRunner make boot after boot: Boot() powers the machine on, dispatches the drivers,
 * signals the platform's milestones in firmware order, loads a boot option and the deferred
 * images, and notes how the boot ended. Each step holds the range of transcript entries written
 * while it ran. A reset or power cut leads to another boot, up to the caller's limit.
 */
#include "tools/dxesim/boot_flow.h"

#include <cstdio>

#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_processing_protocol.h"
#include "common/lib/print_lib.h"
#include "common/uefi/protocols/pci_enumeration_complete.h"
#include "image_verification/image_verification_dxe.h"
#include "image_verification/verification_start_protocol.h"
#include "secure_erase/secure_erase_dxe.h"
#include "setup_data/setup_data_dxe.h"
#include "sim/boot_manager/boot_manager.h"
#include "sim/devices/disk/boot_options.h"
#include "sim/devices/erase_platform/erase_platform.h"
#include "sim/loader/pe_loader.h"
#include "sim/runtime/efivarfs.h"
#include "sim/secure_boot/image_verdict.h"
#include "sim/services/image_security.h"

namespace dxesim {
namespace {

constexpr EFI_GUID kPciEnumerationComplete = EFI_PCI_ENUMERATION_COMPLETE_GUID;
constexpr EFI_GUID kCapsuleProcessing = CAPSULE_PROCESSING_PROTOCOL_GUID;
constexpr EFI_GUID kVerificationStart = VERIFICATION_START_PROTOCOL_GUID;
constexpr EFI_GUID kEndOfDxe = EFI_EVENT_GROUP_END_OF_DXE;
constexpr EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT;
constexpr EFI_GUID kExitBootServices = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;

// In the order the DXE dispatcher loads them: the security architecture driver first.
const sim::DriverImage kDrivers[] = {
    {"ImageVerificationDxe", ImageVerificationDxeEntry, &mImageVerification, sizeof mImageVerification},
    {"SetupDataDxe", SetupDataDxeEntry, &mSetupData, sizeof mSetupData},
    {"SecureEraseDxe", SecureEraseEntryPoint, &mErase, sizeof mErase},
    {"CapsuleOnDiskDxe", CapsuleOnDiskDxeEntry, &mCapsule, sizeof mCapsule},
};

constexpr uint64_t kBootTimeLimitUs = 10ull * 60 * 1000000;

// RunBoots compares the result with "shutdown", so that text is part of the control flow, not just
// for display.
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

// Makes one boot per Boot() call. It keeps references to the machine, observer and driver list, so
// all three must outlive it. record_ points at a local of Boot() and is valid only while that
// runs.
class FlowRunner {
 public:
  FlowRunner(BuiltMachine &built, const StepObserver &onStep, const std::vector<sim::DriverImage> &drivers)
      : built_(built), onStep_(onStep), drivers_(drivers) {}

  BootRecord Boot() {
    sim::Machine &machine = *built_.machine;
    BootRecord record;
    sim::Boot &boot = machine.PowerOn();
    // An erase run with no operating system ends idling: the boot is bounded in virtual time.
    boot.Platform().SetTimeLimitUs(kBootTimeLimitUs);
    record.number = boot.Number();
    // Notify(), Close() and Begin() all work through record_, so it is set before the first step
    // is announced.
    record_ = &record;
    // What power-on did (devices attaching) belongs to the platform.
    record.steps.push_back({"power-on", "platform", 0, 0});
    // The power-on entries are already in the transcript, so their start is found by looking back.
    // With 40 entries of which the last 3 are this boot's, the step starts at 37.
    record.steps.back().firstEntry = FirstEntryOf(boot.Number());
    Notify();

    for (const sim::DriverImage &driver : drivers_) {
      Begin("dispatch", driver.name);
      (void)boot.RunDriver(driver);
    }
    sim::Platform &platform = boot.Platform();
    // No interface is needed here: the install itself triggers the notifications registered for
    // the GUID. The null handle asks for a new one.
    Step(boot, "pci-enumeration-complete", "SetupDataDxe", [&] {
      EFI_HANDLE handle = nullptr;
      (void)platform.InstallProtocolInterface(&handle, &kPciEnumerationComplete, EFI_NATIVE_INTERFACE, nullptr);
    });
    Step(boot, "verification-start", "ImageVerificationDxe", [&] {
      EFI_HANDLE handle = nullptr;
      (void)platform.InstallProtocolInterface(&handle, &kVerificationStart, EFI_NATIVE_INTERFACE, nullptr);
    });
    // TODO(ImageVerificationDxe): firmware-volume and option-ROM images here, once the volume
    // model is in sim/.
    Step(boot, "end-of-dxe", "ImageVerificationDxe", [&] { platform.SignalEventGroup(kEndOfDxe); });
    // The lock is where the security driver checks that nothing but firmware ran before it.
    Step(boot, "smm-ready-to-lock", "ImageVerificationDxe", [&] {
      const EFI_STATUS status = sim::InstallSmmReadyToLock(platform);
      // The status is logged whatever it is. The name can be null, and adding a null pointer to a
      // std::string is undefined, hence the fallback text.
      const char *text = EfiStatusName(status);
      built_.machine->Transcript().Add("platform",
                                       std::string("install SMM ready-to-lock -> ") + (text ? text : "error"));
    });
    Step(boot, "process-capsules", "CapsuleOnDiskDxe", [&] {
      // The cut is made inside the step, so it is recorded under this step and before
      // ProcessCapsules is called.
      CutIfDescribed(boot, "before-process-capsules");
      void *interface = nullptr;
      if (platform.LocateProtocol(&kCapsuleProcessing, nullptr, &interface) == EFI_SUCCESS)
        (void)static_cast<CAPSULE_PROCESSING_PROTOCOL *>(interface)->ProcessCapsules();
    });
    Step(boot, "connect-complete", "SecureEraseDxe", [&] { (void)sim::erase_platform::InstallConnectComplete(boot); });
    Step(boot, "ready-to-boot", "SetupDataDxe", [&] {
      CutIfDescribed(boot, "before-ready-to-boot");
      platform.SignalEventGroup(kReadyToBoot);
    });
    Step(boot, "boot-manager", "ImageVerificationDxe", [&] { LoadBootOption(platform); });
    Step(boot, "deferred-images", "ImageVerificationDxe", [&] { LoadDeferred(platform); });
    Step(boot, "exit-boot-services", "platform", [&] { platform.SignalEventGroup(kExitBootServices); });
    Close();

    // Reset is tested first, then power cut, then hang. A boot that shows none of them counts as
    // finished, and is stopped here unless it has ended already. RunBoots decides on these
    // strings.
    if (boot.Reset()) {
      record.end = "reset";
      record.resetType = ResetName(boot.Reset()->type);
    } else if (boot.PowerCut()) {
      record.end = "power cut";
    } else if (!boot.HangReason().empty()) {
      record.end = "hang";
      record.detail = boot.HangReason();
    } else {
      record.end = "finished";
      if (!boot.Ended()) boot.Stop();
    }
    return record;
  }

 private:
  size_t Entries() const { return built_.machine->Transcript().Entries().size(); }
  // Entries of this boot that came before the first step began (the power-on itself).
  size_t FirstEntryOf(unsigned boot) const {
    const auto &entries = built_.machine->Transcript().Entries();
    size_t i = entries.size();
    while (i > 0 && entries[i - 1].boot == boot) --i;
    return i;
  }
  void Close() {
    // endEntry is one past the step's last entry. If a step starts at 12 and five entries follow,
    // it ends at 17, and Begin() starts the next one at 17 too, leaving no gap.
    if (!record_->steps.empty()) record_->steps.back().endEntry = Entries();
  }
  void Notify() {
    if (onStep_) onStep_(record_->number, record_->steps.back());
  }
  void Begin(const char *name, const std::string &driver) {
    Close();
    record_->steps.push_back({name, driver, Entries(), Entries()});
    Notify();
  }
  void Step(sim::Boot &boot, const char *name, const char *driver, const std::function<void()> &step) {
    // Once the boot has ended, the remaining milestones are neither run nor recorded.
    if (boot.Ended()) return;
    Begin(name, driver);
    (void)boot.Run(step);
  }
  // The boot manager: BootNext (deleted once read, as boot managers do), then the options of
  // BootOrder in turn until one loads; the security protocols judge each load and the image
  // is not started. Options map to their files through the machine description.
  void LoadBootOption(sim::Platform &platform) {
    const MachineDescription &d = built_.description;
    sim::VariableStore &store = built_.machine->Variables();
    constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;
    std::vector<uint16_t> candidates;
    auto numbers = [](const sim::Variable *v, std::vector<uint16_t> *out) {
      // Option numbers are 16-bit little-endian: the bytes 03 00 01 00 give 3, then 1. A missing
      // variable or an odd size gives none.
      if (!v || v->data.size() % 2) return;
      for (size_t i = 0; i + 1 < v->data.size(); i += 2)
        out->push_back(static_cast<uint16_t>(v->data[i] | v->data[i + 1] << 8));
    };
    // The number is copied before the delete, since next points into the store; a SetVariable of
    // size 0 is what deletes. The option may come up again: a BootNext of 3 with a BootOrder of 1,
    // 3 gives the candidates 3, 1, 3.
    if (const sim::Variable *next = store.Find(u"BootNext", kGlobal); next && next->data.size() == 2) {
      numbers(next, &candidates);
      (void)platform.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(u"BootNext"), &kGlobal, 0, 0, nullptr);
    }
    numbers(store.Find(u"BootOrder", kGlobal), &candidates);
    sim::Transcript &transcript = built_.machine->Transcript();
    for (uint16_t number : candidates) {
      // With no options described, Boot0001 alone stands for the default loader path. Otherwise
      // the last active description with this number wins, and a number with none is passed over
      // without a transcript entry.
      std::u16string file = d.bootOptions.empty() && number == 1 ? u"\\EFI\\BOOT\\BOOTX64.EFI" : u"";
      for (const BootOptionDescription &b : d.bootOptions)
        if (b.number == number && b.active) file = b.file;
      if (file.empty()) continue;
      if (LoadFile(platform, transcript, number, file)) return;
    }
  }

  static std::vector<sim::ExecutionInfoRecord> ExecutionInfo(sim::Platform &platform) {
    constexpr EFI_GUID kImageSecurityDatabase = EFI_IMAGE_SECURITY_DATABASE_GUID;
    return sim::ImageExecutionInfo(platform.ConfigurationTable(kImageSecurityDatabase));
  }
  // Why a load failed: the file is no PE image, or the action the verification recorded for
  // it in the image execution information table (a record the load added).
  static std::string RefusalReason(sim::Platform &platform, EFI_STATUS status, const std::vector<uint8_t> &bytes,
                                   size_t recordsBefore) {
    if (status == EFI_SUCCESS) return "";
    if (!sim::IsPeImage(bytes.data(), bytes.size())) return " (not a PE image)";
    std::vector<sim::ExecutionInfoRecord> records = ExecutionInfo(platform);
    // A count that has not grown means this load added no record, and the last one would belong to
    // an earlier image. If it went from 2 to 3, the third record is this load's.
    if (records.size() <= recordsBefore) return "";
    return " (verification: " + sim::ExecutionActionName(records.back().action) + ")";
  }

  bool LoadFile(sim::Platform &platform, sim::Transcript &transcript, uint16_t number, const std::u16string &file) {
    char option[16];
    std::snprintf(option, sizeof option, "Boot%04X ", number);
    const std::string name = option + sim::Utf16ToUtf8(file).value_or("?");
    std::optional<std::vector<uint8_t>> bytes = built_.esp->ReadFile(file);
    if (!bytes) {
      transcript.Add("boot", "no boot file " + name);
      return false;
    }
    std::vector<uint8_t> path =
        sim::DevicePathBuilder().HardDrive(built_.bootDisk->PartitionNode(1)).FilePath(file).Build();
    EFI_HANDLE loaded = nullptr;
    const size_t recordsBefore = ExecutionInfo(platform).size();
    EFI_STATUS status =
        platform.LoadImage(FALSE, platform.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                           bytes->data(), bytes->size(), &loaded);
    const char *text = EfiStatusName(status);
    transcript.Add("boot", "load " + name + " -> " + (text ? text : "error") +
                               RefusalReason(platform, status, *bytes, recordsBefore));
    // The handle decides, not the status: LoadImage can return EFI_SECURITY_VIOLATION together
    // with a valid handle, and that image has to be unloaded too.
    if (loaded != nullptr) (void)platform.UnloadImage(loaded);
    return status == EFI_SUCCESS;
  }

  // The images the security driver held back before end-of-DXE, through its deferred image
  // load protocol; each is loaded by its path and started, as the platform's boot manager does.
  void LoadDeferred(sim::Platform &platform) {
    sim::Transcript &transcript = built_.machine->Transcript();
    size_t recordsBefore = ExecutionInfo(platform).size();
    // Moving recordsBefore forward after each image ties a record to its own load: if the first
    // refusal takes the count from 2 to 3, a second failure that adds nothing is logged without a
    // reason.
    const auto loads = sim::LoadDeferredImages(platform, [&](const sim::BootManagerReport::Load &load) {
      const char *text = EfiStatusName(load.load);
      std::string line = "load deferred " + PathText(load.path) + " -> " + (text ? text : "error");
      std::vector<sim::ExecutionInfoRecord> records = ExecutionInfo(platform);
      if (load.load != EFI_SUCCESS && records.size() > recordsBefore)
        line += " (verification: " + sim::ExecutionActionName(records.back().action) + ")";
      recordsBefore = records.size();
      transcript.Add("boot", line);
      if (load.load == EFI_SUCCESS) {
        const char *started = EfiStatusName(load.start);
        transcript.Add("boot", "start deferred " + PathText(load.path) + " -> " + (started ? started : "error"));
      }
    });
    if (loads.empty()) transcript.Add("boot", "no deferred images");
  }

  // A device path as the transcript shows it: file path nodes as their text, other nodes by
  // type and subtype. Walks only as far as the node lengths stay inside the bytes.
  static std::string PathText(const std::vector<uint8_t> &path) {
    std::string text;
    size_t at = 0;
    while (at + 4 <= path.size()) {
      const uint8_t type = path[at], subtype = path[at + 1];
      const size_t length = static_cast<size_t>(path[at + 2] | path[at + 3] << 8);
      // The length includes the 4-byte node header. A length of 0 would keep the loop in place,
      // and one above the bytes left would read past the end, so such nodes stop the walk and the
      // text so far is kept.
      if (type == END_DEVICE_PATH_TYPE || length < 4 || length > path.size() - at) break;
      if (type == MEDIA_DEVICE_PATH && subtype == MEDIA_FILEPATH_DP) {
        std::u16string name;
        for (size_t i = at + 4; i + 1 < at + length; i += 2) {
          const char16_t c = static_cast<char16_t>(path[i] | path[i + 1] << 8);
          if (c == 0) break;
          name.push_back(c);
        }
        text += sim::Utf16ToUtf8(name).value_or("?");
      } else {
        // The longest text, "/(255,255)", fits. A hard drive node shows as "/(4,1)", so a file on
        // a partition reads like /(4,1)\EFI\BOOT\BOOTX64.EFI.
        char node[16];
        std::snprintf(node, sizeof node, "/(%u,%u)", type, subtype);
        text += node;
      }
      at += length;
    }
    return text.empty() ? "(empty path)" : text;
  }

  void CutIfDescribed(sim::Boot &boot, const std::string &point) {
    for (const PowerCutDescription &cut : built_.description.powerCuts) {
      // Both point and boot number must match, so a cut does not repeat in the boot that follows
      // it. The entry is added first, while the boot is still running.
      if (cut.point == point && cut.boot == boot.Number()) {
        built_.machine->Transcript().Add("power", "cut at " + point);
        boot.CutPower();
      }
    }
  }

  BuiltMachine &built_;
  const StepObserver &onStep_;
  const std::vector<sim::DriverImage> &drivers_;
  BootRecord *record_ = nullptr;
};

}  // namespace

std::vector<sim::DriverImage> LinkedDrivers() {
  return {std::begin(kDrivers), std::end(kDrivers)};
}

std::vector<std::string> DriverNames() {
  std::vector<std::string> names;
  for (const sim::DriverImage &d : kDrivers) names.push_back(d.name);
  return names;
}

RunRecord RunBoots(BuiltMachine &built, unsigned maxBoots, const StepObserver &onStep,
                   const std::vector<sim::DriverImage> &drivers) {
  RunRecord run;
  FlowRunner runner(built, onStep, drivers);
  for (unsigned n = 0; n < maxBoots; ++n) {
    run.boots.push_back(runner.Boot());
    // Memory capsules are handed over by the boot phase before the first boot only.
    if (n == 0) {
      // Capsule memory is cleared before ReplaceHobs, and platformHobs runs last, on the list that
      // leaves. Without this the second boot would be handed the same capsules again.
      built.capsuleMemory->Clear();
      built.capsuleMemory->ReplaceHobs(built.machine->Hobs());
      if (built.platformHobs) built.platformHobs(built.machine->Hobs());
    }
    const std::string &end = run.boots.back().end;
    if (end == "hang") run.hung = true;
    // A hang or a finished boot ends the run. A shutdown is recorded as a reset, so it passes this
    // test and needs the next one; a power cut has no reset type and continues.
    if (end != "reset" && end != "power cut") break;
    if (run.boots.back().resetType == "shutdown" && !built.description.powerOnAfterShutdown) break;
  }
  return run;
}

}  // namespace dxesim
