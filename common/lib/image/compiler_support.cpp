// The functions a compiler may call on its own in an image without a C runtime: block copy,
// fill and compare for structure assignments and large initialisers, and the stack probe
// for frames larger than a page. Linked into EFI images only; the host has its C library.
#include <cstddef>

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *Result = Destination;
  __asm__ volatile("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
  return Result;
}

void *memset(void *Destination, int Value, size_t Length) {
  void *Result = Destination;
  __asm__ volatile("rep stosb" : "+D"(Destination), "+c"(Length) : "a"(Value) : "memory");
  return Result;
}

// Overlap-safe: copies downwards when the destination lies above the source.
void *memmove(void *Destination, const void *Source, size_t Length) {
  auto *To = static_cast<unsigned char *>(Destination);
  const auto *From = static_cast<const unsigned char *>(Source);
  if (To <= From || To >= From + Length) {
    return memcpy(Destination, Source, Length);
  }
  while (Length > 0) {
    --Length;
    To[Length] = From[Length];
  }
  return Destination;
}

int memcmp(const void *Left, const void *Right, size_t Length) {
  const auto *A = static_cast<const unsigned char *>(Left);
  const auto *B = static_cast<const unsigned char *>(Right);
  for (size_t Index = 0; Index < Length; ++Index) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}

}  // extern "C"

// Stack probe: RAX holds the frame size about to be allocated; every page between the stack
// pointer and the new frame's bottom is touched in order, so a guard page below the stack
// faults instead of being jumped over. Preserves every register (the caller subtracts RAX
// from RSP itself). ___chkstk_ms is the name the GNU Windows target calls, __chkstk the
// Microsoft one.
__asm__(R"(
  .text
  .globl ___chkstk_ms
  .globl __chkstk
___chkstk_ms:
__chkstk:
  pushq %rcx
  pushq %rax
  cmpq $0x1000, %rax
  leaq 24(%rsp), %rcx
  jb 2f
1:
  subq $0x1000, %rcx
  orq $0, (%rcx)
  subq $0x1000, %rax
  cmpq $0x1000, %rax
  ja 1b
2:
  subq %rax, %rcx
  orq $0, (%rcx)
  popq %rax
  popq %rcx
  ret
)");
