/*
 * Tests the cut-off date for tag popularity, the ranking that uses it, the reuse of existing tag
 * names and the clean-up of unused tags. The date test needs no database; the others share a
 * fixture that gives each of them a fresh store and an open connection. Times are built by one UTC
 * helper, so the expected values do not depend on the machine's time zone.
 */
#include "tag/tag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "app/database.h"
#include "tag/internal.h"
#include "testing/testing.h"

namespace vandrel::tag {
namespace {

// Gives seconds since the Unix epoch. Seconds are the finest unit in the sum, so count() needs no
// conversion: Utc(1970, 1, 2) is 86400.
int64_t Utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  sys_days day = year{y} / month{m} / d;
  return (day + hours{hh} + minutes{mm} + seconds{ss}).time_since_epoch().count();
}

TEST(PopularCutOff, ThreeCalendarMonthsBackOnTheUtcCalendar) {
  // 31 May less three months is 31 February. In 2026 that month has 28 days, so the three surplus
  // days end on 3 March; in 2024 it has 29, which leaves two and gives 2 March.
  const std::pair<int64_t, int64_t> cases[] = {
      {Utc(2026, 5, 31), Utc(2026, 3, 3)},                            // 31 February carries over
      {Utc(2024, 5, 31), Utc(2024, 3, 2)},                            // leap year
      {Utc(2026, 5, 30, 13, 14, 15), Utc(2026, 3, 2, 13, 14, 15)},    // time of day kept
      {Utc(2026, 1, 15, 23, 59, 59), Utc(2025, 10, 15, 23, 59, 59)},  // across the year
      {Utc(2026, 7, 31), Utc(2026, 5, 1)},                            // 31 April
      {Utc(2026, 12, 15), Utc(2026, 9, 15)},
  };
  for (const auto& [now, want] : cases) EXPECT_EQ(PopularCutOff(now), want) << now;
}

class TagStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DbInit takes no path, so the store has to be in place before it is called.
    testing::UseTestStore(dir_);
    db_.emplace(*app::DbInit());
  }
  void Exec(const std::string& sql) { ASSERT_OK(db_->ExecScript(sql)); }
  // Declared before db_ and therefore destroyed after it: the connection closes before its
  // directory is removed.
  testing::TempDir dir_;
  std::optional<util::Db> db_;
};

TEST_F(TagStoreTest, PopularRanking) {
  int64_t now = Utc(2026, 5, 31, 12);
  int64_t cut = PopularCutOff(now);
  std::string sql;
  // Counts on the template store holding no tags, so that 't1' gets id 1 and so on up to 31.
  for (int id = 1; id <= 31; ++id)
    sql += "INSERT INTO tag (name) VALUES ('t" + std::to_string(id) + "');";
  // Tag 1: three assignments (4.5) beats tag 2: four selections (4), beats tag 3: one assignment
  // and two selections (3.5). Tags 4..31 have one selection each; tag 31 also an old use.
  auto use = [&](int tag, int64_t date, int assignment) {
    // The last two columns are complements: use(1, now, 1) writes 1 and 0 for an assignment,
    // use(2, now, 0) writes 0 and 1 for a selection.
    sql += "INSERT INTO tagPopular VALUES (" + std::to_string(tag) + "," + std::to_string(date) +
           "," + std::to_string(assignment) + "," + std::to_string(1 - assignment) + ");";
  };
  for (int i = 0; i < 3; ++i) use(1, now, 1);
  for (int i = 0; i < 4; ++i) use(2, now, 0);
  // Were this row dropped, tag 3 would weigh 2 instead of 3.5 and tie with tag 30.
  use(3, cut, 1);          // exactly at the cut-off: kept
  use(3, now + 86400, 0);  // in the future: kept
  use(3, now, 0);
  for (int tag = 4; tag <= 31; ++tag) use(tag, now, 0);
  use(31, cut - 1, 1);  // one second too old: deleted
  use(30, now, 0);      // tag 30 ranks above tag 31 now
  Exec(sql);

  util::Tx tx = *util::Tx::Begin(*db_);
  auto ids = getPopularTagIds_tx(tx, now);
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 30u);
  EXPECT_EQ((std::vector<uint64_t>(ids->begin(), ids->begin() + 4)),
            (std::vector<uint64_t>{1, 2, 3, 30}));
  // Tags 4 to 29 and tag 31 tie at weight 1, which makes 27 tags for 26 places. Which of them
  // drops out is not fixed, so only membership is checked; the set's size also shows that no id is
  // repeated.
  std::set<uint64_t> rest(ids->begin() + 4, ids->end());
  EXPECT_EQ(rest.size(), 26u);  // one of the 27 tags of weight 1 is left out
  for (uint64_t id : rest) EXPECT_TRUE((id >= 4 && id <= 29) || id == 31) << id;
  // Read in the same transaction, this shows that the ranking call itself removed the outdated row
  // of tag 31.
  EXPECT_EQ(tx.QueryRow("SELECT COUNT(*) FROM tagPopular WHERE date < ?", cut)->Int64(0), 0);
}

TEST_F(TagStoreTest, CreateReusesOnlyWhenAsked) {
  util::Tx tx = *util::Tx::Begin(*db_);
  auto id = Create_tx(tx, "my tag", Existing::kRefuse);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*Create_tx(tx, "MY TAG", Existing::kAccept), *id);
  // The message carries the caller's capitals with the blank rule applied, not the stored
  // 'my_tag'.
  EXPECT_EQ(Create_tx(tx, "My_Tag", Existing::kRefuse).error().message,
            "tag 'My_Tag' already exists");
  EXPECT_EQ(Create_tx(tx, "", Existing::kAccept).error().message,
            "cannot create tag with empty name");
  EXPECT_EQ(tx.QueryRow("SELECT name FROM tag WHERE id = ?", *id)->Text(0), "my_tag");

  // Letters beyond ASCII compare in their Unicode lower case too.
  const std::pair<const char*, const char*> same[] = {
      {"Über", "über"}, {"ÜBER_Alles", "über alles"}, {"Ελλάδα", "ΕΛΛΆΔΑ"}, {"Åsa", "åSA"}};
  for (const auto& [first, second] : same) {
    // kRefuse on the first spelling also proves that it does not collide with a pair made earlier
    // in the loop.
    auto tag = Create_tx(tx, first, Existing::kRefuse);
    ASSERT_TRUE(tag.has_value()) << first;
    EXPECT_EQ(*Create_tx(tx, second, Existing::kAccept), *tag) << second;
  }
  auto other = Create_tx(tx, "Uber", Existing::kRefuse);
  EXPECT_TRUE(other.has_value()) << "a letter without its accent is another letter";
}

TEST_F(TagStoreTest, DeletesUnusedTagsOnly) {
  // The ids follow the order of insertion: 'used' is tag 1, tied to object 1, and 'unused' is tag
  // 2, which has only a popularity row. That row must go together with its tag.
  Exec(
      "INSERT INTO tag (name) VALUES ('used'), ('unused');"
      "INSERT INTO object (type,name,extension,size,hash,url,creationDate,changeDate,created,"
      "trashed) VALUES ('url','','',0,'','http://x',0,0,1,0);"
      "INSERT INTO objectTag VALUES (1, 1);"
      "INSERT INTO tagPopular VALUES (2, 0, 0, 1);");
  ASSERT_OK(DeleteUnusedTags());
  EXPECT_EQ(db_->QueryRow("SELECT group_concat(name) FROM tag")->Text(0), "used");
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM tagPopular")->Int64(0), 0);
}

}  // namespace
}  // namespace vandrel::tag
