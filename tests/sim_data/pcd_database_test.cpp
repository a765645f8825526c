/*
 * Drives a simulated PCD database from two sides: through the PCD protocol, as firmware would, and
 * through the C++ object, which defines tokens, injects failures and reads back the record. The
 * protocol takes no database argument, so its calls land in whichever database is active; each
 * test starts with the fixture's own. From there the tests cover typed access, refusals and how
 * they are logged, pointer tokens, SKUs, copying, a missing active database and token enumeration.
 */
#include "sim/pcd/pcd_database.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Tokens are defined out of numeric order, which lets the enumeration test show that the walk
// sorts them. Token 1 is the one pointer token: it starts with 3 bytes and may grow to 8.
class PcdDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.Define(10, PcdType::U16, 0x0F);
    db.Define(458, PcdType::U8, 0);
    db.Define(424, PcdType::U32, 0x12345678);
    db.Define(475, PcdType::U64, 0);
    db.Define(462, PcdType::Bool, 0);
    db.DefinePtr(1, Bytes{1, 2, 3}, 8);
    db.Activate();
  }
  PcdDatabase db;
  PCD_PROTOCOL *pcd = PcdDatabase::Protocol();
};

TEST_F(PcdDatabaseTest, TypedReadsAndWritesThroughTheProtocol) {
  EXPECT_EQ(pcd->Get16(10), 0x0F);
  EXPECT_EQ(pcd->Get32(424), 0x12345678u);
  EXPECT_EQ(pcd->Set8(458, 9), EFI_SUCCESS);
  EXPECT_EQ(pcd->Set64(475, 0xFFFF800000001000ull), EFI_SUCCESS);
  // Booleans are normalised on the way in: 5 is stored and logged as 1, as the expected entry
  // {462, 1, 1} shows.
  EXPECT_EQ(pcd->SetBool(462, 5), EFI_SUCCESS);
  EXPECT_EQ(pcd->Set32Ex(nullptr, 424, 3), EFI_SUCCESS);  // one token space: the GUID is ignored
  EXPECT_EQ(pcd->Get8(458), 9);
  EXPECT_EQ(pcd->Get64(475), 0xFFFF800000001000ull);
  EXPECT_EQ(pcd->GetBool(462), TRUE);
  EXPECT_EQ(db.Get(424), 3u);
  EXPECT_EQ(pcd->GetSize(424), 4u);

  const auto writes = db.Writes();
  ASSERT_EQ(writes.size(), 4u);
  // Writes come back in call order, not token order, so 424 is last; the width is in bytes.
  const std::vector<std::tuple<UINTN, size_t, uint64_t>> expected = {
      {458, 1, 9}, {475, 8, 0xFFFF800000001000ull}, {462, 1, 1}, {424, 4, 3}};
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].token, std::get<0>(expected[i]));
    EXPECT_EQ(writes[i].width, std::get<1>(expected[i]));
    EXPECT_EQ(writes[i].value, std::get<2>(expected[i]));
  }
}

