/*
 * Turns what a simulated run leaves behind into text and JSON. LiveTranscript prints during the
 * run and is driven from two sides, the transcript's echo and the step notifications, which share
 * the current boot number so that a change of boot gets one heading. Summary and ToJson draw on
 * the run record, the transcript, the variable store and the built devices, and share the helpers
 * that decode capsule results, statuses and names. Boot loads and PCD writes are found by matching
 * the source or leading words of transcript entries, so rewording those entries changes the
 * report.
 */
#include "tools/dxesim/report.h"

#include <cstdio>
#include <sstream>

#include "common/lib/print_lib.h"
#include "common/setup_variables.h"
#include "common/uefi/capsule.h"
#include "sim/capsule_builder/capsule_result.h"
#include "sim/devices/console/frame_render.h"
#include "sim/runtime/efivarfs.h"
#include "sim/runtime/guid_text.h"

namespace dxesim {
namespace {

constexpr EFI_GUID kCapsuleReport = EFI_CAPSULE_REPORT_GUID;
constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;

// Text that cannot be converted comes out as a single "?" for the whole string, so one bad name
// does not stop the report.
std::string Narrow(std::u16string_view text) {
  return sim::Utf16ToUtf8(text).value_or("?");
}

// A status without a known name is shown as its raw value in hex, so it can still be looked up.
std::string StatusText(EFI_STATUS status) {
  const char *name = EfiStatusName(status);
  if (name) return name;
  std::ostringstream out;
  out << "0x" << std::hex << status;
  return out.str();
}

struct CapsuleResultView {
  std::string variable;
  sim::CapsuleResultRecord record;
};

// Capsule#### variables in the store, in number order.
std::vector<CapsuleResultView> CapsuleResults(const sim::VariableStore &store) {
  std::vector<CapsuleResultView> out;
  // The index is an unsigned wider than 16 bits, so the loop can pass 0xFFFF and end. A missing
  // number ends the scan, while a record that is present but does not decode is left out and the
  // scan goes on.
  for (unsigned i = 0; i <= 0xFFFF; ++i) {
    const sim::Variable *v = store.Find(sim::CapsuleResultName(i), kCapsuleReport);
    if (!v) break;  // numbered without gaps from 0
    if (auto record = sim::DecodeCapsuleResult(v->data)) out.push_back({Narrow(v->name), *record});
  }
  return out;
}

// The limit counts bytes, not digits: with a max of 64, a 65-byte value gives 128 digits followed
// by "...".
std::string Hex(const std::vector<uint8_t> &bytes, size_t max) {
  static const char *kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  if (bytes.size() > max) out += "...";
  return out;
}

// Bytes 34 12 give 0x1234. There is no bounds check here, so the caller must make sure that at + 1
// is inside the data.
uint16_t Le16(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

// Returns an empty string when none of these variables is present, which Summary uses to drop its
// heading. The Boot#### lines follow the order of store.All(), not that of BootOrder.
std::string BootVariables(const sim::VariableStore &store) {
  constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;
  std::ostringstream out;
  for (const char16_t *name : {u"BootNext", u"BootOrder"}) {
    const sim::Variable *v = store.Find(name, kGlobal);
    if (!v) continue;
    out << "  " << Narrow(v->name) << ":";
    // Testing i + 1 keeps both bytes of a pair in range. Five bytes give two numbers, and the
    // leftover byte is reported as an odd size.
    for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
      char number[8];
      std::snprintf(number, sizeof number, " %04X", Le16(v->data, i));
      out << number;
    }
    out << (v->data.size() % 2 ? " (odd size)" : "") << "\n";
  }
  // Length alone is not enough, since BootNext also has eight characters; its "N" fails the digit
  // test. Lowercase hex digits are refused too, so Boot000a is not listed while Boot000A is.
  auto isBootOption = [](const std::u16string &name) {
    if (name.size() != 8 || name.compare(0, 4, u"Boot") != 0) return false;
    for (size_t i = 4; i < 8; ++i)
      if (!((name[i] >= u'0' && name[i] <= u'9') || (name[i] >= u'A' && name[i] <= u'F'))) return false;
    return true;
  };
  for (const sim::Variable &option : store.All()) {
    const sim::Variable *v = &option;
    if (v->guid != kGlobal || !isBootOption(v->name)) continue;
    // EFI_LOAD_OPTION: Attributes (4), FilePathListLength (2), Description (CHAR16, NUL-ended).
    out << "  " << Narrow(v->name) << ": ";
    // The fixed header must be complete before going on, because the attribute byte at 0 and the
    // length at 4 are read below without another check.
    if (v->data.size() < 6) {
      out << "malformed (" << v->data.size() << " bytes)\n";
      continue;
    }
    std::u16string description;
    size_t at = 6;
    while (at + 1 < v->data.size() && Le16(v->data, at) != 0) description.push_back(Le16(v->data, at)), at += 2;
    // The loop stops either on a NUL, with at + 1 still inside the data, or because fewer than two
    // bytes are left. The range test alone therefore tells the two apart.
    const bool terminated = at + 1 < v->data.size();
    out << "\"" << Narrow(description) << "\"" << (terminated ? "" : " (unterminated)")
        << ((v->data[0] & 1) ? ", active" : ", inactive") << ", device path " << Le16(v->data, 4) << " bytes\n";
  }
  if (const sim::Variable *v = store.Find(u"OsIndications", kGlobal)) {
    uint64_t bits = 0;
    // Builds the value from the low byte up, from at most eight bytes, so a short variable reads
    // as if padded with zeros. The widening comes before the shift because a shift of up to 56
    // does not fit an int. A first byte of 04 sets the bit tested below.
    for (size_t i = 0; i < v->data.size() && i < 8; ++i) bits |= uint64_t{v->data[i]} << (8 * i);
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(bits));
    out << "  OsIndications: " << text << ((bits & 4) ? " (file capsule delivery)" : "") << "\n";
  }
  if (const sim::Variable *v = store.Find(u"CapsuleLast", kCapsuleReport)) {
    std::u16string last;
    // Stops at a NUL or at the end of the data, so a value without a terminator is still shown.
    for (size_t i = 0; i + 1 < v->data.size() && Le16(v->data, i) != 0; i += 2) last.push_back(Le16(v->data, i));
    out << "  CapsuleLast: " << Narrow(last) << "\n";
  }
  return out.str();
}

// The echo keeps a pointer to this object, so the object must not move or be destroyed while the
// machine can still write to its transcript. An entry may arrive before the first step of its boot
// is reported, so the heading is checked here as well as in OnStep. Times go from microseconds to
// seconds: 1500000 prints as 1.500000.
void LiveTranscript::Attach(sim::Machine &machine) {
  machine.Transcript().SetEcho([this](const sim::TranscriptEntry &e) {
    if (e.boot != boot_) BootHeading(e.boot);
    std::fprintf(out_, "  %10.6f  %-8s %s\n", static_cast<double>(e.timeUs) / 1e6, e.source.c_str(), e.text.c_str());
  });
}

void LiveTranscript::BootHeading(unsigned boot) {
  // Recording the number here is what stops the other caller from printing the same heading again.
  boot_ = boot;
  std::fprintf(out_, "== boot %u\n-- power-on (platform)\n", boot);
}

void LiveTranscript::OnStep(unsigned boot, const StepRecord &step) {
  if (boot != boot_) BootHeading(boot);
  // BootHeading has already printed the power-on line, so this step would otherwise show twice.
  if (step.name == "power-on") return;
  std::fprintf(out_, "-- %s (%s)\n", step.name.c_str(), step.driver.c_str());
}

// The sections are headed by driver name, but their contents come from the transcript, the
// variables and the device models as they stand when this is called, so call it after the run.
std::string Summary(BuiltMachine &built, const RunRecord &run) {
  std::ostringstream out;
  sim::Machine &machine = *built.machine;
  const sim::VariableStore &store = machine.Variables();
  out << "== summary of " << (built.description.name.empty() ? built.description.source : built.description.name)
      << "\n";
  for (const BootRecord &b : run.boots) {
    out << "boot " << b.number << ": " << b.end;
    if (!b.resetType.empty()) out << " (" << b.resetType << ")";
    if (!b.detail.empty()) out << ": " << b.detail;
    out << "\n";
  }

  out << "ImageVerificationDxe:\n";
  size_t loads = 0;
  for (const sim::TranscriptEntry &e : machine.Transcript().Entries()) {
    // rfind with position 0 is a prefix test: it matches only at the start of the text. A boot
    // that found no file counts as a line here, whereas ToJson takes the "load " entries alone.
    if (e.source == "boot" && (e.text.rfind("load ", 0) == 0 || e.text.rfind("no boot file", 0) == 0)) {
      out << "  boot " << e.boot << ": " << e.text << "\n";
      ++loads;
    }
  }
  if (loads == 0) out << "  no boot option loaded\n";

  out << "SetupDataDxe:\n";
  if (const sim::Variable *setup = store.Find(u"Setup", kSetupGuid)) {
    out << "  Setup " << setup->data.size() << " bytes";
    // The field offsets hold only for data of exactly this size; for another size just the byte
    // count is shown. The unsigned conversion makes the stream print a number instead of a
    // character.
    if (setup->data.size() == SETUP_DATA_SIZE)
      out << ", DiskEraseMode " << unsigned{setup->data[offsetof(SETUP_DATA, DiskEraseMode)]} << ", DiskEraseRequest "
          << unsigned{setup->data[offsetof(SETUP_DATA, DiskEraseRequest)]};
    out << "\n";
  }
  size_t pcdWrites = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const sim::TranscriptEntry &e : machine.Transcript().Entries()) pcdWrites += e.source == "pcd";
  out << "  " << pcdWrites << " PCD write(s)\n";

