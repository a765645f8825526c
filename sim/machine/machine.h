// A simulated machine and its boots. The Machine holds what survives a reset (non-volatile
// variables, devices with their persistent state, the HOB list and PCD database each boot
// starts from, the transcript); a Boot is one power-on: a fresh Platform in which drivers run
// with zeroed module state until ResetSystem, a power cut, a hang, or the test stops.
//
// Everything that can reach driver code runs on a stack the boot owns (a fiber), so that
// ResetSystem or CutPower ends the boot at once from however deep a call: the fiber is
// abandoned and control returns to the RunDriver/Run call that entered it. Host objects
// living in frames of an abandoned fiber are never destroyed: keep none alive across a call
// that may reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/image.h"
#include "sim/core/platform.h"
#include "sim/hob/hob_builder.h"
#include "sim/pcd/pcd_database.h"
#include "sim/runtime/variable_store.h"
#include "sim/services/status_code.h"
#include "sim/transcript/transcript.h"

namespace sim {

class Boot;
class Fiber;

// Thrown when ResetSystem or a hang ends a boot from host code running outside
// the boot's fiber (outside Run/RunDriver): there is no fiber to leave, and the call must
// not return.
struct BootEnded : std::runtime_error {
  BootEnded() : std::runtime_error("the boot ended") {}
};

// A piece of hardware or platform firmware. Attach runs at the start of every boot (on the
// boot's fiber, before any driver) to install its protocols, image loaders or idle hooks;
// the device keeps its persistent state (disk contents, drive security state) in itself.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::string Name() const { return "device"; }
  virtual void Attach(Boot &boot) = 0;
  // The boot ended (reset, power cut, hang or the next PowerOn): drop what lived only in it.
  virtual void Detach(Boot &boot) {}
};

class Machine {
 public:
  Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
  ~Machine();

  VariableStore &Variables() { return variables_; }
  // What the next boot starts from; each boot gets its own copy.
  HobListBuilder &Hobs() { return hobs_; }
  PcdDatabase &Pcds() { return pcds_; }
  class Transcript &Transcript() {
    return transcript_;
  }

  void AddDevice(std::shared_ptr<Device> device) { devices_.push_back(std::move(device)); }
  const std::vector<std::shared_ptr<Device>> &Devices() const { return devices_; }

  // Calendar date at power-on of every later boot (default 2026-12-22 00:00:00).
  void SetStartDate(const EFI_TIME &date) { startDate_ = date; }

  // Ends the current boot if it is still running, then starts a new one: fresh platform,
  // volatile variables gone, the HOB list, PCDs and status code protocol installed, devices
  // attached. Earlier Boot objects stay valid (and scannable) for the life of the machine.
  Boot &PowerOn();
  Boot *Current() { return boots_.empty() ? nullptr : boots_.back().get(); }
  unsigned BootCount() const { return static_cast<unsigned>(boots_.size()); }

  // Stack of each boot's fiber. Default 1 MiB.
  void SetStackSize(size_t bytes) { stackSize_ = bytes; }

 private:
  friend class Boot;
  VariableStore variables_;
  HobListBuilder hobs_;
  PcdDatabase pcds_;
  class Transcript transcript_;
  std::vector<std::shared_ptr<Device>> devices_;
  std::vector<std::unique_ptr<Boot>> boots_;
  EFI_TIME startDate_ = VirtualClock::DefaultStartDate();
  size_t stackSize_ = size_t{1} << 20;
};

class Boot {
 public:
  Boot(const Boot &) = delete;
  Boot &operator=(const Boot &) = delete;
  ~Boot();

  class Platform &Platform() {
    return *platform_;
  }
  class Machine &Machine() {
    return machine_;
  }
  class Transcript &Transcript() {
    return machine_.transcript_;
  }
  unsigned Number() const { return number_; }
  // The PCD database and status code service of this boot.
  PcdDatabase &Pcds() { return pcds_; }
  StatusCodeService &StatusCodes() { return statusCodes_; }
  // The HOB list installed as the EFI_HOB_LIST_GUID configuration table.
  const HobList &Hobs() const { return hobs_; }

  // Loads `image` as the DXE dispatcher would (fresh image handle, module state zeroed,
  // EFI_LOADED_IMAGE_PROTOCOL) and runs its entry point on the boot's fiber. Returns the entry
  // status, or EFI_ABORTED if the boot ended (or had ended) before the entry returned.
  EFI_STATUS RunDriver(const DriverImage &image);
  // Image handle RunDriver made for the last driver of that name (null if none).
  EFI_HANDLE ImageHandleOf(const std::string &name) const;
  // Runs a platform-side step on the boot's fiber: install the platform's protocols, signal
  // event groups, call protocol members as another firmware component would. Returns true
  // if the step returned, false if the boot ended during it or had already ended. Called
  // from inside the fiber (a device callback), runs the step in place.
  bool Run(const std::function<void()> &step);

  // Ends the boot at once as losing power would. From inside the fiber this never returns.
  void CutPower();
  // Stops the boot from the host side (the test is done with it); nothing is recorded.
  void Stop();

  bool Ended() const { return ended_; }
  bool PowerCut() const { return powerCut_; }
  const std::optional<ResetRecord> &Reset() const { return platform_->Reset(); }
  const std::string &HangReason() const { return platform_->HangReason(); }

  // Secret checks after (or during) the boot: does `bytes` appear anywhere in the fiber's
  // stack (dead frames included), or in pool memory, live or freed?
  bool StackContains(const void *bytes, size_t size) const;
  bool StackContains(const std::string &bytes) const { return StackContains(bytes.data(), bytes.size()); }
  bool MemoryContains(const void *bytes, size_t size) const;
  bool MemoryContains(const std::string &bytes) const { return MemoryContains(bytes.data(), bytes.size()); }
  // Live boot-services pool blocks that are not an installed protocol interface or a
  // configuration table: the leak report. Runtime and reserved memory is not reported.
  std::vector<PoolBlock> Leaks() const;
  std::string LeakReport() const;  // one line per leak, empty if none

  static Boot *Active() { return CurrentBootContext().boot; }

 private:
  friend class Machine;
  Boot(class Machine &machine, unsigned number);
  void Start();
  void End();
  void Activate();
  [[noreturn]] void Abandon();

  class Machine &machine_;
  unsigned number_;
  std::unique_ptr<class Platform> platform_;
  std::unique_ptr<Fiber> fiber_;
  PcdDatabase pcds_;
  StatusCodeService statusCodes_;
  HobList hobs_;
  EFI_HANDLE servicesHandle_ = nullptr;
  std::vector<std::pair<std::string, EFI_HANDLE>> driverHandles_;
  bool ended_ = false;
  bool powerCut_ = false;
};

}  // namespace sim
