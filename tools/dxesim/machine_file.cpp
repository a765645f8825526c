/*
 * Reads a TOML machine file into a MachineDescription, checking each value as it goes.
 * LoadMachineFile reads the text and passes it to ParseMachine, which screens the characters,
 * parses the TOML and lets Read call one reader per group of sections. The readers draw on
 * Section, which remembers the keys that were asked for, so that its Done can refuse leftovers.
 * The first problem throws a LoadError with source name, line and key, which ParseMachine turns
 * into the error text of its result. Capsules are read before ESP files, because those may refer
 * to them by name.
 */
#include "tools/dxesim/machine_file.h"

#include <toml++/toml.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include "common/setup_variables.h"
#include "common/uefi/system_table.h"
#include "sim/capsule_builder/capsule_builder.h"
#include "sim/runtime/efivarfs.h"
#include "sim/runtime/guid_text.h"
#include "sim/secure_boot/image_verdict.h"

namespace dxesim {
namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID kGlobalVariable = EFI_GLOBAL_VARIABLE;
constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;

// Files a machine names are read whole; a description has no business with larger ones.
constexpr uintmax_t kMaxFileBytes = uintmax_t{256} << 20;

// Carries a finished message from a reader up to ParseMachine, where it is caught. It does not
// derive from std::exception and so needs a handler of its own.
struct LoadError {
  std::string text;
};

// Shared by all Sections of one load. They hold it by reference, so it must outlive them;
// ParseMachine keeps it on its stack for the whole read.
struct Context {
  std::string source;
  LoadOptions options;
};

// One TOML table being read: every key it holds must be taken by the reader, so a misspelt
// key is an error instead of a silently ignored setting.
class Section {
 public:
  // Keeps references to the table and the context and copies neither, so a Section is valid only
  // while the parsed root table exists.
  Section(const toml::table &table, std::string path, const Context &context)
      : table_(table), path_(std::move(path)), context_(context) {}

  // Reports a problem with one key, such as "m.toml:12: board.sku: 300 is out of range (1 to
  // 255)". The line comes from the given node, else from the key's own node, else from the table
  // when the key is absent.
  [[noreturn]] void Fail(const toml::node *at, std::string_view key, const std::string &message) const {
    if (!at) at = table_.get(key);
    const toml::source_region &where = at ? at->source() : table_.source();
    std::ostringstream out;
    out << context_.source << ":" << where.begin.line << ": " << Key(key) << ": " << message;
    throw LoadError{out.str()};
  }
  // For problems of the table as a whole, such as a missing key or two keys that exclude each
  // other; the line is where the table begins.
  [[noreturn]] void FailHere(const std::string &message) const {
    std::ostringstream out;
    out << context_.source << ":" << table_.source().begin.line << ": " << (path_.empty() ? "(top)" : path_) << ": "
        << message;
    throw LoadError{out.str()};
  }

