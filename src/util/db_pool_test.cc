/*
 * Checks the life of a pooled connection: taken as a lease, used, given back when the lease is
 * destroyed, then reused or closed. The inner blocks matter, since the end of a lease's scope is
 * what triggers the return. Results are read through separate connections or through idle(), so
 * that the check does not disturb the handle under test.
 */
#include "util/db_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace vandrel::util {
namespace {

class DbPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseTestStore(dir_); }
  std::string path() { return dir_.Sub("store.db"); }
  int64_t CountTags() {
    // Opened outside the pool, so counting leaves the idle handles alone and sees only committed
    // rows.
    Db db(path(), ForeignKeys::kOn);
    return db.QueryRow("SELECT COUNT(*) FROM tag")->Int64(0);
  }
  testing::TempDir dir_;
};

TEST_F(DbPoolTest, HandleGivenBackServesTheNextTakerWithItsConnection) {
  auto pool = DbPool::Make(path());
  sqlite3* first = nullptr;
  {
    DbPool::Lease lease = pool->Take();
    first = *lease.db().Connection();
    ASSERT_OK(lease.db().Exec("INSERT INTO tag (name) VALUES ('a')"));
  }
  EXPECT_EQ(pool->idle(), 1u);
  DbPool::Lease again = pool->Take();
  EXPECT_EQ(*again.db().Connection(), first);
  EXPECT_EQ(pool->idle(), 0u);
  // Foreign keys stay on for the reused connection.
  EXPECT_EQ(again.db().QueryRow("PRAGMA foreign_keys")->Int64(0), 1);
}

TEST_F(DbPoolTest, TransactionLeftOpenIsRolledBackAndReleasesTheWriteLock) {
  auto pool = DbPool::Make(path());
  int64_t before = CountTags();
  // BEGIN IMMEDIATE takes the write lock at once, plain BEGIN only at the insert; both leave it
  // held when the lease ends.
  for (const char* begin : {"BEGIN IMMEDIATE", "BEGIN"}) {
    {
      DbPool::Lease lease = pool->Take();
      ASSERT_OK(lease.db().Exec(begin));
      ASSERT_OK(lease.db().Exec("INSERT INTO tag (name) VALUES (?)", std::string("left ") + begin));
      EXPECT_FALSE(lease.db().Idle());
    }
    EXPECT_EQ(pool->idle(), 1u) << begin;
    // Another connection writes at once: nothing holds the lock.
    Db other(path(), ForeignKeys::kOn);
    ASSERT_OK(other.Exec("INSERT INTO tag (name) VALUES (?)", std::string("other ") + begin));
    DbPool::Lease lease = pool->Take();
    EXPECT_TRUE(lease.db().Idle());
  }
  // Each of the two rounds loses its "left" row and keeps its "other" row.
  EXPECT_EQ(CountTags(), before + 2);
}

TEST_F(DbPoolTest, KeepsAtMostItsIdleHandlesAndNoneAfterClose) {
  auto pool = DbPool::Make(path(), {.idle_max = 2});
  {
    std::vector<DbPool::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      leases.push_back(pool->Take());
      // Handles open lazily, so asking for the connection makes all three real before they are
      // given back.
      ASSERT_OK(leases.back().db().Connection());
    }
  }
  EXPECT_EQ(pool->idle(), 2u);
  std::optional<DbPool::Lease> out(pool->Take());
  pool->Close();
  EXPECT_EQ(pool->idle(), 0u);
  out.reset();  // given back after the close: closed, not kept
  EXPECT_EQ(pool->idle(), 0u);
  // A lease outlives the pool's last other owner.
  DbPool::Lease last = pool->Take();
  pool.reset();
  EXPECT_OK(last.db().Exec("INSERT INTO tag (name) VALUES ('late')"));
}

TEST_F(DbPoolTest, ThreadsTakeAndGiveBackHandlesConcurrently) {
  auto pool = DbPool::Make(path(), {.idle_max = 2});
  int64_t tags = CountTags();
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        DbPool::Lease lease = pool->Take();
        // Declared after the lease and so destroyed before it: the transaction has ended by the
        // time the handle returns to the pool.
        auto tx = Tx::Begin(lease.db());
        ASSERT_TRUE(tx.has_value()) << tx.error().message;
        auto row = tx->QueryRow("SELECT COUNT(*) FROM tag");
        ASSERT_TRUE(row.has_value()) << row.error().message;
        EXPECT_EQ(row->Int64(0), tags);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Up to four handles are out at once, but only two are kept; the last one returned is either
  // kept or finds the pool full, so at least one remains.
  EXPECT_GE(pool->idle(), 1u);
  EXPECT_LE(pool->idle(), 2u);
}

}  // namespace
}  // namespace vandrel::util
