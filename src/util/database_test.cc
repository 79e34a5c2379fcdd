/*
 * Runs the database layer against a temporary store that is set up anew for each test. Tests that
 * need contention open two handles on the same file, because SQLite arbitrates locks between
 * connections. Transactions and savepoints are scoped objects: leaving a block without committing
 * or releasing undoes the work, so the inner braces are part of what is tested. Row counts and
 * expected IDs rely on the store starting without tags.
 */
#include "util/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "testing/testing.h"
#include "util/log.h"

namespace vandrel::util {
namespace {

using testing::TempDir;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseTestStore(dir_); }
  void TearDown() override { SetLogThresholds(DefaultLogLevels()); }
  // A handle on the test store.
  Db Open(ForeignKeys fk = ForeignKeys::kOn) { return *DbOpen(dir_.Sub("store.db"), fk); }
  // Adds a tag row directly.
  void AddTag(const std::string& name) {
    Db db = Open();
    ASSERT_OK(db.Exec("INSERT INTO tag (name) VALUES (?)", name));
  }
  int64_t CountTags() {
    // A connection of its own sees only committed rows, so pending work on a test's handle is not
    // counted.
    Db db = Open();
    return db.QueryRow("SELECT COUNT(*) FROM tag")->Int64(0);
  }
  TempDir dir_;
};

TEST(SqlIntSeq, JoinsWithoutBlanks) {
  EXPECT_EQ(SqlIntSeq({3, 17, 5}), "3,17,5");
  EXPECT_EQ(SqlIntSeq({}), "");
  // The largest 64-bit unsigned value, 2^64 - 1; going through a signed type would print -1.
  EXPECT_EQ(SqlIntSeq({18446744073709551615u}), "18446744073709551615");
}

TEST_F(DatabaseTest, ConnectionsUseWalAndForeignKeysAsAsked) {
  Db db = Open();
  EXPECT_EQ(db.QueryRow("PRAGMA journal_mode")->Text(0), "wal");
  EXPECT_EQ(db.QueryRow("PRAGMA foreign_keys")->Int64(0), 1);
  // The same insert succeeds below with foreign keys off, so the refusal here comes from the key
  // check and not from the form of the values.
  EXPECT_FALSE(db.Exec("INSERT INTO objectEvent VALUES (42, 1, 'CREATED', 0)").has_value());

  Db nofk = Open(ForeignKeys::kOff);
  EXPECT_EQ(nofk.QueryRow("PRAGMA foreign_keys")->Int64(0), 0);
  EXPECT_OK(nofk.Exec("INSERT INTO objectEvent VALUES (42, 1, 'CREATED', 0)"));
}

TEST_F(DatabaseTest, OpeningIsLazyAndFailsAtFirstUse) {
  // SQLite creates a missing file but not missing directories, so this path cannot be opened; the
  // error shows only once Begin needs the connection.
  auto db = DbOpen(dir_.Sub("no/such/dir/store.db"));
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE(Tx::Begin(*db).has_value());
}

TEST_F(DatabaseTest, TransactionsRollBackUnlessCommitted) {
  Db db = Open();
  {
    Tx tx = *Tx::Begin(db);
    ASSERT_OK(tx.Exec("INSERT INTO tag (name) VALUES ('dropped')"));
  }
  {
    Tx tx = *Tx::Begin(db);
    ASSERT_OK(tx.Exec("INSERT INTO tag (name) VALUES ('kept')"));
    ASSERT_OK(tx.Commit());
  }
  EXPECT_EQ(CountTags(), 1);
}

TEST_F(DatabaseTest, ASavepointRolledBackLeavesTheRestOfItsTransaction) {
  Db db = Open();
  Tx tx = *Tx::Begin(db, TxMode::kImmediate);
  ASSERT_OK(tx.Exec("INSERT INTO tag (name) VALUES ('before')"));
  {
    // Not released, so the end of the block rolls back to this point: 'dropped' vanishes while
    // 'before' stays.
    Savepoint dropped = *Savepoint::Begin(tx);
    ASSERT_OK(tx.Exec("INSERT INTO tag (name) VALUES ('dropped')"));
    // A failing statement inside leaves the savepoint to roll back, not the transaction.
    EXPECT_FALSE(tx.Exec("INSERT INTO tag (name) VALUES ('before')").has_value());
  }
  {
    Savepoint kept = *Savepoint::Begin(tx);
    ASSERT_OK(tx.Exec("INSERT INTO tag (name) VALUES ('after')"));
    ASSERT_OK(kept.Release());
  }
  EXPECT_TRUE(tx.open());
  ASSERT_OK(tx.Commit());
  EXPECT_FALSE(tx.open());
  std::vector<std::string> names;
  auto rows = db.Query("SELECT name || id FROM tag ORDER BY id");
  while (*rows->Next()) names.push_back(rows->Text(0));
  // The dropped row's id is handed out again.
  EXPECT_EQ(names, (std::vector<std::string>{"before1", "after2"}));
}

