#include "common/lib/secret_buffer.h"

VOID SecureZeroMem(OUT VOID *Buffer, IN UINTN Length) {
  if (Buffer == nullptr) return;
  volatile UINT8 *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; ++Index) Bytes[Index] = 0;
  // Tells the compiler the buffer is read afterwards, so the stores stay even when the
  // buffer is about to die.
  __asm__ __volatile__("" : : "r"(Buffer) : "memory");
}
