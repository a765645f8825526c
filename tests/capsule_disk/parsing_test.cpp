// The pure parts of the disk step: listing order, directory entry checks, the CapsuleLast
// number and boot option parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capsule_update/boot_file_system.h"
#include "capsule_update/capsule_backup.h"
#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_on_disk.h"
#include "capsule_update/capsule_result.h"
#include "sim/devices/disk/boot_options.h"
#include "tests/capsule_disk/fixtures.h"
#include "tests/support/print.h"

namespace {

using capsule_disk_test::MakeEntry;

// The comparison takes pointers to array elements that are themselves entry pointers, as a sort
// over a pointer array passes them, hence the address of pa and pb. Both byte vectors must stay
// alive until it returns.
INTN Compare(const std::u16string &a, uint64_t attrA, const std::u16string &b, uint64_t attrB) {
  auto entryA = MakeEntry(a, attrA);
  auto entryB = MakeEntry(b, attrB);
  const EFI_FILE_INFO *pa = reinterpret_cast<const EFI_FILE_INFO *>(entryA.data());
  const EFI_FILE_INFO *pb = reinterpret_cast<const EFI_FILE_INFO *>(entryB.data());
  return CompareDirectoryEntries(&pa, &pb);
}

// Names compare by folded base name first, padded with spaces, then by extension. In "A.CAP"
// against "AB.CAP" the padding space (0x20) meets "B" (0x42), so "A.CAP" comes first. "A10"
// precedes "A9" because "1" is below "9". "A.B.CAP" has the base "A.B" and "A.B" the base "A", so
// a full stop (0x2E) meets a space and the first name sorts later.
TEST(ListingOrder, PairsCompareAsTheDiskStepSortsThem) {
  constexpr uint64_t kFile = EFI_FILE_ARCHIVE;
  constexpr uint64_t kDir = EFI_FILE_DIRECTORY;
  struct Case {
    std::u16string a;
    uint64_t attrA;
    std::u16string b;
    uint64_t attrB;
    int expected;  // sign
  } cases[] = {
      {u"..", kDir, u"SUB", kDir, -1},
      {u"ZZZ", kFile, u"..", kDir, 1},
      {u"SUB", kDir, u"A", kFile, -1},  // directories before files
      {u"A", kFile, u"A.BIN", kFile, -1},
      {u"A.BIN", kFile, u"A", kFile, 1},
      {u"A.BIN", kFile, u"A.CAP", kFile, -1},
      {u"A.CAP", kFile, u"b.cap", kFile, -1},     // case folded
      {u"A10.CAP", kFile, u"A9.CAP", kFile, -1},  // no numeric order
      {u"A.CAP", kFile, u"AB.CAP", kFile, -1},    // base padded with a space
      {u"AB.CAP", kFile, u"A.CAP", kFile, 1},
      {u"\u00e9.cap", kFile, u"\u00c9.CAP", kFile, 0},   // Latin-1 letters fold
      {u"\u00ff.cap", kFile, u"\u0178.cap", kFile, -1},  // U+00FF does not
      {u"\u00f7", kFile, u"\u00d7", kFile, 1},           // U+00F7 is no letter
      {u"A.B.CAP", kFile, u"A.B", kFile, 1},             // last full stop separates
      {u".abc", kFile, u"A", kFile, -1},                 // leading full stop: no extension
      {u"NAME  ", kFile, u"name", kFile, 0},             // trailing spaces are padding
      {u"A", kFile, u"A ", kFile, 0},
  };
  for (const Case &c : cases) {
    INTN result = Compare(c.a, c.attrA, c.b, c.attrB);
    // Only the sign is checked, so the comparison may return a difference of any size.
    int sign = result < 0 ? -1 : result > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << dxe_test::Narrow(c.a) << " vs " << dxe_test::Narrow(c.b);
  }
}

// Folding subtracts 0x20, so the values next to the letter ranges matter. "{" directly follows "z"
// and would turn into "[". U+00F7 would become the multiplication sign U+00D7, and U+00FF would
// become U+00DF, a different letter. U+0101 has a capital, but lies outside Latin-1.
TEST(ListingOrder, FoldToUpperMapsAsciiAndLatin1LettersOnly) {
  EXPECT_EQ(FoldToUpper(u'a'), u'A');
  EXPECT_EQ(FoldToUpper(u'z'), u'Z');
  EXPECT_EQ(FoldToUpper(u'{'), u'{');
  EXPECT_EQ(FoldToUpper(0x00E0), 0x00C0);
  EXPECT_EQ(FoldToUpper(0x00FE), 0x00DE);
  EXPECT_EQ(FoldToUpper(0x00F7), 0x00F7);
  EXPECT_EQ(FoldToUpper(0x00FF), 0x00FF);
  EXPECT_EQ(FoldToUpper(0x0101), 0x0101);
}

// MakeEntry sizes the record exactly, so taking one byte off the buffer length is enough to put
// Size out of bounds.
TEST(DirectoryEntry, SizeAndNameMustLieWithinTheRecord) {
  auto good = MakeEntry(u"A.CAP", EFI_FILE_ARCHIVE);
  const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(good.data());
  EXPECT_TRUE(IsDirectoryEntryValid(info, good.size()));
  EXPECT_FALSE(IsDirectoryEntryValid(info, good.size() - 1));  // Size beyond the buffer

  auto small = good;
  // Size is the first field, so the copy to the start of the buffer overwrites it. Eight bytes
  // below the fixed header, it cannot even cover the fields before the name.
  uint64_t tooSmall = SIZE_OF_EFI_FILE_INFO - 8;
  std::memcpy(small.data(), &tooSmall, sizeof(tooSmall));
  EXPECT_FALSE(IsDirectoryEntryValid(reinterpret_cast<const EFI_FILE_INFO *>(small.data()), small.size()));

  // The NUL is cut off by Size although the buffer goes on.
  auto unterminated = good;
  // Five characters of two bytes each cover "A.CAP" without its NUL; the intact record is two
  // bytes longer.
  uint64_t cut = SIZE_OF_EFI_FILE_INFO + 2 * 5;
  std::memcpy(unterminated.data(), &cut, sizeof(cut));
  EXPECT_FALSE(
      IsDirectoryEntryValid(reinterpret_cast<const EFI_FILE_INFO *>(unterminated.data()), unterminated.size()));
}

TEST(DirectoryEntry, OnlyPlainNamesAreOpened) {
  EXPECT_TRUE(IsPlainFileName(u"A.CAP"));
  EXPECT_TRUE(IsPlainFileName(u"...x"));
  // The dot names stand for directories, and a name with a separator could lead out of the
  // directory being listed. "...x" passes above because only the exact names "." and ".." are
  // special.
  for (const CHAR16 *name : {u"", u".", u"..", u"..\\CapUptBkTemp", u"\\EFI\\Boot\\bootx64.efi", u"a/b"}) {
    EXPECT_FALSE(IsPlainFileName(name));
  }
}

std::vector<uint8_t> Utf16Bytes(const std::u16string &text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// The next index is the hex number behind the prefix plus one: 0063 is 99 and gives 100, while
// 0064 is already 100 and starts over at 0. Text without usable digits reads as 0 and gives 1, but
// a value longer than a record name gives 0.
TEST(CapsuleLast, NextIndexFollowsTheHexRules) {
  struct Case {
    std::vector<uint8_t> value;
    UINTN expected;
  } cases[] = {
      {Utf16Bytes(u"Capsule0005"), 6},
      {Utf16Bytes(u"Capsule0063"), 100},
      {Utf16Bytes(u"Capsule0064"), 0},
      {Utf16Bytes(u"CapsuleFFFF"), 0},
      {Utf16Bytes(u"Capsule00x5"), 6},  // "x" skipped behind a zero
      {Utf16Bytes(u"Capsule  x5"), 1},  // but not behind anything else
      {Utf16Bytes(u"Capsule0x0A"), 11},
      {Utf16Bytes(u"Capsule  0B"), 12},  // leading spaces skipped
      {Utf16Bytes(u"CapsuleZZZZ"), 1},   // no digits: 0
      {Utf16Bytes(u"Capsule"), 1},
      {Utf16Bytes(u"Cap"), 1},  // nothing behind the prefix
      {{}, 1},
      {Utf16Bytes(u"Capsule00055"), 0},  // longer than a record name
  };
  for (const Case &c : cases) {
    // For the empty value data() may be null, so the parser must not read through the pointer when
    // the size is 0.
    EXPECT_EQ(NextCapsuleResultIndex(c.value.data(), c.value.size()), c.expected) << c.value.size();
  }
  // Odd length: the half character is dropped.
  auto odd = Utf16Bytes(u"Capsule0015");
  // 21 bytes hold ten whole characters, "Capsule001", so the number is 1 and the next index 2. The
  // full name would give 0x15 + 1 = 22.
  EXPECT_EQ(NextCapsuleResultIndex(odd.data(), odd.size() - 1), 2u);
}

TEST(BootOption, FilePathIsFoundOnlyInWellFormedOptions) {
  sim::DevicePathBuilder path;
  path.PciRoot().Pci(0x17, 0).Sata(0);
  std::vector<uint8_t> pathBytes = path.Build();
  std::vector<uint8_t> option = sim::MakeLoadOption(u"Disk", pathBytes);
  const EFI_DEVICE_PATH_PROTOCOL *found = nullptr;
  UINTN size = 0;
  // This has to be an ASSERT: after a failure found could still be null, and the memcmp below
  // would read through it.
  ASSERT_EQ(GetBootOptionFilePath(option.data(), option.size(), &found, &size), EFI_SUCCESS);
  EXPECT_EQ(size, pathBytes.size());
  EXPECT_EQ(std::memcmp(found, pathBytes.data(), size), 0);

  const uint8_t body[8] = {};
  // A device path node starts with a 4-byte header that includes its length. Lengths 0 and 3 are
  // shorter than that header, and 0 would keep a walk on the same node forever; 0x4000 runs far
  // past the 8-byte body. The header-only options end before any description, the 3-byte one even
  // inside the fixed fields.
  std::vector<std::vector<uint8_t>> malformed = {
      sim::MakeLoadOptionUnterminated(u"Windows Boot Manager"),
      sim::MakeLoadOptionTruncatedPath(u"Disk", pathBytes, pathBytes.size() - 6),
      sim::MakeLoadOptionHeaderOnly(6),
      sim::MakeLoadOptionHeaderOnly(3),
      sim::MakeLoadOption(u"Disk", {}),  // no path at all
      sim::MakeLoadOption(u"Disk", sim::DevicePathBuilder().RawNode(4, 1, 0, body).Build()),
      sim::MakeLoadOption(u"Disk", sim::DevicePathBuilder().RawNode(4, 1, 3, body).Build()),
      sim::MakeLoadOption(u"Disk", sim::DevicePathBuilder().RawNode(4, 1, 0x4000, body).Build()),
      sim::MakeLoadOption(u"Disk", sim::DevicePathBuilder().PciRoot().Build(false)),  // no end node
  };
  for (size_t i = 0; i < malformed.size(); ++i) {
    // The exact error code is left open; the printed number is the position in the list above.
    EXPECT_NE(GetBootOptionFilePath(malformed[i].data(), malformed[i].size(), &found, &size), EFI_SUCCESS) << i;
  }
}

TEST(Backup, OnlyWholeCapsulesCountAsComplete) {
  std::vector<uint8_t> capsule(100, 0);
  // CapsuleImageSize sits at offset 24 of the 28-byte capsule header, behind the GUID, HeaderSize
  // and Flags. Those stay zero here, so the verdict must rest on this field and the byte count
  // alone.
  auto setImageSize = [&](uint32_t size) { std::memcpy(capsule.data() + 24, &size, 4); };
  setImageSize(100);
  EXPECT_TRUE(IsCapsuleBackupComplete(capsule.data(), 100));
  EXPECT_TRUE(IsCapsuleBackupComplete(capsule.data(), 100 + 0));
  EXPECT_FALSE(IsCapsuleBackupComplete(capsule.data(), 99));  // cut short
  // With 27 bytes the last byte of the size field at offsets 24 to 27 is missing, so the claimed
  // size cannot be read.
  EXPECT_FALSE(IsCapsuleBackupComplete(capsule.data(), 27));  // not even a header
  setImageSize(60);
  EXPECT_TRUE(IsCapsuleBackupComplete(capsule.data(), 100));  // an old tail behind it
  // A claim of 20 fits into the 100 bytes, so this case needs its own lower bound of 28.
  setImageSize(20);
  EXPECT_FALSE(IsCapsuleBackupComplete(capsule.data(), 100));  // smaller than its header
}

}  // namespace
