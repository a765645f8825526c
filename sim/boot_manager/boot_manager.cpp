/*
 * Plays the last stretch of boot against a simulated platform: the end-of-DXE signal, the SMM
 * lock, the deferred images, ready-to-boot and finally the boot option. RunBootManager fixes that
 * order, and its options can move the SMM lock behind the deferred images or drop it. Image loads
 * go through one helper that records the load and start status, so a failed image ends up in the
 * report and the sequence carries on.
 */
#include "sim/boot_manager/boot_manager.h"

#include "common/uefi/protocols/deferred_image_load.h"
#include "sim/services/image_security.h"

namespace sim {

namespace {
constexpr EFI_GUID gDeferredImageLoadGuid = EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID;
constexpr EFI_GUID kEndOfDxeGroup = EFI_EVENT_GROUP_END_OF_DXE;
constexpr EFI_GUID kReadyToBootGroup = EFI_EVENT_GROUP_READY_TO_BOOT;
// More deferred images than any platform carries: the walk stops there.
constexpr UINTN kMaxDeferredImages = 256;

BootManagerReport::Load LoadAndStart(Platform &platform, std::vector<uint8_t> path, bool bootPolicy) {
  BootManagerReport::Load load{std::move(path), bootPolicy};
  EFI_HANDLE image = nullptr;
  // With no source buffer, the image has to be found through the device path, which points into
  // the report entry's own bytes.
  load.load = platform.LoadImage(bootPolicy, platform.CoreImageHandle(),
                                 reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(load.path.data()), nullptr, 0, &image);
  // After a failed load, start keeps EFI_NOT_STARTED, which tells it apart from an image that ran
  // and returned an error.
  if (load.load == EFI_SUCCESS) load.start = platform.StartImage(image, nullptr, nullptr);
  return load;
}

}  // namespace

std::vector<BootManagerReport::Load> LoadDeferredImages(
    Platform &platform, const std::function<void(const BootManagerReport::Load &)> &onLoad) {
  std::vector<BootManagerReport::Load> loads;
  auto *deferred = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *>(platform.FindProtocol(gDeferredImageLoadGuid));
  if (deferred == nullptr) return loads;
  // The paths first, then the loads: each load changes the queue the protocol walks.
  std::vector<std::pair<std::vector<uint8_t>, bool>> images;
  for (UINTN index = 0; index < kMaxDeferredImages; index++) {
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    VOID *buffer = nullptr;
    UINTN size = 0;
    BOOLEAN bootOption = FALSE;
    // Any status other than success ends the list, not only the one for an index past the end.
    if (deferred->GetImageInfo(deferred, index, &path, &buffer, &size, &bootOption) != EFI_SUCCESS) break;
    images.emplace_back(DevicePathBytes(path), bootOption != FALSE);
  }
  for (auto &[path, bootOption] : images) {
    if (path.empty()) continue;
    platform.Log().Add("boot-manager", "load deferred image");
    loads.push_back(LoadAndStart(platform, path, bootOption));
    // The reference is good only during the call, since the next push_back may move the entries.
    if (onLoad) onLoad(loads.back());
  }
  return loads;
}

BootManagerReport RunBootManager(Platform &platform, const BootManagerOptions &options) {
  BootManagerReport report;
  platform.Log().Add("boot-manager", "end of DXE");
  platform.SignalEventGroup(kEndOfDxeGroup);
  // At most one of the two lock calls runs; with lockSmm false, lockSmmBeforeDeferredImages has no
  // effect.
  if (options.lockSmm && options.lockSmmBeforeDeferredImages) (void)InstallSmmReadyToLock(platform);
  report.deferred = LoadDeferredImages(platform);
  if (options.lockSmm && !options.lockSmmBeforeDeferredImages) (void)InstallSmmReadyToLock(platform);
  platform.Log().Add("boot-manager", "ready to boot");
  platform.SignalEventGroup(kReadyToBootGroup);
  if (!options.bootOption.empty()) report.bootOption = LoadAndStart(platform, options.bootOption, true);
  return report;
}

}  // namespace sim