  const std::string bootVariables = BootVariables(store);
  if (!bootVariables.empty()) out << "Variables:\n" << bootVariables;
  out << "CapsuleOnDiskDxe:\n";
  std::vector<CapsuleResultView> results = CapsuleResults(store);
  if (results.empty()) out << "  no capsule results\n";
  for (const CapsuleResultView &r : results) {
    out << "  " << r.variable << ": " << StatusText(r.record.status) << ", capsule "
        << sim::FormatGuid(r.record.capsuleGuid) << ", image type " << sim::FormatGuid(r.record.imageTypeId)
        << " index " << unsigned{r.record.imageIndex};
    if (!r.record.fileName.empty()) out << ", file " << Narrow(r.record.fileName);
    if (!r.record.target.empty()) out << ", target " << Narrow(r.record.target);
    out << "\n";
  }
  for (const auto &device : built.fmp) {
    out << "  " << device->Name() << ": " << device->Records().size() << " image(s) written";
    for (const sim::SetImageRecord &r : device->Records())
      out << "; boot " << r.boot << " index " << unsigned{r.imageIndex} << " " << r.image.size() << " bytes -> "
          << StatusText(r.status);
    out << "\n";
  }
  // TCG devices do not open this section by themselves; they are listed when a console, an ATA
  // drive or an NVMe device is present. ToJson uses the same condition.
  if (built.console || !built.ataDrives.empty() || !built.nvme.empty()) {
    out << "SecureEraseDxe:\n";
    // Drives and their descriptions are paired by index, so built.ataDrives and description.ata
    // must keep the same order.
    for (size_t i = 0; i < built.ataDrives.size(); ++i)
      out << "  ata port " << built.description.ata[i].port << ": "
          << (built.ataDrives[i]->UserDataErased() ? "erased" : "not erased")
          << (built.ataDrives[i]->SecurityEnabled() ? ", security enabled" : "") << "\n";
    for (const auto &n : built.nvme)
      out << "  " << n->Name() << ": " << (n->AllErased() ? "erased" : "not erased") << "\n";
    for (const auto &t : built.tpers) {
      sim::tper::TperModel &model = t->Model();
      out << "  " << t->Name() << ": " << (model.UserDataErased() ? "erased" : "not erased")
          << (model.LockingSpActive() ? ", locking active" : ", locking inactive")
          << (model.ReadLocked() || model.WriteLocked() ? ", locked" : "") << ", " << model.Exchanges().size()
          << " TCG exchange(s)\n";
    }
    // Counts the "management" entries whose text begins with "Send"; other entries from that
    // source are left out.
    size_t messages = 0;
    for (const sim::TranscriptEntry &e : machine.Transcript().Entries())
      messages += e.source == "management" && e.text.rfind("Send", 0) == 0;
    out << "  " << messages << " management message(s)";
    if (built.console) out << ", " << built.console->Frames().size() << " screen frame(s)";
    out << "\n";
  }
  return out.str();
}

