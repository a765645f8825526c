// dxesim: boots a simulated machine through the drivers and shows what the firmware did.
//
//   dxesim [run] [MACHINE] [options]   boot a machine file (default: the embedded default machine)
//   dxesim demo                        the embedded demonstration machine
//   dxesim capsule build|inspect ...   make capsule files, or explain one and try it
//   dxesim verify IMAGE|ESP ...        would the firmware load it, with these Secure Boot databases
//
// Exit status: 0 the boots ran as described; 1 a machine file, a path or a state directory
// could not be used (the message names the file, line and key); 2 a bad command line;
// 3 a boot hung.
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "sim/devices/console/frame_render.h"
#include "sim/loader/driver_file.h"
#include "sim/runtime/esrt_sysfs.h"
#include "tools/dxesim/boot_flow.h"
#include "tools/dxesim/capsule_command.h"
#include "tools/dxesim/embedded_machines.h"
#include "tools/dxesim/machine_builder.h"
#include "tools/dxesim/machine_file.h"
#include "tools/dxesim/report.h"
#include "tools/dxesim/screenshot.h"
#include "tools/dxesim/verify_command.h"

namespace {

using namespace dxesim;

// Options of one boot, filled in by the command line parser and read by Run, Drivers and
// ShowScreen. `run` and `demo` each have their own instance. `demo` binds only json, quiet, screen
// and png, so its other fields keep the defaults given here: linked drivers, speed 1.0, and 0
// boots, which defers to the machine.
struct RunArgs {
  std::string machine;
  unsigned boots = 0;  // 0: the machine file's own limit
  BuildOptions build;
  std::string saveEfivars;
  std::string saveEsrt;
  std::string json;
  bool quiet = false;
  std::string drivers = "linked";
  std::string screen;  // "final" or "live"
  std::string png;     // screenshots go here
  double speed = 1.0;
  std::string efiDirectory = DXE_EFI_DIR;
};

// The drivers as linked into dxesim, or loaded from their PE32+ images.
std::vector<sim::DriverImage> Drivers(const RunArgs &a) {
  // Starts from the complete linked list and swaps entries in place, so the order and number of
  // drivers are the same in both modes.
  std::vector<sim::DriverImage> drivers = LinkedDrivers();
  if (a.drivers != "efi") return drivers;
  for (sim::DriverImage &driver : drivers) {
    // A driver not built as an image yet stays linked.
    const std::string path = a.efiDirectory + "/" + driver.name + ".efi";
    // With an error code, exists() reports a failed lookup as false instead of throwing, and the
    // driver then stays linked.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    std::string error;
    std::optional<sim::DriverImage> image = sim::DriverFromEfiFile(driver.name, path, &error);
    // Only an absent image falls back to the linked driver. One that is present but cannot be
    // loaded ends the command with status 1, so a broken image is not silently replaced by the
    // linked code.
    if (!image) throw CommandError(error, 1);
    driver = *image;
  }
  return drivers;
}

// The console as the user at the machine saw it: the last frame, or every frame played back
// in simulated time (divided by the speed factor; a pause never longer than 2 s). Colours
// when standard output is a terminal.
void ShowScreen(BuiltMachine &built, const RunArgs &a) {
  // Both ways of showing the screen take front() or back() of the frames, which needs at least one
  // frame, so the empty case has to leave here.
  if (!built.console || built.console->Frames().empty()) {
    std::printf("== no screen: the machine has no console, or nothing was drawn\n");
    return;
  }
  const bool colour = isatty(STDOUT_FILENO);
  auto render = [colour](const sim::console::ScreenFrame &f) {
    return colour ? sim::console::RenderAnsi(f) : sim::console::RenderPlain(f);
  };
  const auto &frames = built.console->Frames();
  if (a.screen == "final") {
    std::printf("== screen, boot %u at %.6f s (%s)\n%s\n", frames.back().boot,
                static_cast<double>(frames.back().timeUs) / 1e6, frames.back().cause.c_str(),
                render(frames.back()).c_str());
    return;
  }
  // Starting from the first frame's own time makes the first pause zero, however late in the boot
  // that frame was drawn.
  uint64_t previous = frames.front().timeUs;
  for (const sim::console::ScreenFrame &f : frames) {
    // The inner min keeps the unsigned subtraction from wrapping: a frame stamped earlier than the
    // one before it gives a pause of 0. Speed is applied before the cap. Frames at 1,000,000 and
    // 4,000,000 us are 3 s apart, which is cut to 2 s at speed 1 and becomes 1.5 s at speed 2.
    const double pause = std::min(2.0, static_cast<double>(f.timeUs - std::min(f.timeUs, previous)) / 1e6 / a.speed);
    previous = f.timeUs;
    // Pushes the previous frame out before sleeping; otherwise it could sit in the output buffer
    // for the whole pause.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    // Moves the cursor home and clears the terminal, so each frame replaces the last. When output
    // is not a terminal, the frames simply follow one another.
    if (colour) std::printf("\x1b[H\x1b[2J");
    std::printf("== screen, boot %u at %.6f s (%s)\n%s\n", f.boot, static_cast<double>(f.timeUs) / 1e6, f.cause.c_str(),
                render(f).c_str());
  }
}

// Carries out `run` and `demo`: load, build, boot, save state, then report. `embedded` names the
// built-in machine and counts only when no machine file was given. Faults that stop the work are
// thrown as CommandError and reach main through the parser; otherwise the exit status is returned.
int Run(const RunArgs &a, const std::string &embedded) {
  // An embedded machine has no path, so its name in angle brackets, such as <default>, stands in
  // as the source name for messages.
  LoadResult loaded = !a.machine.empty() ? LoadMachineFile(a.machine)
                                         : ParseMachine(EmbeddedMachine(embedded), "<" + embedded + ">", {});
  if (!loaded.machine) throw CommandError(loaded.error, 1);
  const std::vector<sim::DriverImage> drivers = Drivers(a);
  std::string error;
  std::optional<BuiltMachine> built = BuildMachine(*loaded.machine, a.build, &error);
  if (!built) throw CommandError(error, 1);

  // With "-" standard output must hold the JSON document alone, so every other print to it in this
  // function is skipped.
  const bool jsonToStdout = a.json == "-";
  LiveTranscript live(stdout);
  if (!a.quiet && !jsonToStdout) live.Attach(*built->machine);
  StepObserver onStep;
  // The lambda holds `live` by reference, so `live` has to outlast RunBoots. When quiet, or with
  // JSON on standard output, the observer stays empty.
  if (!a.quiet && !jsonToStdout) onStep = [&live](unsigned boot, const StepRecord &step) { live.OnStep(boot, step); };
  // Shows which drivers really came from images: an entry with moduleState set is marked
  // "(linked)", the others get ".efi". This line is printed even with --quiet.
  if (a.drivers == "efi" && !jsonToStdout) {
    std::string names;
    for (const sim::DriverImage &d : drivers)
      names += (names.empty() ? "" : ", ") + d.name + (d.moduleState ? " (linked)" : ".efi");
    std::printf("drivers: %s from %s\n", names.c_str(), a.efiDirectory.c_str());
  }
  // Zero means --boots was not given, and the limit in the machine description applies.
  RunRecord run = RunBoots(*built, a.boots ? a.boots : built->description.boots, onStep, drivers);
  built->machine->Transcript().SetEcho({});

  // A failed save below overwrites this value, so a hung boot whose state also could not be saved
  // ends with 1, not 3.
  int status = run.hung ? 3 : 0;
  if (!a.saveEfivars.empty()) {
    // Save errors are printed and change the status but do not stop the run, so the summary and
    // the JSON still follow.
    sim::EfivarfsResult saved = built->machine->Variables().SaveToDirectory(a.saveEfivars);
    for (const std::string &line : saved.errors) std::fprintf(stderr, "dxesim: %s\n", line.c_str());
    if (!saved.ok) status = 1;
  }
  if (!a.saveEsrt.empty()) {
    // The table of the last boot that reached ready-to-boot: what the operating system sees.
    sim::EsrtSysfsResult saved = sim::WriteEsrtSysfs(built->esrt->Last().value_or(sim::Esrt{}), a.saveEsrt);
    for (const std::string &line : saved.errors) std::fprintf(stderr, "dxesim: %s\n", line.c_str());
    if (!saved.ok) status = 1;
  }
  if (!a.screen.empty() && !jsonToStdout) ShowScreen(*built, a);
  if (!a.png.empty()) {
    if (!built->console) throw CommandError("--png: the machine has no console", 1);
    // The optional separates failure from a valid count of zero. A failure throws, so unlike a
    // failed save it ends the command before the summary and the JSON.
    std::optional<size_t> written = WriteScreenshots(built->console->Frames(), a.png, &error);
    if (!written) throw CommandError("--png: " + error, 1);
    if (!jsonToStdout) std::printf("== %zu screenshot(s) in %s\n", *written, a.png.c_str());
  }
  if (!jsonToStdout) std::fputs(Summary(*built, run).c_str(), stdout);
  if (!a.json.empty()) {
    // Built after the saves so that the status in the document is the one the process returns.
    const std::string text = ToJson(*built, run, status).dump(2) + "\n";
    if (jsonToStdout) {
      std::fputs(text.c_str(), stdout);
    } else {
      std::ofstream out(a.json);
      out << text;
      // Closing before the test flushes the buffered text, so a write that fails only at that
      // point, as on a full disk, is still noticed.
      out.close();
      if (!out) throw CommandError("cannot write " + a.json, 1);
    }
  }
  return status;
}

// Binds each option to a field of `a` by reference, so `a` must live until parsing is over. The
// checks run during parsing, before Run is called, and a value they reject ends with status 2.
void AddRunOptions(CLI::App &app, RunArgs &a) {
  // The range excludes 0, which leaves that value free to mean "not given" in Run.
  app.add_option("--boots", a.boots, "at most N boots (default: the machine's own, 3 unless it says)")
      ->check(CLI::Range(1, 100))
      ->type_name("N");
  app.add_option("--state", a.build.stateDirectory,
                 "keep the variables (DIR/efivars, efivarfs layout) and the ESP (DIR/esp) between runs")
      ->type_name("DIR");
  app.add_option("--esp", a.build.espDirectory,
                 "a host directory as the EFI system partition (changed as firmware would)")
      ->check(CLI::ExistingDirectory)
      ->type_name("DIR");
  app.add_option("--efivars", a.build.efivarsDirectory, "load variables from an efivarfs dump (Name-GUID files)")
      ->check(CLI::ExistingDirectory)
      ->type_name("DIR");
  app.add_option("--save-efivars", a.saveEfivars, "write the non-volatile variables out afterwards")->type_name("DIR");
  app.add_option("--esrt", a.build.esrtDirectory,
                 "an ESRT in Linux sysfs form (/sys/firmware/efi/esrt): the FMP devices' starting versions")
      ->check(CLI::ExistingDirectory)
      ->type_name("DIR");
  app.add_option("--save-esrt", a.saveEsrt, "write the last published ESRT out in sysfs form afterwards")
      ->type_name("DIR");
  app.add_option("--fmp-refuse", a.build.firmwareRefuses,
                 "every FMP device refuses SetImage with this last-attempt status (1-0xFFFFFFFF)")
      ->check(CLI::Range(uint32_t{1}, UINT32_MAX))
      ->type_name("CODE");
  app.add_option("--drivers", a.drivers, "the drivers linked into dxesim, or loaded from their PE32+ images")
      ->check(CLI::IsMember({"linked", "efi"}))
      ->type_name("linked|efi");
  app.add_option("--efi-dir", a.efiDirectory, "where --drivers efi finds <Driver>.efi (default: the build's efi/)")
      ->type_name("DIR");
  app.add_option("--json", a.json, "write the whole result as JSON (- for standard output)")->type_name("FILE");
  app.add_flag("-q,--quiet", a.quiet, "print only the summary, not the transcript");
  app.add_option("--screen", a.screen, "show the console: its last frame, or every frame played back in simulated time")
      ->check(CLI::IsMember({"final", "live"}))
      ->type_name("final|live");
  // The lower bound above zero matters because ShowScreen divides by this factor.
  app.add_option("--speed", a.speed, "playback speed factor for --screen live (default 1)")
      ->check(CLI::Range(0.001, 1000.0))
      ->type_name("F");
  app.add_option("--png", a.png, "write PNG screenshots of the console frames (each change) into DIR")
      ->type_name("DIR");
}

// Help at the top documents every command and option: each command's own help, nested.
void PrintAllHelp(const CLI::App &app) {
  std::cout << app.help() << "\n";
  // An empty filter selects all subcommands, while the overload without arguments returns only
  // those that were parsed. The recursion prints a command before its own subcommands and ends at
  // commands that have none.
  for (const CLI::App *sub : app.get_subcommands({})) PrintAllHelp(*sub);
}

// `dxesim --esp DIR` and plain `dxesim` mean `dxesim run ...`.
std::vector<std::string> Arguments(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Must list every subcommand that main adds. One left out would get "run" put in front, and its
  // name would be taken as the MACHINE argument.
  static const char *kCommands[] = {"run", "demo", "capsule", "verify", "-h", "--help", "--help-all", "--version"};
  bool command = false;
  if (!args.empty())
    for (const char *c : kCommands) command |= args[0] == c;
  // `--boots 2` becomes `run --boots 2`. An empty command line also gains "run", so the result has
  // at least one element, which main relies on when it reads args[0].
  if (!command) args.insert(args.begin(), "run");
  return args;
}

}  // namespace

