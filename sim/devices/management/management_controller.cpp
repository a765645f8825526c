/*
 * Answers the management message calls of the running boot from a script and records them. The
 * calls carry no instance, so each one finds its controller through the current boot context,
 * which Attach fills and Detach clears. Send and SendAndReceive store the request before they
 * answer; SendAndReceive then takes the next queued reply and writes it over the request. Queued
 * replies, recorded messages and the mode stay in place from one boot to the next.
 */
#include "sim/devices/management/management_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/core/current_boot.h"

namespace sim::management {
namespace {

constexpr EFI_GUID gManagementGuid = MANAGEMENT_MESSAGE_PROTOCOL_GUID;

std::string Hex(const uint8_t *bytes, size_t size) {
  std::string out;
  // Room for a space, two digits and the terminator.
  char byte[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += byte;
  }
  return out;
}

std::string Addressing(UINT32 device, UINT8 host, UINT8 target) {
  return " (device " + std::to_string(device) + ", host " + std::to_string(host) + ", target " +
         std::to_string(target) + ")";
}

}  // namespace

Reply PasswordReply(const std::string &password) {
  Reply reply;
  // The second byte counts what follows it: four fixed bytes and the password. The last two of the
  // six header bytes are the password length, low byte first. Eight characters give 03 0C 18 10 08
  // 00 and then the text, 14 bytes in all. The count fits its byte up to 251 characters.
  reply.bytes = {0x03, static_cast<uint8_t>(4 + password.size()), 0x18,
                 0x10, static_cast<uint8_t>(password.size()),     static_cast<uint8_t>(password.size() >> 8)};
  reply.bytes.insert(reply.bytes.end(), password.begin(), password.end());
  return reply;
}

ManagementController::~ManagementController() {
  // The boot context holds a plain pointer to this object, which must not stay there once the
  // object is gone.
  ClearCurrent(CurrentBootContext().management, this);
}

void ManagementController::Attach(Boot &boot) {
  boot_ = &boot;
  CurrentBootContext().management = this;
  protocol_ = {};
  protocol_.SendAndReceive = SendAndReceive;
  protocol_.Send = Send;
  protocol_.GetMode = GetMode;
  EFI_HANDLE handle = nullptr;
  (void)boot.Platform().InstallProtocolInterface(&handle, &gManagementGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

void ManagementController::Detach(Boot &boot) {
  boot_ = nullptr;
  ClearCurrent(CurrentBootContext().management, this);
}

ManagementController *ManagementController::Active() {
  // Only the controller of the boot that runs now answers.
  ManagementController *self = CurrentBootContext().management;
  // A controller whose boot is not the active one counts as absent, and the protocol calls then
  // return EFI_NOT_READY.
  return self != nullptr && self->boot_ != nullptr && self->boot_ == Boot::Active() ? self : nullptr;
}

void ManagementController::Note(const std::string &text) {
  if (boot_ != nullptr) boot_->Transcript().Add("management", text);
}

std::vector<std::vector<uint8_t>> ManagementController::Sent() const {
  std::vector<std::vector<uint8_t>> sent;
  for (const auto &message : messages_)
    if (message.kind == Message::kSend) sent.push_back(message.bytes);
  return sent;
}

EFI_STATUS EFIAPI ManagementController::GetMode(UINT32 *Mode) {
  ManagementController *self = Active();
  if (self == nullptr) return EFI_NOT_READY;
  // Counted before the checks, so calls with a null Mode or an injected failure count too.
  ++self->getModeCalls_;
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  if (self->getModeStatus_ != EFI_SUCCESS) return self->getModeStatus_;
  *Mode = self->mode_;
  return EFI_SUCCESS;
}

void ManagementController::Record(Message::Kind kind, UINT32 device, const UINT8 *bytes, UINT32 length, UINT8 host,
                                  UINT8 target, UINT32 replyBufferSize) {
  struct Message record;
  record.kind = kind;
  record.device = device;
  record.bytes.assign(bytes, bytes + length);
  record.hostAddress = host;
  record.targetAddress = target;
  record.replyBufferSize = replyBufferSize;
  Note(std::string(kind == Message::kSend ? "Send " : "SendAndReceive ") + Hex(bytes, length) +
       Addressing(device, host, target));
  messages_.push_back(std::move(record));
}

EFI_STATUS EFIAPI ManagementController::Send(UINT32 Device, UINT8 *Message, UINT32 Length, UINT8 HostAddress,
                                             UINT8 TargetAddress) {
  ManagementController *self = Active();
  if (self == nullptr) return EFI_NOT_READY;
  if (Message == nullptr && Length != 0) return EFI_INVALID_PARAMETER;
  // The parameter Message hides the struct of that name, but a name before :: is not looked up
  // among variables, so this still finds the enum.
  self->Record(Message::kSend, Device, Message, Length, HostAddress, TargetAddress, 0);
  return self->sendStatus_;
}

EFI_STATUS EFIAPI ManagementController::SendAndReceive(UINT32 Device, UINT8 *Message, UINT32 Length,
                                                       UINT32 *ReplyLength, UINT8 HostAddress, UINT8 TargetAddress) {
  ManagementController *self = Active();
  if (self == nullptr) return EFI_NOT_READY;
  // Message also receives the reply, so null is refused even with a zero Length, unlike in Send.
  if (Message == nullptr || ReplyLength == nullptr) return EFI_INVALID_PARAMETER;
  // Must come before the reply is copied, which overwrites the request in the same buffer.
  // *ReplyLength still holds the buffer's size here.
  self->Record(Message::kSendAndReceive, Device, Message, Length, HostAddress, TargetAddress, *ReplyLength);
  if (self->replies_.empty()) {
    self->Note("no reply");
    return EFI_DEVICE_ERROR;
  }
  // A failing reply is used up as well, and leaves the caller's buffer and length as they were.
  Reply reply = std::move(self->replies_.front());
  self->replies_.pop_front();
  if (reply.status != EFI_SUCCESS) {
    self->Note("reply failed");
    return reply.status;
  }
  // A 14-byte reply to an 8-byte buffer is cut to 8, and *ReplyLength becomes 8. A scripted
  // replyLength is reported as it stands instead, whatever was written.
  const size_t written = std::min<size_t>(reply.bytes.size(), *ReplyLength);
  std::memcpy(Message, reply.bytes.data(), written);
  *ReplyLength = reply.replyLength.value_or(static_cast<UINT32>(written));
  self->Note("reply of " + std::to_string(written) + " bytes");
  // The reply may hold a password: the controller keeps no copy of it.
  std::fill(reply.bytes.begin(), reply.bytes.end(), 0);
  return EFI_SUCCESS;
}

}  // namespace sim::management
