/*
 * Puts platform services on new handles and answers a driver's calls to them from preset values,
 * keeping a record of what was asked. The load policy finds its object through the instance that
 * wraps its protocol; the measurement functions get no such pointer and go through the static
 * active_, which Install sets and the destructor clears. Device paths become byte vectors on the
 * way in, serving as lookup key and as record. Protocols that merely have to be present share one
 * helper.
 */
#include "sim/services/image_security.h"

#include "common/uefi/protocols/smm_ready_to_lock.h"
#include "image_verification/verification_start_protocol.h"
#include "sim/core/platform_internal.h"

namespace sim {

namespace {
constexpr EFI_GUID gImageLoadPolicyGuid = IMAGE_LOAD_POLICY_PROTOCOL_GUID;
constexpr EFI_GUID gMeasurementServiceGuid = MEASUREMENT_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID gTcgGuid = EFI_TCG_PROTOCOL_GUID;
constexpr EFI_GUID gVerificationStartGuid = VERIFICATION_START_PROTOCOL_GUID;
constexpr EFI_GUID gSmmReadyToLockGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
// Interfaces nobody reads; each installation gets its own address.
uint8_t gPresenceInterfaces[64];
size_t gNextPresence = 0;

EFI_STATUS InstallPresence(Platform &platform, const EFI_GUID *guid) {
  EFI_HANDLE handle = nullptr;
  // The index wraps at 64, so the 65th installation gets the address of the first.
  VOID *interface = &gPresenceInterfaces[gNextPresence++ % sizeof gPresenceInterfaces];
  return platform.InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, interface);
}
}  // namespace

std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // A null path and one whose size comes out as 0 both give the empty vector, so they share one
  // key in the policy table.
  const size_t size = path != nullptr ? DevicePathSize(path) : 0;
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  return size != 0 ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>();
}

ImageLoadPolicy::ImageLoadPolicy() : instance_{{0, GetImagePolicy}, this} {}

EFI_STATUS ImageLoadPolicy::Install(Platform &platform) {
  EFI_HANDLE handle = nullptr;
  return platform.InstallProtocolInterface(&handle, &gImageLoadPolicyGuid, EFI_NATIVE_INTERFACE, &instance_.protocol);
}

EFI_STATUS EFIAPI ImageLoadPolicy::GetImagePolicy(IMAGE_LOAD_POLICY_PROTOCOL *This,
                                                  const EFI_DEVICE_PATH_PROTOCOL *path, UINT32 *verdict) {
  // The cast holds only while protocol stays the first member of Instance.
  auto *self = reinterpret_cast<Instance *>(This)->self;
  std::vector<uint8_t> bytes = DevicePathBytes(path);
  // Recorded before the lookup, so paths that fall back to the default answer are listed too.
  self->queries_.push_back(bytes);
  auto it = self->answers_.find(bytes);
  const Answer answer = it != self->answers_.end() ? it->second : self->default_;
  if (verdict != nullptr) *verdict = answer.verdict;
  return answer.status;
}

MeasurementRecorder::MeasurementRecorder() : protocol_{MeasurePeImage, MeasureEvent, MeasureGptTable} {}

MeasurementRecorder::~MeasurementRecorder() {
  // Leaves active_ alone when a later recorder has taken over.
  if (active_ == this) active_ = nullptr;
}

EFI_STATUS MeasurementRecorder::Install(Platform &platform) {
  // The recorder installed last receives the calls, even those made through an earlier one's
  // protocol.
  active_ = this;
  EFI_HANDLE handle = nullptr;
  return platform.InstallProtocolInterface(&handle, &gMeasurementServiceGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

EFI_STATUS EFIAPI MeasurementRecorder::MeasurePeImage(VOID *, VOID *buffer, UINTN size, UINTN linkTimeBase, UINT16 type,
                                                      UINTN, const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (active_ == nullptr) return EFI_NOT_READY;
  Call call{Call::Kind::PeImage, DevicePathBytes(path), size, linkTimeBase, type};
  // A call with a null buffer is recorded as well, although it is then refused.
  active_->calls_.push_back(std::move(call));
  return buffer != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI MeasurementRecorder::MeasureEvent(UINT32, const VOID *, UINTN) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI MeasurementRecorder::MeasureGptTable(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (active_ == nullptr) return EFI_NOT_READY;
  Call call{Call::Kind::GptTable, DevicePathBytes(path)};
  // Copied rather than moved, because the answer function still needs call.path.
  active_->calls_.push_back(call);
  return active_->gptAnswer_ ? active_->gptAnswer_(call.path) : EFI_SUCCESS;
}

EFI_STATUS InstallTcgProtocol(Platform &platform) {
  return InstallPresence(platform, &gTcgGuid);
}
EFI_STATUS InstallVerificationStart(Platform &platform) {
  return InstallPresence(platform, &gVerificationStartGuid);
}
EFI_STATUS InstallSmmReadyToLock(Platform &platform) {
  return InstallPresence(platform, &gSmmReadyToLockGuid);
}

}  // namespace sim
