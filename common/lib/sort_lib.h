// In-place sorting (SortLib).
#pragma once

#include "common/uefi/base.h"

// Negative when Buffer1 orders before Buffer2, 0 when equal, positive after.
typedef INTN(EFIAPI *SORT_COMPARE)(IN CONST VOID *Buffer1, IN CONST VOID *Buffer2);

// Sorts Count elements of ElementSize bytes. Not stable. Uses one element of pool as
// scratch; when that allocation fails (or the arguments are unusable) the buffer is
// left as it was. Stack depth stays within log2(Count) levels, and a compare function
// that is not a consistent order cannot make the sort leave the buffer.
VOID PerformQuickSort(IN OUT VOID *BufferToSort, IN CONST UINTN Count, IN CONST UINTN ElementSize,
                      IN SORT_COMPARE CompareFunction);