nlohmann::json ToJson(BuiltMachine &built, const RunRecord &run, int exitStatus) {
  using nlohmann::json;
  sim::Machine &machine = *built.machine;
  // A reference, not a copy: the step ranges below are indexes into this list.
  const auto &entries = machine.Transcript().Entries();
  json boots = json::array();
  for (const BootRecord &b : run.boots) {
    json steps = json::array();
    for (const StepRecord &s : b.steps) {
      json lines = json::array();
      // endEntry is one past the last entry, so a step with 3 and 5 owns entries 3 and 4. The
      // second test keeps a range that runs past the transcript from reading outside it.
      for (size_t i = s.firstEntry; i < s.endEntry && i < entries.size(); ++i)
        lines.push_back({{"time_us", entries[i].timeUs}, {"source", entries[i].source}, {"text", entries[i].text}});
      steps.push_back({{"name", s.name}, {"driver", s.driver}, {"entries", lines}});
    }
    json boot = {{"number", b.number}, {"end", b.end}, {"steps", steps}};
    // Optional texts become keys only when they are not empty, so readers must allow for their
    // absence.
    if (!b.resetType.empty()) boot["reset_type"] = b.resetType;
    if (!b.detail.empty()) boot["detail"] = b.detail;
    boots.push_back(boot);
  }

  json capsules = json::array();
  for (const CapsuleResultView &r : CapsuleResults(machine.Variables())) {
    capsules.push_back({{"variable", r.variable},
                        {"status", StatusText(r.record.status)},
                        {"capsule_guid", sim::FormatGuid(r.record.capsuleGuid)},
                        {"image_type", sim::FormatGuid(r.record.imageTypeId)},
                        {"image_index", r.record.imageIndex},
                        {"payload_index", r.record.payloadIndex},
                        {"file", Narrow(r.record.fileName)},
                        {"target", Narrow(r.record.target)}});
  }
  json fmp = json::array();
  for (const auto &device : built.fmp) {
    json writes = json::array();
    for (const sim::SetImageRecord &r : device->Records())
      writes.push_back({{"boot", r.boot},
                        {"image_index", r.imageIndex},
                        {"size", r.image.size()},
                        {"status", StatusText(r.status)},
                        {"progress", r.progressCalls}});
    fmp.push_back({{"name", device->Name()}, {"set_image", writes}});
  }
  json variables = json::array();
  for (const sim::Variable &v : machine.Variables().All()) {
    // The size is that of the whole variable, while data_hex stops after 64 bytes, so the two can
    // disagree for longer data.
    variables.push_back({{"name", Narrow(v.name)},
                         {"guid", sim::FormatGuid(v.guid)},
                         {"attributes", v.attributes},
                         {"size", v.data.size()},
                         {"data_hex", Hex(v.data, 64)}});
  }
  json bootLoads = json::array();
  for (const sim::TranscriptEntry &e : entries) {
    if (e.source == "boot" && e.text.rfind("load ", 0) == 0) {
      const size_t arrow = e.text.rfind(" -> ");
      // "load Boot0002 \EFI\tools\unsigned.efi -> Access Denied (verification: signature failed)"
      const std::string what = e.text.substr(5, arrow == std::string::npos ? std::string::npos : arrow - 5);
      // Splitting at the first space keeps later spaces in the file name. With no space, option
      // and file both get the whole text.
      const size_t space = what.find(' ');
      // "-> Access Denied (not a PE image)": the status, then why the load was refused.
      std::string status = arrow == std::string::npos ? "" : e.text.substr(arrow + 4), reason;
      // In "Access Denied (not a PE image)" the bracket is found at 13 and the length is 30, so
      // the reason is the 14 characters from 15, and the status is cut to 13. The 3 covers the
      // space and both brackets. Finding " (" first also ensures that back() is not called on an
      // empty string.
      if (const size_t open = status.find(" ("); open != std::string::npos && status.back() == ')') {
        reason = status.substr(open + 2, status.size() - open - 3);
        status.resize(open);
      }
      bootLoads.push_back({{"boot", e.boot},
                           {"option", what.substr(0, space)},
                           {"file", space == std::string::npos ? what : what.substr(space + 1)},
                           {"status", status}});
      if (!reason.empty()) bootLoads.back()["reason"] = reason;
    }
  }
  // Stays an empty object when the run has none of the devices tested below, so the SecureEraseDxe
  // key is still present.
  json erase = json::object();
  if (built.console || !built.ataDrives.empty() || !built.nvme.empty()) {
    json ata = json::array(), nvme = json::array();
    for (size_t i = 0; i < built.ataDrives.size(); ++i)
      ata.push_back({{"port", built.description.ata[i].port},
                     {"erased", built.ataDrives[i]->UserDataErased()},
                     {"security_enabled", built.ataDrives[i]->SecurityEnabled()}});
    for (const auto &n : built.nvme) nvme.push_back({{"name", n->Name()}, {"erased", n->AllErased()}});
    json tpers = json::array();
    for (const auto &t : built.tpers) {
      sim::tper::TperModel &model = t->Model();
      tpers.push_back({{"name", t->Name()},
                       {"erased", model.UserDataErased()},
                       {"locking_active", model.LockingSpActive()},
                       {"locked", model.ReadLocked() || model.WriteLocked()},
                       {"exchanges", model.ExchangeLines()}});
    }
    erase = {{"ata", ata}, {"nvme", nvme}, {"tper", tpers}};
    if (built.console) {
      erase["frames"] = built.console->Frames().size();
      // back() needs at least one frame, so a console that drew nothing reports a count of 0 and
      // no final_screen.
      if (!built.console->Frames().empty())
        erase["final_screen"] = sim::console::RenderPlain(built.console->Frames().back());
    }
  }
  // The JSON library turns a braced list into an object when all its elements are pairs that start
  // with a string, and into an array otherwise. Keep the double braces around a single pair, as
  // with boot_loads.
  json drivers = {{"ImageVerificationDxe", {{"boot_loads", bootLoads}}},
                  {"SecureEraseDxe", erase},
                  {"SetupDataDxe", json::object()},
                  {"CapsuleOnDiskDxe", {{"results", capsules}, {"fmp", fmp}}}};
  // Same size rule as in Summary: with other data, or no variable, SetupDataDxe remains an empty
  // object.
  if (const sim::Variable *setup = machine.Variables().Find(u"Setup", kSetupGuid);
      setup && setup->data.size() == SETUP_DATA_SIZE) {
    drivers["SetupDataDxe"] = {{"disk_erase_mode", setup->data[offsetof(SETUP_DATA, DiskEraseMode)]},
                               {"disk_erase_request", setup->data[offsetof(SETUP_DATA, DiskEraseRequest)]}};
  }
  return {{"machine", built.description.name},
          {"source", built.description.source},
          {"drivers_loaded", DriverNames()},
          {"boots", boots},
          {"drivers", drivers},
          {"variables", variables},
          {"hung", run.hung},
          {"exit_status", exitStatus}};
}

}  // namespace dxesim
