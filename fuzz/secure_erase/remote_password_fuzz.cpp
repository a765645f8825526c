// GetRemoteErasePassword against a management controller whose every answer comes from the
// input: byte 0 picks how GetMode and the exchange go, byte 1 the reply length it reports
// (0xFF: the bytes written), the rest is the reply written over the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "secure_erase/secure_erase_dxe.h"

namespace {

const uint8_t *gData = nullptr;
size_t gSize = 0;

EFI_STATUS EFIAPI FuzzGetMode(UINT32 *Mode) {
  const uint8_t control = gData[0];
  if (control & 0x01) return EFI_DEVICE_ERROR;
  *Mode = (control >> 1) & 0x03;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FuzzSendAndReceive(UINT32 Device, UINT8 *Message, UINT32 Length, UINT32 *ReplyLength,
                                     UINT8 HostAddress, UINT8 TargetAddress) {
  if (gData[0] & 0x08) return EFI_TIMEOUT;
  const size_t available = gSize - 2;
  const size_t written = available < *ReplyLength ? available : *ReplyLength;
  std::memcpy(Message, gData + 2, written);
  *ReplyLength = gData[1] == 0xFF ? static_cast<UINT32>(written) : gData[1];
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  gData = data;
  gSize = size;
  MANAGEMENT_MESSAGE_PROTOCOL protocol = {};
  protocol.SendAndReceive = FuzzSendAndReceive;
  protocol.GetMode = FuzzGetMode;
  // Guard bytes on both sides catch a write outside the password buffer.
  uint8_t buffer[ERASE_PASSWORD_BUFFER_SIZE + 16];
  std::memset(buffer, 0xCC, sizeof buffer);
  uint8_t *password = buffer + 8;
  std::memset(password, 0, ERASE_PASSWORD_BUFFER_SIZE);
  const EFI_STATUS status = GetRemoteErasePassword(password, &protocol);

  for (size_t i = 0; i < 8; ++i)
    if (buffer[i] != 0xCC || buffer[8 + ERASE_PASSWORD_BUFFER_SIZE + i] != 0xCC) std::abort();
  if (password[ERASE_PASSWORD_MAX_LENGTH] != 0) std::abort();
  if (status != EFI_SUCCESS) {
    for (size_t i = 0; i < ERASE_PASSWORD_BUFFER_SIZE; ++i)
      if (password[i] != 0) std::abort();
    return 0;
  }
  // Success only for a well-formed reply, and the password is exactly its announced bytes
  // of the buffer as the reply left it (the request under whatever the reply did not cover).
  uint8_t view[38] = {0x03, 0x02, 0x18, 0x10};
  const size_t replySize = size - 2;
  const size_t written = replySize < sizeof view ? replySize : sizeof view;
  std::memcpy(view, data + 2, written);
  const size_t reported = data[1] == 0xFF ? written : data[1];
  if (data[0] & 0x09) std::abort();
  if (((data[0] >> 1) & 0x03) != 0) std::abort();
  if (view[0] != 0x03 || view[1] > 0x24 || view[2] != 0x18 || view[3] != 0x10) std::abort();
  const size_t length = view[4] | (view[5] << 8);
  if (length < 1 || length > ERASE_PASSWORD_MAX_LENGTH || reported < 6 + length || reported > sizeof view) std::abort();
  if (std::memcmp(password, view + 6, length) != 0) std::abort();
  for (size_t i = length; i < ERASE_PASSWORD_BUFFER_SIZE; ++i)
    if (password[i] != 0) std::abort();
  return 0;
}
