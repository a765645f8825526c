// `dxesim capsule build` (also the `mkcapsule` command) and `dxesim capsule inspect`.
#pragma once

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <string>

namespace dxesim {

// A failure a command reports as "PROGRAM: message" with this exit status.
struct CommandError : std::runtime_error {
  CommandError(const std::string &message, int status) : std::runtime_error(message), status(status) {}
  int status;
};

// Adds the build options to `app` and the callback that writes the capsule.
void ConfigureCapsuleBuild(CLI::App &app);
void ConfigureCapsuleInspect(CLI::App &app);

}  // namespace dxesim
