// A display adapter's EFI_GRAPHICS_OUTPUT_PROTOCOL: a list of video modes, the current one,
// and failure injection for QueryMode and SetMode. Not a machine device by itself: the text
// console installs it on its own handle, the way a console-out handle carries both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/uefi/protocols/graphics_output.h"
#include "common/uefi/system_table.h"

namespace sim::graphics {

struct VideoMode {
  uint32_t width = 0;
  uint32_t height = 0;
};

class GraphicsOutput {
 public:
  explicit GraphicsOutput(std::vector<VideoMode> modes = {{640, 480}, {800, 600}, {1024, 768}}, uint32_t current = 0);
  GraphicsOutput(const GraphicsOutput &) = delete;
  GraphicsOutput &operator=(const GraphicsOutput &) = delete;

  EFI_GRAPHICS_OUTPUT_PROTOCOL *Protocol() { return &instance_.protocol; }
  const std::vector<VideoMode> &Modes() const { return modes_; }
  uint32_t CurrentMode() const { return mode_.Mode; }
  VideoMode Current() const { return modes_.empty() ? VideoMode{} : modes_[mode_.Mode]; }

  // Back to `mode` without a SetMode call (power-on); failures set up stay armed.
  void ResetMode(uint32_t mode);

  // The next QueryMode / SetMode of `mode` fails with `status` (every one with `every`).
  void FailQueryMode(uint32_t mode, EFI_STATUS status, bool every = false);
  void FailSetMode(uint32_t mode, EFI_STATUS status, bool every = false);
  // Called after each successful SetMode with the new mode number.
  void SetModeObserver(std::function<void(uint32_t)> observer) { observer_ = std::move(observer); }
  // Mode numbers passed to SetMode, in order, failed ones included.
  const std::vector<uint32_t> &SetModeCalls() const { return setModeCalls_; }

 private:
  struct Instance {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    GraphicsOutput *self;
  };
  struct Failure {
    EFI_STATUS status;
    bool every;
  };
  static EFI_STATUS EFIAPI QueryModeThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  static EFI_STATUS EFIAPI SetModeThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
  static EFI_STATUS EFIAPI BltThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                    EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                                    UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
  static bool TakeFailure(std::map<uint32_t, Failure> &failures, uint32_t mode, EFI_STATUS *status);
  void FillInfo(uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) const;

  std::vector<VideoMode> modes_;
  Instance instance_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
  std::map<uint32_t, Failure> queryFailures_;
  std::map<uint32_t, Failure> setFailures_;
  std::vector<uint32_t> setModeCalls_;
  std::function<void(uint32_t)> observer_;
};

}  // namespace sim::graphics
