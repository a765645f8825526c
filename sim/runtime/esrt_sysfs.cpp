// ESRT memory layout and its Linux sysfs directory form.
#include "sim/runtime/esrt_sysfs.h"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/runtime/guid_text.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// sysfs never holds more than a page per attribute; anything longer is not one.
constexpr size_t kAttributeMax = 4096;
// More entries than this is no table a platform publishes.
constexpr size_t kEntriesMax = 4096;

// A failure is added to result and the caller carries on with its next file, so one run can report
// several files.
bool WriteAttribute(const fs::path &path, const std::string &value, EsrtSysfsResult &result) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << value << '\n';
  // Closing flushes the buffer, so a full disk shows in the stream state tested next; a failed
  // open leaves the same state.
  out.close();
  if (!out) {
    result.ok = false;
    result.errors.push_back("cannot write " + path.string());
    return false;
  }
  return true;
}

// Returns the text without its final newline, or nothing with the reason added to result. An empty
// file is not an error here; the number and GUID parsers refuse it later.
std::optional<std::string> ReadAttribute(const fs::path &path, EsrtSysfsResult &result) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    // One byte more than the limit, which tells an overlong file from one of exactly 4096 bytes
    // without reading the rest.
    char buffer[kAttributeMax + 1];
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<size_t>(in.gcount()));
  }
  // A file shorter than the buffer sets the fail and end-of-file bits together, which is the
  // normal case. Failure without end of file means that the open or the read itself went wrong.
  if (!in && !in.eof()) {
    result.ok = false;
    result.errors.push_back("cannot read " + path.string());
    return std::nullopt;
  }
  if (text.size() > kAttributeMax) {
    result.ok = false;
    result.errors.push_back(path.string() + ": longer than an attribute");
    return std::nullopt;
  }
  // Only one newline is dropped: a second one stays in the text and makes ParseNumber refuse it.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A number in decimal, or hexadecimal after "0x"; nothing else on the line.
template <typename T>
std::optional<T> ParseNumber(const std::string &text) {
  int base = 10;
  std::string_view digits = text;
  // A bare "0x" is too short for this branch; it is read as decimal and refused at the x.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  T value{};
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars stops at the first character that does not fit, so the end check refuses "12 " and
  // "1.5". A value too large for T is reported through error.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

// T follows from the pointer, so the target's width sets the range: 4294967296 is refused for a
// uint32_t and accepted for the 64-bit version. *value changes only on success.
template <typename T>
bool ReadNumber(const fs::path &path, T *value, EsrtSysfsResult &result) {
  std::optional<std::string> text = ReadAttribute(path, result);
  if (!text) return false;
  std::optional<T> parsed = ParseNumber<T>(*text);
  if (!parsed) {
    result.ok = false;
    result.errors.push_back(path.string() + ": not a number: " + *text);
    return false;
  }
  *value = *parsed;
  return true;
}

std::string Hex(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

}  // namespace

std::vector<uint8_t> EncodeEsrt(const Esrt &esrt) {
  EFI_SYSTEM_RESOURCE_TABLE header{};
  header.FwResourceCount = static_cast<UINT32>(esrt.entries.size());
  // A countMax below the number of entries is raised to it: three entries with countMax 0 are
  // published with a maximum of 3, in 16 + 3 * 40 = 136 bytes.
  header.FwResourceCountMax = std::max<UINT32>(esrt.countMax, header.FwResourceCount);
  header.FwResourceVersion = esrt.version;
  std::vector<uint8_t> bytes(sizeof header + esrt.entries.size() * sizeof(EFI_SYSTEM_RESOURCE_ENTRY));
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!esrt.entries.empty()) {
    std::memcpy(bytes.data() + sizeof header, esrt.entries.data(),
                esrt.entries.size() * sizeof(EFI_SYSTEM_RESOURCE_ENTRY));
  }
  return bytes;
}

std::optional<Esrt> DecodeEsrt(const void *bytes, size_t size) {
  if (bytes == nullptr || size < sizeof(EFI_SYSTEM_RESOURCE_TABLE)) return std::nullopt;
  EFI_SYSTEM_RESOURCE_TABLE header;
  std::memcpy(&header, bytes, sizeof header);
  // Dividing the room left, rather than multiplying the count, keeps a huge count from
  // overflowing. Of 100 bytes 84 follow the header, enough for two entries of 40, so a count of 3
  // is refused. Bytes after the last entry are ignored.
  if (header.FwResourceCount > (size - sizeof header) / sizeof(EFI_SYSTEM_RESOURCE_ENTRY)) return std::nullopt;
  Esrt esrt;
  esrt.countMax = header.FwResourceCountMax;
  esrt.version = header.FwResourceVersion;
  esrt.entries.resize(header.FwResourceCount);
  if (header.FwResourceCount != 0) {
    std::memcpy(esrt.entries.data(), static_cast<const uint8_t *>(bytes) + sizeof header,
                esrt.entries.size() * sizeof(EFI_SYSTEM_RESOURCE_ENTRY));
  }
  return esrt;
}

