// Pool allocation through boot services (MemoryAllocationLib). Every function returns
// NULL when the pool is exhausted or boot services are not available.
#pragma once

#include "common/uefi/base.h"

VOID *AllocatePool(IN UINTN AllocationSize);
VOID *AllocateZeroPool(IN UINTN AllocationSize);
// NULL also when Buffer is NULL.
VOID *AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID *Buffer);

// Allocates NewSize bytes, copies min(OldSize, NewSize) bytes of OldBuffer (if any) and
// zero-fills the rest, then frees OldBuffer. On failure OldBuffer stays allocated and
// untouched and NULL is returned.
VOID *ReallocatePool(IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL);

// The same in EfiRuntimeServicesData, for tables that outlive boot services.
VOID *AllocateRuntimePool(IN UINTN AllocationSize);
VOID *AllocateRuntimeZeroPool(IN UINTN AllocationSize);
VOID *AllocateRuntimeCopyPool(IN UINTN AllocationSize, IN CONST VOID *Buffer);

// Frees pool from any of the above; NULL is ignored.
VOID FreePool(IN VOID *Buffer);
