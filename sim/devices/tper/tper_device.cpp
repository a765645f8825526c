/*
 * Connects a TperModel to the firmware by publishing a storage security protocol whose two
 * functions recover the model from the protocol pointer, check the arguments and media ID, and
 * pass the command on. The device owns both the model and the protocol instance. Each Attach
 * power-cycles the model and lends it the boot's transcript before installing the protocol; Detach
 * takes the transcript back.
 */
#include "sim/devices/tper/tper_device.h"

namespace sim::tper {
namespace {

constexpr EFI_GUID gStorageSecurityGuid = EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID;

StorageSecurityInstance *InstanceOf(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This) {
  // Works because protocol is the struct's first member, so both have the same address; a member
  // placed before it would break the lookup.
  return reinterpret_cast<StorageSecurityInstance *>(This);
}

// The protocol-specific field goes to the drive big-endian: the caller passes it swapped.
uint16_t ComIdOf(UINT16 specific) {
  // A specific value of 0x0100 becomes ComID 0x0001; the cast drops the bits shifted above 16.
  return uint16_t((specific >> 8) | (specific << 8));
}

EFI_STATUS EFIAPI ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                              UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                              VOID *PayloadBuffer, UINTN *PayloadTransferSize) {
  if (This == nullptr || PayloadTransferSize == nullptr || (PayloadBuffer == nullptr && PayloadBufferSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  StorageSecurityInstance *instance = InstanceOf(This);
  if (MediaId != instance->mediaId) return EFI_MEDIA_CHANGED;
  // IfRecv returns early on errors without setting the count, so it starts at 0 and the caller
  // then sees no bytes transferred.
  size_t transferred = 0;
  EFI_STATUS status = instance->model->IfRecv(SecurityProtocolId, ComIdOf(SecurityProtocolSpecificData),
                                              static_cast<uint8_t *>(PayloadBuffer), PayloadBufferSize, &transferred);
  *PayloadTransferSize = transferred;
  return status;
}

EFI_STATUS EFIAPI SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                           UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                           VOID *PayloadBuffer) {
  if (This == nullptr || (PayloadBuffer == nullptr && PayloadBufferSize != 0)) return EFI_INVALID_PARAMETER;
  StorageSecurityInstance *instance = InstanceOf(This);
  if (MediaId != instance->mediaId) return EFI_MEDIA_CHANGED;
  return instance->model->IfSend(SecurityProtocolId, ComIdOf(SecurityProtocolSpecificData),
                                 static_cast<const uint8_t *>(PayloadBuffer), PayloadBufferSize);
}

}  // namespace

void InitStorageSecurity(StorageSecurityInstance &instance, TperModel &model, UINT32 mediaId) {
  instance.protocol.ReceiveData = ReceiveData;
  instance.protocol.SendData = SendData;
  instance.model = &model;
  instance.mediaId = mediaId;
}

TperDevice::TperDevice(TperConfig config, std::string name) : name_(std::move(name)), model_(std::move(config)) {
  InitStorageSecurity(instance_, model_);
}

void TperDevice::Attach(Boot &boot) {
  model_.PowerCycle();
  model_.SetTranscript(&boot.Transcript());
  EFI_HANDLE handle = target_ ? target_(boot) : nullptr;
  if (boot.Platform().InstallProtocolInterface(&handle, &gStorageSecurityGuid, EFI_NATIVE_INTERFACE,
                                               &instance_.protocol) == EFI_SUCCESS) {
    handle_ = handle;
  }
}

void TperDevice::Detach(Boot &boot) {
  handle_ = nullptr;
  // The transcript belongs to the boot, so the model must not keep the pointer; Record skips it
  // while it is null.
  model_.SetTranscript(nullptr);
}

}  // namespace sim::tper
