// Just enough of a system table for library code that allocates pool: AllocatePool and
// FreePool over malloc, with a switch to make allocations fail, and a count of live blocks.
#pragma once

#include <cstddef>

#include "common/uefi/system_table.h"

class FakeBootServices {
 public:
  FakeBootServices();   // installs itself through InitializeDriverLibrary
  ~FakeBootServices();  // uninstalls; expects no live blocks
  FakeBootServices(const FakeBootServices &) = delete;
  FakeBootServices &operator=(const FakeBootServices &) = delete;

  void FailAllocations(bool fail) { failAllocations_ = fail; }
  size_t LiveBlocks() const { return live_; }
  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  // Adds a configuration table entry (the HOB list, for instance).
  void AddConfigurationTable(const EFI_GUID &guid, void *table);

 private:
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *buffer);
  static FakeBootServices *active_;

  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_CONFIGURATION_TABLE tables_[4]{};
  bool failAllocations_ = false;
  size_t live_ = 0;
};
