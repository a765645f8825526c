// The image verification handler's own helpers (the handler and its arming are declared
// with the driver's other handlers).
#pragma once

#include "common/uefi/base.h"

// The PE/COFF loader's read function over the image being verified: reads within the
// verification context's ImageSize only, at offsets below 4 GiB.
EFI_STATUS EFIAPI ReadImageBytes(IN VOID *FileHandle, IN UINTN FileOffset, IN OUT UINTN *ReadSize, OUT VOID *Buffer);
