/*
 * Checks how EFI variables travel between an in-memory store and a directory laid out like
 * efivarfs, with one file per variable, named Name-GUID, that holds four attribute bytes and then
 * the data. The tests go up in layers: GUID text, file names, file content, and then whole
 * directories loaded and saved through VariableStore. The directory tests write and read raw bytes
 * with small helpers of their own, so a mistake shared by the loader and the saver can still be
 * noticed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/uefi/system_table.h"
#include "sim/runtime/efivarfs.h"
#include "sim/runtime/guid_text.h"
#include "sim/runtime/variable_store.h"
#include "tests/scratch_dir.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Must stay the text form of kGlobal: file names are built from this string and looked up with the
// other.
constexpr const char *kGlobalText = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Under one scratch directory for the whole run, removed when the program ends.
fs::path FreshDir(const std::string &name) {
  static const testutil::ScratchDir scratch;
  fs::path dir = scratch / name;
  // Emptied first because a name can be used again in one run, as the loop over bad directories
  // does with each case.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void WriteFile(const fs::path &path, const Bytes &bytes) {
  // Binary mode keeps the bytes as given. The stream closes on return, so the content is on file
  // before the store reads it.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const fs::path &path) {
  // A file that cannot be opened yields empty bytes rather than an error, so comparing with
  // non-empty bytes also catches an absent file.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(GuidText, FormatsAndParsesTheRegistryForm) {
  EXPECT_EQ(FormatGuid(kGlobal), kGlobalText);
  // Formatting gives lower case, but parsing takes upper case as well.
  auto parsed = ParseGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, kGlobal);
  // Each string breaks one rule: empty, a digit short, a digit long, braces, a digit in place of a
  // dash, a letter beyond f, and a plus sign. The last has the right length, and a parser built on
  // strtoul would let it through.
  for (const char *bad : {"", "8be4df61-93ca-11d2-aa0d-00e098032b8", "8be4df61-93ca-11d2-aa0d-00e098032b8c0",
                          "{8be4df61-93ca-11d2-aa0d-00e098032b8c}", "8be4df61093ca-11d2-aa0d-00e098032b8c",
                          "8be4df61-93ca-11d2-aa0d-00e098032g8c", "+be4df61-93ca-11d2-aa0d-00e098032b8c"})
    EXPECT_FALSE(ParseGuid(bad)) << bad;
}

TEST(EfivarfsFormat, FileNames) {
  auto plain = ParseEfivarfsFileName(std::string("Boot0001-") + kGlobalText);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, u"Boot0001");
  EXPECT_EQ(plain->guid, kGlobal);
  // The GUID is the fixed tail, so a name may hold dashes; UTF-8 becomes UTF-16.
  auto dashed = ParseEfivarfsFileName(std::string("My-Var-\xC3\xA9-") + kGlobalText);
  ASSERT_TRUE(dashed);
  EXPECT_EQ(dashed->name, u"My-Var-\u00e9");

  // The reason is compared as exact text, so rewording an error message means changing this table
  // too.
  struct Case {
    std::string fileName;
    const char *reason;
  } bad[] = {
      {"NoGuidAtAll", "not of the form Name-GUID"},
      {std::string("-") + kGlobalText, "not of the form Name-GUID"},
      {std::string("Name_") + kGlobalText, "not of the form Name-GUID"},
      {"Name-8be4df61-93ca-11d2-aa0d-00e098032bxx", "the GUID part is not a GUID"},
      {std::string("\xFF\xFE-") + kGlobalText, "the name is not valid UTF-8"},
      {std::string("\xC0\x80-") + kGlobalText, "the name is not valid UTF-8"},      // overlong NUL
      {std::string("\xED\xA0\x80-") + kGlobalText, "the name is not valid UTF-8"},  // a surrogate
      {std::string("a/b-") + kGlobalText, "the name contains '/' or NUL"},
  };
  for (const Case &c : bad) {
    std::string error;
    EXPECT_FALSE(ParseEfivarfsFileName(c.fileName, &error)) << c.fileName;
    EXPECT_EQ(error, c.reason) << c.fileName;
  }
  // Formatting can fail as well: a slash cannot be part of a file name, and a lone surrogate has
  // no UTF-8 form.
  EXPECT_FALSE(FormatEfivarfsFileName(u"a/b", kGlobal));
  EXPECT_FALSE(FormatEfivarfsFileName(std::u16string(1, char16_t(0xD800)), kGlobal));  // unpaired surrogate
  // This character is two UTF-16 units but must become one four-byte UTF-8 sequence, not two
  // encoded surrogates.
  EXPECT_EQ(*FormatEfivarfsFileName(u"\U0001F600", kGlobal), std::string("\xF0\x9F\x98\x80-") + kGlobalText);
}

TEST(EfivarfsFormat, ContentIsLittleEndianAttributesThenData) {
  // The bytes 07 00 00 00 read low byte first give 7, and what follows, AA BB, is the data.
  auto content = ParseEfivarfsContent(Bytes{0x07, 0x00, 0x00, 0x00, 0xAA, 0xBB});
  ASSERT_TRUE(content);
  EXPECT_EQ(content->attributes, 7u);
  EXPECT_EQ(content->data, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(FormatEfivarfsContent(0x27, Bytes{1}), (Bytes{0x27, 0, 0, 0, 1}));
  EXPECT_FALSE(ParseEfivarfsContent(Bytes{7, 0, 0}));           // no room for the attributes
  EXPECT_FALSE(ParseEfivarfsContent(Bytes{0x05, 0, 0, 0}));     // runtime without boot services
  EXPECT_FALSE(ParseEfivarfsContent(Bytes{0x07, 0x10, 0, 0}));  // an undefined bit
  EXPECT_TRUE(ParseEfivarfsContent(Bytes{0x27, 0, 0, 0}));      // authenticated, empty
}

TEST(EfivarfsDirectory, MatchesAHandWrittenDump) {
  const fs::path dir = FreshDir("simdata_handwritten");
  const std::string bootFile = std::string("Boot0001-") + kGlobalText;
  // Four attribute bytes followed by six bytes of data, which is why the data check below starts
  // at offset 4.
  const Bytes bootBytes = {0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2C, 0x00};
  WriteFile(dir / bootFile, bootBytes);
  // Attributes 0x06 lack the non-volatile bit. Such a variable loads like the others, but is saved
  // only when includeVolatile is true.
  WriteFile(dir / (std::string("SecureBoot-") + kGlobalText), Bytes{0x06, 0, 0, 0, 0x01});

  VariableStore store;
  EfivarfsResult loaded = store.LoadFromDirectory(dir.string());
  ASSERT_TRUE(loaded.ok) << (loaded.errors.empty() ? "" : loaded.errors[0]);
  EXPECT_EQ(loaded.count, 2u);
  const Variable *boot = store.Find(u"Boot0001", kGlobal);
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->attributes, 7u);
  EXPECT_EQ(boot->data, Bytes(bootBytes.begin() + 4, bootBytes.end()));
  ASSERT_NE(store.Find(u"SecureBoot", kGlobal), nullptr);

  const fs::path out = FreshDir("simdata_handwritten_out");
  EfivarfsResult saved = store.SaveToDirectory(out.string(), /*includeVolatile*/ true);
  ASSERT_TRUE(saved.ok);
  EXPECT_EQ(saved.count, 2u);
  EXPECT_EQ(ReadFile(out / bootFile), bootBytes);
  EXPECT_EQ(ReadFile(out / (std::string("SecureBoot-") + kGlobalText)), (Bytes{0x06, 0, 0, 0, 0x01}));
}