  // Builds the full dotted name used in messages: "width" inside "pci[0].config[1]" becomes
  // "pci[0].config[1].width".
  std::string Key(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  const std::string &Path() const { return path_; }
  const Context &Ctx() const { return context_; }

  // Looks without marking. A key that is tested here and then not read is still reported as
  // unknown by Done.
  bool Has(std::string_view key) const { return table_.get(key) != nullptr; }

  // Marks the key as read, which is what Done checks. The typed readers below go through it, so
  // reading a value and accepting its key happen together.
  const toml::node *Take(std::string_view key) {
    const toml::node *node = table_.get(key);
    if (node) taken_.insert(std::string(key));
    return node;
  }

  // Both limits are inclusive. An absent key gives nullopt, while a value of the wrong type or out
  // of range throws. TOML integers are signed 64-bit, so larger unsigned values cannot be written.
  std::optional<int64_t> Int(std::string_view key, int64_t min, int64_t max) {
    const toml::node *node = Take(key);
    if (!node) return std::nullopt;
    const auto *v = node->as_integer();
    if (!v) Fail(node, key, std::string("expected an integer, found ") + TypeName(*node));
    if (v->get() < min || v->get() > max) {
      std::ostringstream range;
      range << v->get() << " is out of range (" << min << " to " << max << ")";
      Fail(node, key, range.str());
    }
    return v->get();
  }
  template <typename T>
  void Int(std::string_view key, T *out, int64_t min = 0, int64_t max = std::numeric_limits<T>::max()) {
    // An absent key leaves *out alone, which is how the defaults in the description structs
    // survive. For a 64-bit unsigned T the caller must pass max itself: the default limit would
    // turn into -1 as an int64_t and refuse every value.
    if (auto v = Int(key, min, max)) *out = static_cast<T>(*v);
  }
  template <typename T>
  T RequireInt(std::string_view key, int64_t min = 0, int64_t max = std::numeric_limits<T>::max()) {
    // The limits carry the same rule as above for 64-bit unsigned types.
    auto v = Int(key, min, max);
    if (!v) FailHere("missing key '" + std::string(key) + "'");
    return static_cast<T>(*v);
  }

  std::optional<std::string> String(std::string_view key) {
    const toml::node *node = Take(key);
    if (!node) return std::nullopt;
    const auto *v = node->as_string();
    if (!v) Fail(node, key, std::string("expected a string, found ") + TypeName(*node));
    return v->get();
  }
  std::string RequireString(std::string_view key) {
    auto v = String(key);
    if (!v) FailHere("missing key '" + std::string(key) + "'");
    return *v;
  }
  void Bool(std::string_view key, bool *out) {
    const toml::node *node = Take(key);
    if (!node) return;
    const auto *v = node->as_boolean();
    if (!v) Fail(node, key, std::string("expected true or false, found ") + TypeName(*node));
    *out = v->get();
  }
  std::optional<EFI_GUID> Guid(std::string_view key) {
    // Looked up without Take just to have a position for Fail; the call to String on the next line
    // is what marks the key.
    const toml::node *node = table_.get(key);
    auto text = String(key);
    if (!text) return std::nullopt;
    // Two short names stand for the GUIDs that boot and setup variables use, so a file need not
    // spell them out.
    if (*text == "global") return kGlobalVariable;
    if (*text == "setup") return kSetupGuid;
    auto guid = sim::ParseGuid(*text);
    if (!guid) Fail(node, key, "'" + *text + "' is not a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
    return guid;
  }
  EFI_GUID RequireGuid(std::string_view key) {
    auto v = Guid(key);
    if (!v) FailHere("missing key '" + std::string(key) + "'");
    return *v;
  }
  std::u16string Utf16(std::string_view key, std::u16string fallback) {
    const toml::node *node = table_.get(key);
    auto text = String(key);
    // The fallback applies when the key is absent. A key that is present but empty gives an empty
    // string, which some callers then treat as missing.
    if (!text) return fallback;
    auto wide = sim::Utf8ToUtf16(*text);
    if (!wide) Fail(node, key, "not valid UTF-8");
    return *wide;
  }

  // A host path named by the description, resolved against the machine file's directory.
  std::optional<std::string> HostPath(std::string_view key) {
    const toml::node *node = table_.get(key);
    auto text = String(key);
    if (!text) return std::nullopt;
    // Refused before the path is used, so a description loaded without file access cannot even
    // probe for a host file.
    if (!context_.options.allowFiles) Fail(node, key, "host files are not read here");
    fs::path path(*text);
    // With base directory "machines", "fw/a.cap" becomes "machines/fw/a.cap". Absolute paths are
    // kept, and an empty base leaves the path relative to the working directory.
    if (path.is_relative() && !context_.options.baseDirectory.empty())
      path = fs::path(context_.options.baseDirectory) / path;
    return path.string();
  }
  std::vector<uint8_t> ReadHostFile(std::string_view key, const std::string &path) {
    const toml::node *node = table_.get(key);
    std::error_code error;
    if (!fs::is_regular_file(path, error)) Fail(node, key, "no such file: " + path);
    // Tested before anything is read into memory. When the size cannot be found, file_size returns
    // the largest uintmax_t, so that case is refused here as well.
    if (fs::file_size(path, error) > kMaxFileBytes) Fail(node, key, path + " is larger than 256 MiB");
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(node, key, "cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Subtables and arrays of tables.
  std::optional<Section> Table(std::string_view key) {
    // Marks only the subtable's key in this section. The returned Section tracks its own keys, so
    // the reader must call Done on it too.
    const toml::node *node = Take(key);
    if (!node) return std::nullopt;
    const auto *t = node->as_table();
    if (!t) Fail(node, key, std::string("expected a table, found ") + TypeName(*node));
    return Section(*t, Key(key), context_);
  }
  // An absent key gives an empty vector, so callers can loop without a test. Each element carries
  // its index in its path, counted from 0: the second [[pci]] reports as "pci[1]".
  std::vector<Section> Tables(std::string_view key) {
    std::vector<Section> out;
    const toml::node *node = Take(key);
    if (!node) return out;
    const auto *array = node->as_array();
    if (!array)
      Fail(node, key, std::string("expected an array of tables ([[") + Key(key) + "]]), found " + TypeName(*node));
    for (size_t i = 0; i < array->size(); ++i) {
      const toml::node &item = *array->get(i);
      const auto *t = item.as_table();
      if (!t) Fail(&item, key, std::string("expected a table, found ") + TypeName(item));
      out.emplace_back(*t, Key(key) + "[" + std::to_string(i) + "]", context_);
    }
    return out;
  }
  // Returns null for an absent key. The pointer refers into the parsed table, and the elements are
  // left for the caller to check.
  const toml::array *Array(std::string_view key) {
    const toml::node *node = Take(key);
    if (!node) return nullptr;
    const auto *array = node->as_array();
    if (!array) Fail(node, key, std::string("expected an array, found ") + TypeName(*node));
    return array;
  }

  // Every key must have been taken.
  void Done() const {
    for (auto &&[key, node] : table_) {
      // Call this after all reads of the section: a key that has not been asked for by then counts
      // as misspelt.
      if (!taken_.count(std::string(key.str()))) Fail(&node, key.str(), "unknown key");
    }
  }

  static const char *TypeName(const toml::node &node) {
    switch (node.type()) {
      case toml::node_type::table:
        return "a table";
      case toml::node_type::array:
        return "an array";
      case toml::node_type::string:
        return "a string";
      case toml::node_type::integer:
        return "an integer";
      case toml::node_type::floating_point:
        return "a floating-point number";
      case toml::node_type::boolean:
        return "a boolean";
      // What remains is TOML's date, time and date-time types.
      default:
        return "a date or time";
    }
  }

 private:
  const toml::table &table_;
  std::string path_;
  const Context &context_;
  std::set<std::string> taken_;
};

// Pairs hexadecimal digits into bytes, high digit first, and skips blanks, tabs, newlines and
// colons: "DE:AD" gives 0xDE, 0xAD. Separators may fall anywhere, even between the two digits of
// one byte, and empty text gives no bytes.
std::vector<uint8_t> ParseHex(Section &s, std::string_view key, const std::string &text) {
  std::vector<uint8_t> out;
  // Holds the first digit of a byte while its partner is awaited; -1 means that none is pending.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (nibble < 0) s.Fail(nullptr, key, std::string("'") + c + "' is not a hexadecimal digit");
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  // A pending digit at the end has no partner: "ABC" yields 0xAB and then fails here.
  if (high >= 0) s.Fail(nullptr, key, "odd number of hexadecimal digits");
  return out;
}

template <typename T>
std::vector<uint8_t> LittleEndian(T value) {
  std::vector<uint8_t> out(sizeof(T));
  // Shifting in 64 bits keeps every shift within range for types of up to eight bytes. A uint16_t
  // of 0x1234 gives 34 12.
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  return out;
}

// Contents given as exactly one of: hex, file, u8/u16/u32/u64, text (UCS-2 with its NUL),
// size (with fill), capsule (the bytes of a [[capsule]] by name, where capsules are known).
std::vector<uint8_t> ReadData(Section &s, bool required, const std::vector<CapsuleDescription> *capsules = nullptr) {
  static constexpr const char *kKeys[] = {"hex", "file", "u8", "u16", "u32", "u64", "text", "size", "capsule"};
  std::string given;
  int count = 0;
  for (const char *key : kKeys) {
    // Where no capsule list is passed, "capsule" is not counted as contents. It also stays
    // unmarked, so beside another kind of contents Done reports it as unknown.
    if (s.Has(key) && (capsules || std::string_view(key) != "capsule")) {
      ++count;
      given += given.empty() ? key : std::string(", ") + key;
    }
  }
  if (count > 1) s.FailHere("give the contents once (found " + given + ")");
  if (count == 0) {
    // A better message than the general one below. A 'fill' given beside some other kind of
    // contents is left for Done to refuse.
    if (s.Has("fill")) s.FailHere("'fill' needs 'size'");
    if (required)
      s.FailHere(std::string("missing contents: one of hex, file, u8, u16, u32, u64, text, size") +
                 (capsules ? ", capsule" : ""));
    return {};
  }
  // Exactly one key is present at this point, so the readers can be tried in turn: each returns
  // nullopt until the one that was given.
  if (auto hex = s.String("hex")) return ParseHex(s, "hex", *hex);
  if (auto path = s.HostPath("file")) return s.ReadHostFile("file", *path);
  if (auto v = s.Int("u8", 0, UINT8_MAX)) return LittleEndian(static_cast<uint8_t>(*v));
  if (auto v = s.Int("u16", 0, UINT16_MAX)) return LittleEndian(static_cast<uint16_t>(*v));
  if (auto v = s.Int("u32", 0, UINT32_MAX)) return LittleEndian(static_cast<uint32_t>(*v));
  // Stops at INT64_MAX because that is the largest integer TOML can hold here; larger values can
  // be given as hex.
  if (auto v = s.Int("u64", 0, INT64_MAX)) return LittleEndian(static_cast<uint64_t>(*v));
  // Asks Has first because Utf16 returns its fallback for an absent key and so cannot tell the two
  // cases apart.
  if (s.Has("text")) {
    std::u16string text = s.Utf16("text", u"");
    std::vector<uint8_t> out;
    // Low byte first, then a two-byte terminator: "A" becomes 41 00 00 00, and an empty text
    // becomes just 00 00.
    for (char16_t c : text) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
  }
  // Capped at 64 MiB, since this allocation is driven by a number in the file and not by data that
  // exists.
  if (auto size = s.Int("size", 0, int64_t{64} << 20)) {
    uint8_t fill = 0;
    s.Int("fill", &fill);
    return std::vector<uint8_t>(static_cast<size_t>(*size), fill);
  }
  // Reached only when the one key given is "capsule", which was counted only with a list present,
  // so the pointer is not null below.
  std::string name = s.RequireString("capsule");
  for (const CapsuleDescription &c : *capsules)
    if (c.name == name) return c.bytes;
  s.FailHere("no [[capsule]] is named '" + name + "'");
}

// Accepts a raw number or names joined by '+', ',' or spaces, in either case. Without the key the
// variable is NV+BS+RT.
uint32_t ReadAttributes(Section &s) {
  const toml::node *node = s.Take("attributes");
  if (!node) return EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if (const auto *v = node->as_integer()) {
    if (v->get() < 0 || v->get() > UINT32_MAX) s.Fail(node, "attributes", "out of range (0 to 0xFFFFFFFF)");
    return static_cast<uint32_t>(v->get());
  }
  const auto *text = node->as_string();
  if (!text) s.Fail(node, "attributes", "expected a string such as \"NV+BS+RT\" or a number");
  uint32_t attributes = 0;
  std::string word;
  // The added '+' ends the last word, so the loop needs no second copy of the lookup after it:
  // "nv+bs" is handled as "NV" and "BS" and gives 1 | 2 = 3.
  std::string all = text->get() + "+";
  for (char c : all) {
    if (c != '+' && c != ',' && c != ' ') {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      continue;
    }
    // Two separators in a row, as in "NV + BS", produce an empty word, which is skipped.
    if (word.empty()) continue;
    if (word == "NV")
      attributes |= EFI_VARIABLE_NON_VOLATILE;
    else if (word == "BS")
      attributes |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
    else if (word == "RT")
      attributes |= EFI_VARIABLE_RUNTIME_ACCESS;
    else if (word == "AT")
      attributes |= EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
    else
      s.Fail(node, "attributes", "unknown attribute '" + word + "' (NV, BS, RT, AT)");
    word.clear();
  }
  return attributes;
}

void ReadMachineSection(Section &top, MachineDescription &m) {
  if (auto s = top.Table("machine")) {
    if (auto v = s->String("name")) m.name = *v;
    if (auto v = s->String("description")) m.description = *v;
    // The upper limit matches that of a power cut's boot number in ReadPowerCuts.
    s->Int("boots", &m.boots, 1, 100);
    s->Bool("os_indications_file_capsule", &m.osIndicationsFileCapsule);
    s->Bool("power_on_after_shutdown", &m.powerOnAfterShutdown);
    s->Done();
  }
}

// Reads the board identity, PCI functions, sideband registers and extra PCDs. The limits set here
// are what AddChipset relies on when it writes without checks of its own.
void ReadBoard(Section &top, MachineDescription &m) {
  if (auto s = top.Table("board")) {
    s->Int("sku", &m.sku, 1, 255);
    s->Int("board_id", &m.boardId);
    s->Int("cpu_signature", &m.cpuSignature);
    s->Done();
  }
  for (Section &s : top.Tables("pci")) {
    PciFunctionDescription f;
    f.device = s.RequireInt<unsigned>("device", 0, 31);
    f.function = s.RequireInt<unsigned>("function", 0, 7);
    f.vendorId = s.RequireInt<uint16_t>("vendor_id");
    f.deviceId = s.RequireInt<uint16_t>("device_id");
    for (Section &c : s.Tables("config")) {
      ConfigWrite w;
      w.width = c.RequireInt<unsigned>("width", 8, 32);
      // Int can check only a range, so the exact widths are tested here, before the offset and
      // value limits are worked out from the width.
      if (w.width != 8 && w.width != 16 && w.width != 32) c.Fail(nullptr, "width", "must be 8, 16 or 32");
      // The access has to end within the 4096-byte configuration space, so the last offset is 4092
      // for width 32 and 4095 for width 8.
      w.offset = c.RequireInt<unsigned>("offset", 0, 4096 - w.width / 8);
      // A 32-bit write at offset 10 fails, since 10 % 4 is 2.
      if (w.offset % (w.width / 8)) c.Fail(nullptr, "offset", "not aligned to the width");
      // Computed in 64 bits so that width 32 gives 0xFFFFFFFF and does not overflow the shift.
      w.value = c.RequireInt<uint32_t>("value", 0, (int64_t{1} << w.width) - 1);
      c.Done();
      f.config.push_back(w);
    }
    s.Done();
    m.pci.push_back(std::move(f));
  }
  for (Section &s : top.Tables("sideband")) {
    SidebandWrite w;
    w.port = s.RequireInt<unsigned>("port", 0, 255);
    w.offset = s.RequireInt<unsigned>("offset", 0, 0xFFFC);
    if (w.offset % 4) s.Fail(nullptr, "offset", "must be a multiple of 4");
    w.value = s.RequireInt<uint32_t>("value");
    s.Done();
    m.sideband.push_back(w);
  }
  for (Section &s : top.Tables("pcd")) {
    PcdDescription p;
    p.token = s.RequireInt<UINTN>("token", 1, 0xFFFF);
    std::string type = s.RequireString("type");
    // The type is read before the value because it decides the largest value allowed: 255 for u8,
    // 1 for bool.
    int64_t max = 0;
    if (type == "u8") {
      p.type = sim::PcdType::U8, max = UINT8_MAX;
    } else if (type == "u16") {
      p.type = sim::PcdType::U16, max = UINT16_MAX;
    } else if (type == "u32") {
      p.type = sim::PcdType::U32, max = UINT32_MAX;
    } else if (type == "u64") {
      p.type = sim::PcdType::U64, max = INT64_MAX;
    } else if (type == "bool") {
      p.type = sim::PcdType::Bool, max = 1;
    } else {
      s.Fail(nullptr, "type", "'" + type + "' is not one of u8, u16, u32, u64, bool");
    }
    p.value = s.RequireInt<uint64_t>("value", 0, max);
    s.Done();
    m.pcds.push_back(p);
  }
}

void ReadVariables(Section &top, MachineDescription &m) {
  if (auto s = top.Table("setup")) {
    s->Int("erase_request", &m.diskEraseRequest);
    s->Int("erase_mode", &m.diskEraseMode);
    if (const toml::array *bytes = s->Array("bytes")) {
      for (size_t i = 0; i < bytes->size(); ++i) {
        const toml::node &item = *bytes->get(i);
        const toml::array *pair = item.as_array();
        // Null when the entry is not an array, does not have two elements, or its element is not
        // an integer, so the single test below covers all of these.
        const toml::value<int64_t> *offset = pair && pair->size() == 2 ? pair->get(0)->as_integer() : nullptr;
        const toml::value<int64_t> *value = pair && pair->size() == 2 ? pair->get(1)->as_integer() : nullptr;
        if (!offset || !value) s->Fail(&item, "bytes", "each entry is [offset, value]");
        // PutVariables uses the offset as an index without a check, so this is the bound that
        // keeps it inside the Setup record.
        if (offset->get() < 0 || offset->get() >= static_cast<int64_t>(SETUP_DATA_SIZE))
          s->Fail(&item, "bytes",
                  "offset " + std::to_string(offset->get()) + " is outside Setup (0 to " +
                      std::to_string(SETUP_DATA_SIZE - 1) + ")");
        if (value->get() < 0 || value->get() > 255)
          s->Fail(&item, "bytes", "value " + std::to_string(value->get()) + " is not a byte");
        // File order is kept, because a later entry for the same offset replaces an earlier one
        // when the record is filled.
        m.setupBytes.emplace_back(static_cast<unsigned>(offset->get()), static_cast<uint8_t>(value->get()));
      }
    }
    s->Done();
  }
  for (Section &s : top.Tables("variable")) {
    VariableDescription v;
    v.name = s.Utf16("name", u"");
    // An empty name is treated like an absent one.
    if (v.name.empty()) s.FailHere("missing key 'name'");
    v.guid = s.RequireGuid("guid");
    v.attributes = ReadAttributes(s);
    v.data = ReadData(s, true);
    s.Done();
    m.variables.push_back(std::move(v));
  }
}

// Produces the complete bytes of a capsule, either read from a file or built from its payload
// tables and optionally wrapped.
std::vector<uint8_t> BuildCapsule(Section &s) {
  if (s.Has("file")) {
    // The dereference is covered by the Has test: for a key that is present, HostPath returns a
    // path or throws.
    std::string path = *s.HostPath("file");
    std::vector<uint8_t> bytes = s.ReadHostFile("file", path);
    // These keys are named here so that the message explains the conflict; left to Done they would
    // be called unknown.
    for (const char *other : {"payload", "flags", "wrap"})
      if (s.Has(other)) s.FailHere(std::string("'file' is a whole capsule; '") + other + "' does not apply");
    return bytes;
  }
  uint32_t flags = 0;
  s.Int("flags", &flags);
  sim::FmpCapsuleBuilder builder;
  builder.SetFlags(flags);
  std::vector<Section> payloads = s.Tables("payload");
  if (payloads.empty()) s.FailHere("a capsule needs 'file' or at least one [[" + s.Key("payload") + "]]");
  for (Section &p : payloads) {
    sim::FmpPayload payload;
    payload.imageTypeId = p.RequireGuid("image_type");
    p.Int("index", &payload.imageIndex);
    p.Int("header_version", &payload.headerVersion, 1, 3);
    p.Int("hardware_instance", &payload.hardwareInstance, 0, INT64_MAX);
    if (auto hex = p.String("vendor_code_hex")) payload.vendorCode = ParseHex(p, "vendor_code_hex", *hex);
    payload.image = ReadData(p, true);
    p.Done();
    builder.AddPayload(std::move(payload));
  }
  std::vector<uint8_t> capsule = builder.Build();
  // The wrapper goes around the finished capsule, and the same flags are used for the inner and
  // the outer one.
  if (auto wrap = s.Guid("wrap")) capsule = sim::BuildWrapperCapsule(*wrap, capsule, flags);
  return capsule;
}

// Fills m.capsules before ReadEsp runs, which looks contents up in it by name, and then reads the
// firmware devices.
void ReadCapsules(Section &top, MachineDescription &m) {
  for (Section &s : top.Tables("capsule")) {
    CapsuleDescription c;
    c.name = s.RequireString("name");
    // Names must be unique because an ESP file picks its capsule by name, and that search stops at
    // the first match.
    for (const CapsuleDescription &earlier : m.capsules)
      if (earlier.name == c.name) s.Fail(nullptr, "name", "a capsule named '" + c.name + "' is already described");
    s.Bool("in_memory", &c.inMemory);
    c.bytes = BuildCapsule(s);
    s.Done();
    m.capsules.push_back(std::move(c));
  }
  for (Section &s : top.Tables("fmp")) {
    FmpDescription f;
    f.name = s.RequireString("name");
    f.imageType = s.RequireGuid("image_type");
    s.Int("image_index", &f.imageIndex, 1);
    // The struct's own default is passed as the fallback, so it is written down in one place.
    f.imageName = s.Utf16("image_name", f.imageName);
    s.Int("version", &f.version);
    f.versionName = s.Utf16("version_name", f.versionName);
    s.Int("lowest_supported_version", &f.lowestSupportedVersion);
    s.Int("hardware_instance", &f.hardwareInstance, 0, INT64_MAX);
    if (auto status = s.String("set_image_status")) {
      auto value = ParseStatusName(*status);
      if (!value)
        s.Fail(nullptr, "set_image_status", "'" + *status + "' is not a status name such as EFI_DEVICE_ERROR");
      f.setImageStatus = *value;
    }
    // Starts at 1 because 0 is the success value of a last-attempt status and cannot express a
    // refusal.
    if (auto code = s.Int("refuse_with", 1, UINT32_MAX)) f.refuseWith = static_cast<uint32_t>(*code);
    if (const toml::node *type = s.Take("esrt_fw_type")) {
      static constexpr const char *kTypes[] = {"unknown", "system", "device", "driver"};
      bool known = false;
      if (const auto *name = type->as_string()) {
        // The position in the list is the ESRT type number, so the order of kTypes matters:
        // "device" is at index 2. A value that is not a string leaves known false and fails below.
        for (uint32_t i = 0; i < 4; ++i)
          if (name->get() == kTypes[i]) f.esrtFwType = i, known = true;
      }
      if (!known) s.Fail(type, "esrt_fw_type", "expected \"unknown\", \"system\", \"device\" or \"driver\"");
    }
    s.Done();
    m.fmp.push_back(std::move(f));
  }
}

// Reads a path on the ESP and checks its form, not whether the file exists. An empty fallback
// makes the key required, since the first test then fails when it is absent.
std::u16string ReadUefiPath(Section &s, std::string_view key, std::u16string fallback) {
  std::u16string path = s.Utf16(key, fallback);
  if (path.empty() || path[0] != u'\\')
    s.Fail(nullptr, key, "a path on the ESP starts with '\\' (\\EFI\\BOOT\\BOOTX64.EFI)");
  // Each component is a plain name: the tree may be written out under a state directory.
  size_t start = 1;
  // The bound is inclusive so that a trailing backslash is seen as an empty last part: "\EFI\"
  // yields "EFI" and then "", and is refused.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string::npos) end = path.size();
    std::u16string_view part(path.data() + start, end - start);
    // WriteTree joins these parts to a host directory, where ".." or '/' could lead outside it or
    // mean a different file. A NUL would cut the name short for the host.
    if (part.empty() || part == u"." || part == u".." || part.find(u'/') != std::u16string_view::npos ||
        part.find(u'\0') != std::u16string_view::npos)
      s.Fail(nullptr, key, "each part of an ESP path is a plain name (no empty, '.', '..' or '/' parts)");
    start = end + 1;
  }
  return path;
}

void ReadEsp(Section &top, MachineDescription &m) {
  if (auto s = top.Table("esp")) {
    if (auto dir = s->HostPath("directory")) {
      std::error_code error;
      if (!fs::is_directory(*dir, error)) s->Fail(nullptr, "directory", "no such directory: " + *dir);
      // Both would describe the same tree, and AttachEsp takes the host directory when one is set,
      // so the entries would go unused.
      if (s->Has("file")) s->FailHere("give either 'directory' or [[esp.file]] entries, not both");
      m.espDirectory = *dir;
    }
    for (Section &f : s->Tables("file")) {
      EspFileDescription file;
      file.path = ReadUefiPath(f, "path", u"");
      f.Bool("directory", &file.directory);
      // A directory has no contents. If one is given, its key stays unread and Done refuses it.
      if (!file.directory) file.data = ReadData(f, true, &m.capsules);
      f.Done();
      m.espFiles.push_back(std::move(file));
    }
    s->Done();
  }
  for (Section &s : top.Tables("boot_option")) {
    BootOptionDescription b;
    b.number = s.RequireInt<uint16_t>("number");
    b.description = s.Utf16("description", b.description);
    b.file = ReadUefiPath(s, "file", b.file);
    s.Bool("active", &b.active);
    s.Done();
    m.bootOptions.push_back(std::move(b));
  }
  if (auto s = top.Table("boot_manager")) {
    if (const toml::array *order = s->Array("order")) {
      for (size_t i = 0; i < order->size(); ++i) {
        const toml::value<int64_t> *n = order->get(i)->as_integer();
        // The index order of the array becomes the boot order, and each number must fit the 16
        // bits of a Boot#### name.
        if (!n || n->get() < 0 || n->get() > 0xFFFF)
          s->Fail(order->get(i), "order", "boot option numbers are 0 to 65535");
        m.bootOrder.push_back(static_cast<uint16_t>(n->get()));
      }
    }
    if (auto next = s->Int("next", 0, 0xFFFF)) m.bootNext = static_cast<uint16_t>(*next);
    s->Done();
  }
}

void ReadSecureBoot(Section &top, MachineDescription &m) {
  auto s = top.Table("secure_boot");
  if (!s) return;
  if (auto v = s->Int("secure_boot", 0, 1)) m.secureBoot = static_cast<uint8_t>(*v);
  if (auto v = s->Int("audit_mode", 0, 1)) m.auditMode = static_cast<uint8_t>(*v);
  // Each database: an efivarfs file (db-d719b2cb-...) or bare signature lists.
  const std::pair<const char *, std::optional<std::vector<uint8_t>> *> databases[] = {
      {"db", &m.db}, {"dbx", &m.dbx}, {"dbt", &m.dbt}};
  for (const auto &[key, out] : databases) {
    const std::string hexKey = std::string(key) + "_hex";  // the contents inline (embedded machines)
    // The two spellings fill the same field, so only one may be given per database. The inline
    // form needs no file access.
    if (s->Has(key) && s->Has(hexKey)) s->FailHere(std::string("give '") + key + "' or '" + hexKey + "', not both");
    if (auto hex = s->String(hexKey)) *out = ParseHex(*s, hexKey, *hex);
    if (auto path = s->HostPath(key)) {
      (void)s->ReadHostFile(key, *path);  // names the key when the file is missing
      std::string error;
      *out = sim::LoadSignatureDatabase(*path, &error);
      if (!*out) s->Fail(nullptr, key, error);
    }
  }
  s->Done();
}

// Reads one TPer table for either kind of drive. The number of namespaces bounds the "namespace"
// key and is used for NVMe only; ATA callers pass 0.
TperDescription ReadTper(Section &s, bool nvme, unsigned namespaces) {
  TperDescription t;
  if (auto ssc = s.String("ssc")) {
    if (*ssc != "opal" && *ssc != "pyrite") s.Fail(nullptr, "ssc", "'" + *ssc + "' is not opal or pyrite");
    t.pyrite = *ssc == "pyrite";
  }
  // On an ATA drive the key is not asked for, so Done reports it as unknown.
  if (nvme) s.Int("namespace", &t.nsid, 1, namespaces);
  if (auto v = s.String("admin_password")) t.adminPassword = *v;
  s.Bool("locked", &t.locked);
  t.msid = s.String("msid");
  if (t.adminPassword.size() > 32) s.Fail(nullptr, "admin_password", "longer than 32 characters");
  if (t.msid && (t.msid->empty() || t.msid->size() > 32)) s.Fail(nullptr, "msid", "1 to 32 characters");
  // MakeTper locks the drive with the admin password as its PIN, so without one nobody could
  // unlock it.
  if (t.locked && t.adminPassword.empty()) s.Fail(nullptr, "locked", "a locked drive needs an admin_password");
  s.Done();
  return t;
}

void ReadErase(Section &top, MachineDescription &m) {
  if (auto s = top.Table("erase")) {
    // The table's presence alone turns the erase platform on, even if it is empty.
    m.erase.present = true;
    s->Bool("capability", &m.erase.capability);
    s->Bool("management", &m.erase.management);
    if (auto password = s->String("management_password")) {
      if (password->size() > 32) s->Fail(nullptr, "management_password", "longer than 32 characters");
      m.erase.managementPassword = *password;
    }
    s->Done();
  }
  for (Section &s : top.Tables("keys")) {
    KeyDescription k;
    // The file gives milliseconds and the description holds microseconds: 1500 becomes 1,500,000.
    // The limit of 24 hours gives 86,400,000,000, which is why the result is 64 bits wide.
    if (auto ms = s.Int("at_ms", 0, int64_t{24} * 3600 * 1000)) k.atUs = static_cast<uint64_t>(*ms) * 1000;
    k.text = s.Utf16("text", u"");
    s.Bool("enter", &k.enter);
    s.Done();
    m.keys.push_back(std::move(k));
  }
  for (Section &s : top.Tables("ata")) {
    AtaDriveDescription d;
    d.port = s.RequireInt<unsigned>("port", 0, 31);
    for (const AtaDriveDescription &other : m.ata)
      if (other.port == d.port) s.Fail(nullptr, "port", "port " + std::to_string(d.port) + " already has a drive");
    if (auto v = s.String("user_password")) d.userPassword = *v;
    if (auto v = s.String("master_password")) d.masterPassword = *v;
    if (d.userPassword.size() > 32 || d.masterPassword.size() > 32) s.FailHere("ATA passwords hold 32 characters");
    if (auto t = s.Table("tper")) d.tper = ReadTper(*t, false, 0);
    s.Done();
    m.ata.push_back(std::move(d));
  }
  for (Section &s : top.Tables("nvme")) {
    NvmeDescription n;
    if (auto name = s.String("name")) n.name = *name;
    // Read before the TPer tables, because the count is the upper limit of their namespace
    // numbers.
    s.Int("namespaces", &n.namespaces, 1, 16);
    for (Section &t : s.Tables("tper")) {
      n.tpers.push_back(ReadTper(t, true, n.namespaces));
      // Compares the newest entry with those before it; the i + 1 keeps it from being compared
      // with itself.
      for (size_t i = 0; i + 1 < n.tpers.size(); ++i)
        if (n.tpers[i].nsid == n.tpers.back().nsid) t.Fail(nullptr, "namespace", "that namespace already has a TPer");
    }
    s.Done();
    m.nvme.push_back(std::move(n));
  }
}

void ReadPowerCuts(Section &top, MachineDescription &m) {
  for (Section &s : top.Tables("power_cut")) {
    PowerCutDescription p;
    s.Int("boot", &p.boot, 1, 100);
    p.point = s.RequireString("at");
    bool known = false;
    std::string names;
    // Runs through the whole list even after a match, since it also gathers the names for the
    // error message.
    for (const char *point : kPowerCutPoints) {
      known |= p.point == point;
      names += names.empty() ? point : std::string(", ") + point;
    }
    if (!known) s.Fail(nullptr, "at", "'" + p.point + "' is not a power-cut point (" + names + ")");
    if (auto device = s.String("device")) p.device = *device;
    s.Int("progress", &p.progress, 0, 100);
    s.Done();
    m.powerCuts.push_back(std::move(p));
  }
}

// Sections whose drivers' simulator pieces this build does not have yet.
void RefuseMissingSections(Section &top) {
  struct Missing {
    const char *key;
    const char *driver;
  };
  static constexpr Missing kMissing[] = {{"volume", "ImageVerificationDxe"}};
  for (const Missing &m : kMissing) {
    // Tested before the top-level Done, so that such a section gets this explanation and not
    // "unknown key".
    if (top.Has(m.key)) {
      top.Take(m.key);
      top.FailHere(std::string("'") + m.key + "' describes " + m.driver +
                   " hardware, which this build of dxesim cannot simulate yet");
    }
  }
}

// A machine file is ASCII: characters beyond it are written as \uXXXX escapes in strings.
// toml++ 3.3 tests characters beyond ASCII with a whitespace check that reaches its
// "unreachable" marker for many of them (U+00A1 to U+0499, for one) wherever it looks for
// whitespace, which includes error paths that run past quotes and comment marks; no rule
// short of this one keeps them all away from it. Control characters other than tab, CR and
// LF are refused too, as TOML refuses them. Returns the line of the first offending byte, or 0.
size_t NonAsciiOrControlLine(std::string_view text) {
  size_t line = 1;
  for (char c : text) {
    // The cast matters where char is signed: byte 0xC3 would be negative there and would fail the
    // comparison with 0x80.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) return line;
    // Counts LF alone, so a CR LF pair adds one line.
    if (c == '\n') ++line;
  }
  return 0;
}

// Calls the readers on one top-level Section. The order has one dependency, capsules before the
// ESP; Done comes last because the sections count as read only once their readers have run. The
// result holds copies, so the parsed table can go away afterwards.
MachineDescription Read(const toml::table &root, const Context &context) {
  Section top(root, "", context);
  MachineDescription m;
  m.source = context.source;
  ReadMachineSection(top, m);
  ReadBoard(top, m);
  ReadVariables(top, m);
  ReadCapsules(top, m);
  ReadEsp(top, m);
  ReadSecureBoot(top, m);
  ReadErase(top, m);
  ReadPowerCuts(top, m);
  RefuseMissingSections(top);
  top.Done();
  return m;
}

}  // namespace

// Matches the full name exactly, including case, and returns nullopt for a name that is not in the
// table.
std::optional<EFI_STATUS> ParseStatusName(std::string_view name) {
  struct Named {
    const char *name;
    EFI_STATUS status;
  };
  static constexpr Named kNames[] = {
      {"EFI_SUCCESS", EFI_SUCCESS},
      {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
      {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
      {"EFI_BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE},
      {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
      {"EFI_NOT_READY", EFI_NOT_READY},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
      {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
      {"EFI_VOLUME_FULL", EFI_VOLUME_FULL},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND},
      {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
      {"EFI_TIMEOUT", EFI_TIMEOUT},
      {"EFI_ABORTED", EFI_ABORTED},
      {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
      {"EFI_INCOMPATIBLE_VERSION", EFI_INCOMPATIBLE_VERSION},
  };
  for (const Named &n : kNames)
    if (name == n.name) return n.status;
  return std::nullopt;
}

// Reports failures through the result's error text; on success the machine is set and the error is
// left as it was constructed.
LoadResult ParseMachine(std::string_view text, const std::string &sourceName, const LoadOptions &options) {
  LoadResult result;
  Context context{sourceName, options};
  if (size_t line = NonAsciiOrControlLine(text)) {
    result.error = sourceName + ":" + std::to_string(line) +
                   ": a control character or a character beyond ASCII (write \\uXXXX in a string instead)";
    return result;
  }
  try {
    toml::table root = toml::parse(text, sourceName);
    result.machine = Read(root, context);
  } catch (const toml::parse_error &e) {
    std::ostringstream out;
    out << sourceName << ":" << e.source().begin.line << ": " << e.description();
    result.error = out.str();
  } catch (const LoadError &e) {
    result.error = e.text;
  } catch (const std::exception &e) {  // the capsule builder refusing a layout
    // Comes after the parse_error handler, which gives a line number; this one has only the source
    // name to offer.
    result.error = sourceName + ": " + e.what();
  }
  return result;
}

// Reads a file and parses it under its own path as source name, which is the name that appears in
// messages.
LoadResult LoadMachineFile(const std::string &path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return {std::nullopt, path + ": no such machine file"};
  std::ifstream in(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) return {std::nullopt, path + ": cannot read"};
  LoadOptions options;
  // Relative file names in the description are resolved from here: for "machines/a.toml" that is
  // "machines", and for a bare "a.toml" it is empty, which leaves them relative to the working
  // directory.
  options.baseDirectory = fs::path(path).parent_path().string();
  return ParseMachine(text, path, options);
}

}  // namespace dxesim
