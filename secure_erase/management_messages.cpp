// Messages to the management controller: the remote erase password and the three reports
// at the end of a run.
#include "common/lib/base_memory.h"
#include "common/lib/secret_buffer.h"
#include "common/lib/uefi_lib.h"
#include "secure_erase/secure_erase_internal.h"

namespace {

constexpr EFI_GUID kManagementMessageGuid = MANAGEMENT_MESSAGE_PROTOCOL_GUID;

constexpr UINT8 kMessageVersion = 0x10;

constexpr UINT8 kPasswordRequest[] = {0x03, 0x02, 0x18, kMessageVersion};
constexpr UINT32 kPasswordReplySize = 38;
constexpr UINT8 kPasswordReplyCommand = 0x03;
constexpr UINT8 kPasswordReplyMaxByteCount = 0x24;
constexpr UINT8 kPasswordReplySubCommand = 0x18;
constexpr UINTN kPasswordLengthOffset = 4;
constexpr UINTN kPasswordOffset = 6;

constexpr UINT8 kRequestClear[ERASE_REQUEST_CLEAR_LENGTH] = {0x03, 0x02, 0x15, kMessageVersion};

// ASF event message: header, sensor type, event type, offset, source type, severity,
// sensor device, sensor number, entity, entity instance, event data 1-5.
constexpr UINT8 kEventReportTemplate[ERASE_EVENT_REPORT_LENGTH] = {
    0x04, 0x10, 0x16, kMessageVersion, 0x0F, 0x6F, 0x05, 0x68, 0x08, 0xFF, 0xFF, 0x22, 0xFF, 0xAA, 0x20,
    0x00, 0x00, 0x00};
constexpr UINTN kEventOffsetIndex = 6;
constexpr UINTN kEventSeverityIndex = 8;
constexpr UINTN kEventFailureCodeIndex = 15;
constexpr UINT8 kEventOffsetFailure = 0x03;
constexpr UINT8 kEventSeverityFailure = 0x10;

constexpr UINT8 kResultReportHeader[] = {0x03, 0x06, 0x19, kMessageVersion};

// The failure code both reports carry for an erroneous run status.
UINT8 FailureCode(EFI_STATUS Status) {
  if (Status == EFI_UNSUPPORTED) return 3;
  if (Status == EFI_ACCESS_DENIED) return 2;
  return 1;
}

BOOLEAN InNormalMode(MANAGEMENT_MESSAGE_PROTOCOL *Protocol) {
  UINT32 Mode = ~0u;
  return Protocol->GetMode != nullptr && !EFI_ERROR(Protocol->GetMode(&Mode)) && Mode == MANAGEMENT_MODE_NORMAL;
}

}  // namespace

EFI_STATUS GetRemoteErasePassword(IN OUT UINT8 *Password, IN MANAGEMENT_MESSAGE_PROTOCOL *Protocol) {
  if (Password == nullptr || Protocol == nullptr || Protocol->SendAndReceive == nullptr) return EFI_INVALID_PARAMETER;
  if (!InNormalMode(Protocol)) return EFI_UNSUPPORTED;

  // The reply carries the password: the buffer is wiped on every return.
  SecretBuffer<kPasswordReplySize> Message;
  CopyMem(Message.Data(), kPasswordRequest, sizeof(kPasswordRequest));
  UINT32 ReplyLength = kPasswordReplySize;
  const EFI_STATUS Status = Protocol->SendAndReceive(MANAGEMENT_DEVICE_INDEX, Message.Data(), sizeof(kPasswordRequest),
                                                     &ReplyLength, MANAGEMENT_HOST_ADDRESS, MANAGEMENT_TARGET_ADDRESS);
  if (EFI_ERROR(Status)) return Status;

  const UINT16 Length = static_cast<UINT16>(Message[kPasswordLengthOffset] | (Message[kPasswordLengthOffset + 1] << 8));
  const BOOLEAN HeaderValid = Message[0] == kPasswordReplyCommand && Message[1] <= kPasswordReplyMaxByteCount &&
                              Message[2] == kPasswordReplySubCommand && Message[3] == kMessageVersion;
  // A reply shorter than the password it announces carries no password, and one longer
  // than the buffer did not come through it.
  if (!HeaderValid || Length == 0 || Length > ERASE_PASSWORD_MAX_LENGTH || ReplyLength < kPasswordOffset + Length ||
      ReplyLength > kPasswordReplySize) {
    return EFI_NOT_FOUND;
  }
  CopyMem(Password, &Message[kPasswordOffset], Length);
  return EFI_SUCCESS;
}

VOID BuildEraseEventReport(IN EFI_STATUS Status, OUT UINT8 (&Message)[ERASE_EVENT_REPORT_LENGTH]) {
  CopyMem(Message, kEventReportTemplate, sizeof(Message));
  if (!EFI_ERROR(Status)) return;
  Message[kEventOffsetIndex] = kEventOffsetFailure;
  Message[kEventSeverityIndex] = kEventSeverityFailure;
  Message[kEventFailureCodeIndex] = FailureCode(Status);
}

VOID BuildEraseResultReport(IN EFI_STATUS Status, OUT UINT8 (&Message)[ERASE_RESULT_REPORT_LENGTH]) {
  ZeroMem(Message, sizeof(Message));
  CopyMem(Message, kResultReportHeader, sizeof(kResultReportHeader));
  if (Status == EFI_SUCCESS) return;
  Message[4] = 0xFF;
  Message[5] = 0xFF;
  Message[6] = FailureCode(Status);
  Message[7] = 0;
}

VOID SendManagementMessage(IN UINT8 *Message, IN UINT32 Length) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID *>(&kManagementMessageGuid), nullptr, &Interface)) ||
      Interface == nullptr) {
    return;
  }
  MANAGEMENT_MESSAGE_PROTOCOL *Protocol = static_cast<MANAGEMENT_MESSAGE_PROTOCOL *>(Interface);
  if (!InNormalMode(Protocol) || Protocol->Send == nullptr) return;
  (void)Protocol->Send(MANAGEMENT_DEVICE_INDEX, Message, Length, MANAGEMENT_HOST_ADDRESS, MANAGEMENT_TARGET_ADDRESS);
}

VOID SendEraseRequestClear(VOID) {
  UINT8 Message[ERASE_REQUEST_CLEAR_LENGTH];
  CopyMem(Message, kRequestClear, sizeof(Message));
  SendManagementMessage(Message, sizeof(Message));
}
