/*
 * Emulates a text screen behind the UEFI text output protocol. Protocol calls find their object
 * through From and change mode_, which callers also read directly through the protocol's Mode
 * pointer. Printed characters pass from OutputString through Put and NewLine into two parallel
 * grids, one of characters and one of attributes. Each change of text mode goes through Select,
 * which resizes and clears those grids, so the cursor stays inside them. Attach publishes the
 * console and registers observers, and Capture copies the grids into the list of frames.
 */
#include "sim/devices/console/text_console.h"

#include <algorithm>
#include <cstdio>

#include "common/uefi/protocols/graphics_output.h"
#include "sim/devices/console/frame_render.h"

namespace sim::console {
namespace {

constexpr EFI_GUID gTextOutGuid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
constexpr EFI_GUID gGraphicsOutputGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

constexpr unsigned kCellWidth = 8;
constexpr unsigned kCellHeight = 19;

std::string Geometry(unsigned columns, unsigned rows) {
  return std::to_string(columns) + "x" + std::to_string(rows);
}

}  // namespace

// Rows are stored one after another: with 80 columns, row 2 is cells 160 to 239. A row past the
// end gives an empty string.
std::u16string ScreenFrame::RowText(unsigned row) const {
  if (row >= rows) return {};
  return std::u16string(chars.begin() + row * columns, chars.begin() + (row + 1) * columns);
}

// Boot, time and cause do not count either, so Capture can compare frames from different moments.
// The sizes must be compared as well: 80 x 50 and 100 x 40 both hold 4000 cells.
bool ScreenFrame::SameScreen(const ScreenFrame &other) const {
  return columns == other.columns && rows == other.rows && chars == other.chars && attributes == other.attributes;
}

// Slots 0 and 1 are present even when unsupported, which keeps the mode numbers stable. A 640 x
// 480 display holds 80 x 25 cells and adds no third mode; 800 x 600 holds 100 x 31, which becomes
// mode 2. Leftover pixels are dropped.
std::vector<TextMode> DefaultTextModes(graphics::VideoMode video) {
  const unsigned columns = video.width / kCellWidth;
  const unsigned rows = video.height / kCellHeight;
  std::vector<TextMode> modes = {{80, 25, columns >= 80 && rows >= 25}, {80, 50, columns >= 80 && rows >= 50}};
  // A screen of exactly 80 x 50 cells is already slot 1 and is not listed twice.
  if ((columns > 80 || rows > 25) && !(columns == 80 && rows == 50)) modes.push_back({columns, rows, true});
  return modes;
}

TextConsole::TextConsole(ConsoleConfig config)
    : config_(std::move(config)),
      graphics_(std::make_unique<graphics::GraphicsOutput>(config_.videoModes, config_.videoMode)) {
  // The initialisers follow the member order of the protocol struct. The last one points at mode_,
  // so later changes to mode_ are visible to callers without another call.
  instance_.protocol = {Reset,        OutputString, TestString,        QueryMode,    SetMode,
                        SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &mode_};
  instance_.self = this;
  PowerOn();
}

TextConsole::~TextConsole() = default;

// Works because protocol is the first member of Instance, so both share one address. Null passes
// through, and the callers turn it into EFI_INVALID_PARAMETER.
TextConsole *TextConsole::From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return This == nullptr ? nullptr : reinterpret_cast<Instance *>(This)->self;
}

// The order matters: BuildModes reads the current video mode and writes MaxMode, so the display
// reset and the clearing of mode_ come first. The attribute must be set before Select, which fills
// the grid with it.
void TextConsole::PowerOn() {
  // The display comes up in its power-on mode; the console in its power-on text mode.
  graphics_->ResetMode(config_.videoMode);
  mode_ = {};
  mode_.Attribute = config_.attribute;
  BuildModes();
  // A configured number past the end of the list falls back to mode 0.
  Select(config_.textMode < modes_.size() ? config_.textMode : 0);
}

// Replaces only the list and MaxMode; the grid keeps its old size until Select runs, so callers
// follow with Select. An empty textModes function means the default list.
void TextConsole::BuildModes() {
  modes_ = config_.textModes ? config_.textModes(graphics_->Current()) : DefaultTextModes(graphics_->Current());
  mode_.MaxMode = static_cast<INT32>(modes_.size());
}

