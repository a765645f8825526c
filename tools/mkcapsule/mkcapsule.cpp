// mkcapsule: writes UEFI capsule files with the simulator's capsule builder.
//
//   mkcapsule --out FILE [--flags N] [--header-size N]
//             [--driver FILE | --sim-driver ID]...
//             [--payload TYPE-GUID:FILE [--index N] [--hw N] [--header-version 1|2|3]
//                                       [--vendor-code FILE]]...
//             [--wrap WRAPPER-GUID]
//   mkcapsule --out FILE --plain GUID --body FILE [--flags N]
//   mkcapsule --out FILE --flash-image FILE [--flash-guid 0|1]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sim/capsule_builder/capsule_builder.h"
#include "sim/runtime/guid_text.h"

namespace {

[[noreturn]] void Fail(const std::string &message) {
  std::cerr << "mkcapsule: " << message << "\n";
  std::exit(2);
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A number that fits the field it is meant for; a value that would be cut down to the
// field's width, or a negative one that strtoull would wrap, is refused.
uint64_t Number(const std::string &text, const char *what, uint64_t max = UINT64_MAX) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || *end || errno || v > max) Fail(std::string("bad ") + what + ": " + text);
  return v;
}

EFI_GUID Guid(const std::string &text) {
  std::optional<EFI_GUID> g = sim::ParseGuid(text);
  if (!g) Fail("bad GUID: " + text);
  return *g;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, body, flashImage;
  std::optional<EFI_GUID> plain, wrap;
  unsigned flashGuid = 0;
  uint32_t flags = 0;
  sim::FmpCapsuleBuilder fmp;
  std::vector<sim::FmpPayload> payloads;
  std::optional<uint32_t> headerSize;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    auto value = [&]() -> const std::string & {
      if (i + 1 >= args.size()) Fail(a + " needs a value");
      return args[++i];
    };
    auto last = [&]() -> sim::FmpPayload & {
      if (payloads.empty()) Fail(a + " must follow --payload");
      return payloads.back();
    };
    if (a == "--out")
      out = value();
    else if (a == "--flags")
      flags = static_cast<uint32_t>(Number(value(), "flags", UINT32_MAX));
    else if (a == "--header-size")
      headerSize = static_cast<uint32_t>(Number(value(), "header size", UINT32_MAX));
    else if (a == "--driver")
      fmp.AddDriver(ReadFile(value()));
    else if (a == "--sim-driver")
      fmp.AddDriver(sim::BuildDriverImage(static_cast<uint32_t>(Number(value(), "id", UINT32_MAX))));
    else if (a == "--payload") {
      const std::string &v = value();
      size_t colon = v.find(':');
      if (colon == std::string::npos) Fail("--payload wants TYPE-GUID:FILE");
      sim::FmpPayload p;
      p.imageTypeId = Guid(v.substr(0, colon));
      p.image = ReadFile(v.substr(colon + 1));
      payloads.push_back(std::move(p));
    } else if (a == "--index")
      last().imageIndex = static_cast<uint8_t>(Number(value(), "index", UINT8_MAX));
    else if (a == "--hw")
      last().hardwareInstance = Number(value(), "hardware instance");
    else if (a == "--header-version") {
      last().headerVersion = static_cast<uint32_t>(Number(value(), "version", 3));
      if (last().headerVersion == 0) Fail("bad version: 0");
    } else if (a == "--vendor-code")
      last().vendorCode = ReadFile(value());
    else if (a == "--wrap")
      wrap = Guid(value());
    else if (a == "--plain")
      plain = Guid(value());
    else if (a == "--body")
      body = value();
    else if (a == "--flash-image")
      flashImage = value();
    else if (a == "--flash-guid")
      flashGuid = static_cast<unsigned>(Number(value(), "flash GUID index", 1));
    else
      Fail("unknown option " + a);
  }
  if (out.empty()) Fail("--out is required");

  std::vector<uint8_t> capsule;
  try {
    if (!flashImage.empty()) {
      capsule = sim::BuildFlashImageCapsule(ReadFile(flashImage), flashGuid, flags);
    } else if (plain) {
      capsule = sim::BuildPlainCapsule(*plain, body.empty() ? std::vector<uint8_t>{} : ReadFile(body), flags);
    } else {
      for (auto &p : payloads) fmp.AddPayload(std::move(p));
      fmp.SetFlags(flags);
      if (headerSize) fmp.SetHeaderSize(*headerSize);
      capsule = fmp.Build();
    }
    if (wrap) capsule = sim::BuildWrapperCapsule(*wrap, capsule, flags);
  } catch (const std::exception &e) {
    Fail(e.what());
  }
  std::ofstream o(out, std::ios::binary);
  o.write(reinterpret_cast<const char *>(capsule.data()), static_cast<std::streamsize>(capsule.size()));
  o.close();
  if (!o) Fail("cannot write " + out);
  return 0;
}
