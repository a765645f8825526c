// One boot's DXE environment: the system table with its boot and runtime services, whose
// EFIAPI thunks reach the active Platform; the protocol database; events, timers and TPLs
// with UEFI semantics; pool; configuration tables; image services; the virtual clock.
//
// Host code may call the members below directly (they follow the EFI rules and statuses) or
// go through BootServices() exactly as a driver does. Nothing here sleeps or blocks: waiting
// advances the virtual clock, and a wait that nothing can ever end halts the boot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/uefi/protocols/loaded_image.h"
#include "common/uefi/system_table.h"
#include "sim/core/clock.h"
#include "sim/core/current_boot.h"
#include "sim/core/image.h"
#include "sim/core/pool.h"
#include "sim/transcript/transcript.h"

namespace sim {

// What an image loader makes of a LoadImage request it recognises.
struct LoadedImageSource {
  DriverImage image;
  // Device handle for EFI_LOADED_IMAGE_PROTOCOL.DeviceHandle (may be null).
  EFI_HANDLE deviceHandle = nullptr;
  // For a load by path: the file as read from the device, which the security protocols
  // judge as they would the SourceBuffer.
  std::vector<uint8_t> file;
  // The file came out of a firmware volume, which reported this authentication status for
  // it: the Security protocol judges that status after Security2 allowed the file.
  bool fromFirmwareVolume = false;
  UINT32 authenticationStatus = 0;
};
// Given the SourceBuffer/SourceSize (null/0 when loading by path) and the device path of a
// LoadImage call, returns the image, or nothing when the source is not its own.
using ImageLoader = std::function<std::optional<LoadedImageSource>(const void *source, size_t size,
                                                                   const EFI_DEVICE_PATH_PROTOCOL *devicePath)>;

class Platform {
 public:
  explicit Platform(Transcript *transcript = nullptr);  // null: the platform keeps its own
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;
  ~Platform();

  // The tables a driver's entry point receives.
  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtimeServices_; }
  // Handle of the platform itself ("DXE core"): parent for images it loads, agent for opens.
  EFI_HANDLE CoreImageHandle() const { return coreImage_; }

  // The platform the EFIAPI thunks reach. A Boot activates its platform before it runs
  // anything; a bare Platform activates itself on construction.
  void Activate() { CurrentBootContext().platform = this; }
  static Platform *Active() { return CurrentBootContext().platform; }

  Transcript &Log() { return *transcript_; }
  Pool &Memory() { return pool_; }
  VirtualClock &Clock() { return clock_; }

  // Ends the boot: the machine switches away and never returns here. Set by the machine;
  // without one, ResetSystem and a hang abort the process with a message.
  void SetEndHandler(std::function<void()> handler) { endHandler_ = std::move(handler); }
  const std::optional<ResetRecord> &Reset() const { return reset_; }
  // Why the boot hung (a wait nothing could end, the virtual time limit), empty if it did not.
  const std::string &HangReason() const { return hang_; }
  [[noreturn]] void Hang(const std::string &reason);

  // ---- TPL ----
  EFI_TPL RaiseTPL(EFI_TPL newTpl);
  void RestoreTPL(EFI_TPL oldTpl);
  EFI_TPL CurrentTpl() const { return tpl_; }
  // RaiseTPL below / RestoreTPL above the current level, or beyond TPL_HIGH_LEVEL. Each is
  // recorded ("tpl") and ignored.
  uint64_t TplViolations() const { return tplViolations_; }

