/*
 * Turns command-line options into capsule bytes, and takes a capsule file apart again for a
 * reader. Both subcommands bind option text into a shared argument struct while the command line
 * is parsed, and the work runs in the callback once parsing is done. The build path replays the
 * options in the order typed, hands payloads and drivers to the capsule builder, optionally wraps
 * the result and writes it out. The inspect path prints the explained fields, then by default
 * boots a simulated machine with the capsule delivered and reports from the device records whether
 * an image was accepted. Failures travel as CommandError with an exit status.
 */
#include "tools/dxesim/capsule_command.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>

#include "common/lib/print_lib.h"
#include "sim/capsule_builder/capsule_builder.h"
#include "sim/capsule_builder/capsule_result.h"
#include "sim/runtime/guid_text.h"
#include "tools/dxesim/boot_flow.h"
#include "tools/dxesim/capsule_explain.h"
#include "tools/dxesim/embedded_machines.h"
#include "tools/dxesim/machine_file.h"

namespace dxesim {
namespace {

// The default status 2 goes with bad arguments and builder errors, while file and machine failures
// pass 1. It throws, so callers can use a checked value straight after the test without a return
// of their own.
[[noreturn]] void Fail(const std::string &message, int status = 2) {
  throw CommandError(message, status);
}

// The regular-file test comes first so that a directory or a missing path gets its own message
// instead of a stream error. An empty file is accepted and gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) Fail("no such file: " + path, 1);
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path, 1);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A number that fits the field it is meant for; a value that would be cut down to the
// field's width, or a negative one that strtoull would wrap, is refused.
uint64_t Number(const std::string &text, const char *what, uint64_t max = UINT64_MAX) {
  char *end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is 10. Trailing
  // characters show up through `*end`, and a value too large for 64 bits through errno, which is
  // why errno is cleared first.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || *end || errno || v > max) Fail(std::string("bad ") + what + ": " + text);
  return v;
}

EFI_GUID Guid(const std::string &text, const char *what) {
  std::optional<EFI_GUID> g = sim::ParseGuid(text);
  if (!g) Fail(std::string("bad ") + what + " GUID: " + text);
  return *g;
}

// Raw option text, converted only in Build. An empty string means the option was not given; the
// vectors keep one entry per use in the order typed, which Build relies on to pair values with
// payloads.
struct BuildArgs {
  std::string out, body, flashImage, plain, wrap, flags, headerSize, flashGuid;
  std::vector<std::string> drivers, simDrivers, payloads, indexes, hws, headerVersions, vendorCodes;
};

void Build(CLI::App &app, const BuildArgs &a) {
  uint32_t flags = a.flags.empty() ? 0 : static_cast<uint32_t>(Number(a.flags, "flags", UINT32_MAX));
  // Options that shape a payload apply to the --payload before them, so walk the command
  // line in the order given.
  std::vector<sim::FmpPayload> payloads;
  sim::FmpCapsuleBuilder fmp;
  // Counts the uses of each option so far, so its nth appearance takes the nth entry of its
  // vector. For `--payload A --index 1 --payload B --index 2`, the second --index has n = 1, reads
  // "2" and changes payload B.
  std::map<const CLI::Option *, size_t> seen;
  // Gives the payload that a shaping option applies to. The reference points into the vector and
  // is valid only until the next push_back, so it is used at once and not kept.
  auto last = [&](const CLI::Option *option) -> sim::FmpPayload & {
    if (payloads.empty()) Fail(option->get_name() + " must follow --payload");
    return payloads.back();
  };
  for (const CLI::Option *option : app.parse_order()) {
    size_t n = seen[option]++;
    const std::string name = option->get_name();
    auto value = [&](const std::vector<std::string> &values) -> const std::string & { return values.at(n); };
    if (name == "--driver") {
      fmp.AddDriver(ReadFile(value(a.drivers)));
    } else if (name == "--sim-driver") {
      fmp.AddDriver(sim::BuildDriverImage(static_cast<uint32_t>(Number(value(a.simDrivers), "id", UINT32_MAX))));
    } else if (name == "--payload") {
      const std::string &v = value(a.payloads);
      // Splits at the first colon. A GUID contains none, so the file part may hold further colons,
      // as in a path that starts with a drive letter.
      size_t colon = v.find(':');
      if (colon == std::string::npos) Fail("--payload wants TYPE-GUID:FILE, got " + v);
      sim::FmpPayload p;
      p.imageTypeId = Guid(v.substr(0, colon), "image type");
      p.image = ReadFile(v.substr(colon + 1));
      payloads.push_back(std::move(p));
    } else if (name == "--index") {
      last(option).imageIndex = static_cast<uint8_t>(Number(value(a.indexes), "index", UINT8_MAX));
    } else if (name == "--hw") {
      last(option).hardwareInstance = Number(value(a.hws), "hardware instance");
    } else if (name == "--header-version") {
      uint32_t version = static_cast<uint32_t>(Number(value(a.headerVersions), "header version", 3));
      // Zero passes the upper limit of 3, so it needs its own test.
      if (version == 0) Fail("bad header version: 0");
      last(option).headerVersion = version;
    } else if (name == "--vendor-code") {
      last(option).vendorCode = ReadFile(value(a.vendorCodes));
    }
  }

  std::vector<uint8_t> capsule;
  try {
    // The capsule kinds are tried in a fixed order: flash image, then plain, then FMP. The
    // payloads and drivers gathered above go into the capsule only in the last case.
    if (!a.flashImage.empty()) {
      unsigned flashGuid = a.flashGuid.empty() ? 0 : static_cast<unsigned>(Number(a.flashGuid, "flash GUID index", 1));
      capsule = sim::BuildFlashImageCapsule(ReadFile(a.flashImage), flashGuid, flags);
    } else if (!a.plain.empty()) {
      capsule = sim::BuildPlainCapsule(Guid(a.plain, "plain capsule"),
                                       a.body.empty() ? std::vector<uint8_t>{} : ReadFile(a.body), flags);
    } else {
      if (payloads.empty() && a.drivers.empty() && a.simDrivers.empty())
        Fail("nothing to build: give --payload, --driver, --plain or --flash-image");
      // Payloads are handed over only now because options later on the command line could still
      // change them. Drivers have no such options and were added during the walk.
      for (auto &p : payloads) fmp.AddPayload(std::move(p));
      fmp.SetFlags(flags);
      if (!a.headerSize.empty())
        fmp.SetHeaderSize(static_cast<uint32_t>(Number(a.headerSize, "header size", UINT32_MAX)));
      capsule = fmp.Build();
    }
    if (!a.wrap.empty()) capsule = sim::BuildWrapperCapsule(Guid(a.wrap, "wrapper"), capsule, flags);
  } catch (const CommandError &) {
    // CommandError is itself a std::exception, so it must be caught first. Otherwise the handler
    // below would turn a status 1 from ReadFile into the default 2.
    throw;
  } catch (const std::exception &e) {
    Fail(e.what());
  }
  // The output is opened only after the capsule has been built, so a failed build leaves an
  // existing file as it was.
  std::ofstream o(a.out, std::ios::binary);
  o.write(reinterpret_cast<const char *>(capsule.data()), static_cast<std::streamsize>(capsule.size()));
  // Closing flushes the buffered bytes, so a write error that appears only then is still seen by
  // the test below.
  o.close();
  if (!o) Fail("cannot write " + a.out, 1);
}

std::string StatusText(EFI_STATUS status) {
  const char *name = EfiStatusName(status);
  return name ? name : std::to_string(status);
}

// An empty machine selects the built-in default, and "-" means explain only, without a trial boot.
struct InspectArgs {
  std::string file, machine, as = "file";
};

// Boots one machine with the capsule delivered and says what the driver did with it.
void Trial(const InspectArgs &a, const std::vector<uint8_t> &capsule) {
  LoadResult loaded =
      a.machine.empty() ? ParseMachine(EmbeddedMachine("default"), "<default>", {}) : LoadMachineFile(a.machine);
  if (!loaded.machine) Fail(loaded.error, 1);
  MachineDescription d = *loaded.machine;
  // Capsules and power cuts from the machine description would mix their own effects into the
  // result, so the trial starts without them.
  d.capsules.clear();
  d.powerCuts.clear();
  if (a.as == "memory") {
    d.capsules.push_back({"inspected", capsule, true});
    // Listed files under the capsule directory go too, so they are not processed beside the
    // in-memory capsule. The rfind call with position 0 is a starts-with test.
    d.espFiles.erase(
        std::remove_if(d.espFiles.begin(), d.espFiles.end(),
                       [](const EspFileDescription &f) { return f.path.rfind(u"\\EFI\\UpdateCapsule\\", 0) == 0; }),
        d.espFiles.end());
  } else {
    // The trial never touches a host ESP: an in-memory one holds only this capsule.
    if (!d.espDirectory.empty()) {
      d.espDirectory.clear();
      d.espFiles.clear();
    }
    d.espFiles.erase(std::remove_if(d.espFiles.begin(), d.espFiles.end(),
                                    [](const EspFileDescription &f) {
                                      // Only files are removed; directory entries stay so the new
                                      // capsule file still has its place.
                                      return f.path.rfind(u"\\EFI\\UpdateCapsule\\", 0) == 0 && !f.directory;
                                    }),
                     d.espFiles.end());
    d.espFiles.push_back({u"\\EFI\\UpdateCapsule\\INSPECT.CAP", false, capsule});
    // UEFI handles capsules on the ESP only when OsIndications requests it, so the file alone
    // would not be enough.
    d.osIndicationsFileCapsule = true;
  }
  std::string error;
  std::optional<BuiltMachine> built = BuildMachine(d, {}, &error);
  if (!built) Fail(error, 1);
  // With a limit of one boot, a reset requested during the update ends the trial instead of
  // starting another boot.
  RunRecord run = RunBoots(*built, 1);

  std::cout << "\nOn " << (a.machine.empty() ? "the default machine" : a.machine) << ", delivered "
            << (a.as == "memory" ? "in memory" : "as \\EFI\\UpdateCapsule\\INSPECT.CAP") << ":\n";
  bool applied = false;
  for (const auto &device : built->fmp) {
    for (const sim::SetImageRecord &r : device->Records()) {
      std::cout << "  " << device->Name() << " got image index " << unsigned{r.imageIndex} << " (" << r.image.size()
                << " bytes): " << StatusText(r.status) << "\n";
      // One successful image is enough: with two payloads, one accepted and one refused, the
      // verdict is still "applied".
      applied |= r.status == EFI_SUCCESS;
    }
  }
  constexpr EFI_GUID kCapsuleReport = EFI_CAPSULE_REPORT_GUID;
  // Result variables are numbered from 0, and the first missing number ends the list. One that
  // cannot be decoded is skipped without ending it.
  for (unsigned i = 0;; ++i) {
    const sim::Variable *v = built->machine->Variables().Find(sim::CapsuleResultName(i), kCapsuleReport);
    if (!v) break;
    if (auto r = sim::DecodeCapsuleResult(v->data))
      std::cout << "  result Capsule" << (i < 0x10 ? "000" : "") << std::hex << std::uppercase << i << std::dec << ": "
                << StatusText(r->status) << "\n";
  }
  const BootRecord &boot = run.boots.front();
  std::cout << "  the boot ended: " << boot.end << (boot.resetType.empty() ? "" : " (" + boot.resetType + ")") << "\n";
  // Only the transcript entries of the capsule step are shown, cut out by its half-open range
  // [firstEntry, endEntry).
  if (!applied) {
    std::cout << "  would not apply; what the driver did:\n";
    const auto &entries = built->machine->Transcript().Entries();
    for (const StepRecord &s : boot.steps)
      if (s.name == "process-capsules")
        for (size_t i = s.firstEntry; i < s.endEntry; ++i)
          std::cout << "    " << entries[i].source << " " << entries[i].text << "\n";
  }
  std::cout << (applied ? "verdict: applied\n" : "verdict: not applied\n");
}

}  // namespace

