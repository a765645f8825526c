/*
 * Checks the simulated file systems against the rules of the UEFI file protocol, mostly on a
 * volume in memory and once on a host directory. A test fills the volume directly, opens files
 * through the fixture's root handle, and then looks at the stored content from outside the
 * protocol. That second view matters where a call reports one thing and the volume holds another,
 * as with injected faults. Handle counts are compared too, because failed opens and deletes must
 * not leave handles behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/capsule_sim/fs_fixture.h"
#include "tests/scratch_dir.h"

using namespace capsule_sim_test;

namespace {
// The three mode combinations that Open accepts. OpenRules also tries write alone and read with
// create, which are refused.
constexpr UINT64 R = EFI_FILE_MODE_READ;
constexpr UINT64 RW = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 RWC = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

// Describes one fault for a kind of operation. The call number and the path keep their defaults; a
// test that needs a particular call or file sets them afterwards.
sim::FsFault Fault(sim::FsOp op, sim::FsFault::Kind kind, EFI_STATUS status = EFI_DEVICE_ERROR, size_t bytes = 0) {
  sim::FsFault f;
  f.op = op;
  f.kind = kind;
  f.status = status;
  f.bytes = bytes;
  return f;
}

// Gives the tests a normal file two directories deep, a read-only file and an empty directory.
// Missing parent directories are made along the way.
void Populate(sim::FileSystem &fs) {
  fs.AddFile(u"\\EFI\\UpdateCapsule\\A.CAP", Bytes(100));
  fs.AddFile(u"\\RO.TXT", Bytes(10), EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE);
  fs.AddDirectory(u"\\EMPTY");
}
}  // namespace

// Runs a table of names and modes against Open. The rows cover path handling, missing parents,
// read-only files, illegal modes and attributes, and characters that a name may not contain.
TEST(FileSystem, OpenRules) {
  struct Case {
    const char16_t *name;
    UINT64 mode;
    UINT64 attrs;
    EFI_STATUS expected;
  } cases[] = {
      {u"\\EFI\\UpdateCapsule\\A.CAP", R, 0, EFI_SUCCESS},
      {u"EFI\\UPDATECAPSULE\\a.cap", RW, 0, EFI_SUCCESS},  // names fold
      {u"\\EFI\\.\\UpdateCapsule\\..\\UpdateCapsule\\A.CAP", R, 0, EFI_SUCCESS},
      {u"\\..", R, 0, EFI_NOT_FOUND},  // above the root
      {u"\\MISSING", R, 0, EFI_NOT_FOUND},
      {u"\\NODIR\\NEW", RWC, 0, EFI_NOT_FOUND},
      {u"\\RO.TXT", R, 0, EFI_SUCCESS},
      {u"\\RO.TXT", RW, 0, EFI_ACCESS_DENIED},
      {u"\\A.CAP", EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER},
      {u"\\A.CAP", EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER},
      {u"\\NEW", RWC, 0x40, EFI_INVALID_PARAMETER},  // not a file attribute
      {u"\\BAD:NAME", RWC, 0, EFI_INVALID_PARAMETER},
      {u"\\a/b", RWC, 0, EFI_INVALID_PARAMETER},
      {u"\\NEW.BIN", RWC, 0, EFI_SUCCESS},
      {u"\\NEWDIR", RWC, EFI_FILE_DIRECTORY, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    // A fresh volume for each row, since the last rows create entries that later rows could
    // otherwise run into.
    sim::MemoryFileSystem fs;
    Populate(fs);
    FsFixture fx(fs);
    // Starts as null so that the check below can tell whether Open handed out a handle.
    EFI_FILE_PROTOCOL *f = nullptr;
    // Narrows the name one character at a time for the failure message, which is enough for the
    // ASCII names in the table.
    std::string label(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(fx.Open(c.name, c.mode, &f, c.attrs), c.expected) << label;
    if (f) {
      EXPECT_EQ(f->Close(f), EFI_SUCCESS);
    }
    EXPECT_EQ(fs.OpenHandles(), 1u) << label;  // only the root is left
  }
}

// Follows one file through creation, writes, seeks and queries. The write at 10000 leaves a gap
// after the first 5000 bytes, and the final comparison checks that the gap holds zeros.
TEST(FileSystem, CreateWriteReadPositionAndInfo) {
  sim::MemoryFileSystem fs;
  FsFixture fx(fs);
  EFI_FILE_PROTOCOL *f;
  ASSERT_EQ(fx.Open(u"\\CapUptBkTemp", RWC, &f), EFI_SUCCESS);
  EXPECT_EQ(fx.Write(f, Bytes(5000)), EFI_SUCCESS);
  UINT64 pos = 0;
  EXPECT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 5000u);
  EXPECT_EQ(f->SetPosition(f, 10000), EFI_SUCCESS);
  EXPECT_EQ(fx.Write(f, {0xAA}), EFI_SUCCESS);  // past the end: the gap reads as zeros
  // This special position means the end of the file, so the next query gives the size: 10000 and
  // the one byte written there.
  EXPECT_EQ(f->SetPosition(f, EFI_FILE_POSITION_END), EFI_SUCCESS);
  EXPECT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 10001u);
  // Seeking past the end is allowed and does not change the file; the read that follows is what
  // fails.
  EXPECT_EQ(f->SetPosition(f, 20000), EFI_SUCCESS);
  UINTN n = 4;
  uint8_t b[4];
  EXPECT_EQ(f->Read(f, &n, b), EFI_DEVICE_ERROR);  // beyond the end

  UINTN size = 0;
  // The first call passes no buffer and learns the size needed, and the second uses it. The size
  // includes the name with its terminator, here 26 bytes for 12 characters.
  EXPECT_EQ(f->GetInfo(f, &kFileInfo, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + sizeof(u"CapUptBkTemp"));
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(f->GetInfo(f, &kFileInfo, &size, buf.data()), EFI_SUCCESS);
  auto *info = reinterpret_cast<EFI_FILE_INFO *>(buf.data());
  EXPECT_EQ(info->FileSize, 10001u);
  // The test asks for no attribute, yet the new file carries the archive bit.
  EXPECT_EQ(info->Attribute, EFI_FILE_ARCHIVE);
  EXPECT_EQ(std::u16string(info->FileName), u"CapUptBkTemp");
  EXPECT_EQ(f->Close(f), EFI_SUCCESS);

  // Read back under a lower-case name, so the lookup from outside the protocol folds case as well.
  auto stored = fs.ReadFile(u"\\capuptbktemp");
  ASSERT_TRUE(stored);
  std::vector<uint8_t> expected = Bytes(5000);
  expected.resize(10000, 0);
  expected.push_back(0xAA);
  EXPECT_EQ(*stored, expected);
}

// Reading a directory handle returns one entry per call and moves on. The test checks the order,
// the buffer rule, the end of the list and the rewind.
TEST(FileSystem, DirectoryReadsOneEntryPerCallWithSizeProbe) {
  sim::MemoryFileSystem fs;
  fs.AddDirectory(u"\\EFI\\UpdateCapsule\\SUB");
  fs.AddFile(u"\\EFI\\UpdateCapsule\\b.cap", Bytes(3));
  fs.AddFile(u"\\EFI\\UpdateCapsule\\HIDDEN.CAP", Bytes(3), EFI_FILE_HIDDEN);
  FsFixture fx(fs);
  EFI_FILE_PROTOCOL *dir;
  ASSERT_EQ(fx.Open(u"\\EFI\\UpdateCapsule", R, &dir), EFI_SUCCESS);
  UINT64 attrs = 0;
  EXPECT_EQ(fx.NextEntry(dir, &attrs), u".");
  EXPECT_EQ(fx.NextEntry(dir), u"..");
  EXPECT_EQ(fx.NextEntry(dir, &attrs), u"SUB");
  EXPECT_EQ(attrs, EFI_FILE_DIRECTORY);
  // A buffer one byte short is refused without consuming the entry.
  UINTN size = SIZE_OF_EFI_FILE_INFO + sizeof(u"b.cap") - 1;
  std::vector<uint8_t> small(size);
  // The refused read reports the size it needs, and the next call must still return the same
  // entry.
  EXPECT_EQ(dir->Read(dir, &size, small.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + sizeof(u"b.cap"));
  EXPECT_EQ(fx.NextEntry(dir), u"b.cap");
  EXPECT_EQ(fx.NextEntry(dir, &attrs), u"HIDDEN.CAP");
  EXPECT_EQ(attrs, EFI_FILE_HIDDEN);
  EXPECT_EQ(fx.NextEntry(dir), u"");
  EXPECT_EQ(fx.NextEntry(dir), u"");  // stays at the end
  // A directory handle can be rewound to 0 but not placed anywhere else.
  EXPECT_EQ(dir->SetPosition(dir, 5), EFI_UNSUPPORTED);
  EXPECT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);
  EXPECT_EQ(fx.NextEntry(dir), u".");
  UINTN n = 1;
  uint8_t byte = 0;
  EXPECT_EQ(dir->Write(dir, &n, &byte), EFI_UNSUPPORTED);
  dir->Close(dir);

  // The root lists no dot entries.
  EXPECT_EQ(fx.NextEntry(fx.root), u"EFI");
  EXPECT_EQ(fx.NextEntry(fx.root), u"");
}

// Delete reports a failure as a warning status, which EFI_ERROR does not treat as an error, so the
// exact status is compared. Whether the entry is really gone is checked on the volume.
TEST(FileSystem, DeleteAndReadOnlyRules) {
  sim::MemoryFileSystem fs;
  Populate(fs);
  fs.AddFile(u"\\FULL\\X", Bytes(1));
  FsFixture fx(fs);
  struct Case {
    const char16_t *name;
    UINT64 mode;
    EFI_STATUS expected;
    bool gone;
  } cases[] = {
      {u"\\EFI\\UpdateCapsule\\A.CAP", RW, EFI_SUCCESS, true},
      {u"\\RO.TXT", R, EFI_WARN_DELETE_FAILURE, false},
      {u"\\FULL", RW, EFI_WARN_DELETE_FAILURE, false},  // not empty
      {u"\\EMPTY", RW, EFI_SUCCESS, true},
  };
  for (const auto &c : cases) {
    EFI_FILE_PROTOCOL *f;
    // The open must succeed even in the rows where the delete fails; the read-only file is
    // therefore opened for reading.
    ASSERT_EQ(fx.Open(c.name, c.mode, &f), EFI_SUCCESS);
    EXPECT_EQ(f->Delete(f), c.expected);
    EXPECT_EQ(fs.Exists(c.name), !c.gone);
  }
  EXPECT_EQ(fs.OpenHandles(), 1u);  // Delete closed every handle, even when it failed
  EXPECT_EQ(fx.root->Delete(fx.root), EFI_WARN_DELETE_FAILURE);
  // Delete closed the root handle although it could not remove the root, so the fixture must not
  // go on using the pointer.
  fx.root = nullptr;

  // Write through a read-only handle, and to a file that became read-only.
  FsFixture fx2(fs);
  EFI_FILE_PROTOCOL *ro;
  ASSERT_EQ(fx2.Open(u"\\RO.TXT", R, &ro), EFI_SUCCESS);
  // The handle was opened for reading, so the write is refused before any data changes.
  EXPECT_EQ(fx2.Write(ro, {1}), EFI_ACCESS_DENIED);
  ro->Close(ro);
  EFI_FILE_PROTOCOL *f;
  ASSERT_EQ(fx2.Open(u"\\NEW", RWC, &f), EFI_SUCCESS);
  fs.SetAttributes(u"\\NEW", EFI_FILE_READ_ONLY);
  EFI_FILE_PROTOCOL *again;
  ASSERT_EQ(fx2.Open(u"\\NEW", R, &again), EFI_SUCCESS);
  EXPECT_EQ(fx2.Write(again, {1}), EFI_ACCESS_DENIED);
  again->Close(again);
  f->Close(f);
}

// SetInfo can resize, rename and change attributes in one call. The test goes through the allowed
// changes and the refused ones on the same file, so each step builds on the state left by the one
// before.
TEST(FileSystem, SetInfoChangesSizeAttributesAndName) {
  sim::MemoryFileSystem fs;
  fs.AddFile(u"\\A.BIN", Bytes(100));
  FsFixture fx(fs);
  EFI_FILE_PROTOCOL *f;
  ASSERT_EQ(fx.Open(u"\\A.BIN", RW, &f), EFI_SUCCESS);
  // Builds an EFI_FILE_INFO with the name behind the fixed part. Size covers both, terminator
  // included, and the remaining fields stay zero.
  auto info = [&](uint64_t size, uint64_t attrs, std::u16string name) {
    std::vector<uint8_t> b(SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * 2, 0);
    auto *i = reinterpret_cast<EFI_FILE_INFO *>(b.data());
    i->Size = b.size();
    i->FileSize = size;
    i->Attribute = attrs;
    std::memcpy(b.data() + SIZE_OF_EFI_FILE_INFO, name.c_str(), (name.size() + 1) * 2);
    return b;
  };
  auto b = info(40, EFI_FILE_ARCHIVE, u"B.BIN");
  // One call cuts the file from 100 to 40 bytes and renames it, so the old name must be gone
  // afterwards.
  EXPECT_EQ(f->SetInfo(f, &kFileInfo, b.size(), b.data()), EFI_SUCCESS);
  EXPECT_EQ(fs.ReadFile(u"\\B.BIN")->size(), 40u);
  EXPECT_FALSE(fs.Exists(u"\\A.BIN"));
  b = info(40, EFI_FILE_ARCHIVE | EFI_FILE_DIRECTORY, u"B.BIN");
  // Size and name are unchanged here, so the refusal comes from the directory bit: a file cannot
  // be turned into a directory.
  EXPECT_EQ(f->SetInfo(f, &kFileInfo, b.size(), b.data()), EFI_ACCESS_DENIED);
  b = info(40, EFI_FILE_READ_ONLY, u"B.BIN");
  // The buffer is declared 2 bytes shorter than the Size field inside it. The same data with the
  // right length succeeds on the next line.
  EXPECT_EQ(f->SetInfo(f, &kFileInfo, b.size() - 2, b.data()), EFI_BAD_BUFFER_SIZE);  // Size overruns
  EXPECT_EQ(f->SetInfo(f, &kFileInfo, b.size(), b.data()), EFI_SUCCESS);
  EXPECT_EQ(fs.Stat(u"\\B.BIN")->attributes, EFI_FILE_READ_ONLY);
  b = info(10, EFI_FILE_READ_ONLY, u"B.BIN");
  EXPECT_EQ(f->SetInfo(f, &kFileInfo, b.size(), b.data()), EFI_ACCESS_DENIED);  // read-only keeps its size
  f->Close(f);
}

// A memory volume is as large as it says: growing a file far past its end, by SetInfo or by
// a write at a distant position, reports a full volume rather than taking the host's memory.
TEST(FileSystem, MemoryVolumeRefusesGrowthPastItsSize) {
  sim::MemoryFileSystem fs;
  FsFixture fx(fs);
  EFI_FILE_PROTOCOL *f;
  ASSERT_EQ(fx.Open(u"\\BIG", RWC, &f), EFI_SUCCESS);
  std::vector<uint8_t> b(SIZE_OF_EFI_FILE_INFO + sizeof(u"BIG"), 0);
  auto *i = reinterpret_cast<EFI_FILE_INFO *>(b.data());
  i->Size = b.size();
  i->FileSize = 0x0E00000000000000ull;
  i->Attribute = EFI_FILE_ARCHIVE;
  std::memcpy(b.data() + SIZE_OF_EFI_FILE_INFO, u"BIG", sizeof(u"BIG"));
  // The new size must be refused before any memory is set aside for it.
  EXPECT_EQ(f->SetInfo(f, &kFileInfo, b.size(), b.data()), EFI_VOLUME_FULL);
  // Moving the position to 1 TiB costs nothing and succeeds. The write there would have to fill
  // the gap, so it reports a full volume, and the file stays empty.
  ASSERT_EQ(f->SetPosition(f, 1ull << 40), EFI_SUCCESS);
  UINTN written = 0;
  EXPECT_EQ(fx.Write(f, Bytes(16), &written), EFI_VOLUME_FULL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(fs.ReadFile(u"\\BIG")->size(), 0u);
  f->Close(f);
}

// The first part runs one write fault per row and compares the status, the byte count reported and
// the bytes stored. The dropped row is the treacherous one: it reports success and 4096 bytes
// while nothing is stored.
TEST(FileSystem, InjectedFaults) {
  struct Case {
    const char *label;
    sim::FsFault fault;
    EFI_STATUS status;
    UINTN reported;
    size_t stored;
  } cases[] = {
      {"fail", Fault(sim::FsOp::Write, sim::FsFault::Kind::Fail), EFI_DEVICE_ERROR, 0, 0},
      {"zero", Fault(sim::FsOp::Write, sim::FsFault::Kind::WriteZero), EFI_SUCCESS, 0, 0},
      {"dropped", Fault(sim::FsOp::Write, sim::FsFault::Kind::WriteDropped), EFI_SUCCESS, 4096, 0},
      {"short", Fault(sim::FsOp::Write, sim::FsFault::Kind::WriteShort, 0, 1000), EFI_SUCCESS, 1000, 1000},
  };
  for (const auto &c : cases) {
    sim::MemoryFileSystem fs;
    FsFixture fx(fs);
    // Set before the file is opened, but it matches writes alone, so the open still succeeds.
    fs.InjectFault(c.fault);
    EFI_FILE_PROTOCOL *f;
    ASSERT_EQ(fx.Open(u"\\F", RWC, &f), EFI_SUCCESS);
    UINTN written = 0;
    EXPECT_EQ(fx.Write(f, Bytes(4096), &written), c.status) << c.label;
    EXPECT_EQ(written, c.reported) << c.label;
    EXPECT_EQ(fs.ReadFile(u"\\F")->size(), c.stored) << c.label;
    // The fault is used up by the first write, so the same handle works again.
    EXPECT_EQ(fx.Write(f, Bytes(10), &written), EFI_SUCCESS) << c.label;  // one-shot
    f->Close(f);
  }

  // The nth matching call, on one path only; and read errors.
  sim::MemoryFileSystem fs;
  fs.AddFile(u"\\A", Bytes(10));
  fs.AddFile(u"\\B", Bytes(10));
  FsFixture fx(fs);
  sim::FsFault second = Fault(sim::FsOp::Read, sim::FsFault::Kind::Fail);
  // Only reads of this one file count. In the order A, B, A, B the fourth read is the second of B
  // and fails, while the reads of A pass. The path is given in lower case and still matches.
  second.nth = 2;
  second.path = u"\\b";
  fs.InjectFault(second);
  EFI_FILE_PROTOCOL *a, *b;
  ASSERT_EQ(fx.Open(u"\\A", R, &a), EFI_SUCCESS);
  ASSERT_EQ(fx.Open(u"\\B", R, &b), EFI_SUCCESS);
  EFI_STATUS s;
  fx.ReadAll(a, &s);
  EXPECT_EQ(s, EFI_SUCCESS);
  fx.ReadAll(b, &s);
  EXPECT_EQ(s, EFI_SUCCESS);
  fx.ReadAll(a, &s);
  EXPECT_EQ(s, EFI_SUCCESS);
  fx.ReadAll(b, &s);
  EXPECT_EQ(s, EFI_DEVICE_ERROR);
  a->Close(a);
  b->Close(b);
}

// The old file takes 600 of 1000 bytes, so 400 of the 500 offered fit. The call reports the full
// volume and the 400 bytes that it did store.
TEST(FileSystem, FullVolumeStoresWhatFits) {
  sim::MemoryFileSystem fs;
  fs.AddFile(u"\\OLD", Bytes(600));
  fs.SetCapacity(1000);
  FsFixture fx(fs);
  EFI_FILE_PROTOCOL *f;
  ASSERT_EQ(fx.Open(u"\\NEW", RWC, &f), EFI_SUCCESS);
  UINTN written = 0;
  EXPECT_EQ(fx.Write(f, Bytes(500), &written), EFI_VOLUME_FULL);
  EXPECT_EQ(written, 400u);
  EXPECT_EQ(fs.ReadFile(u"\\NEW")->size(), 400u);
  // No room is left, so not even one byte is taken, and the count must be set to 0 and not keep
  // the earlier 400.
  EXPECT_EQ(fx.Write(f, Bytes(1), &written), EFI_VOLUME_FULL);
  EXPECT_EQ(written, 0u);
  f->Close(f);
}

TEST(FileSystem, CallsOnClosedHandlesAreRefused) {
  sim::MemoryFileSystem fs;
  FsFixture fx(fs);
  EFI_FILE_PROTOCOL *f;
  ASSERT_EQ(fx.Open(u"\\F", RWC, &f), EFI_SUCCESS);
  ASSERT_EQ(f->Close(f), EFI_SUCCESS);
  // The protocol table is gone with the handle: call through the saved member.
  EFI_FILE_PROTOCOL *root = fx.root;
  EXPECT_EQ(root->Close(f), EFI_INVALID_PARAMETER);
}

// Backs a volume with a host directory and tries to leave it by dot-dot names and by symbolic
// links. One link points outside the root and one inside; only the second may be followed.
TEST(FileSystem, HostDirectoryStaysInsideItsRoot) {
  namespace stdfs = std::filesystem;
  const testutil::ScratchDir scratch;
  const stdfs::path &base = scratch.path();
  stdfs::create_directories(base / "esp" / "EFI" / "UpdateCapsule");
  stdfs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "secret") << "secret";
  std::ofstream(base / "esp" / "EFI" / "UpdateCapsule" / "Cap.bin") << "capsule";
  stdfs::create_directory_symlink(base / "outside", base / "esp" / "LINKOUT");
  stdfs::create_symlink(base / "esp" / "EFI", base / "esp" / "LINKIN");
  {
    sim::HostDirectoryFileSystem fs((base / "esp").string());
    FsFixture fx(fs);
    EFI_FILE_PROTOCOL *f = nullptr;
    // The file exists on the host, but a path above the volume's root is simply not found.
    EXPECT_EQ(fx.Open(u"\\..\\outside\\secret", R, &f), EFI_NOT_FOUND);
    EXPECT_EQ(fx.Open(u"\\LINKOUT\\secret", R, &f), EFI_ACCESS_DENIED);
    // Creating through the outward link is refused as well, and the next line makes sure that
    // nothing appeared on the host.
    EXPECT_EQ(fx.Open(u"\\LINKOUT\\new", RWC, &f), EFI_ACCESS_DENIED);
    EXPECT_FALSE(stdfs::exists(base / "outside" / "new"));
    ASSERT_EQ(fx.Open(u"\\linkin\\updatecapsule\\CAP.BIN", R, &f), EFI_SUCCESS);  // inside, any case
    EFI_STATUS s;
    std::vector<uint8_t> got = fx.ReadAll(f, &s);
    EXPECT_EQ(std::string(got.begin(), got.end()), "capsule");
    f->Close(f);

    ASSERT_EQ(fx.Open(u"\\EFI\\UpdateCapsule\\New.cap", RWC, &f), EFI_SUCCESS);
    EXPECT_EQ(fx.Write(f, Bytes(10)), EFI_SUCCESS);
    // Deleting through the protocol removes the real file from the host directory.
    EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
    EXPECT_FALSE(stdfs::exists(base / "esp" / "EFI" / "UpdateCapsule" / "New.cap"));

    // The link leading out is not listed; the one inside is.
    std::vector<std::u16string> names;
    // An empty name marks the end of the directory, so it ends the loop.
    for (auto name = fx.NextEntry(fx.root); !name.empty(); name = fx.NextEntry(fx.root)) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"EFI", u"LINKIN"}));
  }
}

// Creates four names that form two pairs of lower and upper case. With folding, the second of a
// pair opens the file made by the first, which leaves 2 files; without it there are 4. The upper
// case of U+00FF is U+0178, so a fixed distance between the cases would miss that pair.
TEST(FileSystem, NamesFoldLikeFatUnlessCaseSensitive) {
  for (bool caseSensitive : {false, true}) {
    sim::MemoryFileSystem fs;
    fs.SetCaseSensitive(caseSensitive);
    FsFixture fx(fs);
    for (const char16_t *name : {u"\\\u00e9.cap", u"\\\u00c9.CAP", u"\\\u00ff.cap", u"\\\u0178.cap"}) {
      EFI_FILE_PROTOCOL *f;
      // Create mode opens a file that already exists, so all four opens succeed in both rounds.
      ASSERT_EQ(fx.Open(name, RWC, &f), EFI_SUCCESS);
      f->Close(f);
    }
    EXPECT_EQ(fs.List(u"\\").size(), caseSensitive ? 4u : 2u);
    EXPECT_EQ(fs.List(u"\\")[0].name, u"\u00e9.cap");  // the first spelling is kept
  }
}