EsrtSysfsResult WriteEsrtSysfs(const Esrt &esrt, const std::string &directory) {
  EsrtSysfsResult result;
  std::error_code error;
  const fs::path root(directory);
  const fs::path entries = root / "entries";
  // Entries of an earlier table would read as resources this one does not have.
  fs::remove_all(entries, error);
  fs::create_directories(entries, error);
  if (error) {
    result.ok = false;
    result.errors.push_back("cannot create " + entries.string() + ": " + error.message());
    return result;
  }
  const uint32_t count = static_cast<uint32_t>(esrt.entries.size());
  WriteAttribute(root / "fw_resource_count", std::to_string(count), result);
  WriteAttribute(root / "fw_resource_count_max", std::to_string(std::max(esrt.countMax, count)), result);
  WriteAttribute(root / "fw_resource_version", std::to_string(esrt.version), result);
  for (size_t i = 0; i < esrt.entries.size(); ++i) {
    const EFI_SYSTEM_RESOURCE_ENTRY &e = esrt.entries[i];
    const fs::path entry = entries / ("entry" + std::to_string(i));
    fs::create_directory(entry, error);
    if (error) {
      result.ok = false;
      result.errors.push_back("cannot create " + entry.string() + ": " + error.message());
      // Only this entry's files are skipped; later entries are still written under their own
      // numbers.
      continue;
    }
    // The entry is a packed struct, so its GUID may be misaligned; the copy gives FormatGuid's
    // reference an aligned object.
    EFI_GUID fwClass;
    std::memcpy(&fwClass, &e.FwClass, sizeof fwClass);
    WriteAttribute(entry / "fw_class", FormatGuid(fwClass), result);
    WriteAttribute(entry / "fw_type", std::to_string(e.FwType), result);
    WriteAttribute(entry / "fw_version", std::to_string(e.FwVersion), result);
    WriteAttribute(entry / "lowest_supported_fw_version", std::to_string(e.LowestSupportedFwVersion), result);
    // The 0x prefix is what makes ParseNumber take this value as hexadecimal when the directory is
    // read back.
    WriteAttribute(entry / "capsule_flags", Hex(e.CapsuleFlags), result);
    WriteAttribute(entry / "last_attempt_version", std::to_string(e.LastAttemptVersion), result);
    WriteAttribute(entry / "last_attempt_status", std::to_string(e.LastAttemptStatus), result);
  }
  return result;
}

std::optional<Esrt> ReadEsrtSysfs(const std::string &directory, EsrtSysfsResult *result) {
  EsrtSysfsResult local;
  // With a null result the reasons go to a local and are dropped, so the helpers need no null
  // check. A result passed in is not reset: new errors are added to those it already holds.
  EsrtSysfsResult &r = result ? *result : local;
  const fs::path root(directory);
  Esrt esrt;
  uint32_t count = 0;
  if (!ReadNumber(root / "fw_resource_count", &count, r) ||
      !ReadNumber(root / "fw_resource_count_max", &esrt.countMax, r) ||
      !ReadNumber(root / "fw_resource_version", &esrt.version, r)) {
    return std::nullopt;
  }
  // Bounds the loop and the vector below, whatever number the count file holds.
  if (count > kEntriesMax) {
    r.ok = false;
    r.errors.push_back(directory + ": " + std::to_string(count) + " entries is more than a table holds");
    return std::nullopt;
  }
  // Entries are looked up by number from 0 to count - 1, so a gap fails the whole read, while
  // directories numbered past the count are ignored.
  for (uint32_t i = 0; i < count; ++i) {
    const fs::path entry = root / "entries" / ("entry" + std::to_string(i));
    EFI_SYSTEM_RESOURCE_ENTRY e{};
    std::optional<std::string> fwClass = ReadAttribute(entry / "fw_class", r);
    if (!fwClass) return std::nullopt;
    std::optional<EFI_GUID> guid = ParseGuid(*fwClass);
    if (!guid) {
      r.ok = false;
      r.errors.push_back((entry / "fw_class").string() + ": not a GUID: " + *fwClass);
      return std::nullopt;
    }
    std::memcpy(&e.FwClass, &*guid, sizeof e.FwClass);
    uint32_t fields[6] = {};
    // The order must match the assignments from fields below; swapped names would still parse and
    // put values in the wrong members. The values go through a plain array because a pointer into
    // the packed entry could be misaligned.
    const char *names[6] = {"fw_type",       "fw_version",           "lowest_supported_fw_version",
                            "capsule_flags", "last_attempt_version", "last_attempt_status"};
    for (int f = 0; f < 6; ++f) {
      if (!ReadNumber(entry / names[f], &fields[f], r)) return std::nullopt;
    }
    e.FwType = fields[0];
    e.FwVersion = fields[1];
    e.LowestSupportedFwVersion = fields[2];
    e.CapsuleFlags = fields[3];
    e.LastAttemptVersion = fields[4];
    e.LastAttemptStatus = fields[5];
    esrt.entries.push_back(e);
  }
  return esrt;
}

}  // namespace sim