void ConfigureCapsuleBuild(CLI::App &app) {
  // The options hold references into this struct and are filled in after this function returns.
  // The callback's copy of the shared pointer keeps it alive until then.
  auto args = std::make_shared<BuildArgs>();
  app.add_option("--out", args->out, "capsule file to write")->required()->type_name("FILE");
  app.add_option("--flags", args->flags, "capsule header flags (e.g. 0x50000)")->type_name("N");
  app.add_option("--header-size", args->headerSize, "FMP capsule header size (at least 28; default 32)")
      ->type_name("N");
  app.add_option("--driver", args->drivers, "embedded driver image, from a file (repeatable)")->type_name("FILE");
  app.add_option("--sim-driver", args->simDrivers, "embedded simulator driver with this id (repeatable)")
      ->type_name("ID");
  app.add_option("--payload", args->payloads, "payload: image type GUID and image file (repeatable)")
      ->type_name("TYPE-GUID:FILE");
  app.add_option("--index", args->indexes, "image index of the payload before it (1-255)")->type_name("N");
  app.add_option("--hw", args->hws, "hardware instance of the payload before it")->type_name("N");
  app.add_option("--header-version", args->headerVersions, "image header version of the payload before it (1-3)")
      ->type_name("1|2|3");
  app.add_option("--vendor-code", args->vendorCodes, "vendor code bytes of the payload before it")->type_name("FILE");
  app.add_option("--wrap", args->wrap, "wrap the capsule in a vendor wrapper capsule")->type_name("WRAPPER-GUID");
  app.add_option("--plain", args->plain, "a plain capsule of this GUID (with --body)")->type_name("GUID");
  app.add_option("--body", args->body, "body of the plain capsule")->type_name("FILE");
  app.add_option("--flash-image", args->flashImage, "a flash image capsule carrying this file")->type_name("FILE");
  app.add_option("--flash-guid", args->flashGuid, "which flash image GUID (0 or 1)")->type_name("0|1");
  // Build needs the app itself for the order of the parsed options, so `app` is captured by
  // reference and must outlive the callback.
  app.callback([&app, args] { Build(app, *args); });
}

void ConfigureCapsuleInspect(CLI::App &app) {
  auto args = std::make_shared<InspectArgs>();
  app.add_option("FILE", args->file, "capsule file")->required();
  app.add_option("--machine", args->machine, "machine file to try it on (default: the default machine)")
      ->type_name("MACHINE");
  app.add_option("--as", args->as, "how it reaches the driver")->check(CLI::IsMember({"file", "memory"}));
  app.add_flag_callback(
      "--no-trial", [args] { args->machine = "-"; }, "only explain the fields, boot nothing");
  // The explanation is printed before the trial, so it is still there if the machine fails to load
  // or build. Layout faults do not stop the trial, which then shows how the driver treats a
  // damaged capsule.
  app.callback([args] {
    std::vector<uint8_t> bytes = ReadFile(args->file);
    CapsuleExplanation e = ExplainCapsule(bytes);
    std::cout << args->file << ": " << bytes.size() << " bytes\n";
    for (const std::string &line : e.lines) std::cout << "  " << line << "\n";
    if (!e.faults.empty()) std::cout << e.faults.size() << " fault(s) in the layout\n";
    if (args->machine != "-") Trial(*args, bytes);
  });
}

}  // namespace dxesim
