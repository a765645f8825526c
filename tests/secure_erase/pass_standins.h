// Stand-ins for the ATA and NVMe passes and the Opal revert flow, for the run tests until the
// device passes are linked: each returns the status a test sets and records the remote
// password it was given. Weak, so the driver's own definitions take over once they exist.
#pragma once

#include <string>

#include "common/uefi/base.h"

struct PASS_STAND_INS {
  EFI_STATUS AtaStatus = EFI_SUCCESS;
  EFI_STATUS NvmeStatus = EFI_SUCCESS;
  unsigned AtaCalls = 0;
  unsigned NvmeCalls = 0;
  std::string AtaPassword;  // as the ATA pass received it
  std::string NvmePassword;
};

extern PASS_STAND_INS gPassStandIns;
