// The bare platform the library and Setup-variable tests run on: a sim::Platform whose runtime
// variable services reach a VariableStore (every SetVariable call counted, failed ones too),
// the driver library set up on it, and no pool left allocated at the end.
#pragma once

#include <gtest/gtest.h>

#include "common/lib/uefi_lib.h"
#include "sim/core/platform.h"
#include "sim/runtime/variable_store.h"

namespace dxe_test {

class PlatformWithVariables : public ::testing::Test {
 protected:
  void SetUp() override {
    active_ = this;
    EFI_RUNTIME_SERVICES *rt = platform_.RuntimeServices();
    rt->GetVariable = [](CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data)
                          EFIAPI { return active_->store_.GetVariable(name, guid, attributes, size, data); };
    rt->SetVariable = [](CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, VOID *data) EFIAPI {
      ++active_->setCalls_;
      return active_->store_.SetVariable(name, guid, attributes, size, data);
    };
    InitializeDriverLibrary(platform_.CoreImageHandle(), platform_.SystemTable());
  }
  void TearDown() override {
    InitializeDriverLibrary(nullptr, nullptr);
    EXPECT_TRUE(platform_.Memory().Live().empty()) << "pool left allocated";
    active_ = nullptr;
  }

  sim::Platform platform_;
  sim::VariableStore store_;
  int setCalls_ = 0;

 private:
  static inline PlatformWithVariables *active_ = nullptr;
};

}  // namespace dxe_test
