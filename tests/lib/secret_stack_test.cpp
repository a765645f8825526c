// A secret held in SecretBuffer leaves no copy on the driver's stack once its scope ends,
// where a plain array does: checked by scanning the boot's own stack after the entry ran.
#include <gtest/gtest.h>

#include <string>

#include "common/lib/base_memory.h"
#include "common/lib/secret_buffer.h"
#include "common/lib/uefi_lib.h"
#include "sim/machine/machine.h"

namespace {

constexpr char kWipedSecret[] = "wiped-secret-0123456789abcdefghi";  // 32 characters
constexpr char kPlainSecret[] = "plain-secret-0123456789abcdefghi";

[[gnu::noinline]] UINT8 Checksum(const CHAR8 *text, UINTN length) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < length; ++i) sum = static_cast<UINT8>(sum + static_cast<UINT8>(text[i]));
  return sum;
}

[[gnu::noinline]] EFI_STATUS UseWipedSecret() {
  SecretBuffer<33, CHAR8> password;
  CopyMem(password.Data(), kWipedSecret, 32);
  return Checksum(password.Data(), 32) != 0 ? EFI_SUCCESS : EFI_ABORTED;
}

[[gnu::noinline]] EFI_STATUS UsePlainSecret() {
  CHAR8 password[33] = {};
  CopyMem(password, kPlainSecret, 32);
  return Checksum(password, 32) != 0 ? EFI_SUCCESS : EFI_ABORTED;
}

// Both secrets sit below a deep frame, where the platform code that runs after the entry
// returns does not reach, so only the wipe can remove them.
template <EFI_STATUS (*Use)()>
EFI_STATUS EFIAPI DeepEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  InitializeDriverLibrary(imageHandle, systemTable);
  volatile UINT8 padding[64 * 1024];
  padding[0] = 0;
  EFI_STATUS status = Use();
  return padding[0] == 0 ? status : EFI_ABORTED;
}

TEST(SecretBufferOnTheBootStack, LeavesNoCopyBehind) {
  // One boot each, so neither frame is overwritten by the other.
  sim::Machine machine;
  sim::Boot &plain = machine.PowerOn();
  ASSERT_EQ(plain.RunDriver({"PlainSecret", DeepEntry<UsePlainSecret>, nullptr, 0}), EFI_SUCCESS);
  // The scan sees what an unwiped frame leaves; the wiped one leaves nothing.
  EXPECT_TRUE(plain.StackContains(std::string(kPlainSecret, 32)));
  sim::Boot &boot = machine.PowerOn();
  ASSERT_EQ(boot.RunDriver({"WipedSecret", DeepEntry<UseWipedSecret>, nullptr, 0}), EFI_SUCCESS);
  EXPECT_FALSE(boot.StackContains(std::string(kWipedSecret, 32)));
  EXPECT_FALSE(boot.MemoryContains(std::string(kWipedSecret, 32)));
  boot.Stop();
}

}  // namespace
