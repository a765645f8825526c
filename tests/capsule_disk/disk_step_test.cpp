// The capsule-on-disk step on a booted machine: what is listed, applied, deleted and kept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capsule_update/boot_file_system.h"
#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_on_disk.h"
#include "common/lib/memory_allocation.h"
#include "tests/capsule_disk/fixtures.h"

namespace {

using namespace capsule_disk_test;

constexpr EFI_GUID kFlashUpdateImageNameGuid = {
    0xa4ea2f68, 0x5778, 0x40aa, {0xb1, 0xd7, 0x60, 0x0e, 0x6e, 0x16, 0xb3, 0xcc}};

// Grows the content past what its header declares, with bytes that are not zero.
std::vector<uint8_t> Padded(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size, 0x5A);
  return bytes;
}

// Reads the variable as a little-endian number of up to 8 bytes; a shorter one is extended with
// zeros, so 05 00 00 00 reads as 5.
uint64_t OsIndications(DiskCapsuleMachine &m, uint32_t *attributes = nullptr) {
  const sim::Variable *v = m.Machine().Variables().Find(u"OsIndications", kTestGlobalVariableGuid);
  // All ones stands for a missing variable, and `attributes` is then left as it was.
  if (v == nullptr) return ~0ull;
  if (attributes) *attributes = v->attributes;
  uint64_t value = 0;
  std::memcpy(&value, v->data.data(), std::min<size_t>(8, v->data.size()));
  return value;
}

// Looks at the directory twice: first through the listing alone, then through a full processing
// boot that applies and deletes the files.
TEST(DiskStep, ExampleDirectoryIsListedAndHandledInOrder) {
  DiskCapsuleMachine m;
  m.Fs().AddDirectory(u"\\EFI\\UpdateCapsule\\SUB");
  // The files are added out of name order, so the expected order can only come from sorting. A is
  // also the beginning of two other names and has no extension.
  for (const char16_t *name : {u"b.cap", u"A.CAP", u"A", u"A.BIN"}) {
    m.Fs().AddFile(std::u16string(u"\\EFI\\UpdateCapsule\\") + name, FmpCapsule({ImageTypeA()}));
  }
  m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\HIDDEN.CAP", FmpCapsule({ImageTypeA()}), EFI_FILE_ARCHIVE | EFI_FILE_HIDDEN);

  std::vector<std::u16string> listed;
  m.BootAndRun([&] {
    EFI_FILE_PROTOCOL *root = nullptr;
    EFI_FILE_PROTOCOL *dir = nullptr;
    ASSERT_EQ(OpenFileSystemRoot(m.Disk().PartitionHandle(1), &root), EFI_SUCCESS);
    ASSERT_EQ(root->Open(root, &dir, const_cast<CHAR16 *>(u"\\EFI\\UpdateCapsule"), EFI_FILE_MODE_READ, 0),
              EFI_SUCCESS);
    EFI_FILE_INFO **listing = ListCapsuleDirectory(dir);
    ASSERT_NE(listing, nullptr);
    // The listing is an array of pointers ended by a null one. The entries and the array are
    // separate pool buffers, and the caller frees both.
    for (size_t i = 0; listing[i] != nullptr; ++i) {
      listed.push_back(listing[i]->FileName);
      FreePool(listing[i]);
    }
    FreePool(listing);
    (void)dir->Close(dir);
    (void)root->Close(root);
  });
  // Directories come before files and a name comes before longer names that begin with it. The
  // hidden file is left out, while the parent entry is listed and has to be skipped when the
  // entries are processed.
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"..", u"SUB", u"A", u"A.BIN", u"A.CAP", u"b.cap"}));

  m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
  sim::Boot &boot = m.BootAndProcess();
  EXPECT_FALSE(boot.Ended());  // capsule files are applied without a reset
  std::vector<std::u16string> handled;
  // Each record carries the name of its file, so reading the records by index gives the order of
  // handling. The two directory entries leave none.
  for (unsigned index : m.RecordIndexes()) handled.push_back(m.Record(index)->fileName);
  EXPECT_EQ(handled, (std::vector<std::u16string>{u"A", u"A.BIN", u"A.CAP", u"b.cap"}));
  EXPECT_EQ(m.FmpA().Records().size(), 4u);
  for (const char16_t *name : {u"b.cap", u"A.CAP", u"A", u"A.BIN"}) {
    EXPECT_FALSE(m.Fs().Exists(std::u16string(u"\\EFI\\UpdateCapsule\\") + name));
  }
  EXPECT_TRUE(m.Fs().Exists(u"\\EFI\\UpdateCapsule\\SUB"));
  EXPECT_TRUE(m.Fs().Exists(u"\\EFI\\UpdateCapsule\\HIDDEN.CAP"));
  EXPECT_EQ(boot.LeakReport(), "");
}

