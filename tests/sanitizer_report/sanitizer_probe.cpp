// Makes one sanitizer finding on purpose, chosen by the argument.
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Kept out of line so the access stays a real call. With four elements and a count of 4, it reads
// index 4.
__attribute__((noinline)) int ReadOnePastTheEnd(const int *values, int count) {
  return values[count];
}

__attribute__((noinline)) int AddPastTheTop(int value, int step) {
  return value + step;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "heap-overflow") == 0) {
    int *values = new int[4]();
    int got = ReadOnePastTheEnd(values, 4);
    delete[] values;
    return got;
  }
  // The step is argc, which is 2 here and known only at run time, so the sum cannot be folded
  // during compilation.
  if (argc == 2 && std::strcmp(argv[1], "signed-overflow") == 0) return AddPastTheTop(INT_MAX, argc) > 0;
  std::fprintf(stderr, "usage: sanitizer_probe heap-overflow|signed-overflow\n");
  return 2;
}
