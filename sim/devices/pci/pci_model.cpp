#include "sim/devices/pci/pci_model.h"

#include "sim/devices/pci/image_access.h"

#include <stdexcept>

#include "common/lib/io.h"
#include "sim/core/current_boot.h"

namespace sim {
namespace {

unsigned Key(unsigned device, unsigned function) {
  if (device > 31 || function > 7) throw std::out_of_range("PCI device 0..31, function 0..7");
  return device * 8 + function;
}

void CheckRegister(unsigned reg, unsigned width) {
  if (reg > PciModel::kConfigSize - width) throw std::out_of_range("PCI register outside 4096 bytes");
}

}  // namespace

PciModel::PciModel(const PciModel &other)
    : mFunctions(other.mFunctions), mSideband(other.mSideband), mCpuid(other.mCpuid), mReads(other.mReads) {}

PciModel &PciModel::operator=(const PciModel &other) {
  mFunctions = other.mFunctions;
  mSideband = other.mSideband;
  mCpuid = other.mCpuid;
  mReads = other.mReads;
  return *this;
}

PciModel::~PciModel() {
  Deactivate();
}

void PciModel::AddFunction(unsigned device, unsigned function, uint16_t vendorId, uint16_t deviceId) {
  auto &space = mFunctions[Key(device, function)];
  space.fill(0);
  space[0] = static_cast<uint8_t>(vendorId);
  space[1] = static_cast<uint8_t>(vendorId >> 8);
  space[2] = static_cast<uint8_t>(deviceId);
  space[3] = static_cast<uint8_t>(deviceId >> 8);
}

void PciModel::RemoveFunction(unsigned device, unsigned function) {
  mFunctions.erase(Key(device, function));
}

bool PciModel::HasFunction(unsigned device, unsigned function) const {
  return mFunctions.count(Key(device, function)) != 0;
}

std::array<uint8_t, PciModel::kConfigSize> &PciModel::Function(unsigned device, unsigned function) {
  auto it = mFunctions.find(Key(device, function));
  if (it == mFunctions.end()) throw std::logic_error("PCI function not present");
  return it->second;
}

void PciModel::SetConfig8(unsigned device, unsigned function, unsigned reg, uint8_t value) {
  CheckRegister(reg, 1);
  Function(device, function)[reg] = value;
}

void PciModel::SetConfig16(unsigned device, unsigned function, unsigned reg, uint16_t value) {
  CheckRegister(reg, 2);
  auto &space = Function(device, function);
  for (unsigned i = 0; i < 2; ++i) space[reg + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PciModel::SetConfig32(unsigned device, unsigned function, unsigned reg, uint32_t value) {
  CheckRegister(reg, 4);
  auto &space = Function(device, function);
  for (unsigned i = 0; i < 4; ++i) space[reg + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PciModel::SetSideband32(unsigned port, unsigned offset, uint32_t value) {
  if (port > 0xFF || offset > 0xFFFC) throw std::out_of_range("sideband port 0..255, offset inside 64 KiB");
  const uint64_t base = (uint64_t{port} << 16) + offset;
  for (unsigned i = 0; i < 4; ++i) mSideband[base + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t PciModel::ReadByte(uint64_t address) const {
  if (address >= kEcamBase && address - kEcamBase < kEcamSize) {
    const uint64_t offset = address - kEcamBase;
    if ((offset >> 20) != 0) return 0xFF;  // only bus 0 is modelled
    auto it = mFunctions.find(static_cast<unsigned>(offset >> 12));
    return it == mFunctions.end() ? 0xFF : it->second[offset & 0xFFF];
  }
  if (address >= kSidebandBase && address - kSidebandBase < kSidebandSize) {
    auto it = mSideband.find(address - kSidebandBase);
    return it == mSideband.end() ? 0xFF : it->second;
  }
  return 0xFF;
}

uint32_t PciModel::Read(uint64_t address, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint32_t{ReadByte(address + i)} << (8 * i);
  mReads.push_back({address, width, value});
  return value;
}

CpuidResult PciModel::Cpuid(uint32_t leaf) const {
  auto it = mCpuid.find(leaf);
  return it == mCpuid.end() ? CpuidResult{} : it->second;
}

bool PciModel::WasRead(uint64_t address) const {
  for (const auto &r : mReads)
    if (address >= r.address && address - r.address < r.width) return true;
  return false;
}

void PciModel::Activate() {
  ConnectPciModelToImages();
  CurrentBootContext().pci = this;
}

void PciModel::Deactivate() {
  ClearCurrent(CurrentBootContext().pci, this);
}

PciModel *PciModel::Active() {
  return CurrentBootContext().pci;
}

}  // namespace sim

// --- The host instance of the hardware-access functions.

UINT8 MmioRead8(IN UINTN Address) {
  auto *model = sim::PciModel::Active();
  return model != nullptr ? static_cast<UINT8>(model->Read(Address, 1)) : 0xFF;
}

UINT16 MmioRead16(IN UINTN Address) {
  auto *model = sim::PciModel::Active();
  return model != nullptr ? static_cast<UINT16>(model->Read(Address, 2)) : 0xFFFF;
}

UINT32 MmioRead32(IN UINTN Address) {
  auto *model = sim::PciModel::Active();
  return model != nullptr ? model->Read(Address, 4) : 0xFFFFFFFFu;
}

UINT32 AsmCpuid(IN UINT32 Index, OUT UINT32 *Eax, OUT UINT32 *Ebx, OUT UINT32 *Ecx, OUT UINT32 *Edx) {
  auto *model = sim::PciModel::Active();
  const sim::CpuidResult r = model != nullptr ? model->Cpuid(Index) : sim::CpuidResult{};
  if (Eax != nullptr) *Eax = r.eax;
  if (Ebx != nullptr) *Ebx = r.ebx;
  if (Ecx != nullptr) *Ecx = r.ecx;
  if (Edx != nullptr) *Edx = r.edx;
  return Index;
}
