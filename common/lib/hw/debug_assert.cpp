// The hardware instance of DebugAssert: a broken invariant stops the processor here, with
// the failing location in the argument registers for a debugger to read.
#include "common/lib/debug_lib.h"

VOID DebugAssert(IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {
  for (;;) __asm__ volatile("cli; hlt" : : "D"(FileName), "S"(LineNumber), "d"(Description) : "memory");
}
