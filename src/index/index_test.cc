#include "index/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/config.h"
#include "app/database.h"
#include "index/internal.h"
#include "index/testing.h"
#include "testing/testing.h"

namespace vandrel::index {
namespace {

// The names order as the database orders them with COLLATE NOCASE, zero bytes and letters
// beyond ASCII included; a smaller prefix always means an earlier name.
TEST(NocaseTest, OrdersAsTheDatabase) {
  testing::TempDir dir;
  util::Db db(dir.Sub("x.db"), util::ForeignKeys::kOn);
  auto st = db.Prepare("SELECT (?1 > ?2 COLLATE NOCASE) - (?1 < ?2 COLLATE NOCASE)");
  ASSERT_OK(st);
  std::vector<std::string> names = {"",
                                    "a",
                                    "A",
                                    "ab",
                                    "aB",
                                    "abc",
                                    "b",
                                    "[",
                                    "_",
                                    "Z",
                                    "z",
                                    "\xc3\xa9",
                                    "\xc3\x89",
                                    "a b",
                                    "abcdefgh",
                                    "ABCDEFGHI",
                                    "abcdefghj",
                                    "abcdefgh\xff",
                                    "photo_2023_01",
                                    std::string("a\0b", 3),
                                    std::string("a\0c", 3),
                                    std::string("a\0", 2),
                                    std::string("ab\0", 3)};
  for (const auto& a : names) {
    for (const auto& b : names) {
      ASSERT_OK(st->Bind(a, b));
      ASSERT_TRUE(*st->Next());
      int want = static_cast<int>(st->Int64(0));
      int got = NocaseCompare(a, b);
      EXPECT_EQ((got > 0) - (got < 0), want) << '"' << a << "\" \"" << b << '"';
      if (NamePrefix(a) < NamePrefix(b)) {
        EXPECT_LT(got, 0) << a << " " << b;
      }
    }
  }
}

TEST(ColumnTest, KeepsValuesBeyondItsSmallType) {
  Column<uint8_t> c;
  c.Resize(4);
  for (int64_t v : {int64_t{0}, int64_t{254}, int64_t{255}, int64_t{-1}, int64_t{1} << 40,
                    std::numeric_limits<int64_t>::min(), int64_t{7}}) {
    c.Set(2, v);
    EXPECT_EQ(c.Get(2), v);
    EXPECT_EQ(c.Get(1), 0);
  }
}

// Filing and unfiling in a keyed order keeps it sorted by key then id, across block splits and
// the joining of emptied blocks.
TEST(BlockListTest, StaysInKeyOrderThroughInsertsAndErases) {
  std::mt19937 rng(3);
  const uint32_t kIds = 6000;
  Column<uint32_t> key;
  key.Resize(kIds);
  BlockList list;
  std::vector<bool> in(kIds, false);
  for (int step = 0; step < 40000; ++step) {
    uint32_t id = rng() % kIds;
    if (in[id]) {
      ASSERT_OK(KeyErase(list, key, id));
      in[id] = false;
    } else {
      key.Set(id, static_cast<int64_t>(rng() % 50) - 5);  // ties and values kept aside
      KeyInsert(list, key, id);
      in[id] = true;
    }
  }
  std::vector<std::pair<int64_t, uint32_t>> want;
  for (uint32_t id = 0; id < kIds; ++id) {
    if (in[id]) want.emplace_back(key.Get(id), id);
  }
  std::sort(want.begin(), want.end());
  std::vector<std::pair<int64_t, uint32_t>> got;
  for (const auto& b : list.blocks()) {
    EXPECT_FALSE(b.empty());
    for (uint32_t id : b) got.emplace_back(key.Get(id), id);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(list.size(), want.size());
  auto absent = std::find(in.begin(), in.end(), false);
  ASSERT_NE(absent, in.end());
  EXPECT_FALSE(KeyErase(list, key, static_cast<uint32_t>(absent - in.begin())).has_value());
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    db_.emplace(*app::DbInit());
  }
  void TearDown() override { Unload(); }
  std::string Store() const { return app::Path.Get().Database; }
  void AddObject(uint64_t id) {
    ASSERT_OK(db_->Exec(
        "INSERT INTO object (id,type,name,extension,size,hash,url,creationDate,changeDate,"
        "created,trashed) VALUES (?,'file','n','txt',1,'','',1,1,1,0)",
        id));
  }
  bool Open() {
    util::Tx tx = *util::Tx::Begin(*db_);
    return Reader::Open(tx).has_value();
  }
  testing::TempDir dir_;
  std::optional<util::Db> db_;
};

TEST_F(IndexTest, ReadersUseOnlyAReadyIndexOfTheirOwnStore) {
  AddObject(1);
  EXPECT_FALSE(Open());  // no index
  Load(Store() + ".other");
  EXPECT_FALSE(WaitUntilReady(Store()));
  EXPECT_FALSE(Open());  // another store's
  Load(Store());
  ASSERT_TRUE(WaitUntilReady(Store()));
  EXPECT_TRUE(Open());
  EXPECT_EQ(Builds(Store()), 1u);
  Unload();
  EXPECT_FALSE(Open());
}

// Ids beyond what the sets hold, values whose type would sort differently and pairs stored
// twice leave the index unavailable: the statements answer.
TEST_F(IndexTest, StoresItCannotHoldAreLeftToTheDatabase) {
  struct Case {
    const char* what;
    std::string sql;
  };
  const Case cases[] = {
      {"id beyond 32 bits",
       "INSERT INTO object VALUES (4294967297,'file','n','txt',1,'','',1,1,1,0)"},
      {"size as text", "INSERT INTO object VALUES (2,'file','n','txt','big','','',1,1,1,0)"},
      {"name as bytes", "INSERT INTO object VALUES (2,'file',X'6e','txt',1,'','',1,1,1,0)"},
      {"pair stored twice",
       "DROP TABLE objectTag; CREATE TABLE objectTag (objectId INTEGER, tagId INTEGER); "
       "INSERT INTO objectTag VALUES (1,1),(1,1)"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::UseTestStore(dir);
    util::Db db = *app::DbInit();
    ASSERT_OK(db.Exec("INSERT INTO object VALUES (1,'file','n','txt',1,'','',1,1,1,0)"));
    ASSERT_OK(db.ExecScript(c.sql));
    Load(app::Path.Get().Database);
    EXPECT_FALSE(WaitUntilReady(app::Path.Get().Database)) << c.what;
    util::Tx tx = *util::Tx::Begin(db);
    EXPECT_FALSE(Reader::Open(tx).has_value()) << c.what;
  }
}

// A later object beyond the sets, or so far beyond the others that the per-object arrays would
// take gigabytes, committed while the index is ready: the index gives way, and nothing throws.
TEST_F(IndexTest, AnObjectBeyondTheSetsMakesTheIndexGiveWay) {
  for (uint64_t far : {4294967297ull, 4000000001ull}) {
    AddObject(1);
    Load(Store());
    ASSERT_TRUE(WaitUntilReady(Store()));
    util::Tx tx = *util::Tx::Begin(*db_, util::TxMode::kImmediate);
    ASSERT_OK(tx.Exec("INSERT INTO object VALUES (?,'file','n','txt',1,'','',1,1,1,0)", far));
    MarkObject(tx, far);
    ASSERT_OK(tx.Commit());
    EXPECT_FALSE(WaitUntilReady(Store())) << far;
    EXPECT_FALSE(Open()) << far;
    Unload();
    ASSERT_OK(db_->Exec("DELETE FROM object"));
  }
}

// Another program commits right after one of this process's commits, before the index has
// filed it: the index notices the change and is built again, never answering without it.
struct OutsideCommitAfterOwn : util::TxHook {
  util::Status AroundCommit(util::Db& db, const std::function<util::Status()>& commit) override {
    VANDREL_TRY(commit());
    util::Db other(db.path(), util::ForeignKeys::kOn);
    return other.Exec("UPDATE object SET trashed = 1 WHERE id = 2");
  }
};

TEST_F(IndexTest, ACommitFromOutsideRightAfterAnOwnOneIsNoticed) {
  AddObject(1);
  AddObject(2);
  Load(Store());
  ASSERT_TRUE(WaitUntilReady(Store()));
  {
    util::Tx tx = *util::Tx::Begin(*db_, util::TxMode::kImmediate);
    ASSERT_OK(tx.Exec("UPDATE object SET size = 5 WHERE id = 1"));
    MarkObject(tx, 1);
    tx.Hook<OutsideCommitAfterOwn>();  // runs inside the index's own hook, around the COMMIT
    ASSERT_OK(tx.Commit());
  }
  ASSERT_TRUE(WaitUntilReady(Store()));
  util::Tx tx = *util::Tx::Begin(*db_);
  std::optional<Reader> reader = Reader::Open(tx);
  if (!reader) return;  // answered by the statements: as sound
  Query q;
  q.trashed = true;
  auto answer = reader->Search(q);
  ASSERT_OK(answer);
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->page, std::vector<uint64_t>{2});
}

// Truncating the write-ahead log begins it anew, which other connections see as a change: the
// index hears of it as of its own process's commit, and is not built again.
TEST_F(IndexTest, TruncatingTheLogIsNoChangeFromOutside) {
  AddObject(1);
  Load(Store());
  ASSERT_TRUE(WaitUntilReady(Store()));
  auto commit = [&] {
    util::Tx tx = *util::Tx::Begin(*db_, util::TxMode::kImmediate);
    ASSERT_OK(tx.Exec("UPDATE object SET size = size + 1 WHERE id = 1"));
    MarkObject(tx, 1);
    ASSERT_OK(tx.Commit());
  };
  commit();
  ASSERT_OK(db_->TruncateWal());
  commit();  // would find the store changed since the index last looked
  ASSERT_TRUE(WaitUntilReady(Store()));
  EXPECT_EQ(Builds(Store()), 1u);
}

// A second reader on a thread that holds one would wait for itself behind a waiting writer.
TEST_F(IndexTest, ASecondReaderOnTheSameThreadIsRefused) {
  AddObject(1);
  Load(Store());
  ASSERT_TRUE(WaitUntilReady(Store()));
  util::Tx tx = *util::Tx::Begin(*db_);
  std::optional<Reader> first = Reader::Open(tx);
  ASSERT_TRUE(first.has_value());
  util::Db other = *app::DbInit();
  util::Tx second_tx = *util::Tx::Begin(other);
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(Reader::Open(second_tx).has_value()), "open on this thread");
}

}  // namespace
}  // namespace vandrel::index