TEST_F(PcdDatabaseTest, WrongWidthsAndUnknownTokensAreRecorded) {
  EXPECT_EQ(pcd->Set16(458, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.Get(458), 0u);
  EXPECT_EQ(pcd->Get8(424), 0x78);  // truncated
  EXPECT_EQ(pcd->Set32(999, 1), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->Get32(999), 0u);
  EXPECT_EQ(pcd->GetPtr(999), nullptr);
  EXPECT_EQ(pcd->Set8(1, 1), EFI_INVALID_PARAMETER);  // a pointer token

  // The six entries match the six protocol calls above, in order; db.Get(458) between them adds
  // none.
  const auto &accesses = db.Accesses();
  ASSERT_EQ(accesses.size(), 6u);
  EXPECT_EQ(accesses[0].kind, PcdAccess::kSet);
  EXPECT_EQ(accesses[0].note, "width mismatch");
  EXPECT_EQ(accesses[1].kind, PcdAccess::kGet);
  EXPECT_EQ(accesses[1].width, 1u);
  EXPECT_EQ(accesses[1].note, "width mismatch");
  EXPECT_EQ(accesses[2].status, EFI_NOT_FOUND);
  EXPECT_EQ(accesses[3].note, "unknown token");
  EXPECT_EQ(accesses[4].note, "unknown token");
  EXPECT_EQ(accesses[5].token, 1u);
  EXPECT_EQ(accesses[5].status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(db.Writes().empty());
}

TEST_F(PcdDatabaseTest, PointerTokensKeepAStablePointerAndTheirMaximum) {
  auto *p = static_cast<uint8_t *>(pcd->GetPtr(1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(p, p + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(pcd->GetSize(1), 3u);

  uint8_t five[5] = {5, 5, 5, 5, 5};
  UINTN size = sizeof five;
  EXPECT_EQ(pcd->SetPtr(1, &size, five), EFI_SUCCESS);
  // The new value is copied into the same storage, so a pointer that firmware fetched earlier sees
  // the 5 bytes.
  EXPECT_EQ(pcd->GetPtr(1), p);
  EXPECT_EQ(pcd->GetSize(1), 5u);
  EXPECT_EQ(Bytes(p, p + 5), Bytes(five, five + 5));

  uint8_t nine[9] = {};
  size = sizeof nine;
  EXPECT_EQ(pcd->SetPtr(1, &size, nine), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 8u);  // the maximum comes back
  EXPECT_EQ(pcd->GetSize(1), 5u);
  EXPECT_EQ(pcd->SetPtr(1, nullptr, nine), EFI_INVALID_PARAMETER);
  // size is 8 by now, which token 1 would accept, so it is the U32 type of 424 that is refused.
  EXPECT_EQ(pcd->SetPtr(424, &size, nine), EFI_INVALID_PARAMETER);

  EXPECT_THROW(db.DefinePtr(2, Bytes(9), 8), std::invalid_argument);
  // Token 0 cannot be defined because GetNextToken uses it as both the start and the end of the
  // walk.
  EXPECT_THROW(db.Define(0, PcdType::U8, 0), std::invalid_argument);
}

TEST_F(PcdDatabaseTest, SkuSelectsItsValues) {
  db.DefineSku(2, 10, 0x05);
  db.DefineSkuPtr(2, 1, Bytes{0xEE});
  EXPECT_EQ(pcd->Get16(10), 0x0F);  // still the default SKU
  pcd->SetSku(2);
  EXPECT_EQ(PcdDatabase::InfoProtocol()->GetSku(), 2u);
  EXPECT_EQ(pcd->Get16(10), 0x05);
  EXPECT_EQ(pcd->Get32(424), 0x12345678u);  // no SKU value: the default
  auto bytes = *db.GetPtr(1);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Bytes{0xEE});

  EXPECT_FALSE(db.SetSku(7));  // not a SKU of this database
  EXPECT_EQ(db.Sku(), 2u);
  EXPECT_EQ(db.Accesses().back().note, "unknown SKU");

  EFI_PCD_INFO info{};
  ASSERT_EQ(PcdDatabase::InfoProtocol()->GetInfo(nullptr, 10, &info), EFI_SUCCESS);
  EXPECT_EQ(info.PcdType, EFI_PCD_TYPE_16);
  EXPECT_EQ(info.PcdSize, 2u);
  EXPECT_EQ(PcdDatabase::InfoProtocol()->GetInfo(nullptr, 999, &info), EFI_NOT_FOUND);
}

TEST_F(PcdDatabaseTest, CopiesAreIndependent) {
  PcdDatabase copy = db;
  EXPECT_EQ(PcdDatabase::Active(), &db);  // a copy is not active
  copy.Activate();
  EXPECT_EQ(pcd->Set16(10, 0x99), EFI_SUCCESS);
  EXPECT_NE(pcd->GetPtr(1), db.GetPtr(1)->data());
  EXPECT_EQ(copy.Get(10), 0x99u);
  EXPECT_EQ(db.Get(10), 0x0Fu);
  EXPECT_TRUE(db.Writes().empty());
  // Switch back before copy is destroyed: a database destroyed while active leaves none active.
  db.Activate();
}

TEST_F(PcdDatabaseTest, InjectedFailuresAndNoActiveDatabase) {
  db.FailSet(458, EFI_DEVICE_ERROR);
  EXPECT_EQ(pcd->Set8(458, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(db.Get(458), 0u);
  // An injected failure is used up by one Set, so the same call now goes through.
  EXPECT_EQ(pcd->Set8(458, 2), EFI_SUCCESS);

  {
    PcdDatabase other;
    other.Activate();
  }  // destroying the active database leaves none active rather than a dangling one
  EXPECT_EQ(PcdDatabase::Active(), nullptr);
  EXPECT_EQ(pcd->Get8(458), 0);
  EXPECT_EQ(pcd->Set8(458, 3), EFI_NOT_READY);
}

TEST_F(PcdDatabaseTest, GetNextTokenWalksInOrder) {
  std::vector<UINTN> tokens;
  UINTN token = 0;
  // Bounds the loop, so that a walk that fails to return to 0 ends instead of hanging the test.
  for (int guard = 0; guard < 20; ++guard) {
    ASSERT_EQ(pcd->GetNextToken(nullptr, &token), EFI_SUCCESS);
    if (token == 0) break;
    tokens.push_back(token);
  }
  EXPECT_EQ(tokens, (std::vector<UINTN>{1, 10, 424, 458, 462, 475}));
  token = 999;
  EXPECT_EQ(pcd->GetNextToken(nullptr, &token), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace sim
