// The hardware instance of common/lib/io.h: plain volatile reads and the cpuid instruction.
#include "common/lib/io.h"

UINT8 MmioRead8(IN UINTN Address) {
  // volatile keeps the compiler from dropping, repeating or merging the register read.
  return *reinterpret_cast<volatile UINT8 *>(Address);
}

UINT16 MmioRead16(IN UINTN Address) {
  return *reinterpret_cast<volatile UINT16 *>(Address);
}

UINT32 MmioRead32(IN UINTN Address) {
  return *reinterpret_cast<volatile UINT32 *>(Address);
}

UINT32 AsmCpuid(IN UINT32 Index, OUT UINT32 *Eax, OUT UINT32 *Ebx, OUT UINT32 *Ecx, OUT UINT32 *Edx) {
  UINT32 A, B, C, D;
  // ECX is zeroed because some leaves take a subleaf from it. Locals catch all four outputs, since
  // cpuid overwrites these registers whichever ones the caller wants.
  __asm__ volatile("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Index), "c"(0u));
  if (Eax != nullptr) *Eax = A;
  if (Ebx != nullptr) *Ebx = B;
  if (Ecx != nullptr) *Ecx = C;
  if (Edx != nullptr) *Edx = D;
  return Index;
}

VOID CpuDeadLoop(VOID) {
  for (;;) __asm__ volatile("pause");
}
