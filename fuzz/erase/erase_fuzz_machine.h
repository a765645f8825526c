// A machine for the erase pass fuzz targets: ATA and NVMe drives whose replies a target
// takes from its input, the passes run inside one boot with a scripted prompt, and a check
// that no password is left in pool memory or on the boot's stack afterwards.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/lib/secret_buffer.h"
#include "common/lib/uefi_lib.h"
#include "secure_erase/erase_settings.h"
#include "secure_erase/secure_erase_internal.h"
#include "sim/devices/ata/ata_controller.h"
#include "sim/devices/nvme/nvme_controller.h"
#include "sim/machine/machine.h"
#include "tests/erase_devices/ui_script.h"

namespace erase_fuzz {

inline const std::string kRemote = "fuzz-remote-password";
inline const std::string kTyped = "fuzz-typed-password";

// Bytes of the input, in order; zeros once it runs out.
struct Input {
  const uint8_t *data;
  size_t size;
  size_t offset = 0;
  bool Empty() const { return offset >= size; }
  uint8_t Byte() { return offset < size ? data[offset++] : 0; }
  void Fill(uint8_t *out, size_t length) {
    for (size_t i = 0; i < length; ++i) out[i] = Byte();
  }
};

// libFuzzer's -timeout alarm interrupts whatever is running, a pass on the boot's stack
// included, and the kernel saves the vector registers in the signal frame it builds there: a
// password a register held a moment before would then turn up in the stack scan. The
// alarm's handler therefore runs on the alternate signal stack (the sanitizer runtime's, or
// one of our own).
inline void KeepAlarmFramesOffBootStacks() {
  static bool done = false;
  if (done) return;
  done = true;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return;
  if ((current.ss_flags & SS_DISABLE) != 0) {
    static constexpr size_t kSize = size_t{64} << 10;
    static auto *stack = new uint8_t[kSize];
    stack_t own{};
    own.ss_sp = stack;
    own.ss_size = kSize;
    if (sigaltstack(&own, nullptr) != 0) return;
  }
  struct sigaction action {};
  if (sigaction(SIGALRM, nullptr, &action) != 0) return;
  action.sa_flags |= SA_ONSTACK;
  (void)sigaction(SIGALRM, &action, nullptr);
}

struct FuzzMachine {
  std::unique_ptr<sim::Machine> machine = std::make_unique<sim::Machine>();
  std::shared_ptr<sim::ata::AtaController> ata = std::make_shared<sim::ata::AtaController>();
  std::shared_ptr<sim::nvme::NvmeController> nvme;
  std::shared_ptr<sim::ata::AtaDrive> secured, plain;

  explicit FuzzMachine(sim::nvme::NvmeControllerConfig config = {}) {
    machine->SetStackSize(size_t{256} << 10);
    secured = std::make_shared<sim::ata::AtaDrive>();
    secured->SetMasterPassword(kRemote);
    secured->SetUserPassword(kTyped);
    plain = std::make_shared<sim::ata::AtaDrive>();
    ata->AddDrive(0, secured);
    ata->AddDrive(1, plain);
    machine->AddDevice(ata);
    nvme = std::make_shared<sim::nvme::NvmeController>(std::move(config));
    machine->AddDevice(nvme);
  }

  // Both passes in one boot, as the run calls them; `remote` chooses the remote password or
  // the prompt (answered with the typed password, then given up).
  // A secret the input itself carries (the fuzzer learns them from comparisons) may sit in
  // drive data the passes keep, so only the others are checked.
  void Run(bool remote, const uint8_t *data, size_t size) {
    KeepAlarmFramesOffBootStacks();
    erase_test::Ui().Reset({"wrong", kTyped});
    sim::Boot &boot = machine->PowerOn();
    boot.Platform().SetTimeLimitUs(uint64_t{24} * 3600 * 1000000);
    bool returned = boot.Run([&] {
      InitializeDriverLibrary(boot.Platform().CoreImageHandle(), boot.Platform().SystemTable());
      SecretBuffer<ERASE_PASSWORD_BUFFER_SIZE> password;
      if (remote) {
        for (size_t i = 0; i < kRemote.size(); ++i) password[i] = static_cast<UINT8>(kRemote[i]);
      }
      EFI_STATUS status = EraseAtaDevices(password.Data());
      if (!EFI_ERROR(status)) (void)EraseNvmeDevices(password.Data());
    });
    if (!returned) std::abort();  // a pass hung or the boot ended under it
    const struct {
      const char *what;
      std::string secret;
    } secrets[] = {{"remote password", kRemote},
                   {"typed password", kTyped},
                   {"temporary ATA password", std::string(TemporaryAtaPassword)}};
    for (const auto &[what, secret] : secrets) {
      if (std::search(data, data + size, secret.begin(), secret.end()) != data + size) continue;
      const bool inMemory = boot.MemoryContains(secret);
      if (inMemory || boot.StackContains(secret)) {
        std::fprintf(stderr, "the %s was left in %s\n", what, inMemory ? "pool memory" : "the boot's stack");
        std::abort();
      }
    }
    if (!boot.Leaks().empty()) std::abort();
    boot.Stop();
  }
};

}  // namespace erase_fuzz
