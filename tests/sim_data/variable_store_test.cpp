/*
 * Exercises a UEFI variable store by making the variable service calls on it and inspecting the
 * result with Find; Put plants starting values. A variable is identified by name and vendor GUID
 * together, and its attributes decide which storage budget it uses, whether it survives a reset
 * and whether it reaches an attached directory. The recurring rule is that a failed write changes
 * nothing: the old data stays and, where checked, the observer hears nothing.
 */
#include "sim/runtime/variable_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/uefi/system_table.h"
#include "tests/scratch_dir.h"

namespace sim {
namespace {

constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;
constexpr UINT32 TBAW = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOther = {0x87654321, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};
constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;
using Bytes = std::vector<uint8_t>;

// Each test gets a new store, and lines collects what the observer reports, so a test can also
// prove that a refused write was silent.
class VariableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.SetObserver([this](const std::string &line) { lines.push_back(line); });
  }
  // Empty data is passed as a null pointer with size 0, which is how a deletion looks. The GUID is
  // a reference, so tests of a null GUID call the store directly.
  EFI_STATUS Set(const char16_t *name, UINT32 attributes, const Bytes &data, const EFI_GUID &guid = kVendor) {
    return store.SetVariable(name, &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  Bytes Data(const char16_t *name, const EFI_GUID &guid = kVendor) {
    const Variable *v = store.Find(name, guid);
    return v ? v->data : Bytes{};
  }
  VariableStore store;
  std::vector<std::string> lines;
};

TEST_F(VariableStoreTest, SetVariableRefusesBadRequestsAndStoresNothing) {
  const uint8_t byte = 1;
  // Size and data are separate so that a row can contradict itself, such as size 4 with a null
  // pointer. No row stores anything, so their order does not matter and one check of the store
  // after the loop covers them all.
  struct Case {
    const char *what;
    const CHAR16 *name;
    const EFI_GUID *guid;
    UINT32 attributes;
    UINTN size;
    const void *data;
    EFI_STATUS expected;
  } cases[] = {
      {"null name", nullptr, &kVendor, NV | BS, 1, &byte, EFI_INVALID_PARAMETER},
      {"null GUID", u"Var", nullptr, NV | BS, 1, &byte, EFI_INVALID_PARAMETER},
      {"empty name", u"", &kVendor, NV | BS, 1, &byte, EFI_INVALID_PARAMETER},
      {"size without data", u"Var", &kVendor, NV | BS, 4, nullptr, EFI_INVALID_PARAMETER},
      {"runtime without boot services", u"Var", &kVendor, NV | RT, 1, &byte, EFI_INVALID_PARAMETER},
      {"undefined attribute bit", u"Var", &kVendor, NV | BS | 0x100, 1, &byte, EFI_INVALID_PARAMETER},
      {"hardware error record without runtime", u"Var", &kVendor, NV | BS | EFI_VARIABLE_HARDWARE_ERROR_RECORD, 1,
       &byte, EFI_INVALID_PARAMETER},
      {"deprecated authenticated write", u"Var", &kVendor, NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, 1, &byte,
       EFI_UNSUPPORTED},
      {"time-based authenticated write, no authenticator", u"Var", &kVendor, NV | BS | RT | TBAW, 1, &byte,
       EFI_SECURITY_VIOLATION},
      {"read-only global variable", u"SecureBoot", &kGlobal, BS | RT, 1, &byte, EFI_WRITE_PROTECTED},
      {"deleting what does not exist", u"Var", &kVendor, NV | BS, 0, nullptr, EFI_NOT_FOUND},
      {"append without access bits", u"Var", &kVendor, NV | APPEND, 1, &byte, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(store.SetVariable(c.name, c.guid, c.attributes, c.size, c.data), c.expected) << c.what;
  }
  EXPECT_TRUE(store.All().empty());
  EXPECT_TRUE(lines.empty());
}

// Shows which requests on an existing variable replace, append, delete or are refused. The
// attributes must match the stored NV | BS once the append bit is set aside; only attributes 0
// delete without matching. Size 0 with matching attributes deletes, but with the append bit it
// adds nothing and keeps {1, 2, 3}.
TEST_F(VariableStoreTest, RewritesOfAnExistingVariable) {
  struct Case {
    const char *what;
    UINT32 attributes;
    Bytes data;
    EFI_STATUS expected;
    bool exists;
    Bytes after;
  } cases[] = {
      {"same attributes replace the data", NV | BS, {9}, EFI_SUCCESS, true, {9}},
      {"other attributes are refused", BS, {9}, EFI_INVALID_PARAMETER, true, {1, 2, 3}},
      {"no access bits are refused as a change", NV, {9}, EFI_INVALID_PARAMETER, true, {1, 2, 3}},
      {"size 0 with other attributes is refused", BS | RT, {}, EFI_INVALID_PARAMETER, true, {1, 2, 3}},
      {"append adds to the end", NV | BS | APPEND, {4, 5}, EFI_SUCCESS, true, {1, 2, 3, 4, 5}},
      {"append of nothing keeps the variable", NV | BS | APPEND, {}, EFI_SUCCESS, true, {1, 2, 3}},
      {"size 0 deletes", NV | BS, {}, EFI_SUCCESS, false, {}},
      {"attributes 0 delete even with data", 0, {7}, EFI_SUCCESS, false, {}},
      {"append without access bits is no deletion but a change", APPEND, {7}, EFI_INVALID_PARAMETER, true, {1, 2, 3}},
      {"append of nothing without access bits keeps the variable", APPEND, {}, EFI_INVALID_PARAMETER, true, {1, 2, 3}},
  };
  for (const Case &c : cases) {
    // Plant the variable again for each row, since the row before may have changed or deleted it.
    store.Put(u"Var", kVendor, NV | BS, Bytes{1, 2, 3});
    EXPECT_EQ(Set(u"Var", c.attributes, c.data), c.expected) << c.what;
    const Variable *v = store.Find(u"Var", kVendor);
    ASSERT_EQ(v != nullptr, c.exists) << c.what;
    if (v) {
      EXPECT_EQ(v->data, c.after) << c.what;
      // The append bit belongs to the request and is not stored, so even after an append the
      // attributes are NV | BS.
      EXPECT_EQ(v->attributes, NV | BS) << c.what;
    }
  }
}

TEST_F(VariableStoreTest, AppendCreatesAMissingVariable) {
  EXPECT_EQ(Set(u"Log", NV | BS | APPEND, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Log", NV | BS | APPEND, {2}), EFI_SUCCESS);
  EXPECT_EQ(Data(u"Log"), (Bytes{1, 2}));
  EXPECT_EQ(store.Find(u"Log", kVendor)->attributes, NV | BS);
}

TEST_F(VariableStoreTest, GetVariableSizesAndAttributes) {
  store.Put(u"Var", kVendor, NV | BS | RT, Bytes{1, 2, 3});
  UINT32 attributes = 0;
  uint8_t buffer[8] = {};

  // One byte cannot hold three: the call reports the size needed and leaves the buffer untouched
  // instead of filling in part.
  UINTN size = 1;
  EXPECT_EQ(store.GetVariable(u"Var", &kVendor, &attributes, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(attributes, NV | BS | RT);  // also written on EFI_BUFFER_TOO_SMALL
  EXPECT_EQ(buffer[0], 0);

  size = 0;  // the usual size probe: no buffer at all
  EXPECT_EQ(store.GetVariable(u"Var", &kVendor, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);

  size = sizeof buffer;
  attributes = 0;
  EXPECT_EQ(store.GetVariable(u"Var", &kVendor, &attributes, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(attributes, NV | BS | RT);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 0}));

  size = sizeof buffer;
  // With 8 bytes offered the size is sufficient, so the null buffer becomes an error; with size 0
  // above it was a normal probe.
  EXPECT_EQ(store.GetVariable(u"Var", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(u"Var", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(nullptr, &kVendor, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(u"Var", nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(u"Var", &kOther, nullptr, &size, buffer), EFI_NOT_FOUND);
  // Names match whole: "Va" does not find "Var". An empty name is EFI_NOT_FOUND here, while
  // SetVariable refuses it as invalid.
  EXPECT_EQ(store.GetVariable(u"Va", &kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(store.GetVariable(u"", &kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);
}

TEST_F(VariableStoreTest, ResetDropsVolatileVariablesOnly) {
  ASSERT_EQ(Set(u"Kept", NV | BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Dropped", BS | RT, {2}), EFI_SUCCESS);
  // Which variable goes is decided by its non-volatile bit: runtime access does not save
  // "Dropped".
  store.ResetVolatile();
  EXPECT_NE(store.Find(u"Kept", kVendor), nullptr);
  EXPECT_EQ(store.Find(u"Dropped", kVendor), nullptr);
}

TEST_F(VariableStoreTest, GetNextVariableNameWalksInCreationOrder) {
  store.Put(u"First", kVendor, BS, Bytes{1});
  store.Put(u"Second", kVendor, NV | BS, Bytes{1});
  store.Put(u"First", kOther, BS, Bytes{1});
  store.Put(u"Second", kVendor, NV | BS, Bytes{2});  // a rewrite keeps its place

  std::vector<std::pair<std::u16string, EFI_GUID>> seen;
  // The walk starts from an empty name; after that each call receives the name and GUID the last
  // one returned, so both must be kept between calls.
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  for (int guard = 0; guard < 10; ++guard) {
    // The call overwrites size with the length of the returned name, so it is reset to the full
    // buffer each time. "First" gives (5 + 1) * 2 = 12 bytes.
    UINTN size = sizeof name;
    EFI_STATUS status = store.GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(size, (std::u16string(name).size() + 1) * sizeof(CHAR16));
    seen.emplace_back(name, guid);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, u"First");
  EXPECT_EQ(seen[0].second, kVendor);
  EXPECT_EQ(seen[1].first, u"Second");
  EXPECT_EQ(seen[2].first, u"First");
  EXPECT_EQ(seen[2].second, kOther);
}

TEST_F(VariableStoreTest, GetNextVariableNameErrors) {
  store.Put(u"Short", kVendor, BS, Bytes{1});
  store.Put(u"LongerName", kVendor, BS, Bytes{1});
  EFI_GUID guid = kVendor;

  // Too small a buffer: the size needed comes back and the name is left as it was.
  CHAR16 name[16] = u"Short";
  UINTN size = sizeof(u"Short");
  EXPECT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"LongerName"));
  EXPECT_EQ(std::u16string(name), u"Short");

  // No NUL within the size given.
  size = 4;  // two characters of "Short"
  // The search for the NUL stops at size, not at the end of the array, so the terminator further
  // on does not count.
  EXPECT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);

  // A start that is no variable: the name, or the right name with another GUID.
  CHAR16 unknown[16] = u"Missing";
  size = sizeof unknown;
  EXPECT_EQ(store.GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
  guid = kOther;
  size = sizeof name;
  // name still holds "Short", which exists only under kVendor, so the pair is no valid place to
  // continue from.
  EXPECT_EQ(store.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);

  // The end of the walk.
  CHAR16 last[16] = u"LongerName";
  guid = kVendor;
  size = sizeof last;
  // EFI_NOT_FOUND is kept for a valid start with nothing after it; an unknown start is
  // EFI_INVALID_PARAMETER, so a caller's loop can tell the two apart.
  EXPECT_EQ(store.GetNextVariableName(&size, last, &guid), EFI_NOT_FOUND);

  EXPECT_EQ(store.GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetNextVariableName(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetNextVariableName(&size, name, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariableStoreTest, StorageLimitsPerKind) {
  // A variable costs its name with the NUL plus its data: "A" is 4 bytes.
  store.SetLimits(/*nonVolatile*/ 100, /*volatile*/ 50, /*maxVariableSize*/ 80);
  EXPECT_EQ(Set(u"A", NV | BS, Bytes(77)), EFI_INVALID_PARAMETER);  // 81 > the largest variable
  ASSERT_EQ(Set(u"A", NV | BS, Bytes(60)), EFI_SUCCESS);
  EXPECT_EQ(Set(u"B", NV | BS, Bytes(40)), EFI_OUT_OF_RESOURCES);  // 64 + 44 > 100
  EXPECT_EQ(store.Find(u"B", kVendor), nullptr);
  EXPECT_EQ(Set(u"B", BS, Bytes(40)), EFI_SUCCESS);                          // the volatile store is apart
  // Judged on the size after the append: 4 + 60 + 40 = 104 exceeds the 80 allowed for one
  // variable, although the 40 new bytes alone would fit.
  EXPECT_EQ(Set(u"A", NV | BS | APPEND, Bytes(40)), EFI_INVALID_PARAMETER);  // append counts whole
  ASSERT_EQ(Set(u"A", NV | BS, Bytes(20)), EFI_SUCCESS);                     // shrinking frees room
  EXPECT_EQ(Set(u"C", NV | BS, Bytes(40)), EFI_SUCCESS);                     // 24 + 44 <= 100

  UINT64 maximum = 0, remaining = 0, largest = 0;
  ASSERT_EQ(store.QueryVariableInfo(NV | BS, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(maximum, 100u);
  // Names are part of the use: A takes 4 + 20 and C takes 4 + 40, leaving 32 of 100.
  EXPECT_EQ(remaining, 100u - 24 - 44);
  EXPECT_EQ(largest, 80u);
  ASSERT_EQ(store.QueryVariableInfo(BS, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(remaining, 50u - 44);
  EXPECT_EQ(store.QueryVariableInfo(0, &maximum, &remaining, &largest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.QueryVariableInfo(NV | RT, &maximum, &remaining, &largest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.QueryVariableInfo(NV | BS, nullptr, &remaining, &largest), EFI_INVALID_PARAMETER);
}

TEST_F(VariableStoreTest, InjectedFaultsFailWithoutSideEffects) {
  ASSERT_EQ(Set(u"Setup", NV | BS, {1}), EFI_SUCCESS);
  lines.clear();

  store.InjectSetFault({.status = EFI_DEVICE_ERROR});
  EXPECT_EQ(Set(u"Setup", NV | BS, {2}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Data(u"Setup"), Bytes{1});
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(Set(u"Setup", NV | BS, {2}), EFI_SUCCESS);  // only the next one

  // The skip of 1 lets the first write through, the second fails, and the fault is then spent.
  store.InjectSetFault({.status = EFI_OUT_OF_RESOURCES, .skip = 1});
  EXPECT_EQ(Set(u"Other", BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Other", BS, {2}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(u"Other", BS, {3}), EFI_SUCCESS);

  // With every set the fault stays until cleared, and the name confines it to Setup, so Other can
  // still be written.
  store.InjectSetFault({.status = EFI_WRITE_PROTECTED, .every = true, .name = u"Setup"});
  EXPECT_EQ(Set(u"Setup", NV | BS, {3}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Setup", NV | BS, {}), EFI_WRITE_PROTECTED);  // deletion too
  EXPECT_EQ(Set(u"Other", BS, {4}), EFI_SUCCESS);
  EXPECT_EQ(Data(u"Setup"), Bytes{2});

  store.InjectGetFault({.status = EFI_DEVICE_ERROR, .name = u"Other"});
  uint8_t buffer[4];
  UINTN size = sizeof buffer;
  // Reading Setup does not use up the fault waiting for Other. size shrinks to 1 here and is not
  // reset, which is enough because Other also holds one byte.
  EXPECT_EQ(store.GetVariable(u"Setup", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(store.GetVariable(u"Other", &kVendor, nullptr, &size, buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(store.GetVariable(u"Other", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);

  store.ClearFaults();
  EXPECT_EQ(Set(u"Setup", NV | BS, {5}), EFI_SUCCESS);
}

TEST_F(VariableStoreTest, ObserverSeesWritesAndDeletions) {
  ASSERT_EQ(Set(u"Setup", NV | BS | RT, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Setup", NV | BS | RT, {}), EFI_SUCCESS);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SetVariable Setup-12345678-1234-5678-0102-030405060708 attributes=0x00000007 size=2");
  EXPECT_EQ(lines[1], "DeleteVariable Setup-12345678-1234-5678-0102-030405060708");
}

TEST_F(VariableStoreTest, AuthenticatedWritesGoThroughTheAuthenticator) {
  // A stand-in check: the data must start with "OK", which is not stored.
  store.SetAuthenticator([](const Variable *, const std::u16string &, const EFI_GUID &, UINT32,
                            std::span<const uint8_t> data, std::vector<uint8_t> *payload) -> EFI_STATUS {
    if (data.size() < 2 || data[0] != 'O' || data[1] != 'K') return EFI_SECURITY_VIOLATION;
    payload->assign(data.begin() + 2, data.end());
    return EFI_SUCCESS;
  });
  const UINT32 attributes = NV | BS | RT | TBAW;
  // The store keeps the payload the authenticator hands back, {1, 2}, and not the 4 bytes passed
  // in.
  EXPECT_EQ(Set(u"db", attributes, {'O', 'K', 1, 2}), EFI_SUCCESS);
  EXPECT_EQ(Data(u"db"), (Bytes{1, 2}));
  EXPECT_EQ(Set(u"db", attributes, {'N', 'O', 3}), EFI_SECURITY_VIOLATION);
  // The stored variable carries the authenticated bit, so even attributes 0 send the request to
  // the check, where empty data fails.
  EXPECT_EQ(Set(u"db", 0, {}), EFI_SECURITY_VIOLATION);  // no unsigned deletion either
  EXPECT_EQ(Data(u"db"), (Bytes{1, 2}));
  EXPECT_EQ(Set(u"db", attributes | APPEND, {'O', 'K', 3}), EFI_SUCCESS);
  EXPECT_EQ(Data(u"db"), (Bytes{1, 2, 3}));
  EXPECT_EQ(Set(u"db", attributes, {'O', 'K'}), EFI_SUCCESS);  // signed, empty payload: deleted
  EXPECT_EQ(store.Find(u"db", kVendor), nullptr);
}

TEST_F(VariableStoreTest, WriteThroughDirectoryKeepsEveryCompletedWrite) {
  namespace fs = std::filesystem;
  const testutil::ScratchDir scratch;
  const fs::path dir = scratch / "simdata_write_through";
  // What the directory already holds is taken in, never thrown away.
  VariableStore earlier;
  earlier.Put(u"Kept", kVendor, NV | BS, Bytes{7});
  ASSERT_TRUE(earlier.SaveToDirectory(dir.string()).ok);
  ASSERT_TRUE(store.AttachDirectory(dir.string()).ok);
  EXPECT_EQ(Data(u"Kept"), Bytes{7});
  // Deleting Kept also removes its file, which is why one entry is left in the directory count
  // below.
  ASSERT_EQ(Set(u"Kept", NV | BS, {}), EFI_SUCCESS);
  const std::string file = "Setup-12345678-1234-5678-0102-030405060708";

  ASSERT_EQ(Set(u"Setup", NV | BS, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Scratch", BS, {9}), EFI_SUCCESS);
  EXPECT_TRUE(fs::exists(dir / file));
  EXPECT_EQ(fs::file_size(dir / file), 6u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // volatile stays in memory

  // What a power cut leaves behind: the store as of the last completed write.
  VariableStore after;
  // Load into a second store while the first is still attached and has not been told to save, so
  // only what SetVariable itself wrote can be found.
  ASSERT_TRUE(after.LoadFromDirectory(dir.string()).ok);
  ASSERT_NE(after.Find(u"Setup", kVendor), nullptr);
  EXPECT_EQ(after.Find(u"Setup", kVendor)->data, (Bytes{1, 2}));

  ASSERT_EQ(Set(u"Setup", NV | BS, {}), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(dir / file));

  // A write the disk cannot take fails and changes nothing.
  ASSERT_EQ(Set(u"Setup", NV | BS, {5}), EFI_SUCCESS);
  fs::remove_all(dir);
  // With the directory gone the value cannot reach the disk, and memory must stay at {5} so that
  // it does not run ahead of what was saved.
  EXPECT_EQ(Set(u"Setup", NV | BS, {3}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Data(u"Setup"), Bytes{5});
  // A volatile write does not involve the directory, so it still succeeds.
  EXPECT_EQ(Set(u"Scratch", BS, {8}), EFI_SUCCESS);
}

}  // namespace
}  // namespace sim