TEST(EfivarfsDirectory, RoundTripKeepsEveryVariableExactly) {
  VariableStore store;
  // The set covers a large value, a name outside ASCII, empty data, authenticated attributes and a
  // volatile variable, which are the cases a round trip could lose.
  store.Put(u"Setup", kVendor, 0x07, Bytes(2722, 0x5A));
  store.Put(u"Caf\u00e9-\U0001F600", kVendor, 0x03, Bytes{1, 2, 3});
  store.Put(u"Empty", kGlobal, 0x07, Bytes{});
  store.Put(u"db", kGlobal, 0x27, Bytes{9, 9});
  store.Put(u"Volatile", kGlobal, 0x06, Bytes{4});

  const fs::path dir = FreshDir("simdata_roundtrip");
  EfivarfsResult saved = store.SaveToDirectory(dir.string());
  ASSERT_TRUE(saved.ok);
  EXPECT_EQ(saved.count, 4u);  // the volatile one stays out

  VariableStore loaded;
  ASSERT_TRUE(loaded.LoadFromDirectory(dir.string()).ok);
  EXPECT_EQ(loaded.All().size(), 4u);
  // Goes through the original store, so a variable lost on the way is noticed; the count above
  // catches extra ones.
  for (const Variable &v : store.All()) {
    const Variable *back = loaded.Find(v.name, v.guid);
    if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE)) {
      EXPECT_EQ(back, nullptr);
      continue;
    }
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->attributes, v.attributes);
    EXPECT_EQ(back->data, v.data);
  }

  // Saving again after a deletion removes that file and leaves files that are not ours.
  WriteFile(dir / "README", Bytes{'h', 'i'});
  // At the second save the store holds neither Runtime nor Empty. The file of Empty has attributes
  // 0x07 and is deleted, while this one has 0x06 and must stay.
  WriteFile(dir / (std::string("Runtime-") + kGlobalText), Bytes{0x06, 0, 0, 0, 1});
  store.Erase(u"Empty", kGlobal);
  ASSERT_TRUE(store.SaveToDirectory(dir.string()).ok);
  EXPECT_FALSE(fs::exists(dir / (std::string("Empty-") + kGlobalText)));
  EXPECT_TRUE(fs::exists(dir / "README"));
  EXPECT_TRUE(fs::exists(dir / (std::string("Runtime-") + kGlobalText)));  // volatile, not saved: kept
}

