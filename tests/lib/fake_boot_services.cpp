/*
 * Runs pool-allocating library code without firmware: the constructor fills a system table and
 * registers it with the library, and the destructor checks for leaks and unregisters it. The
 * static pool functions carry no context, so they reach the object through active_. Only one
 * instance may therefore live at a time, and pool calls must fall within its lifetime.
 */
#include "tests/lib/fake_boot_services.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/lib/uefi_lib.h"

FakeBootServices *FakeBootServices::active_ = nullptr;

FakeBootServices::FakeBootServices() {
  bootServices_.AllocatePool = &FakeBootServices::AllocatePool;
  bootServices_.FreePool = &FakeBootServices::FreePool;
  systemTable_.BootServices = &bootServices_;
  systemTable_.ConfigurationTable = tables_;
  active_ = this;
  InitializeDriverLibrary(reinterpret_cast<EFI_HANDLE>(this), &systemTable_);
}

FakeBootServices::~FakeBootServices() {
  EXPECT_EQ(live_, 0u) << "pool blocks left allocated";
  InitializeDriverLibrary(nullptr, nullptr);
  active_ = nullptr;
}

void FakeBootServices::AddConfigurationTable(const EFI_GUID &guid, void *table) {
  // The fatal assertion returns before the write, so a full table is left unchanged.
  ASSERT_LT(systemTable_.NumberOfTableEntries, std::size(tables_));
  tables_[systemTable_.NumberOfTableEntries++] = {guid, table};
}

EFI_STATUS EFIAPI FakeBootServices::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (active_->failAllocations_) return EFI_OUT_OF_RESOURCES;
  *buffer = std::malloc(size == 0 ? 1 : size);
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  ++active_->live_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::FreePool(VOID *buffer) {
  std::free(buffer);
  --active_->live_;
  return EFI_SUCCESS;
}
