/*
 * Turns the boot services pool calls into functions that report failure as a null pointer. Three
 * internal helpers take the memory type, with the zeroing and copying ones built on the plain one,
 * and the public allocators choose between boot services and runtime services data. One FreePool
 * serves both kinds.
 */
#include "common/lib/memory_allocation.h"

#include "common/lib/base_memory.h"
#include "common/lib/uefi_lib.h"

namespace {

VOID *InternalAllocate(EFI_MEMORY_TYPE PoolType, UINTN Size) {
  if (gBS == nullptr) return nullptr;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(PoolType, Size, &Buffer))) return nullptr;
  return Buffer;
}

VOID *InternalAllocateZero(EFI_MEMORY_TYPE PoolType, UINTN Size) {
  VOID *Buffer = InternalAllocate(PoolType, Size);
  if (Buffer != nullptr) ZeroMem(Buffer, Size);
  return Buffer;
}

VOID *InternalAllocateCopy(EFI_MEMORY_TYPE PoolType, UINTN Size, CONST VOID *Source) {
  // Tested before allocating, so a null source leaves no buffer behind.
  if (Source == nullptr) return nullptr;
  VOID *Buffer = InternalAllocate(PoolType, Size);
  if (Buffer != nullptr) CopyMem(Buffer, Source, Size);
  return Buffer;
}

}  // namespace

VOID *AllocatePool(IN UINTN AllocationSize) {
  return InternalAllocate(EfiBootServicesData, AllocationSize);
}

VOID *AllocateZeroPool(IN UINTN AllocationSize) {
  return InternalAllocateZero(EfiBootServicesData, AllocationSize);
}

VOID *AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID *Buffer) {
  return InternalAllocateCopy(EfiBootServicesData, AllocationSize, Buffer);
}

VOID *ReallocatePool(IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL) {
  // The new buffer is boot services data, whatever type OldBuffer had.
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer == nullptr) return nullptr;
  if (OldBuffer != nullptr) {
    // Growing from 16 to 24 bytes copies 16 and leaves the last 8 zero; shrinking from 24 to 16
    // copies only 16.
    CopyMem(NewBuffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    // Freed only after the copy has read it.
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID *AllocateRuntimePool(IN UINTN AllocationSize) {
  return InternalAllocate(EfiRuntimeServicesData, AllocationSize);
}

VOID *AllocateRuntimeZeroPool(IN UINTN AllocationSize) {
  return InternalAllocateZero(EfiRuntimeServicesData, AllocationSize);
}

VOID *AllocateRuntimeCopyPool(IN UINTN AllocationSize, IN CONST VOID *Buffer) {
  return InternalAllocateCopy(EfiRuntimeServicesData, AllocationSize, Buffer);
}

VOID FreePool(IN VOID *Buffer) {
  if (Buffer == nullptr || gBS == nullptr) return;
  // Freeing pool this driver allocated cannot fail in a way the caller could act on.
  (void)gBS->FreePool(Buffer);
}
