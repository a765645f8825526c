/* A small UEFI image for the PE/COFF header tests: code, initialised data and a relocation. */
typedef unsigned long long UINT64;

static volatile int Data[64] = {1, 2, 3};
static volatile int *DataPointer = &Data[2];

UINT64 __attribute__((ms_abi)) EfiMain(void *ImageHandle, void *SystemTable) {
  return (UINT64)(*DataPointer + Data[1]) + (UINT64)ImageHandle;
}
