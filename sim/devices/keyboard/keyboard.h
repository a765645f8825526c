// A scripted keyboard as a machine device: EFI_SIMPLE_TEXT_INPUT_PROTOCOL on the console-in
// handle of the system table. Keys are queued with the virtual time from which they are
// typed; ReadKeyStroke hands over the next key once the clock has reached its time, and
// WaitForKey is signalled then (it is a timer, so a wait moves the clock to the next key).
// With no key left a wait can never end, and the platform halts the boot.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "common/uefi/protocols/simple_text_in.h"
#include "sim/machine/machine.h"

namespace sim::keyboard {

struct ScriptedKey {
  UINT16 scanCode = SCAN_NULL;
  CHAR16 unicodeChar = CHAR_NULL;
  uint64_t atUs = 0;  // virtual time of the boot from which the key can be read
};

class Keyboard : public Device {
 public:
  Keyboard() = default;
  ~Keyboard() override;

  std::string Name() const override { return "keyboard"; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  // Queueing. Each returns *this; atUs 0 means as soon as asked for.
  Keyboard &Key(UINT16 scanCode, CHAR16 unicodeChar, uint64_t atUs = 0);
  Keyboard &Char(CHAR16 unicodeChar, uint64_t atUs = 0) { return Key(SCAN_NULL, unicodeChar, atUs); }
  Keyboard &Scan(UINT16 scanCode, uint64_t atUs = 0) { return Key(scanCode, CHAR_NULL, atUs); }
  // Every character of text, the first at atUs and each next one gapUs later.
  Keyboard &Type(const std::u16string &text, uint64_t atUs = 0, uint64_t gapUs = 0);
  Keyboard &Enter(uint64_t atUs = 0) { return Char(CHAR_CARRIAGE_RETURN, atUs); }
  Keyboard &Escape(uint64_t atUs = 0) { return Scan(SCAN_ESC, atUs); }

  size_t Pending() const { return keys_.size(); }
  // Keys handed over so far (all boots).
  uint64_t KeysRead() const { return keysRead_; }
  // The next `count` ReadKeyStroke calls fail with `status` (EFI_DEVICE_ERROR, ...).
  void FailReads(unsigned count, EFI_STATUS status) {
    failures_ = count;
    failureStatus_ = status;
  }
  // Called with each key just before ReadKeyStroke hands it over (the console keeps a frame).
  void SetReadObserver(std::function<void(const EFI_INPUT_KEY &)> observer) { observer_ = std::move(observer); }

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Protocol() { return &instance_.protocol; }

 private:
  struct Instance {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    Keyboard *self;
  };
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
  static VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *Context);
  void ArmForNextKey();
  bool KeyReady() const;

  std::deque<ScriptedKey> keys_;
  Instance instance_{};
  Boot *boot_ = nullptr;
  uint64_t keysRead_ = 0;
  unsigned failures_ = 0;
  EFI_STATUS failureStatus_ = EFI_DEVICE_ERROR;
  std::function<void(const EFI_INPUT_KEY &)> observer_;
};

}  // namespace sim::keyboard
