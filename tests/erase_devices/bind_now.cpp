// Linked into the programs that look for secrets on a boot's stack. The dynamic linker's lazy
// binding saves the vector registers on whatever stack the first call through a PLT runs on
// (the boot's fiber included, and inside libstdc++, which the executable's own -z now does
// not cover), so a password a register held a moment before would turn up there. The
// program therefore starts itself again with LD_BIND_NOW set, before main, when it is not.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[gnu::constructor]] void RestartWithSymbolsBoundAtLoad() {
  if (std::getenv("LD_BIND_NOW") != nullptr) return;
  if (setenv("LD_BIND_NOW", "1", 1) != 0) return;
  std::FILE *file = std::fopen("/proc/self/cmdline", "rb");
  if (file == nullptr) return;
  std::vector<char> line;
  for (int c; (c = std::fgetc(file)) != EOF;) line.push_back(static_cast<char>(c));
  std::fclose(file);
  std::vector<char *> argv;
  for (size_t start = 0; start < line.size();) {
    argv.push_back(&line[start]);
    while (start < line.size() && line[start] != '\0') ++start;
    ++start;
  }
  if (argv.empty()) return;
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  // If the restart fails the program runs on as it is.
}

}  // namespace