int main(int argc, char **argv) {
  std::string drivers;
  for (const std::string &name : DriverNames()) drivers += (drivers.empty() ? "" : ", ") + name;
  CLI::App app{
      "dxesim: boots a simulated machine through the DXE drivers and shows what the firmware did.\n"
      "Drivers in this build: " +
          drivers + ".",
      "dxesim"};
  app.require_subcommand(1, 1);
  app.footer(
      "Exit status: 0 the boots ran as described; 1 a machine file, path or state directory could not be used;\n"
      "2 a bad command line; 3 a boot hung. Machine files: examples/README.md.");
  app.set_version_flag("--version", "dxesim 1");

  RunArgs runArgs;
  CLI::App *run = app.add_subcommand("run", "boot a machine file, or the embedded default machine without one");
  run->add_option("MACHINE", runArgs.machine, "machine file (TOML)")->check(CLI::ExistingFile);
  AddRunOptions(*run, runArgs);
  int status = 0;
  // The callback runs inside app.parse, so the boots happen there, and the result comes back
  // through `status`, captured by reference.
  run->callback([&] { status = Run(runArgs, "default"); });

  RunArgs demoArgs;
  CLI::App *demo = app.add_subcommand("demo", "boot the embedded demonstration machine (every driver at work)");
  demo->add_option("--json", demoArgs.json, "write the whole result as JSON (- for standard output)")
      ->type_name("FILE");
  demo->add_flag("-q,--quiet", demoArgs.quiet, "print only the summary, not the transcript");
  demo->add_option("--screen", demoArgs.screen, "show the console: its last frame, or every frame played back")
      ->check(CLI::IsMember({"final", "live"}))
      ->type_name("final|live");
  demo->add_option("--png", demoArgs.png, "write PNG screenshots of the console frames into DIR")->type_name("DIR");
  demo->callback([&] { status = Run(demoArgs, "demo"); });

  CLI::App *capsule = app.add_subcommand("capsule", "make capsule files, or explain one");
  capsule->require_subcommand(1, 1);
  ConfigureCapsuleBuild(*capsule->add_subcommand("build", "write an FMP, wrapper, plain or flash image capsule"));
  ConfigureCapsuleInspect(
      *capsule->add_subcommand("inspect", "explain a capsule field by field and try it on a machine"));
  ConfigureVerify(*app.add_subcommand(
      "verify", "would this firmware load this image (or these ESP files) with these Secure Boot databases?"));

  std::vector<std::string> args = Arguments(argc, argv);
  // Caught before the parser sees it, so that top-level help covers the nested commands too.
  // `dxesim run --help` starts with "run" and goes to the parser, which prints the help of that
  // command.
  if (args[0] == "-h" || args[0] == "--help") {
    PrintAllHelp(app);
    return 0;
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    app.parse(args);
  } catch (const CLI::ParseError &e) {
    // Help and version are successes; anything else names what was wrong.
    int code = app.exit(e);
    // exit() has already printed the help or the error. The parser's own nonzero codes are folded
    // into 2, the documented status for a bad command line.
    return code == 0 ? 0 : 2;
  } catch (const CommandError &e) {
    // Reached when a callback throws during parsing, for example when Run cannot load its machine;
    // the exception carries the exit status.
    std::fprintf(stderr, "dxesim: %s\n", e.what());
    return e.status;
  }
  return status;
}
