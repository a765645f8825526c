/*
 * Drives power cycles of a simulated machine. PowerOn stops the previous boot, resets the volatile
 * variables, then creates a Boot and calls Start, which builds the platform and fiber, hooks up
 * the services and runs a first step that installs tables and attaches devices. Later work enters
 * through Run, which makes the boot current before switching to its fiber. Code called through
 * bare function pointers finds its boot through the shared CurrentBootContext. The ended_ flag is
 * set once and makes later Run calls return false.
 */
#include "sim/machine/machine.h"

#include <cstdio>

#include "common/uefi/hob.h"
#include "common/uefi/protocols/pcd.h"
#include "common/uefi/protocols/status_code.h"
#include "sim/machine/fiber.h"

namespace sim {

namespace {
constexpr EFI_GUID gHobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID gPcdProtocolGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID gPcdInfoProtocolGuid = EFI_GET_PCD_INFO_PROTOCOL_GUID;
constexpr EFI_GUID gStatusCodeProtocolGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;

// Runtime service functions carry no context argument, so the store is found through the active
// boot. Calling one with no boot active aborts the process.
VariableStore &ActiveVariables() {
  Boot *boot = Boot::Active();
  if (boot == nullptr) {
    std::fprintf(stderr, "dxesim: a variable service was called with no boot active\n");
    std::abort();
  }
  return boot->Machine().Variables();
}

// The variable services of the runtime table reach the machine's store.
EFI_STATUS EFIAPI GetVariableThunk(CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data) {
  return ActiveVariables().GetVariable(name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI GetNextVariableNameThunk(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
  return ActiveVariables().GetNextVariableName(size, name, guid);
}
EFI_STATUS EFIAPI SetVariableThunk(CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, VOID *data) {
  return ActiveVariables().SetVariable(name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI QueryVariableInfoThunk(UINT32 attributes, UINT64 *maximum, UINT64 *remaining, UINT64 *largest) {
  return ActiveVariables().QueryVariableInfo(attributes, maximum, remaining, largest);
}

bool IsBootServicesType(EFI_MEMORY_TYPE type) {
  return type == EfiBootServicesData || type == EfiBootServicesCode || type == EfiLoaderData || type == EfiLoaderCode;
}
}  // namespace

Machine::Machine() {
  variables_.SetObserver([this](const std::string &text) { transcript_.Add("var", text); });
}

// Boots still running are stopped here while devices_ is intact, because Stop calls Detach on each
// device. The current boot is cleared only if it belongs to this machine, so another machine's
// boot stays current.
Machine::~Machine() {
  for (auto &boot : boots_)
    if (!boot->Ended()) boot->Stop();
  if (Boot *current = CurrentBootContext().boot; current != nullptr && &current->machine_ == this)
    CurrentBootContext().boot = nullptr;
}

Boot &Machine::PowerOn() {
  if (!boots_.empty()) {
    if (!boots_.back()->Ended()) boots_.back()->Stop();
    // What a reset (or power loss) leaves of the variables.
    variables_.ResetVolatile();
  }
  const unsigned number = static_cast<unsigned>(boots_.size()) + 1;
  // The constructor is private, which rules out make_unique. The boot is stored before Start, so
  // Current() already returns it while devices attach. Numbers start at 1: with two earlier boots
  // this one is 3.
  boots_.push_back(std::unique_ptr<Boot>(new Boot(*this, number)));
  Boot &boot = *boots_.back();
  boot.Start();
  return boot;
}

// pcds_ is a copy, so what drivers write during this boot does not change the database the next
// boot starts from.
Boot::Boot(class Machine &machine, unsigned number) : machine_(machine), number_(number), pcds_(machine.pcds_) {}

Boot::~Boot() {
  ClearCurrent(CurrentBootContext().boot, this);
  pcds_.Deactivate();
  statusCodes_.Deactivate();
}

void Boot::Activate() {
  CurrentBoot &current = CurrentBootContext();
  current.boot = this;
  current.platform = platform_.get();
  current.pcds = &pcds_;
  current.statusCodes = &statusCodes_;
  auto &transcript = machine_.transcript_;
  transcript.SetBoot(number_);
  sim::Platform *platform = platform_.get();
  // The clock holds a raw platform pointer, which lasts because the machine keeps ended boots.
  transcript.SetClock([platform] { return platform->Clock().NowUs(); });
}

void Boot::Start() {
  auto &transcript = machine_.transcript_;
  transcript.SetBoot(number_);  // the platform records its own image handle as it is built
  platform_ = std::make_unique<class Platform>(&transcript);
  platform_->Clock().SetStartDate(machine_.startDate_);
  fiber_ = std::make_unique<Fiber>(machine_.stackSize_);
  // Inside the fiber, Abandon does not return and the enclosing Run detaches the devices. Outside
  // it there is no Run to do so, so the devices are detached here before the throw.
  platform_->SetEndHandler([this] {
    ended_ = true;
    if (fiber_->InFiber()) Abandon();
    for (auto &device : machine_.devices_) device->Detach(*this);
    throw BootEnded();
  });

  auto *rt = platform_->RuntimeServices();
  rt->GetVariable = GetVariableThunk;
  rt->GetNextVariableName = GetNextVariableNameThunk;
  rt->SetVariable = SetVariableThunk;
  rt->QueryVariableInfo = QueryVariableInfoThunk;
  // The table header's CRC covers the function pointers just replaced, so it is recomputed after
  // them.
  platform_->UpdateTableCrcs();

  pcds_.SetObserver([&transcript](const std::string &text) { transcript.Add("pcd", text); });
  statusCodes_.SetObserver([&transcript](const std::string &text) { transcript.Add("status", text); });
  hobs_ = machine_.hobs_.Build();
  Activate();
  transcript.Add("boot", "power on");

  (void)Run([this] {
    // A device may end the boot while attaching, in which case PowerOn returns a boot that has
    // already ended.
    auto &p = *platform_;
    if (p.InstallConfigurationTable(&gHobListGuid, hobs_.Data()) != EFI_SUCCESS)
      platform_->Log().Add("boot", "HOB list not installed");
    EFI_HANDLE handle = nullptr;
    if (p.InstallMultiple(&handle, {{&gPcdProtocolGuid, PcdDatabase::Protocol()},
                                    {&gPcdInfoProtocolGuid, PcdDatabase::InfoProtocol()},
                                    {&gStatusCodeProtocolGuid, StatusCodeService::Protocol()}}) == EFI_SUCCESS)
      servicesHandle_ = handle;
    for (auto &device : machine_.devices_) device->Attach(*this);
  });
}

bool Boot::Run(const std::function<void()> &step) {
  if (ended_) return false;
  if (fiber_->InFiber()) {
    step();
    return true;
  }
  Activate();
  const bool completed = fiber_->Run(step);
  // A step can return normally with ended_ set, for example after calling Stop, so both conditions
  // are checked.
  if (!completed || ended_) {
    ended_ = true;
    for (auto &device : machine_.devices_) device->Detach(*this);
    return false;
  }
  return true;
}

EFI_STATUS Boot::RunDriver(const DriverImage &image) {
  EFI_STATUS status = EFI_ABORTED;
  const bool returned = Run([this, &image, &status] {
    EFI_HANDLE handle = nullptr;
    status = platform_->AddImage(image, &handle);
    if (status != EFI_SUCCESS) return;
    // Recorded before the entry point runs, so ImageHandleOf finds the driver during its entry and
    // also after a reset inside it.
    driverHandles_.emplace_back(image.name, handle);
    status = platform_->StartImage(handle, nullptr, nullptr);
  });
  // When the boot ends inside the entry point, status still holds the success of AddImage, so it
  // must not be returned.
  return returned ? status : EFI_ABORTED;
}

EFI_HANDLE Boot::ImageHandleOf(const std::string &name) const {
  // Searched from the newest entry, so a driver loaded twice yields its second handle.
  for (auto it = driverHandles_.rbegin(); it != driverHandles_.rend(); ++it)
    if (it->first == name) return it->second;
  return nullptr;
}

void Boot::Abandon() {
  fiber_->Abandon();
}

void Boot::CutPower() {
  if (ended_) return;
  machine_.transcript_.Add("power", "power cut");
  powerCut_ = true;
  // Set before leaving the fiber, since nothing after Abandon runs. Run then detaches the devices;
  // the loop below serves calls from outside the fiber.
  ended_ = true;
  if (fiber_->InFiber()) Abandon();
  for (auto &device : machine_.devices_) device->Detach(*this);
}

void Boot::Stop() {
  if (ended_) return;
  ended_ = true;
  for (auto &device : machine_.devices_) device->Detach(*this);
}

bool Boot::StackContains(const void *bytes, size_t size) const {
  return RawContains(fiber_->Stack(), fiber_->StackSize(), bytes, size);
}

bool Boot::MemoryContains(const void *bytes, size_t size) const {
  return platform_->Memory().Contains(bytes, size);
}

std::vector<PoolBlock> Boot::Leaks() const {
  std::vector<PoolBlock> leaks;
  for (const auto &block : platform_->Memory().Live())
    if (IsBootServicesType(block.type) && !platform_->IsInstalled(block.address)) leaks.push_back(block);
  return leaks;
}

std::string Boot::LeakReport() const {
  std::string report;
  for (const auto &block : Leaks()) {
    char line[128];
    std::snprintf(line, sizeof line, "%s #%llu: %zu bytes of memory type %d at %p\n", block.pages ? "pages" : "pool",
                  static_cast<unsigned long long>(block.sequence), block.size, static_cast<int>(block.type),
                  block.address);
    report += line;
  }
  return report;
}

}  // namespace sim
