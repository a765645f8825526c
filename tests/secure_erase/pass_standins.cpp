/*
 * Supplies weak device passes that let callers run without touching a drive: the ATA and NVMe ones
 * count the call, keep the password and return the status set in gPassStandIns.
 */
#include "tests/secure_erase/pass_standins.h"

#include "secure_erase/secure_erase_internal.h"

PASS_STAND_INS gPassStandIns;

namespace {
std::string PasswordOf(const UINT8 *password) {
  std::string text;
  // The length limit ends the copy when a full-length password has no terminating zero.
  for (UINTN i = 0; i < ERASE_PASSWORD_MAX_LENGTH && password[i] != 0; ++i) text += static_cast<char>(password[i]);
  return text;
}
}  // namespace

__attribute__((weak)) EFI_STATUS EraseAtaDevices(IN CONST UINT8 *RemotePassword) {
  ++gPassStandIns.AtaCalls;
  gPassStandIns.AtaPassword = PasswordOf(RemotePassword);
  return gPassStandIns.AtaStatus;
}

__attribute__((weak)) EFI_STATUS EraseNvmeDevices(IN CONST UINT8 *RemotePassword) {
  ++gPassStandIns.NvmeCalls;
  gPassStandIns.NvmePassword = PasswordOf(RemotePassword);
  return gPassStandIns.NvmeStatus;
}

// Always succeeds and records nothing, unlike the two above.
__attribute__((weak)) EFI_STATUS RevertLockedOpalDevices(IN CONST UINT8 *RemotePassword) {
  return EFI_SUCCESS;
}
