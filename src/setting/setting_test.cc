/*
 * Runs the settings code against a temporary store and checks answers, rows of the setting table
 * and the in-memory Stg. Rows are either written directly, to try values an update would refuse,
 * or sent through JsonUpdate, which validates, commits and re-reads. Stg and Cfg outlive a single
 * test, so the fixture sets up the configuration and rebuilds Stg before each test body.
 */
#include "setting/setting.h"

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/database.h"
#include "app/records.h"
#include "testing/testing.h"
#include "util/json.h"

namespace vandrel::setting {
namespace {

class SettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestStore(dir_);
    app::Cfg.Update([](app::cfgType& c) {
      c.instances = {{"main", "a", false}, {"other", "b", false}};
      c.instanceActive = "main";
    });
    // Read copies the store names and the active name out of Cfg, so it has to follow the update
    // above.
    ASSERT_OK(Read("*"));
  }
  // Bypasses the validation in JsonUpdate and leaves Stg untouched, so a test must call Read
  // before the new value shows there.
  void SetRow(const std::string& name, const std::string& value) {
    util::Db db = *app::DbInit();
    ASSERT_OK(db.Exec("INSERT OR REPLACE INTO setting (name, value) VALUES (?, ?)", name, value));
  }
  app::HandlerResult Update(const std::string& name, const std::string& value,
                            std::string* switch_to = nullptr) {
    util::Db db = *app::DbInit();
    std::string target;
    util::Json payload = {{"name", name}, {"value", value}};
    auto result = JsonUpdate(db, util::DumpJson(payload), target);
    // JsonUpdate assigns its out-parameter only on success, so a refused update hands back the
    // empty string.
    if (switch_to != nullptr) *switch_to = target;
    return result;
  }
  std::string Stored(const std::string& name) {
    util::Db db = *app::DbInit();
    auto row = db.QueryRow("SELECT value FROM setting WHERE name = ?", name);
    return row ? row->Text(0) : "<none>";
  }
  testing::TempDir dir_;
};

TEST_F(SettingTest, RetrieveAnswersAllKeysInOrder) {
  util::Db db = *app::DbInit();
  auto answer = JsonRetrieve(db, "{}");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(
      *answer,
      R"({"settings":{"displayGrid":"aCENSt","displayList":"aCENSt","fileNameMethod":"fileName",)"
      R"("fileNameTagSeparator":"_","hardLinks":0,"language":"english","limit":100,)"
      R"("objectIdsPinned":[],"openOnStart":1,"openWith":0,"showTagsPopular":1,"showTips":1,)"
      R"("showUploadsAfterDrop":0,"showUploadsAfterImport":0,"tagOrderMethod":"similarFirst",)"
      R"("updateOnStart":1,"versions":5,"versionWait":5,"appVersion":"1.4.0.0",)"
      R"("instanceActive":"main","instances":["main","other"]}})");
}

TEST_F(SettingTest, ReadParsesLeniently) {
  // ReadUnsigned gives 0 for text that is not all digits and the maximum for a digit string too
  // large for 64 bits; columnThumbnail matches no field and is passed over.
  SetRow("limit", "letters");
  SetRow("versionWait", "99999999999999999999999");
  SetRow("columnThumbnail", "1");
  SetRow("tagOrderMethod", "bogus");
  ASSERT_OK(Read("*"));
  app::StgType stg = app::Stg.Get();
  EXPECT_EQ(stg.limit, 0u);
  EXPECT_EQ(stg.versionWait, UINT64_MAX);
  EXPECT_EQ(stg.tagOrderMethod, "");  // the unknown value is skipped

  // A setting without a row reads as empty with "*", and a single-name read keeps the rest.
  util::Db db = *app::DbInit();
  // A read of "*" starts from a default StgType, so old values cannot survive the loss of their
  // rows.
  ASSERT_OK(db.Exec("DELETE FROM setting WHERE name IN ('objectIdsPinned', 'language')"));
  ASSERT_OK(Read("*"));
  EXPECT_EQ(app::Stg.Get().objectIdsPinned, std::nullopt);
  EXPECT_EQ(app::Stg.Get().language, "");
  SetRow("language", "german");
  ASSERT_OK(Read("language"));
  EXPECT_EQ(app::Stg.Get().language, "german");
  EXPECT_EQ(app::Stg.Get().versionWait, UINT64_MAX);

  // The parse error leaves Read before Stg.Set, so whatever was filled in from other rows is
  // dropped with the local copy.
  SetRow("objectIdsPinned", "1,x");
  EXPECT_FALSE(Read("*").has_value());
  EXPECT_EQ(app::Stg.Get().language, "german");  // unchanged by the failed read
}

TEST_F(SettingTest, UpdateValidatesAndStores) {
  struct Case {
    std::string name, value;
    bool ok;
    std::string stored;  // the row afterwards
  } cases[] = {
      {"versions", "0", true, "1"},
      {"versions", "", true, "1"},
      {"versions", "many", true, "1"},
      {"versions", "3", true, "3"},
      {"limit", "letters", false, "100"},
      {"limit", "025", true, "25"},
      {"fileNameMethod", "TAGS", false, "fileName"},
      {"fileNameMethod", "tags_fileName", true, "tags_fileName"},
      {"tagOrderMethod", "differentFirst", true, "differentFirst"},
      {"tagOrderMethod", "random", false, "differentFirst"},
      {"objectIdsPinned", "3,17", true, "3,17"},
      {"objectIdsPinned", "3, 17", false, "3,17"},
      {"objectIdsPinned", "", true, ""},
      {"language", "../../etc/passwd", false, "english"},
      {"language", "german", true, "german"},
      {"displayGrid", "aC", true, "aC"},
      {"appVersion", "9.9.9.9", false, "1.4.0.0"},
      {"instances", "x", false, "<none>"},
  };
  // The cases share one store and run in order, so a refused value must leave what an earlier case
  // stored: "random" still finds "differentFirst". "025" is parsed and written back as "25".
  for (const auto& c : cases) {
    EXPECT_EQ(Update(c.name, c.value).has_value(), c.ok) << c.name << "=" << c.value;
    EXPECT_EQ(Stored(c.name), c.stored) << c.name << "=" << c.value;
  }
  app::StgType stg = app::Stg.Get();
  EXPECT_EQ(stg.limit, 25u);
  EXPECT_EQ(stg.versions, 3u);
  // The stored empty text gives a list that is present but empty, unlike the nullopt of a missing
  // row.
  EXPECT_EQ(stg.objectIdsPinned, std::vector<uint64_t>{});
  EXPECT_EQ(Update("appVersion", "x").error().message, "unexpected setting name 'appVersion'");
  EXPECT_EQ(Update("fileNameMethod", "TAGS").error().message,
            "invalid value 'TAGS' for setting 'fileNameMethod'");
}

TEST_F(SettingTest, InstanceActiveNamesTheStoreToSwitchTo) {
  // Starting from "unset" proves that the call itself cleared the target: "main" is already active
  // in Cfg, so there is nothing to switch to.
  std::string target = "unset";
  ASSERT_TRUE(Update("instanceActive", "main", &target).has_value());
  EXPECT_EQ(target, "");
  ASSERT_TRUE(Update("instanceActive", "other", &target).has_value());
  EXPECT_EQ(target, "other");
  EXPECT_EQ(app::Stg.Get().instanceActive, "main");  // only a store load changes it
}

}  // namespace
}  // namespace vandrel::setting
