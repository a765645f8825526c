// Non-firmware images before end-of-DXE: refused and queued for the boot manager, handed
// out through the deferred image load protocol, and the stop when such an image is loaded
// after end-of-DXE but before SMM is locked.
#include "common/lib/base_memory.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/io.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/smm_ready_to_lock.h"
#include "common/uefi/protocols/status_code.h"
#include "image_verification/image_verification_dxe.h"

namespace {

constexpr EFI_GUID mEndOfDxeGroupGuid = EFI_EVENT_GROUP_END_OF_DXE;
constexpr EFI_GUID mSmmReadyToLockGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
constexpr EFI_GUID mStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
// Names this driver as the reporter of its status code.
constexpr EFI_GUID mImageVerificationCallerId = {
    0xf80697e9, 0x7fd6, 0x4665, {0x86, 0x46, 0x88, 0xe3, 0x3e, 0xf7, 0x1d, 0xfc}};

// The first entry for File: the same pointer, or the same Size bytes of path. A File that
// is no device path (Size 0) is no queued image, not the first one.
DEFERRED_IMAGE_ENTRY *FindDeferredImage(CONST EFI_DEVICE_PATH_PROTOCOL *File, UINTN Size) {
  DEFERRED_IMAGE_QUEUE &Queue = mImageVerification.Deferred;
  if (Size == 0) return nullptr;
  for (UINTN Index = 0; Index < Queue.Count; Index++) {
    DEFERRED_IMAGE_ENTRY &Entry = Queue.Entries[Index];
    if (Entry.DevicePath == File) return &Entry;
    // The copy is only read as far as it reaches.
    if (Size <= GetDevicePathSize(Entry.DevicePath) && CompareMem(Entry.DevicePath, File, Size) == 0) return &Entry;
  }
  return nullptr;
}

[[nodiscard]] EFI_STATUS QueueDeferredImage(CONST EFI_DEVICE_PATH_PROTOCOL *File, UINTN Size, BOOLEAN BootPolicy) {
  DEFERRED_IMAGE_QUEUE &Queue = mImageVerification.Deferred;
  auto *Entries = static_cast<DEFERRED_IMAGE_ENTRY *>(ReallocatePool(
      Queue.Count * sizeof(DEFERRED_IMAGE_ENTRY), (Queue.Count + 1) * sizeof(DEFERRED_IMAGE_ENTRY), Queue.Entries));
  if (Entries == nullptr) return EFI_OUT_OF_RESOURCES;
  Queue.Entries = Entries;
  auto *Copy = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, File));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  Queue.Entries[Queue.Count++] = {.DevicePath = Copy, .BootPolicy = BootPolicy, .Loaded = FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS_CODE_PROTOCOL *StatusCodeProtocol() {
  auto *&StatusCode = reinterpret_cast<EFI_STATUS_CODE_PROTOCOL *&>(mImageVerification.Deferred.StatusCode);
  if (StatusCode == nullptr) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID *>(&mStatusCodeGuid), nullptr, &Interface)))
      StatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL *>(Interface);
  }
  return StatusCode;
}

EFI_STATUS EFIAPI GetImageInfo(IN EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, IN UINTN ImageIndex,
                               OUT EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, OUT VOID **Image, OUT UINTN *ImageSize,
                               OUT BOOLEAN *BootOption) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      BootOption == nullptr)
    return EFI_INVALID_PARAMETER;
  DEFERRED_IMAGE_QUEUE &Queue = mImageVerification.Deferred;
  // A walk from index 0 starts with the images loaded since then gone. Their path copies
  // stay allocated: the boot manager may still hold them.
  if (ImageIndex == 0) {
    UINTN Kept = 0;
    for (UINTN Index = 0; Index < Queue.Count; Index++)
      if (!Queue.Entries[Index].Loaded) Queue.Entries[Kept++] = Queue.Entries[Index];
    Queue.Count = Kept;
  }
  if (ImageIndex >= Queue.Count) return EFI_NOT_FOUND;
  *ImageDevicePath = Queue.Entries[ImageIndex].DevicePath;
  *BootOption = Queue.Entries[ImageIndex].BootPolicy;
  *Image = nullptr;
  *ImageSize = 0;
  return EFI_SUCCESS;
}

}  // namespace

constinit EFI_DEFERRED_IMAGE_LOAD_PROTOCOL mDeferredImageLoad = {.GetImageInfo = GetImageInfo};

EFI_STATUS DeferNonFirmwareImage(IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL, IN BOOLEAN BootPolicy) {
  if (File == nullptr) return EFI_SUCCESS;
  DEFERRED_IMAGE_QUEUE &Queue = mImageVerification.Deferred;
  const UINTN Size = GetDevicePathSize(File);
  DEFERRED_IMAGE_ENTRY *Match = FindDeferredImage(File, Size);
  if (Queue.EndOfDxe) {
    Queue.LoadedAfterEndOfDxe = TRUE;
    if (Match != nullptr) Match->Loaded = TRUE;
    return EFI_SUCCESS;
  }
  // A path that is no device path is refused but never queued: there is nothing the boot
  // manager could load it from.
  if (Match == nullptr && Size != 0) (void)QueueDeferredImage(File, Size, BootPolicy);
  return EFI_ACCESS_DENIED;
}

VOID RegisterDeferralEvents(VOID) {
  DEFERRED_IMAGE_QUEUE &Queue = mImageVerification.Deferred;
  if (EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr, &mEndOfDxeGroupGuid,
                                   &Queue.EndOfDxeEvent)))
    Queue.EndOfDxeEvent = nullptr;
  Queue.ReadyToLockEvent = EfiCreateProtocolNotifyEvent(&mSmmReadyToLockGuid, TPL_CALLBACK, OnSmmReadyToLock, nullptr,
                                                        &Queue.ReadyToLockRegistration);
}

VOID EFIAPI OnEndOfDxe(IN EFI_EVENT Event, IN VOID *Context) {
  mImageVerification.Deferred.EndOfDxe = TRUE;
}

VOID EFIAPI OnSmmReadyToLock(IN EFI_EVENT Event, IN VOID *Context) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID *>(&mSmmReadyToLockGuid), nullptr, &Interface))) return;
  (void)gBS->CloseEvent(Event);
  mImageVerification.Deferred.ReadyToLockEvent = nullptr;
  if (!mImageVerification.Deferred.LoadedAfterEndOfDxe) return;
  // A non-firmware image ran before SMM was locked: the platform's dispatch order is broken.
  if (EFI_STATUS_CODE_PROTOCOL *StatusCode = StatusCodeProtocol(); StatusCode != nullptr)
    (void)StatusCode->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED,
                                       EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE, 0,
                                       &mImageVerificationCallerId, nullptr);
  CpuDeadLoop();
}