TEST_F(DatabaseTest, WritersThatWaitForTheLockAreCountedUntilTheyHaveIt) {
  Db holder = Open();
  std::optional<Tx> held(*Tx::Begin(holder, TxMode::kImmediate));
  EXPECT_EQ(WritersWaiting(), 0);
  std::thread waiter([this] {
    Db db = Open();
    // Tries again after each busy time-out, however slow the machine.
    for (;;) {
      // A transaction obtained here is destroyed on return, which rolls it back and frees the
      // lock.
      if (auto tx = Tx::Begin(db, TxMode::kImmediate)) return;
    }
  });
  while (WritersWaiting() == 0) std::this_thread::yield();
  held.reset();  // rolls back: the waiter takes the lock and no longer waits
  // The hour is only a generous ceiling; the wait should end once the waiter has the lock.
  YieldToWaitingWriters(std::chrono::hours(1));
  EXPECT_EQ(WritersWaiting(), 0);
  waiter.join();
}

TEST_F(DatabaseTest, CheckTableIds) {
  AddTag("a");
  AddTag("b");
  Db db = Open();
  Tx tx = *Tx::Begin(db);
  EXPECT_OK(CheckTableId_tx(tx, "tag", 1));
  auto missing = CheckTableId_tx(tx, "tag", 9);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(Error::Code::kNoRows));

  EXPECT_OK(CheckTableIds_tx(tx, "tag", {1, 2}));
  EXPECT_EQ(CheckTableIds_tx(tx, "tag", {}).error().message,
            "util cannot check table IDs with an empty array");
  // Both entries name an existing row, yet the repeat makes the list invalid.
  EXPECT_EQ(CheckTableIds_tx(tx, "tag", {1, 1}).error().message,
            "util found invalid IDs in table ID check");
  EXPECT_FALSE(CheckTableIds_tx(tx, "tag", {1, 3}).has_value());
}

TEST_F(DatabaseTest, WriterWaitsHalfASecondThenFailsBusy) {
  Db holder = Open();
  Tx lock = *Tx::Begin(holder);
  // After this insert the transaction holds the write lock, whatever mode it began in.
  ASSERT_OK(lock.Exec("INSERT INTO tag (name) VALUES ('held')"));

  Db other = Open();
  auto start = std::chrono::steady_clock::now();
  auto st = other.Exec("INSERT INTO tag (name) VALUES ('blocked')");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(400));

  // Readers are not blocked by the writer under WAL.
  EXPECT_EQ(other.QueryRow("SELECT COUNT(*) FROM tag")->Int64(0), 0);
}

TEST_F(DatabaseTest, ACommitWithoutRoomFailsAsFull) {
  Db db = Open();
  // Capping the store at its present page count stops the file from growing; the 1 MiB name below
  // would need about 256 pages of 4096 bytes. The cap belongs to this connection, so the same
  // handle has to do the insert.
  int64_t pages = db.QueryRow("PRAGMA page_count")->Int64(0);
  ASSERT_OK(db.Exec("PRAGMA max_page_count = " + std::to_string(pages)));
  Tx tx = *Tx::Begin(db, TxMode::kImmediate);
  Status st = tx.Exec("INSERT INTO tag (name) VALUES (?)", std::string(1 << 20, 'x'));
  // Lack of room may show at the insert or only at the commit, so either may supply the error.
  if (st) st = tx.Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(Error::Code::kFull)) << st.error().message;
  // Other failures keep their codes.
  EXPECT_TRUE(db.Exec("INSERT INTO nosuchtable VALUES (1)").error().is(Error::Code::kNone));
}

TEST_F(DatabaseTest, TruncatingTheWalGivesItsRoomBackUnlessAReaderHoldsIt) {
  std::string wal = dir_.Sub("store.db-wal");
  // Throws if the file is gone; db stays open throughout, as SQLite deletes the WAL when the last
  // connection closes.
  auto wal_size = [&] { return std::filesystem::file_size(wal); };
  Db db = Open();
  ASSERT_OK(db.Exec("INSERT INTO tag (name) VALUES ('a')"));
  ASSERT_GT(wal_size(), 0u);
  ASSERT_OK(db.TruncateWal());
  EXPECT_EQ(wal_size(), 0u);

  ASSERT_OK(db.Exec("INSERT INTO tag (name) VALUES ('b')"));
  Db reader = Open();
  Tx snapshot = *Tx::Begin(reader);
  // A deferred transaction takes its snapshot at its first read, so this count makes sure that the
  // reader really holds the WAL.
  ASSERT_EQ(reader.QueryRow("SELECT COUNT(*) FROM tag")->Int64(0), 2);
  auto held = db.TruncateWal();
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().is(Error::Code::kBusy)) << held.error().message;
  EXPECT_GT(wal_size(), 0u);
  ASSERT_OK(snapshot.Rollback());
  ASSERT_OK(db.TruncateWal());
  EXPECT_EQ(wal_size(), 0u);
}

}  // namespace
}  // namespace vandrel::util
