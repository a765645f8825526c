// The chipset as firmware reaches it by memory-mapped reads: the bus-0 PCI Express
// configuration space behind the ECAM window at 0xC0000000, the sideband (private
// configuration) port registers behind the window at 0xFD000000, and CPUID.
//
// Rules, as on real hardware:
// - A byte of a function that is not present, of a bus other than 0, of a sideband
//   register that was never set, or outside both windows reads 0xFF; so a missing
//   device's vendor ID reads 0xFFFF.
// - A present function has 4096 bytes of configuration space, zero unless set.
// - A CPUID leaf that was not set returns all-zero registers.
// The model is the host instance of common/lib/io.h: MmioRead8/16/32 and AsmCpuid reach
// the active model, and with none active read all ones (CPUID: zeros). Every MMIO read is
// recorded with its address and width.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace sim {

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct MmioAccess {
  uint64_t address;
  unsigned width;  // bytes
  uint32_t value;
};

class PciModel {
 public:
  static constexpr uint64_t kEcamBase = 0xC0000000;
  static constexpr uint64_t kEcamSize = uint64_t{256} << 20;  // 256 buses
  static constexpr uint64_t kSidebandBase = 0xFD000000;
  static constexpr uint64_t kSidebandSize = uint64_t{256} << 16;  // 256 ports of 64 KiB
  static constexpr std::size_t kConfigSize = 4096;

  // ECAM address of a bus-0 register, as the firmware computes it.
  static constexpr uint64_t ConfigAddress(unsigned device, unsigned function, unsigned reg) {
    return kEcamBase + (uint64_t{device} << 15) + (uint64_t{function} << 12) + reg;
  }
  static constexpr uint64_t SidebandAddress(unsigned port, unsigned offset) {
    return kSidebandBase + (uint64_t{port} << 16) + offset;
  }

  // --- Configuration. Device 0..31, function 0..7, register inside 4096 bytes; anything
  // else throws std::out_of_range.
  // Makes the function present with the vendor and device ID, other registers zero.
  void AddFunction(unsigned device, unsigned function, uint16_t vendorId, uint16_t deviceId);
  void RemoveFunction(unsigned device, unsigned function);
  bool HasFunction(unsigned device, unsigned function) const;
  // Little-endian register writes into a present function (std::logic_error otherwise).
  void SetConfig8(unsigned device, unsigned function, unsigned reg, uint8_t value);
  void SetConfig16(unsigned device, unsigned function, unsigned reg, uint16_t value);
  void SetConfig32(unsigned device, unsigned function, unsigned reg, uint32_t value);
  // A 32-bit sideband register of a port (offset inside 64 KiB).
  void SetSideband32(unsigned port, unsigned offset, uint32_t value);
  void SetCpuid(uint32_t leaf, CpuidResult regs) { mCpuid[leaf] = regs; }

  // --- The machine side.
  // Little-endian read of 1, 2 or 4 bytes at a physical address; recorded.
  uint32_t Read(uint64_t address, unsigned width);
  CpuidResult Cpuid(uint32_t leaf) const;

  const std::vector<MmioAccess> &Reads() const { return mReads; }
  // True if a recorded read covered the byte at `address`.
  bool WasRead(uint64_t address) const;
  void ClearReads() { mReads.clear(); }

  // Makes this model the one the hardware-access functions reach (one at a time); a
  // model stops being active when deactivated or destroyed.
  void Activate();
  void Deactivate();
  static PciModel *Active();

  PciModel() = default;
  PciModel(const PciModel &other);
  PciModel &operator=(const PciModel &other);
  ~PciModel();

 private:
  uint8_t ReadByte(uint64_t address) const;
  std::array<uint8_t, kConfigSize> &Function(unsigned device, unsigned function);

  std::map<unsigned, std::array<uint8_t, kConfigSize>> mFunctions;  // key device * 8 + function
  std::map<uint64_t, uint8_t> mSideband;                            // key window offset
  std::map<uint32_t, CpuidResult> mCpuid;
  std::vector<MmioAccess> mReads;
};

}  // namespace sim