TEST(EfivarfsDirectory, RefusesAnyBadFileAndLoadsNothing) {
  // Each case puts one kind of bad entry beside a good file, and loading is all or nothing.
  struct Case {
    const char *what;
    std::function<void(const fs::path &)> make;
  } cases[] = {
      {"name without GUID",
       [](const fs::path &d) {
         WriteFile(d / "NoGuid", Bytes{7, 0, 0, 0});
       }},
      {"short content", [](const fs::path &d) { WriteFile(d / (std::string("Short-") + kGlobalText), Bytes{7}); }},
      {"bad attributes",
       [](const fs::path &d) {
         // 0x04 is runtime access without boot service access, which the content parser refuses.
         WriteFile(d / (std::string("Bad-") + kGlobalText), Bytes{0x04, 0, 0, 0});
       }},
      {"a subdirectory", [](const fs::path &d) { fs::create_directory(d / (std::string("Dir-") + kGlobalText)); }},
      {"a symbolic link",
       [](const fs::path &d) { fs::create_symlink("/etc/hostname", d / (std::string("Link-") + kGlobalText)); }},
      {"the same variable twice",
       [](const fs::path &d) {
         // The two file names differ only in the case of the GUID, so they are separate files on a
         // case-sensitive file system but name the same variable once parsed.
         WriteFile(d / "Twice-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", Bytes{7, 0, 0, 0});
         WriteFile(d / (std::string("Twice-") + kGlobalText), Bytes{7, 0, 0, 0});
       }},
  };
  for (const Case &c : cases) {
    const fs::path dir = FreshDir("simdata_bad");
    // This file would load by itself, so its absence from the store shows that the whole load was
    // refused.
    WriteFile(dir / (std::string("Good-") + kGlobalText), Bytes{7, 0, 0, 0, 1});
    c.make(dir);
    VariableStore store;
    // Already in the store before the load, to show that a failed load neither clears nor replaces
    // what was there.
    store.Put(u"Before", kVendor, 7, Bytes{1});
    EfivarfsResult result = store.LoadFromDirectory(dir.string());
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ(result.errors.size(), 1u) << c.what;
    EXPECT_EQ(store.All().size(), 1u) << c.what;  // nothing loaded, nothing lost
    EXPECT_NE(store.Find(u"Before", kVendor), nullptr) << c.what;
  }
  // Only the parent is created. A directory that does not exist must be an error, not an empty
  // store.
  VariableStore store;
  EXPECT_FALSE(store.LoadFromDirectory((FreshDir("parent") / "simdata_missing").string()).ok);
}

TEST(EfivarfsDirectory, SkipsATemporaryFileLeftByAPowerCut) {
  const fs::path dir = FreshDir("simdata_leftover");
  WriteFile(dir / (std::string("Setup-") + kGlobalText), Bytes{7, 0, 0, 0, 1});
  // The name ends in a valid GUID and the content is too short for the attributes, so without the
  // special prefix this file would make the whole load fail.
  WriteFile(dir / (std::string(".dxesim-tmp-Setup-") + kGlobalText), Bytes{7, 0});  // half written
  VariableStore store;
  ASSERT_TRUE(store.LoadFromDirectory(dir.string()).ok);
  EXPECT_EQ(store.Find(u"Setup", kGlobal)->data, Bytes{1});
}

}  // namespace
}  // namespace sim
