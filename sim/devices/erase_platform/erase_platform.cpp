/*
 * Supplies the platform side of an erase request: a protocol that answers whether an erase is
 * wanted, a marker protocol and a capability HOB. The request callback receives no instance
 * pointer, so Attach records the device in the current boot context and the callback finds it
 * there. Detach and the destructor clear that record.
 */
#include "sim/devices/erase_platform/erase_platform.h"

#include <cstring>
#include <vector>

#include "sim/core/current_boot.h"

namespace sim::erase_platform {
namespace {

constexpr EFI_GUID gEraseRequestGuid = ERASE_REQUEST_PROTOCOL_GUID;
constexpr EFI_GUID gConnectCompleteGuid = CONNECT_COMPLETE_PROTOCOL_GUID;
constexpr EFI_GUID kCapabilityHobGuid = {0x992c52c8, 0xbc01, 0x4ecd, {0x20, 0xbf, 0xf9, 0x57, 0x16, 0x0e, 0x9e, 0xf7}};
// The flags take bytes 28 to 31 and the enable byte follows at 32.
constexpr size_t kFlagsOffset = 28;
constexpr size_t kEnableOffset = 32;

}  // namespace

EraseRequestDevice::~EraseRequestDevice() {
  ClearCurrent(CurrentBootContext().eraseRequest, this);
}

void EraseRequestDevice::Attach(Boot &boot) {
  boot_ = &boot;
  CurrentBootContext().eraseRequest = this;
  protocol_ = {};
  protocol_.IsEraseRequested = IsEraseRequested;
  EFI_HANDLE handle = nullptr;
  (void)boot.Platform().InstallProtocolInterface(&handle, &gEraseRequestGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

void EraseRequestDevice::Detach(Boot &boot) {
  boot_ = nullptr;
  ClearCurrent(CurrentBootContext().eraseRequest, this);
}

BOOLEAN EFIAPI EraseRequestDevice::IsEraseRequested(VOID) {
  EraseRequestDevice *self = CurrentBootContext().eraseRequest;
  // Answers FALSE, uncounted and unlogged, unless the device is attached to the active boot.
  if (self == nullptr || self->boot_ == nullptr || self->boot_ != Boot::Active()) return FALSE;
  ++self->calls_;
  if (self->boot_ != nullptr)
    self->boot_->Transcript().Add("erase-request",
                                  self->requested_ ? "IsEraseRequested TRUE" : "IsEraseRequested FALSE");
  return self->requested_ ? TRUE : FALSE;
}

EFI_STATUS InstallConnectComplete(Boot &boot) {
  EFI_HANDLE handle = nullptr;
  // The interface is null because the presence of the GUID is itself the signal.
  return boot.Platform().InstallProtocolInterface(&handle, &gConnectCompleteGuid, EFI_NATIVE_INTERFACE, nullptr);
}

void AddCapabilityHob(HobListBuilder &hobs, const CapabilityHob &hob) {
  // Fields that don't fit are left out: a dataSize of 30 holds neither, 32 holds the flags, and 33
  // or more holds both.
  std::vector<uint8_t> data(hob.dataSize, 0);
  if (data.size() >= kFlagsOffset + sizeof hob.flags) std::memcpy(&data[kFlagsOffset], &hob.flags, sizeof hob.flags);
  if (data.size() > kEnableOffset) data[kEnableOffset] = hob.enable;
  hobs.AddGuid(kCapabilityHobGuid, data);
}

}  // namespace sim::erase_platform