TEST(DiskStep, FilesWhoseSizeDisagreesWithTheirHeaderAreDeletedUnapplied) {
  DiskCapsuleMachine m;
  const EFI_GUID fmp = sim::capsule_guids::kFmpCapsule;
  // The first file declares 700 bytes and has 600, the second has one byte more than it declares,
  // and the third is too short to hold a 28-byte header at all.
  struct Case {
    const char16_t *name;
    std::vector<uint8_t> content;
  } cases[] = {
      {u"SHORT.CAP", Padded(sim::BuildCapsuleHeader(fmp, 28, 0, 700), 600)},
      {u"LONG.CAP", Padded(FmpCapsule({ImageTypeA()}), FmpCapsule({ImageTypeA()}).size() + 1)},
      {u"TINY.CAP", std::vector<uint8_t>(10, 0)},
  };
  for (const Case &c : cases) m.Fs().AddFile(std::u16string(u"\\EFI\\UpdateCapsule\\") + c.name, c.content);
  m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
  m.BootAndProcess();
  for (const Case &c : cases) EXPECT_FALSE(m.Fs().Exists(std::u16string(u"\\EFI\\UpdateCapsule\\") + c.name));
  // Deleting such a file leaves no record, so an empty index list shows that none got as far as
  // being processed.
  EXPECT_TRUE(m.RecordIndexes().empty());
  EXPECT_TRUE(m.FmpA().Records().empty());
}

// Read-only and reserved files are neither applied nor deleted, in every run.
TEST(DiskStep, ReadOnlyCapsuleFileIsNeverAppliedNorDeleted) {
  for (uint64_t attribute : {EFI_FILE_READ_ONLY, EFI_FILE_RESERVED}) {
    SCOPED_TRACE(attribute);
    DiskCapsuleMachine m;
    m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\RO.CAP", FmpCapsule({ImageTypeA()}), EFI_FILE_ARCHIVE | attribute);
    // The second run shows that a file passed over once is not picked up or removed later.
    for (int run = 0; run < 2; ++run) {
      // A run consumes the request bit, so it is set again each time.
      m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
      m.BootAndProcess();
      EXPECT_TRUE(m.Fs().Exists(u"\\EFI\\UpdateCapsule\\RO.CAP"));
    }
    EXPECT_TRUE(m.FmpA().Records().empty());
    EXPECT_TRUE(m.RecordIndexes().empty());
  }
}

