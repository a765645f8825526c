/*
 * Presents a list of video modes to firmware code through the graphics output protocol's function
 * table. Static thunks receive the protocol pointer, recover the owning object from the structure
 * around it and work on its state. The mode number and the mode information are published by
 * address, so callers see a change as soon as SetMode or ResetMode stores it. Armed failures are
 * consulted after the argument checks and before any result is produced.
 */
#include "sim/devices/graphics/graphics_output.h"

#include <cstring>

#include "sim/core/platform.h"

namespace sim::graphics {

GraphicsOutput::GraphicsOutput(std::vector<VideoMode> modes, uint32_t current) : modes_(std::move(modes)) {
  instance_.protocol.QueryMode = QueryModeThunk;
  instance_.protocol.SetMode = SetModeThunk;
  instance_.protocol.Blt = BltThunk;
  instance_.protocol.Mode = &mode_;
  // The thunks cast the protocol pointer back to Instance to reach self, which works because
  // protocol is its first member.
  instance_.self = this;
  mode_.MaxMode = static_cast<UINT32>(modes_.size());
  // A start mode outside the list falls back to 0. With an empty list the mode is also 0, and
  // FillInfo leaves the information zeroed.
  mode_.Mode = current < modes_.size() ? current : 0;
  mode_.Info = &info_;
  mode_.SizeOfInfo = sizeof info_;
  FillInfo(mode_.Mode, &info_);
}

void GraphicsOutput::FillInfo(uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) const {
  *info = {};
  if (mode >= modes_.size()) return;
  info->Version = 0;
  info->HorizontalResolution = modes_[mode].width;
  info->VerticalResolution = modes_[mode].height;
  info->PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  // Equal to the width, so a scan line has no padding.
  info->PixelsPerScanLine = modes_[mode].width;
}

// An unknown mode falls back to 0. Neither the observer nor the list of SetMode calls notices this
// change.
void GraphicsOutput::ResetMode(uint32_t mode) {
  mode_.Mode = mode < modes_.size() ? mode : 0;
  FillInfo(mode_.Mode, &info_);
}

void GraphicsOutput::FailQueryMode(uint32_t mode, EFI_STATUS status, bool every) {
  // One failure is held per mode; arming the same mode again replaces the earlier one.
  queryFailures_[mode] = {status, every};
}

void GraphicsOutput::FailSetMode(uint32_t mode, EFI_STATUS status, bool every) {
  setFailures_[mode] = {status, every};
}

bool GraphicsOutput::TakeFailure(std::map<uint32_t, Failure> &failures, uint32_t mode, EFI_STATUS *status) {
  auto it = failures.find(mode);
  if (it == failures.end()) return false;
  *status = it->second.status;
  // A one-time failure is removed once its status has been copied out, so the next call for that
  // mode succeeds again.
  if (!it->second.every) failures.erase(it);
  return true;
}

EFI_STATUS EFIAPI GraphicsOutput::QueryModeThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                                 UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  if (This == nullptr || SizeOfInfo == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  GraphicsOutput *self = reinterpret_cast<Instance *>(This)->self;
  // The range check comes before TakeFailure, so a bad mode number does not use up an armed
  // failure.
  if (ModeNumber >= self->modes_.size()) return EFI_INVALID_PARAMETER;
  EFI_STATUS failure = EFI_SUCCESS;
  if (TakeFailure(self->queryFailures_, ModeNumber, &failure)) return failure;
  // The caller frees the information with FreePool.
  VOID *buffer = nullptr;
  Platform *platform = Platform::Active();
  if (platform == nullptr ||
      platform->BootServices()->AllocatePool(EfiBootServicesData, sizeof **Info, &buffer) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer);
  self->FillInfo(ModeNumber, info);
  *Info = info;
  *SizeOfInfo = sizeof *info;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutput::SetModeThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  GraphicsOutput *self = reinterpret_cast<Instance *>(This)->self;
  // Recorded before the checks so that rejected calls show up too. With the three default modes,
  // SetMode(3) returns EFI_UNSUPPORTED but still adds 3 to the list.
  self->setModeCalls_.push_back(ModeNumber);
  if (ModeNumber >= self->modes_.size()) return EFI_UNSUPPORTED;
  EFI_STATUS failure = EFI_SUCCESS;
  if (TakeFailure(self->setFailures_, ModeNumber, &failure)) return failure;
  // Mode and information are updated before the log and the observer run, so an observer that asks
  // for the current mode gets the new one.
  self->mode_.Mode = ModeNumber;
  self->FillInfo(ModeNumber, &self->info_);
  if (Platform *platform = Platform::Active()) {
    const VideoMode &mode = self->modes_[ModeNumber];
    platform->Log().Add("graphics", "SetMode " + std::to_string(ModeNumber) + " (" + std::to_string(mode.width) + "x" +
                                        std::to_string(mode.height) + ")");
  }
  if (self->observer_) self->observer_(ModeNumber);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutput::BltThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                                           UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height,
                                           UINTN Delta) {
  // The model keeps no pixels: text is what the erase screen shows.
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

}  // namespace sim::graphics
