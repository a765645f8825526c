// The fault handlers behind image_cpu.h: a decoder for the few instruction forms a load from
// memory into a register takes (mov, movzx, movsx with any addressing mode), cpuid, and the
// instructions that stop the processor.
#include "sim/core/image_cpu.h"

#include <asm/prctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/lib/debug_lib.h"
#include "common/lib/io.h"
#include "sim/loader/pe_loader.h"

namespace sim {

namespace {

struct sigaction gPrevious;
bool gInstalled = false;
const ImageBus *gBus = nullptr;
bool gCpuidFaulting = false;  // the kernel accepted ARCH_SET_CPUID

bool SetCpuidFaulting(bool on) {
  return syscall(SYS_arch_prctl, ARCH_SET_CPUID, on ? 0 : 1) == 0;
}

// ucontext register slots in x86 encoding order (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15).
constexpr int kRegisterSlot[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                   REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

uint64_t ReadBus(uint64_t address, unsigned width) {
  if (width == 8) return ReadBus(address, 4) | ReadBus(address + 4, 4) << 32;
  return gBus->Read(address, width);
}

// Emulates the load at `code` that faulted on `address`; false if it is not one we know.
bool EmulateLoad(greg_t *regs, const uint8_t *code, uint64_t address) {
  const uint8_t *p = code;
  bool operand16 = false;
  uint8_t rex = 0;
  for (int i = 0; i < 4 && (*p == 0x66 || *p == 0x67 || *p == 0x2E || *p == 0x3E); ++i, ++p)
    if (*p == 0x66) operand16 = true;
  if ((*p & 0xF0) == 0x40) rex = *p++;
  const bool rexW = (rex & 8) != 0;
  unsigned width;  // bytes read
  unsigned dest;   // bytes of the destination written (0: low byte only, merge)
  bool extend = false, sign = false;
  if (p[0] == 0x8A) {
    width = 1;
    dest = 1;
    p += 1;
  } else if (p[0] == 0x8B) {
    width = rexW ? 8 : operand16 ? 2 : 4;
    dest = width;
    p += 1;
  } else if (p[0] == 0x0F && (p[1] == 0xB6 || p[1] == 0xB7 || p[1] == 0xBE || p[1] == 0xBF)) {
    width = (p[1] & 1) != 0 ? 2 : 1;
    dest = rexW ? 8 : operand16 ? 2 : 4;
    extend = true;
    sign = p[1] >= 0xBE;
    p += 2;
  } else {
    return false;
  }
  const uint8_t modrm = *p++;
  const unsigned mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return false;
  if (rm == 4) {
    const uint8_t sib = *p++;
    if (mod == 0 && (sib & 7) == 5) p += 4;
  }
  if (mod == 1) p += 1;
  if (mod == 2 || (mod == 0 && rm == 5)) p += 4;
  const unsigned reg = ((modrm >> 3) & 7) | ((rex & 4) != 0 ? 8 : 0);

  uint64_t value = ReadBus(address, width);
  if (extend && sign) {
    const unsigned bits = 8 * width;
    if ((value >> (bits - 1)) & 1) value |= ~uint64_t{0} << bits;
  }
  uint64_t &target = reinterpret_cast<uint64_t &>(regs[kRegisterSlot[reg & 15]]);
  if (dest == 1 && rex == 0 && reg >= 4 && reg < 8) {
    // Without a REX prefix, byte registers 4-7 are AH, CH, DH, BH.
    uint64_t &high = reinterpret_cast<uint64_t &>(regs[kRegisterSlot[reg - 4]]);
    high = (high & ~uint64_t{0xFF00}) | (value & 0xFF) << 8;
  } else if (dest == 1) {
    target = (target & ~uint64_t{0xFF}) | (value & 0xFF);
  } else if (dest == 2) {
    target = (target & ~uint64_t{0xFFFF}) | (value & 0xFFFF);
  } else if (dest == 4) {
    target = value & 0xFFFFFFFFu;  // a 32-bit write clears the upper half
  } else {
    target = value;
  }
  regs[REG_RIP] += p - code;
  return true;
}

void Cpuid(greg_t *regs, bool fromImage) {
  const uint32_t leaf = static_cast<uint32_t>(regs[REG_RAX]);
  const uint32_t subleaf = static_cast<uint32_t>(regs[REG_RCX]);
  uint32_t a = 0, b = 0, c = 0, d = 0;
  if (fromImage && gBus != nullptr) {
    uint32_t r[4] = {};
    gBus->Cpuid(leaf, subleaf, r);
    a = r[0], b = r[1], c = r[2], d = r[3];
  } else if (!fromImage) {
    // Host code: the real processor's answer, with faulting off for the one instruction.
    (void)SetCpuidFaulting(false);
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    (void)SetCpuidFaulting(true);
  }
  regs[REG_RAX] = a;
  regs[REG_RBX] = b;
  regs[REG_RCX] = c;
  regs[REG_RDX] = d;
  regs[REG_RIP] += 2;
}

// A stopped processor in image code ends the boot the way the host's instances do.
// The hardware DebugAssert halts with the file, line and text in RDI, RSI and RDX.
[[noreturn]] void ImageAsserted(const char *fileName, uint64_t lineNumber, const char *description) {
  auto inImage = [](const char *text) { return FindPeImage(reinterpret_cast<uintptr_t>(text)) != nullptr; };
  DebugAssert(inImage(fileName) ? fileName : "?", lineNumber, inImage(description) ? description : "");
  CpuDeadLoop();
}
[[noreturn]] void ImageDeadLooped() {
  CpuDeadLoop();
}

// Leaves the handler into `function` on the interrupted stack, as if the image had called it
// (it never returns); the image is built without a red zone, but keep clear of it anyway.
void RedirectTo(greg_t *regs, uintptr_t function) {
  uint64_t sp = (static_cast<uint64_t>(regs[REG_RSP]) - 256) & ~uint64_t{15};
  sp -= 8;
  *reinterpret_cast<uint64_t *>(sp) = 0;  // a return address no one uses
  regs[REG_RSP] = static_cast<greg_t>(sp);
  regs[REG_RIP] = static_cast<greg_t>(function);
}

void Handler(int signal, siginfo_t *info, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  greg_t *regs = uc->uc_mcontext.gregs;
  const auto rip = static_cast<uintptr_t>(regs[REG_RIP]);
  const PeImage *image = FindPeImage(rip);
  const auto *code = reinterpret_cast<const uint8_t *>(rip);
  // A cpuid fault is a general protection fault: SI_KERNEL, no address.
  if (gCpuidFaulting && info->si_code == SI_KERNEL && code[0] == 0x0F && code[1] == 0xA2) {
    Cpuid(regs, image != nullptr);
    return;
  }
  // cli or hlt: privileged, so they fault in the host process.
  if (image != nullptr && info->si_code == SI_KERNEL && (code[0] == 0xFA || code[0] == 0xF4)) {
    RedirectTo(regs, reinterpret_cast<uintptr_t>(&ImageAsserted));
    return;
  }
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (image != nullptr && gBus != nullptr && gBus->Claims(address)) {
    if (EmulateLoad(regs, code, address)) return;
    std::fprintf(stderr, "dxesim: %s+0x%zx: an access to 0x%lx this platform cannot emulate\n", image->Name().c_str(),
                 static_cast<size_t>(rip - reinterpret_cast<uintptr_t>(image->Base())),
                 static_cast<unsigned long>(address));
  }
  // Not ours: whoever handled SIGSEGV before, or the default action on return.
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(signal, info, context);
    return;
  }
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN && gPrevious.sa_handler != nullptr) {
    gPrevious.sa_handler(signal);
    return;
  }
  ::signal(SIGSEGV, SIG_DFL);
}

// A processor spinning on pause for good (CpuDeadLoop's "pause; jmp .-2") never faults; like
// a hypervisor's pause-loop exiting, a processor-time timer finds image code in that loop.
void SpinCheck(int, siginfo_t *, void *context) {
  greg_t *regs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  const auto rip = static_cast<uintptr_t>(regs[REG_RIP]);
  if (FindPeImage(rip) == nullptr || FindPeImage(rip + 3) == nullptr || FindPeImage(rip - 2) == nullptr) return;
  const auto *code = reinterpret_cast<const uint8_t *>(rip);
  const bool atPause = code[0] == 0xF3 && code[1] == 0x90 && code[2] == 0xEB && code[3] == 0xFC;
  const bool atJump = code[-2] == 0xF3 && code[-1] == 0x90 && code[0] == 0xEB && code[1] == 0xFC;
  if (atPause || atJump) RedirectTo(regs, reinterpret_cast<uintptr_t>(&ImageDeadLooped));
}

void SetSpinTimer(bool on) {
  itimerval timer{};
  if (on) timer.it_interval.tv_usec = timer.it_value.tv_usec = 20000;
  (void)setitimer(ITIMER_PROF, &timer, nullptr);
}

void ImagesPresent(bool any) {
  SetSpinTimer(any);
  if (any) {
    gCpuidFaulting = SetCpuidFaulting(true);
  } else if (gCpuidFaulting) {
    (void)SetCpuidFaulting(false);
    gCpuidFaulting = false;
  }
}

}  // namespace

void EnableImageProcessor() {
  if (gInstalled) return;
  gInstalled = true;
  struct sigaction action {};
  action.sa_sigaction = Handler;
  action.sa_flags = SA_SIGINFO;  // a fault inside the handler ends the process rather than recursing
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &gPrevious);
  struct sigaction spin {};
  spin.sa_sigaction = SpinCheck;
  spin.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&spin.sa_mask);
  sigaction(SIGPROF, &spin, nullptr);
  SetPeImagePresenceHook(ImagesPresent);
}

void SetImageBus(const ImageBus *bus) {
  EnableImageProcessor();
  gBus = bus;
}

bool ImageCpuidReachesModel() {
  EnableImageProcessor();
  static const bool available = [] {
    if (!SetCpuidFaulting(true)) return false;
    if (!gCpuidFaulting) (void)SetCpuidFaulting(false);
    return true;
  }();
  return available;
}

}  // namespace sim
