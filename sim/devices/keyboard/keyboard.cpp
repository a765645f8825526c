/*
 * Plays a queue of scripted keys back through the console input protocol. Attach installs the
 * protocol and makes it the system table's console input; callers then wait on WaitForKey and
 * fetch through ReadKeyStroke, which takes the front key once the boot's clock has reached its
 * time. The timer behind WaitForKey follows the front key, so it is set again when the front
 * changes. The queue outlives Detach, and what is left in it goes to the next boot.
 */
#include "sim/devices/keyboard/keyboard.h"

namespace sim::keyboard {
namespace {

constexpr EFI_GUID gTextInGuid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;

}  // namespace

Keyboard::~Keyboard() = default;

Keyboard &Keyboard::Key(UINT16 scanCode, CHAR16 unicodeChar, uint64_t atUs) {
  keys_.push_back({scanCode, unicodeChar, atUs});
  // Only a key put into an empty queue becomes the front one, so later keys leave the timer alone.
  // The queue is not sorted: a key waits behind those queued earlier even if its own time comes
  // first.
  if (keys_.size() == 1) ArmForNextKey();
  return *this;
}

Keyboard &Keyboard::Type(const std::u16string &text, uint64_t atUs, uint64_t gapUs) {
  for (size_t i = 0; i < text.size(); ++i) Char(text[i], atUs + i * gapUs);
  return *this;
}

void Keyboard::Attach(Boot &boot) {
  boot_ = &boot;
  instance_.self = this;
  instance_.protocol.Reset = Reset;
  instance_.protocol.ReadKeyStroke = ReadKeyStroke;
  instance_.protocol.WaitForKey = nullptr;
  Platform &platform = boot.Platform();
  EFI_EVENT event = nullptr;
  // If no event can be created, WaitForKey stays null and ArmForNextKey does nothing, but keys can
  // still be read by polling.
  if (platform.CreateEvent(EVT_TIMER | EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, this, &event) == EFI_SUCCESS)
    instance_.protocol.WaitForKey = event;
  EFI_HANDLE handle = nullptr;
  if (platform.InstallProtocolInterface(&handle, &gTextInGuid, EFI_NATIVE_INTERFACE, &instance_.protocol) !=
      EFI_SUCCESS) {
    return;
  }
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  st->ConsoleInHandle = handle;
  st->ConIn = &instance_.protocol;
  // The table's CRC covers the two fields just changed.
  platform.UpdateTableCrcs();
  ArmForNextKey();
}

void Keyboard::Detach(Boot &boot) {
  boot_ = nullptr;
  instance_.protocol.WaitForKey = nullptr;
}

bool Keyboard::KeyReady() const {
  return boot_ != nullptr && !keys_.empty() && keys_.front().atUs <= boot_->Platform().Clock().NowUs();
}

// The wait event fires when the next key's time comes; a key already due signals it through
// the notify function as soon as someone checks.
void Keyboard::ArmForNextKey() {
  if (boot_ == nullptr || instance_.protocol.WaitForKey == nullptr) return;
  Platform &platform = boot_->Platform();
  if (keys_.empty()) {
    (void)platform.SetTimer(instance_.protocol.WaitForKey, TimerCancel, 0);
    return;
  }
  // Timer units are 100 ns: a key at 5000 us seen from 2000 us gives (5000 - 2000) * 10 = 30000.
  const uint64_t now = platform.Clock().NowUs();
  const uint64_t at = keys_.front().atUs;
  if (at <= now) {
    (void)platform.SetTimer(instance_.protocol.WaitForKey, TimerCancel, 0);
    return;
  }
  (void)platform.SetTimer(instance_.protocol.WaitForKey, TimerRelative, (at - now) * 10);
}

VOID EFIAPI Keyboard::WaitForKeyNotify(EFI_EVENT Event, VOID *Context) {
  auto *self = static_cast<Keyboard *>(Context);
  if (self->KeyReady() && self->boot_ != nullptr) (void)self->boot_->Platform().SignalEvent(Event);
}

EFI_STATUS EFIAPI Keyboard::Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Keyboard::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (This == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  Keyboard *self = reinterpret_cast<Instance *>(This)->self;
  // Injected failures come before the key check and use up no key.
  if (self->failures_ > 0) {
    --self->failures_;
    return self->failureStatus_;
  }
  if (!self->KeyReady()) return EFI_NOT_READY;
  Key->ScanCode = self->keys_.front().scanCode;
  Key->UnicodeChar = self->keys_.front().unicodeChar;
  self->keys_.pop_front();
  ++self->keysRead_;
  if (self->observer_) self->observer_(*Key);
  self->ArmForNextKey();
  return EFI_SUCCESS;
}

}  // namespace sim::keyboard
