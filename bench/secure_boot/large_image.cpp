// A UEFI application of just over 16 MiB: its payload constant fills a section of its own.
__attribute__((section(".payload"), used)) const unsigned char kPayload[16 << 20] = {1, 2, 3, 4};

extern "C" unsigned long long __attribute__((ms_abi)) LargeMain(void *ImageHandle, void *SystemTable) {
  return ImageHandle == SystemTable ? *static_cast<const volatile unsigned char *>(kPayload) : 0;
}
