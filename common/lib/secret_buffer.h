// Buffers for secrets (passwords, the MSID, the temporary ATA password). They start
// zero-filled and are wiped when they go out of scope, on every exit path, through
// stores the compiler may not remove as dead.
#pragma once

#include <type_traits>

#include "common/uefi/base.h"

// Zero-fills Length bytes with volatile stores followed by a compiler barrier.
VOID SecureZeroMem(OUT VOID *Buffer, IN UINTN Length);

template <UINTN Count, typename T = UINT8>
class SecretBuffer {
  static_assert(Count > 0);
  static_assert(std::is_trivial_v<T>);

 public:
  SecretBuffer() { Wipe(); }
  ~SecretBuffer() { Wipe(); }
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;

  T *Data() { return mData; }
  CONST T *Data() const { return mData; }
  static constexpr UINTN Length() { return Count; }            // elements
  static constexpr UINTN Size() { return Count * sizeof(T); }  // bytes
  T &operator[](UINTN Index) { return mData[Index]; }
  CONST T &operator[](UINTN Index) const { return mData[Index]; }

  VOID Wipe() { SecureZeroMem(mData, sizeof(mData)); }

 private:
  T mData[Count];
};
