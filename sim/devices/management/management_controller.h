// The platform's management controller as a machine device: MANAGEMENT_MESSAGE_PROTOCOL with
// a mode, scripted replies to SendAndReceive, every message recorded, and failure injection.
// The protocol's members take no instance pointer, so the controller attached to the active
// boot answers them.
//
// Replies can carry a password: the transcript names a reply's length, never its bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "secure_erase/erase_platform_protocols.h"
#include "sim/machine/machine.h"

namespace sim::management {

struct Message {
  enum Kind { kSend, kSendAndReceive } kind = kSend;
  UINT32 device = 0;
  std::vector<uint8_t> bytes;  // as sent (the request, for SendAndReceive)
  UINT8 hostAddress = 0;
  UINT8 targetAddress = 0;
  UINT32 replyBufferSize = 0;  // SendAndReceive: *ReplyLength on entry
};

struct Reply {
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> bytes;  // written over the caller's buffer, cut to its size
  // The length reported back; unset: the number of bytes written.
  std::optional<UINT32> replyLength;
};

// A well-formed reply to the erase password request carrying `password`.
Reply PasswordReply(const std::string &password);

class ManagementController : public Device {
 public:
  ManagementController() = default;
  ~ManagementController() override;

  std::string Name() const override { return "management"; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  void SetMode(UINT32 mode) { mode_ = mode; }
  void FailGetMode(EFI_STATUS status) { getModeStatus_ = status; }
  // Replies to SendAndReceive in order; with none left it answers EFI_DEVICE_ERROR.
  void QueueReply(Reply reply) { replies_.push_back(std::move(reply)); }
  // Every Send returns `status` (the message is still recorded).
  void FailSend(EFI_STATUS status) { sendStatus_ = status; }

  const std::vector<Message> &Messages() const { return messages_; }
  // The bytes of each Send, in order.
  std::vector<std::vector<uint8_t>> Sent() const;
  unsigned GetModeCalls() const { return getModeCalls_; }

  MANAGEMENT_MESSAGE_PROTOCOL *Protocol() { return &protocol_; }

 private:
  static EFI_STATUS EFIAPI SendAndReceive(UINT32 Device, UINT8 *Message, UINT32 Length, UINT32 *ReplyLength,
                                          UINT8 HostAddress, UINT8 TargetAddress);
  static EFI_STATUS EFIAPI Send(UINT32 Device, UINT8 *Message, UINT32 Length, UINT8 HostAddress, UINT8 TargetAddress);
  static EFI_STATUS EFIAPI GetMode(UINT32 *Mode);
  static ManagementController *Active();
  void Record(Message::Kind kind, UINT32 device, const UINT8 *bytes, UINT32 length, UINT8 host, UINT8 target,
              UINT32 replyBufferSize);
  void Note(const std::string &text);

  MANAGEMENT_MESSAGE_PROTOCOL protocol_{};
  UINT32 mode_ = MANAGEMENT_MODE_NORMAL;
  EFI_STATUS getModeStatus_ = EFI_SUCCESS;
  EFI_STATUS sendStatus_ = EFI_SUCCESS;
  std::deque<Reply> replies_;
  std::vector<Message> messages_;
  unsigned getModeCalls_ = 0;
  Boot *boot_ = nullptr;
};

}  // namespace sim::management