// Does not check the supported flag. With an empty list the grid becomes 0 x 0, and Put and
// NewLine then do nothing.
void TextConsole::Select(unsigned mode) {
  mode_.Mode = static_cast<INT32>(mode);
  columns_ = mode < modes_.size() ? modes_[mode].columns : 0;
  rows_ = mode < modes_.size() ? modes_[mode].rows : 0;
  Clear();
}

void TextConsole::Clear() {
  chars_.assign(size_t{columns_} * rows_, u' ');
  attributes_.assign(size_t{columns_} * rows_, static_cast<uint8_t>(mode_.Attribute));
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
  wrapPending_ = false;
}

// Moves down without touching the column. On the last row the cursor stays and the contents move
// instead: in 80 x 25, rows 1 to 24 become rows 0 to 23.
void TextConsole::NewLine() {
  if (rows_ == 0) return;
  if (static_cast<unsigned>(mode_.CursorRow) + 1 < rows_) {
    ++mode_.CursorRow;
    return;
  }
  // Scroll up one row; the new bottom row is blank in the current attribute.
  std::move(chars_.begin() + columns_, chars_.end(), chars_.begin());
  // Attributes scroll in step with the characters, or each cell would take the colours of the row
  // above it.
  std::move(attributes_.begin() + columns_, attributes_.end(), attributes_.begin());
  std::fill(chars_.end() - columns_, chars_.end(), u' ');
  std::fill(attributes_.end() - columns_, attributes_.end(), static_cast<uint8_t>(mode_.Attribute));
}

// Resolves a pending wrap before it writes. With 80 columns, the 80th character lands in column 79
// and sets the flag; the 81st clears it, moves down and lands in column 0.
void TextConsole::Put(char16_t ch) {
  if (columns_ == 0 || rows_ == 0) return;
  if (wrapPending_) {
    wrapPending_ = false;
    mode_.CursorColumn = 0;
    NewLine();
  }
  const size_t at = size_t(mode_.CursorRow) * columns_ + size_t(mode_.CursorColumn);
  chars_[at] = ch;
  attributes_[at] = static_cast<uint8_t>(mode_.Attribute);
  if (static_cast<unsigned>(mode_.CursorColumn) + 1 < columns_)
    ++mode_.CursorColumn;
  else
    wrapPending_ = true;
}

void TextConsole::Note(const std::string &text) {
  if (boot_ != nullptr) boot_->Transcript().Add("console", text);
}

// boot_ is set first because Note and Capture write to its transcript. PowerOn gives each boot a
// fresh screen, while frames, SetMode calls and the reconnect count carry over.
void TextConsole::Attach(Boot &boot) {
  boot_ = &boot;
  PowerOn();
  Platform &platform = boot.Platform();
  EFI_HANDLE handle = nullptr;
  std::vector<std::pair<const EFI_GUID *, VOID *>> pairs = {{&gTextOutGuid, &instance_.protocol}};
  if (config_.graphics) pairs.emplace_back(&gGraphicsOutputGuid, graphics_->Protocol());
  // If the install fails, the system table stays untouched and no observer is registered.
  if (platform.InstallMultiple(&handle, pairs) != EFI_SUCCESS) return;
  handle_ = handle;
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  st->ConsoleOutHandle = handle;
  st->ConOut = &instance_.protocol;
  st->StandardErrorHandle = handle;
  st->StdErr = &instance_.protocol;
  // The table header's CRC covers the console fields just written, so it has to be recomputed
  // after them.
  platform.UpdateTableCrcs();
  platform.AddStallObserver([this](UINTN us) { Capture("Stall " + std::to_string(us) + " us"); });
  platform.AddControllerObserver([this](EFI_HANDLE controller, bool connected) {
    if (controller != handle_ || !connected) return;
    // A reconnected console takes the display's current geometry.
    ++reconnects_;
    BuildModes();
    // Mode 0 stands unless a supported mode matches; the first match wins. With the default
    // settings on an 800 x 600 display, 100 x 31 is found as mode 2.
    unsigned chosen = 0;
    if (config_.preferredGeometry) {
      for (unsigned i = 0; i < modes_.size(); ++i) {
        if (modes_[i].supported && modes_[i].columns == config_.preferredGeometry->first &&
            modes_[i].rows == config_.preferredGeometry->second) {
          chosen = i;
          break;
        }
      }
    }
    Select(chosen);
    Note("reconnected: mode " + std::to_string(chosen) + " (" + Geometry(columns_, rows_) + ")");
  });
}

// The grid and frames survive. A Snapshot taken after this reports boot 0 and time 0.
void TextConsole::Detach(Boot &boot) {
  boot_ = nullptr;
  handle_ = nullptr;
}