TEST(DiskStep, FileCapsuleBitIsConsumedBeforeAnyFileIsApplied) {
  DiskCapsuleMachine m;
  m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\A.CAP", FmpCapsule({ImageTypeA()}));
  // 0x5 is the file capsule bit 0x4 together with another bit, 0x1, which must survive: 0x5
  // without 0x4 leaves 0x1. The three attributes add up to 7 and must come back unchanged.
  m.PutOsIndications(0x5, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  uint64_t duringUpdate = 0;
  // Read while the image is being set: if the bit were still there, a reset during the update
  // would start the step again.
  m.FmpA().SetEnterHook([&](const sim::SetImageRecord &) { duringUpdate = OsIndications(m); });
  m.BootAndProcess();
  uint32_t attributes = 0;
  EXPECT_EQ(OsIndications(m, &attributes), 0x1u);
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(duringUpdate, 0x1u);
  EXPECT_EQ(m.FmpA().Records().size(), 1u);

  // Without the bit the directory is not looked at.
  m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\B.CAP", FmpCapsule({ImageTypeA()}));
  // The variable still holds 0x1 from the boot before, so it exists but asks for nothing here.
  m.BootAndProcess();
  EXPECT_TRUE(m.Fs().Exists(u"\\EFI\\UpdateCapsule\\B.CAP"));
  EXPECT_EQ(m.FmpA().Records().size(), 1u);
}

// The request is consumed before any file is touched; when it cannot be consumed nothing
// is touched. A shorter OsIndications goes back at its own size.
TEST(DiskStep, OsIndicationsIsWrittenBackAsItWasOrStopsTheStep) {
  struct Case {
    const char *name;
    std::vector<uint8_t> value;
    bool writeFails;
    bool applied;
  };
  // The shorter values show that the bit is found in the first byte whatever the length. Nine
  // bytes are more than the 64-bit value can have, so the step stops there and leaves both the
  // variable and the file alone.
  const Case cases[] = {
      {"write fails", {0x04, 0, 0, 0, 0, 0, 0, 0x80}, true, false},
      {"4 bytes", {0x05, 0, 0, 0}, false, true},
      {"1 byte", {0x04}, false, true},
      {"9 bytes", {0x04, 0, 0, 0, 0, 0, 0, 0, 0}, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DiskCapsuleMachine m;
    m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\A.CAP", FmpCapsule({ImageTypeA()}));
    m.Machine().Variables().Put(u"OsIndications", kTestGlobalVariableGuid, 7, c.value);
    if (c.writeFails) {
      m.Machine().Variables().InjectSetFault({EFI_WRITE_PROTECTED, 0, false, std::u16string(u"OsIndications")});
    }
    m.BootAndProcess();
    EXPECT_EQ(m.Fs().Exists(u"\\EFI\\UpdateCapsule\\A.CAP"), !c.applied);
    EXPECT_EQ(m.FmpA().Records().size(), c.applied ? 1u : 0u);
    const sim::Variable *after = m.Machine().Variables().Find(u"OsIndications", kTestGlobalVariableGuid);
    ASSERT_NE(after, nullptr);
    std::vector<uint8_t> expected = c.value;
    // Only the first byte may differ. Comparing whole vectors also checks the length, so 05 00 00
    // 00 must become 01 00 00 00 and not grow to 8 bytes.
    if (c.applied) expected[0] &= static_cast<uint8_t>(~EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
    EXPECT_EQ(after->data, expected);
  }
}

// More files than the listing first holds (100): it grows, and every file is handled in
// name order.
TEST(DiskStep, ListingGrowsPastItsFirstHundredEntries) {
  DiskCapsuleMachine m;
  constexpr unsigned kFiles = 160;
  for (unsigned i = 0; i < kFiles; ++i) {
    std::u16string text = u"\\EFI\\UpdateCapsule\\F";
    // Starting at 1000 gives every name four digits, F1000 to F1159, so name order and number
    // order agree; with F2 and F10 they would not.
    for (char d : std::to_string(1000 + i)) text += static_cast<char16_t>(d);
    // Even numbers go to one device and odd ones to the other, and the seed makes each image tell
    // which file it came from.
    m.Fs().AddFile(text + u".CAP", FmpCapsule({i % 2 ? ImageTypeB() : ImageTypeA()}, 32, static_cast<uint8_t>(i)));
  }
  m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
  // The order is collected through the hooks because the records keep only the newest 101 of the
  // 160 files. Both devices write to the same vector, which shows the order across them.
  std::vector<uint8_t> seeds;
  auto note = [&](const sim::SetImageRecord &record) { seeds.push_back(record.image.at(0)); };
  m.FmpA().SetEnterHook(note);
  m.FmpB().SetEnterHook(note);
  sim::Boot &boot = m.BootAndProcess();
  EXPECT_FALSE(boot.Ended());
  ASSERT_EQ(seeds.size(), kFiles);
  for (unsigned i = 0; i < kFiles; ++i) EXPECT_EQ(seeds[i], PayloadImage(32, static_cast<uint8_t>(i), 0).at(0)) << i;
  EXPECT_EQ(m.RecordIndexes().size(), 101u);  // the ring holds the newest 101
  for (unsigned i = 0; i < kFiles; ++i) {
    std::u16string text = u"\\EFI\\UpdateCapsule\\F";
    for (char d : std::to_string(1000 + i)) text += static_cast<char16_t>(d);
    EXPECT_FALSE(m.Fs().Exists(text + u".CAP")) << i;
  }
}

// Two flash image files are present, but only the last in name order is named in the variable.
// Neither is applied or deleted in this boot.
TEST(DiskStep, LastFlashImageFileIsHandedOverAndBothStay) {
  DiskCapsuleMachine m;
  std::vector<uint8_t> body(4096, 0xF1);
  m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\F1.CAP", sim::BuildFlashImageCapsule(body, 0));
  m.Fs().AddFile(u"\\EFI\\UpdateCapsule\\F2.CAP", sim::BuildFlashImageCapsule(body, 1));
  m.PutOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
  sim::Boot &boot = m.BootAndProcess();

  EXPECT_TRUE(m.Fs().Exists(u"\\EFI\\UpdateCapsule\\F1.CAP"));
  EXPECT_TRUE(m.Fs().Exists(u"\\EFI\\UpdateCapsule\\F2.CAP"));
  auto record = m.Variable(u"FlashUpdateImageName", kFlashUpdateImageNameGuid);
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->size(), 560u);
  // The path starts at byte 42 of the record and is written with forward slashes and no leading
  // one, unlike the paths the files were added under.
  std::u16string path(reinterpret_cast<const char16_t *>(record->data() + 42));
  EXPECT_EQ(path, u"EFI/UpdateCapsule/F2.CAP");
  ASSERT_TRUE(boot.Reset().has_value());
  // Files applied in place end without a reset; a handed-over flash image needs one, and it has to
  // be warm.
  EXPECT_EQ(boot.Reset()->type, EfiResetWarm);
  EXPECT_TRUE(m.FmpA().Records().empty());
}

// ---- A directory whose volume hands out hostile entries.
struct FakeDirectory {
  // The tests fill in only Read and Open; all other function pointers stay null.
  EFI_FILE_PROTOCOL protocol{};
  std::vector<std::vector<uint8_t>> entries;
  // Index of the entry the next read returns; it moves on only after a successful read.
  size_t next = 0;
  bool endless = false;  // repeat the last entry for ever
  std::vector<std::u16string> opened;
};
// FakeRead and FakeOpen ignore their protocol argument and use this pointer. Each test sets it
// before the boot and clears it before its own FakeDirectory goes out of scope.
FakeDirectory *gFake = nullptr;

// Behaves like a directory read: success with a size of 0 marks the end, and each successful call
// returns one entry.
EFI_STATUS EFIAPI FakeRead(EFI_FILE_PROTOCOL *, UINTN *size, VOID *buffer) {
  if (gFake->next >= gFake->entries.size()) {
    if (!gFake->endless || gFake->entries.empty()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    // Steps back to the last entry, so an endless directory never reports its end.
    gFake->next = gFake->entries.size() - 1;
  }
  const std::vector<uint8_t> &entry = gFake->entries[gFake->next];
  if (*size < entry.size()) {
    *size = entry.size();
    // The needed size is returned and the position stays, so a retry with a larger buffer gets the
    // same entry.
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, entry.data(), entry.size());
  *size = entry.size();
  ++gFake->next;
  return EFI_SUCCESS;
}

// Notes the name and refuses, so that processing a file ends at the attempt to open it.
EFI_STATUS EFIAPI FakeOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *name, UINT64, UINT64) {
  gFake->opened.push_back(name);
  return EFI_NOT_FOUND;
}

// Mixes malformed entries with well-formed ones that carry dangerous names. The listing has to
// drop the first kind, and the file step has to turn away the second before calling Open.
TEST(DiskStep, HostileDirectoryEntriesAreDroppedAndNeverOpened) {
  DiskCapsuleMachine m;
  FakeDirectory fake;
  fake.protocol.Read = FakeRead;
  fake.protocol.Open = FakeOpen;
  gFake = &fake;

  std::vector<uint8_t> sizeTooSmall = MakeEntry(u"SMALL.CAP", EFI_FILE_ARCHIVE, 100);
  // Size is the first field of the entry, so overwriting the first 8 bytes changes it. 40 is less
  // than the 80 bytes in front of the name.
  uint64_t small = 40;
  std::memcpy(sizeTooSmall.data(), &small, 8);
  std::vector<uint8_t> unterminated = MakeEntry(u"UNTERMINATED.CAP", EFI_FILE_ARCHIVE, 100);
  // The last two bytes are the name's terminator; a nonzero low byte turns it into one more
  // character.
  unterminated[unterminated.size() - 2] = 'X';  // no NUL anywhere within Size
  std::vector<uint8_t> sizeBeyondRead = MakeEntry(u"BEYOND.CAP", EFI_FILE_ARCHIVE, 100);
  // The entry claims 64 bytes more than the read delivers, so believing it would lead past the
  // data.
  uint64_t beyond = sizeBeyondRead.size() + 64;
  std::memcpy(sizeBeyondRead.data(), &beyond, 8);
  std::vector<uint8_t> nameCut = MakeEntry(u"CUT.CAP", EFI_FILE_ARCHIVE, 100);
  // Size ends after two characters of the name, though the terminator is present in the bytes that
  // were read.
  uint64_t cut = SIZE_OF_EFI_FILE_INFO + 4;  // FileName's NUL lies behind Size
  std::memcpy(nameCut.data(), &cut, 8);
  fake.entries = {MakeEntry(u"A.CAP", EFI_FILE_ARCHIVE, 100),
                  sizeTooSmall,
                  unterminated,
                  sizeBeyondRead,
                  nameCut,
                  MakeEntry(u"..\\CapUptBkTemp", EFI_FILE_ARCHIVE, 100),
                  MakeEntry(u"..", EFI_FILE_ARCHIVE, 100)};

  std::vector<std::u16string> listed;
  sim::Boot &boot = m.BootAndRun([&] {
    EFI_FILE_INFO **listing = ListCapsuleDirectory(&fake.protocol);
    ASSERT_NE(listing, nullptr);
    for (size_t i = 0; listing[i] != nullptr; ++i) {
      listed.push_back(listing[i]->FileName);
      // Every listed entry is offered for processing, so the names recorded by FakeOpen show which
      // ones were refused beforehand.
      ProcessCapsuleFile(&fake.protocol, listing[i]);
      FreePool(listing[i]);
    }
    FreePool(listing);
  });
  // Of seven entries the four malformed ones are gone. The two names with dots are well formed and
  // stay listed, in front of A.CAP because a dot sorts before letters.
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"..", u"..\\CapUptBkTemp", u"A.CAP"}));
  EXPECT_EQ(fake.opened, (std::vector<std::u16string>{u"A.CAP"}));
  EXPECT_EQ(boot.LeakReport(), "");
  gFake = nullptr;
}

TEST(DiskStep, DirectoryThatNeverEndsStillEndsTheListing) {
  DiskCapsuleMachine m;
  FakeDirectory fake;
  fake.protocol.Read = FakeRead;
  fake.protocol.Open = FakeOpen;
  fake.endless = true;
  // The entry is hidden and so never kept: a limit that counted only kept entries would not be
  // reached, and the reading itself has to be bounded.
  fake.entries = {MakeEntry(u"AGAIN.CAP", EFI_FILE_ARCHIVE | EFI_FILE_HIDDEN, 100)};
  gFake = &fake;
  bool returned = false;
  m.BootAndRun([&] {
    EFI_FILE_INFO **listing = ListCapsuleDirectory(&fake.protocol);
    ASSERT_NE(listing, nullptr);
    // A directory without usable entries gives an array holding just the end marker, not a null
    // pointer.
    EXPECT_EQ(listing[0], nullptr);
    FreePool(listing);
    // Reached only if the listing came back and the assertion above did not leave the boot body
    // early.
    returned = true;
  });
  EXPECT_TRUE(returned);
  EXPECT_LE(fake.next, size_t{CAPSULE_DIRECTORY_MAX_ENTRIES} + 1);
  gFake = nullptr;
}

}  // namespace