  // ---- Events and timers ----
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                         EFI_EVENT *event);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                           const EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime100ns);
  // Signals every event of `group` (and nothing if it has none), as a platform does for
  // ready-to-boot, end-of-DXE or exit-boot-services.
  void SignalEventGroup(const EFI_GUID &group);
  bool IsEvent(EFI_EVENT event) const;
  size_t EventCount() const { return events_.size(); }

  // ---- Virtual time ----
  // Advances the clock by `us`, firing timers as they fall due (Stall).
  EFI_STATUS Stall(UINTN us);
  // WaitForEvent halts the boot once it would pass this much virtual time. Default 1 hour.
  void SetWaitLimitUs(uint64_t us) { waitLimitUs_ = us; }
  // Stall and WaitForEvent halt the boot once its virtual time passes this. Default 24 hours.
  void SetTimeLimitUs(uint64_t us) { timeLimitUs_ = us; }
  // Called by WaitForEvent when no event is ready, before it moves the clock to the next
  // timer; a hook returns true if it may have signalled something (a scripted keyboard
  // delivering its next key). With no timer due and no hook making progress the boot hangs.
  void AddIdleHook(std::function<bool()> hook) { idleHooks_.push_back(std::move(hook)); }
  // Called at the start of every Stall with its length, before time moves (a console keeps
  // a frame of what is shown while the caller waits).
  void AddStallObserver(std::function<void(UINTN us)> observer) { stallObservers_.push_back(std::move(observer)); }

  // ---- Protocol database ----
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                      VOID *interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *oldInterface,
                                        VOID *newInterface);
  // The pairs of InstallMultipleProtocolInterfaces, as a list: all or nothing.
  EFI_STATUS InstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, VOID *>> &pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, VOID *>> &pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key, UINTN *bufferSize,
                          EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key, UINTN *count,
                                EFI_HANDLE **buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);
  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining,
                               BOOLEAN recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
  // Lets a device or test model what connecting a controller does (after it is recorded).
  void SetConnectHandler(std::function<EFI_STATUS(EFI_HANDLE controller, bool recursive)> handler) {
    connectHandler_ = std::move(handler);
  }
  // Told of every ConnectController (connected true) and DisconnectController of a valid
  // handle, after the connect handler; for devices that rebuild themselves on a reconnect.
  void AddControllerObserver(std::function<void(EFI_HANDLE controller, bool connected)> observer) {
    controllerObservers_.push_back(std::move(observer));
  }

  // Host conveniences over the database.
  bool IsHandle(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) const;  // in handle creation order
  VOID *ProtocolOn(EFI_HANDLE handle, const EFI_GUID &protocol) const;  // null if absent
  VOID *FindProtocol(const EFI_GUID &protocol) const;                   // first one, or null
  size_t HandleCount() const { return handles_.size(); }
  // True if `pointer` is an installed protocol interface or configuration table.
  bool IsInstalled(const void *pointer) const;

  // ---- Configuration tables ----
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, VOID *table);
  VOID *ConfigurationTable(const EFI_GUID &guid) const;

  // ---- Image services ----
  void AddImageLoader(ImageLoader loader) { loaders_.push_back(std::move(loader)); }
  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *source, UINTN size,
                       EFI_HANDLE *imageHandle);
  EFI_STATUS StartImage(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData);
  EFI_STATUS Exit(EFI_HANDLE imageHandle, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE imageHandle);
  // An image handle for `image` as the DXE dispatcher makes one for a driver from a firmware
  // volume: module state zeroed, EFI_LOADED_IMAGE_PROTOCOL installed, no security check.
  EFI_STATUS AddImage(const DriverImage &image, EFI_HANDLE *imageHandle, EFI_DEVICE_PATH_PROTOCOL *filePath = nullptr);
  // Name of the image a handle belongs to ("" if it is no image handle).
  std::string ImageName(EFI_HANDLE imageHandle) const;

  // ---- Misc services ----
  EFI_STATUS GetNextMonotonicCount(UINT64 *count);
  EFI_STATUS CalculateCrc32(const VOID *data, UINTN size, UINT32 *crc);
  static uint32_t Crc32(const void *data, size_t size);
  EFI_STATUS GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  EFI_STATUS SetTime(const EFI_TIME *time);
  // Records the reset, then ends the boot through the end handler.
  [[noreturn]] void ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, const VOID *data);
  // Calls the platform made (tests assert none happened): "ExitBootServices", "SetWatchdogTimer" ...
  uint64_t WatchdogArmed() const { return watchdogTimeout_; }

  // Recomputes the CRCs of the three table headers after a host change to them.
  void UpdateTableCrcs();

 private:
  struct Event;
  struct Handle;
  struct Interface;
  struct Registration;
  struct LoadedImage;

  // Protocol database internals
  Handle *ToHandle(EFI_HANDLE handle) const;
  Event *ToEvent(EFI_EVENT event) const;
  Interface *FindInterface(Handle *handle, const EFI_GUID &protocol) const;
  const EFI_GUID *Intern(const EFI_GUID &guid);
  EFI_STATUS InstallLocked(EFI_HANDLE *handle, const EFI_GUID *protocol, VOID *interface);
  EFI_STATUS InstallPairs(EFI_HANDLE *handle, const std::pair<const EFI_GUID *, VOID *> *pairs, size_t count);
  EFI_STATUS UninstallPairs(EFI_HANDLE handle, const std::pair<const EFI_GUID *, VOID *> *pairs, size_t count);
  friend struct PlatformThunks;
  EFI_STATUS UninstallLocked(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface);
  void NotifyRegistrations(Handle *handle, Interface *interface);
  void FreeHandleIfEmpty(Handle *handle);
  bool DevicePathAlreadyInstalled(const EFI_DEVICE_PATH_PROTOCOL *path) const;

  // Event internals
  void QueueNotify(Event *event);
  void SignalOne(Event *event);
  void DispatchNotifies(EFI_TPL priority);
  void FireDueTimers();
  std::optional<uint64_t> NextTimerDue() const;

  // Image internals
  LoadedImage *ToImage(EFI_HANDLE handle) const;
  EFI_STATUS CheckSecurity(BOOLEAN bootPolicy, const EFI_DEVICE_PATH_PROTOCOL *path, const VOID *source, UINTN size,
                           bool fromFirmwareVolume, UINT32 authenticationStatus);
  EFI_STATUS CreateImageHandle(const LoadedImageSource &source, EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL *path,
                               EFI_HANDLE *imageHandle);
  void DestroyImage(LoadedImage *image);

  void Note(const char *source, const std::string &text) { transcript_->Add(source, text); }
  void FillTables();

  std::unique_ptr<Transcript> ownTranscript_;
  Transcript *transcript_;
  Pool pool_;
  VirtualClock clock_;

  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> configTables_;
  std::u16string firmwareVendor_ = u"DxeSim";

  // Handles in creation order; EFI_HANDLE is the Handle's address.
  std::list<std::unique_ptr<Handle>> handles_;
  std::set<const Handle *> handleSet_;
  std::deque<EFI_GUID> guids_;  // interned, so pointers handed out stay valid for the boot
  std::list<std::unique_ptr<Registration>> registrations_;
  EFI_HANDLE coreImage_ = nullptr;

  std::list<std::unique_ptr<Event>> events_;
  std::set<const Event *> eventSet_;
  std::deque<Event *> pending_[TPL_HIGH_LEVEL + 1];
  EFI_TPL tpl_ = TPL_APPLICATION;
  uint64_t tplViolations_ = 0;
  uint64_t timerSequence_ = 0;
  uint64_t waitLimitUs_ = 3600ull * 1000000;
  uint64_t timeLimitUs_ = 24ull * 3600 * 1000000;
  std::vector<std::function<bool()>> idleHooks_;
  std::vector<std::function<void(UINTN)>> stallObservers_;
  std::vector<std::function<void(EFI_HANDLE, bool)>> controllerObservers_;

  std::vector<ImageLoader> loaders_;
  std::map<const void *, std::unique_ptr<LoadedImage>> images_;
  std::vector<LoadedImage *> startedImages_;  // the StartImage nesting, innermost last

  std::function<EFI_STATUS(EFI_HANDLE, bool)> connectHandler_;
  std::function<void()> endHandler_;
  std::optional<ResetRecord> reset_;
  std::string hang_;
  uint64_t monotonic_ = 0;
  uint64_t watchdogTimeout_ = 0;
};

}  // namespace sim
