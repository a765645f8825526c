// The text console as a machine device: EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL with its modes, a
// character and attribute grid for the current mode and the cursor, installed with the
// display's EFI_GRAPHICS_OUTPUT_PROTOCOL on the console-out handle of the system table.
//
// The text modes follow the display: for each video mode a list of text modes (by default
// 80 x 25, 80 x 50 where it fits, and the whole screen in 8 x 19 pixel cells). Reconnecting
// the console (ConnectController on its handle) rebuilds that list for the current video
// mode and selects the preferred geometry, as a console configured for it would.
//
// Writing the last column of a row leaves the cursor there with the wrap pending: the next
// character goes to the start of the next row (scrolling on the last row), so a full-width
// line on the bottom row does not scroll the screen.
//
// The console keeps a frame (the whole grid) at every Stall and every key the keyboard
// hands over, and adds each new frame to the transcript as plain text ("screen").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/uefi/protocols/simple_text_out.h"
#include "sim/devices/graphics/graphics_output.h"
#include "sim/machine/machine.h"

namespace sim::console {

// One text mode slot: a mode whose QueryMode fails when it is not supported (80 x 50 on a
// display too small for it still takes its number).
struct TextMode {
  unsigned columns = 0;
  unsigned rows = 0;
  bool supported = true;
};

// The grid as the user saw it at one moment.
struct ScreenFrame {
  unsigned boot = 0;
  uint64_t timeUs = 0;
  std::string cause;  // "Stall 90909 us", "key 0x0000 'a'", ...
  unsigned columns = 0;
  unsigned rows = 0;
  std::vector<char16_t> chars;  // row-major
  std::vector<uint8_t> attributes;
  int cursorColumn = 0;
  int cursorRow = 0;
  bool cursorVisible = false;

  char16_t CharAt(unsigned column, unsigned row) const { return chars[row * columns + column]; }
  uint8_t AttributeAt(unsigned column, unsigned row) const { return attributes[row * columns + column]; }
  std::u16string RowText(unsigned row) const;
  // Same characters and attributes (cursor aside).
  bool SameScreen(const ScreenFrame &other) const;
};

// 80 x 25, 80 x 50 when it fits, and the whole screen in 8 x 19 cells when larger than 80 x 25.
std::vector<TextMode> DefaultTextModes(graphics::VideoMode video);

struct ConsoleConfig {
  std::vector<graphics::VideoMode> videoModes = {{640, 480}, {800, 600}, {1024, 768}};
  uint32_t videoMode = 0;  // at power-on
  bool graphics = true;    // false: no graphics output protocol on the console handle
  std::function<std::vector<TextMode>(graphics::VideoMode)> textModes = DefaultTextModes;
  unsigned textMode = 0;  // at power-on
  // Chosen after a reconnect when the new list has it; else mode 0.
  std::optional<std::pair<unsigned, unsigned>> preferredGeometry = std::make_pair(100u, 31u);
  uint8_t attribute = EFI_LIGHTGRAY;  // at power-on
  bool recordFrames = true;
};

class TextConsole : public Device {
 public:
  explicit TextConsole(ConsoleConfig config = {});
  ~TextConsole() override;

  std::string Name() const override { return "console"; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol() { return &instance_.protocol; }
  graphics::GraphicsOutput &Graphics() { return *graphics_; }
  EFI_HANDLE Handle() const { return handle_; }

  // The screen now, and the frames kept so far (all boots).
  ScreenFrame Snapshot(const std::string &cause = "snapshot") const;
  const std::vector<ScreenFrame> &Frames() const { return frames_; }
  // Keeps a frame now unless the screen is unchanged since the last one.
  void Capture(const std::string &cause);
  void ClearFrames() { frames_.clear(); }

  const std::vector<TextMode> &Modes() const { return modes_; }
  const EFI_SIMPLE_TEXT_OUTPUT_MODE &Mode() const { return mode_; }
  // Text SetMode calls, in order, failed ones included.
  const std::vector<unsigned> &SetModeCalls() const { return setModeCalls_; }
  unsigned Reconnects() const { return reconnects_; }
  // The next QueryMode of `mode` fails with `status`.
  void FailQueryMode(unsigned mode, EFI_STATUS status) { queryFailures_.emplace_back(mode, status); }

 private:
  struct Instance {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
    TextConsole *self;
  };
  static TextConsole *From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                     UINTN *Rows);
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);

  void PowerOn();
  void BuildModes();
  void Select(unsigned mode);
  void Clear();
  void Put(char16_t ch);
  void NewLine();
  void Note(const std::string &text);

  ConsoleConfig config_;
  std::unique_ptr<graphics::GraphicsOutput> graphics_;
  Instance instance_{};
  EFI_SIMPLE_TEXT_OUTPUT_MODE mode_{};
  std::vector<TextMode> modes_;
  unsigned columns_ = 0;
  unsigned rows_ = 0;
  std::vector<char16_t> chars_;
  std::vector<uint8_t> attributes_;
  bool wrapPending_ = false;
  std::vector<ScreenFrame> frames_;
  std::vector<unsigned> setModeCalls_;
  std::vector<std::pair<unsigned, EFI_STATUS>> queryFailures_;
  unsigned reconnects_ = 0;
  Boot *boot_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim::console
