// The library's own cached state, shared by its files and reset by
// InitializeDriverLibrary, so that a driver loaded afresh looks everything up again.
// Not for use outside common/lib.
#pragma once

#include "common/uefi/protocols/pcd.h"

struct LIBRARY_STATE {
  VOID *HobList;                       // from the HOB list configuration table
  PCD_PROTOCOL *Pcd;                   // cached after the first successful lookup
  EFI_GET_PCD_INFO_PROTOCOL *PcdInfo;  // likewise
};

extern LIBRARY_STATE mLibraryState;
