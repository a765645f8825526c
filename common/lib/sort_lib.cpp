#include "common/lib/sort_lib.h"

#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"

namespace {

struct SORT_CONTEXT {
  UINT8 *Base;
  UINTN ElementSize;
  SORT_COMPARE Compare;
  UINT8 *Pivot;  // scratch copy of the pivot element
};

UINT8 *Element(CONST SORT_CONTEXT &Sort, UINTN Index) {
  return Sort.Base + Index * Sort.ElementSize;
}

VOID SwapElements(CONST SORT_CONTEXT &Sort, UINTN First, UINTN Second) {
  UINT8 *A = Element(Sort, First);
  UINT8 *B = Element(Sort, Second);
  for (UINTN Index = 0; Index < Sort.ElementSize; ++Index) {
    UINT8 Byte = A[Index];
    A[Index] = B[Index];
    B[Index] = Byte;
  }
}

// Hoare partition of [Low, High] around a copy of the middle element. Returns Split
// with Low <= Split < High: [Low, Split] holds nothing after the pivot and
// [Split + 1, High] nothing before it. Elements equal to the pivot stop both scans, so
// runs of equal keys still split evenly.
UINTN Partition(CONST SORT_CONTEXT &Sort, UINTN Low, UINTN High) {
  CopyMem(Sort.Pivot, Element(Sort, Low + (High - Low) / 2), Sort.ElementSize);
  UINTN Left = Low;
  UINTN Right = High;
  for (;;) {
    // With a consistent order the pivot's value stops both scans; the range checks only
    // matter for a compare function that contradicts itself.
    while (Left < High && Sort.Compare(Element(Sort, Left), Sort.Pivot) < 0) ++Left;
    while (Right > Low && Sort.Compare(Element(Sort, Right), Sort.Pivot) > 0) --Right;
    if (Left >= Right) break;
    SwapElements(Sort, Left, Right);
    ++Left;
    --Right;
  }
  return Right < High ? Right : High - 1;
}

// Recurses into the smaller side and loops on the larger one, so the depth is bounded
// by log2 of the element count.
VOID QuickSortRange(CONST SORT_CONTEXT &Sort, UINTN Low, UINTN High) {
  while (Low < High) {
    UINTN Split = Partition(Sort, Low, High);
    if (Split - Low < High - Split) {
      QuickSortRange(Sort, Low, Split);
      Low = Split + 1;
    } else {
      QuickSortRange(Sort, Split + 1, High);
      High = Split;
    }
  }
}

}  // namespace

VOID PerformQuickSort(IN OUT VOID *BufferToSort, IN CONST UINTN Count, IN CONST UINTN ElementSize,
                      IN SORT_COMPARE CompareFunction) {
  if (BufferToSort == nullptr || CompareFunction == nullptr || ElementSize == 0 || Count < 2) return;
  if (Count > MAX_UINTN / ElementSize) return;
  auto *Pivot = static_cast<UINT8 *>(AllocatePool(ElementSize));
  if (Pivot == nullptr) return;
  SORT_CONTEXT Sort{static_cast<UINT8 *>(BufferToSort), ElementSize, CompareFunction, Pivot};
  QuickSortRange(Sort, 0, Count - 1);
  FreePool(Pivot);
}
