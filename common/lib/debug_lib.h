// Invariant checks for firmware code. ASSERT states what the code assumes of its own
// state, never what it must check in outside data (that is a status returned). Debug builds
// evaluate the expression and call DebugAssert when it is false; release builds (NDEBUG)
// compile the check out and never evaluate the expression.
//
// DebugAssert belongs to the platform, as the hardware access of io.h does: common/lib/hw/
// halts the processor where a debugger finds it; the simulator ends the boot with the
// message and fails the running test.
#pragma once

#include "common/uefi/base.h"

[[noreturn]] VOID DebugAssert(IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);

#ifdef NDEBUG
#define ASSERT(Expression) static_cast<void>(sizeof((Expression) ? 1 : 0))
#else
#define ASSERT(Expression) ((Expression) ? static_cast<void>(0) : DebugAssert(__FILE__, __LINE__, #Expression))
#endif