ScreenFrame TextConsole::Snapshot(const std::string &cause) const {
  ScreenFrame frame;
  frame.boot = boot_ != nullptr ? boot_->Number() : 0;
  frame.timeUs = boot_ != nullptr ? boot_->Platform().Clock().NowUs() : 0;
  frame.cause = cause;
  frame.columns = columns_;
  frame.rows = rows_;
  frame.chars = chars_;
  frame.attributes = attributes_;
  frame.cursorColumn = mode_.CursorColumn;
  frame.cursorRow = mode_.CursorRow;
  frame.cursorVisible = mode_.CursorVisible != FALSE;
  return frame;
}

void TextConsole::Capture(const std::string &cause) {
  if (!config_.recordFrames) return;
  ScreenFrame frame = Snapshot(cause);
  // The boot is compared too, so a new boot keeps its first frame even when the screen looks the
  // same. A move of the cursor alone adds no frame.
  if (!frames_.empty() && frames_.back().boot == frame.boot && frames_.back().SameScreen(frame)) return;
  // Written before the push, so the number in the transcript is the frame's index in frames_.
  if (boot_ != nullptr)
    boot_->Transcript().Add("screen",
                            "frame " + std::to_string(frames_.size()) + " at " + cause + "\n" + RenderPlain(frame));
  frames_.push_back(std::move(frame));
}

EFI_STATUS EFIAPI TextConsole::Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  TextConsole *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Set before Select so that the cleared grid takes this colour. It is light grey even if the
  // configuration chose another attribute; cursor visibility is left alone.
  self->mode_.Attribute = EFI_LIGHTGRAY;
  self->Select(0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  TextConsole *self = From(This);
  if (self == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  for (const CHAR16 *p = String; *p != 0; ++p) {
    switch (*p) {
      // Dropping the pending wrap matters after a full row: "\r\n" then moves down one row, not
      // two.
      case u'\r':
        self->mode_.CursorColumn = 0;
        self->wrapPending_ = false;
        break;
      // The column is kept, so "A\nB" from column 0 puts B in column 1 of the next row.
      case u'\n':
        self->wrapPending_ = false;
        self->NewLine();
        break;
      // Moves the cursor without erasing the cell, and stops at column 0.
      case u'\b':
        self->wrapPending_ = false;
        if (self->mode_.CursorColumn > 0) --self->mode_.CursorColumn;
        break;
      default:
        // Other control characters have no glyph and move nothing.
        if (*p >= 0x20) self->Put(*p);
        break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  return This == nullptr || String == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                         UINTN *Rows) {
  TextConsole *self = From(This);
  if (self == nullptr || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= self->modes_.size() || !self->modes_[ModeNumber].supported) return EFI_UNSUPPORTED;
  // A queued failure is used up by one query, in the order queued. Unsupported modes have already
  // returned, so they consume none. The status is copied out because erase invalidates the
  // iterator.
  auto &failures = self->queryFailures_;
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->first != ModeNumber) continue;
    const EFI_STATUS status = it->second;
    failures.erase(it);
    return status;
  }
  *Columns = self->modes_[ModeNumber].columns;
  *Rows = self->modes_[ModeNumber].rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  TextConsole *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->setModeCalls_.push_back(static_cast<unsigned>(ModeNumber));
  if (ModeNumber >= self->modes_.size() || !self->modes_[ModeNumber].supported) return EFI_UNSUPPORTED;
  // Selecting the mode already in use still clears the screen. A refused number changes nothing
  // but the call record.
  self->Select(static_cast<unsigned>(ModeNumber));
  self->Note("SetMode " + std::to_string(ModeNumber) + " (" + Geometry(self->columns_, self->rows_) + ")");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  TextConsole *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // The limit leaves four foreground and three background bits. The new attribute applies to later
  // writes and clears; cells already on screen keep theirs.
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  self->mode_.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  TextConsole *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->Clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  TextConsole *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Put computes its cell from the cursor without a check of its own, so positions outside the
  // grid are refused here: with 80 columns, 79 is accepted and 80 is not.
  if (Column >= self->columns_ || Row >= self->rows_) return EFI_UNSUPPORTED;
  self->mode_.CursorColumn = static_cast<INT32>(Column);
  self->mode_.CursorRow = static_cast<INT32>(Row);
  self->wrapPending_ = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  TextConsole *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->mode_.CursorVisible = Visible != FALSE;
  return EFI_SUCCESS;
}

}  // namespace sim::console
