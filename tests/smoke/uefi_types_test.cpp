/*
 * Checks how status codes mark errors and pins the byte offsets of UEFI table members, which
 * separately built firmware code relies on.
 */
#include <gtest/gtest.h>

#include "common/uefi/system_table.h"

TEST(UefiTypes, ErrorsHaveTheTopBit) {
  EXPECT_TRUE(EFI_ERROR(EFI_NOT_FOUND));
  EXPECT_FALSE(EFI_ERROR(EFI_SUCCESS));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_DELETE_FAILURE));
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, 0x8000000000000005ULL);
}

TEST(UefiTypes, BootServicesMemberOrder) {
  EXPECT_EQ(offsetof(EFI_BOOT_SERVICES, RaiseTPL), 24u);
  // The table header takes 24 bytes and 43 eight-byte pointers follow, which puts CreateEventEx at
  // 368.
  EXPECT_EQ(offsetof(EFI_BOOT_SERVICES, CreateEventEx), 24u + 43 * 8);
  EXPECT_EQ(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo), 24u + 13 * 8);
  EXPECT_EQ(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable), 112u);
}
