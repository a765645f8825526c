// PI PCI enumeration complete protocol: installed (with a null interface) once the PCI bus
// driver has enumerated every root bridge.
#pragma once

#include "common/uefi/base.h"

#define EFI_PCI_ENUMERATION_COMPLETE_GUID            \
  {                                                  \
    0x30cfe3e7, 0x3de1, 0x4586, {                    \
      0xbe, 0x20, 0xde, 0xab, 0xa1, 0xb3, 0xb7, 0x93 \
    }                                                \
  }
