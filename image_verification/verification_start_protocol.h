// VERIFICATION_START_PROTOCOL: installed by another firmware component when images are to
// be verified from then on. Only its installation matters; the interface is never read.
#pragma once

#define VERIFICATION_START_PROTOCOL_GUID             \
  {                                                  \
    0x3aa83745, 0x9454, 0x4f7a, {                    \
      0xa7, 0xc0, 0x90, 0xdb, 0xd0, 0x2f, 0xab, 0x8e \
    }                                                \
  }
