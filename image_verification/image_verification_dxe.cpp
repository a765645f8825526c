// ImageVerificationDxe entry: the region table and volume tracking, the two security
// handlers registered at load, the verification start notification, the three protocols
// and the deferral events, in that order.
#include "image_verification/image_verification_dxe.h"

#include "common/lib/uefi_lib.h"
#include "image_verification/verification_start_protocol.h"

constinit IMAGE_VERIFICATION_MODULE mImageVerification = {};

namespace {

constexpr EFI_GUID mSecurityArchGuid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID mSecurity2ArchGuid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID mDeferredImageLoadGuid = EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID;
constexpr EFI_GUID mVerificationStartGuid = VERIFICATION_START_PROTOCOL_GUID;

constinit EFI_SECURITY_ARCH_PROTOCOL mSecurityArch = {.FileAuthenticationState = FileAuthenticationState};
constinit EFI_SECURITY2_ARCH_PROTOCOL mSecurity2Arch = {.FileAuthentication = FileAuthentication};

// Verification is armed by each later installation of VERIFICATION_START_PROTOCOL, never
// by one that came before: the event is registered but not signalled.
VOID RegisterVerificationStart() {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArmImageVerification, nullptr, &Event))) return;
  mImageVerification.VerificationStartEvent = Event;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(const_cast<EFI_GUID *>(&mVerificationStartGuid), Event,
                                            &mImageVerification.VerificationStartRegistration)))
    mImageVerification.VerificationStartRegistration = nullptr;
}

}  // namespace

EFI_STATUS EFIAPI ImageVerificationDxeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeDriverLibrary(ImageHandle, SystemTable);
  // Until verification is armed, Secure Boot counts as on and no digest is held.
  mImageVerification.Verification.SecureBoot = 1;
  mImageVerification.Verification.DigestAlgorithm = 4;

  LoadFirmwareRegions();
  StartVolumeTracking();
  (void)AddSecurityHandler(ConnectPolicyHandler, SECURITY_OP_VERIFY_IMAGE | SECURITY_OP_CONNECT_POLICY);
  RegisterVerificationStart();
  (void)AddSecurityHandler(MeasureImageHandler, SECURITY_OP_MEASURE_IMAGE | SECURITY_OP_IMAGE_REQUIRED);

  (void)gBS->InstallMultipleProtocolInterfaces(&mImageVerification.SecurityHandle,
                                               const_cast<EFI_GUID *>(&mSecurity2ArchGuid), &mSecurity2Arch,
                                               const_cast<EFI_GUID *>(&mSecurityArchGuid), &mSecurityArch, nullptr);
  (void)gBS->InstallProtocolInterface(&mImageVerification.DeferredImageLoadHandle,
                                      const_cast<EFI_GUID *>(&mDeferredImageLoadGuid), EFI_NATIVE_INTERFACE,
                                      &mDeferredImageLoad);
  RegisterDeferralEvents();
  return EFI_SUCCESS;
}
