// mkcapsule: the same command as `dxesim capsule build`, kept under its old name.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "tools/dxesim/capsule_command.h"

int main(int argc, char **argv) {
  CLI::App app{"mkcapsule: writes UEFI capsule files (the same as `dxesim capsule build`).", "mkcapsule"};
  dxesim::ConfigureCapsuleBuild(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const dxesim::CommandError &e) {
    std::fprintf(stderr, "mkcapsule: %s\n", e.what());
    return e.status;
  }
  return 0;
}
