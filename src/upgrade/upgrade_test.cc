#include "upgrade/upgrade.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "app/config.h"
#include "app/records.h"
#include "setting/setting.h"
#include "testing/testing.h"
#include "util/database.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::upgrade {
namespace {

// A store of an older version, made from our own tables with the settings rows of its time.
class UpgradeTest : public ::testing::Test {
 protected:
  // Points the application at this test's file, which the upgrade opens by way of app::Path rather
  // than through an argument.
  void SetUp() override {
    app::Path.Update([&](app::pathType& p) { p.Database = dir_.Sub("store.db"); });
  }
  // Creates the file from the schema template, whose relative path needs the tests to run where
  // templates/ can be found. The extra SQL runs last, when the tables and settings exist.
  void MakeStore(const std::string& version, const std::string& extra_sql = "") {
    util::Db db(dir_.Sub("store.db"), util::ForeignKeys::kOff);
    ASSERT_OK(db.ExecScript(*util::ReadFile("templates/schema.sql")));
    std::string settings =
        "INSERT INTO setting (name, value) VALUES ('appVersion', '" + version +
        "'), "
        "('language','english'), ('limit','100'), ('versions','5'), ('versionWait','5'), "
        "('fileNameMethod','fileName'), ('fileNameTagSeparator','_'), ('objectIdsPinned',''), "
        "('openWith','0'), ('tagOrderMethod','similarFirst');";
    if (version == "0.9.0.0") {
      settings += "INSERT INTO setting VALUES ('columnSize','1'), ('columnName','1');";
    } else {
      settings +=
          "INSERT INTO setting VALUES ('openOnStart','1'), ('updateOnStart','1'), "
          "('displayGrid','aCENSt'), ('displayList','aCENSt'), ('hardLinks','0');";
    }
    ASSERT_OK(db.ExecScript(settings + extra_sql));
  }
  // A store of 1.4.0.0 with the indexes of today, then `sql` run on it.
  void MakeIndexedStore(const std::string& sql) {
    MakeStore("1.4.0.0");
    util::Db db(dir_.Sub("store.db"), util::ForeignKeys::kOff);
    ASSERT_OK(db.ExecScript(*util::ReadFile("templates/indexes.sql")));
    // Run through util::Db because the SQL of some tests calls textDeflate, a function that a bare
    // SQLite connection does not have.
    ASSERT_OK(db.ExecScript(sql));
  }
  // Returns the rows as a map, so that two states of the store can be compared whole, whatever
  // order the rows come in.
  std::map<std::string, std::string> Settings() {
    util::Db db(dir_.Sub("store.db"), util::ForeignKeys::kOff);
    std::map<std::string, std::string> rows;
    auto st = db.Query("SELECT name, value FROM setting");
    while (*st->Next()) rows[st->Text(0)] = st->Text(1);
    return rows;
  }
  // Gives the first column of the first row. A query without a row, or one that fails, yields an
  // empty string, so a check should expect some text to prove anything.
  std::string Dump(const std::string& sql) {
    util::Db db(dir_.Sub("store.db"), util::ForeignKeys::kOff);
    auto row = db.QueryRow(sql);
    return row ? row->Text(0) : "";
  }
  // Run takes the starting version from app::Stg, so the settings of the store just made must be
  // loaded first; otherwise the version left by an earlier test would decide.
  util::Status Upgrade() {
    VANDREL_TRY(setting::Read("*"));
    return upgrade::Run();
  }
  testing::TempDir dir_;
};

TEST_F(UpgradeTest, FromTheOldestVersionInSixSteps) {
  MakeStore("0.9.0.0");
  ::testing::internal::CaptureStdout();
  // Lets the INFO lines through, which the checks below count and search.
  util::SetLogThresholds({{"application", 3}});
  auto st = Upgrade();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Put back before the first ASSERT, which would leave the test at once and let the changed
  // thresholds reach the tests after it.
  util::SetLogThresholds(util::DefaultLogLevels());
  ASSERT_TRUE(st.has_value()) << st.error().message;
  auto settings = Settings();
  EXPECT_EQ(settings["appVersion"], "1.4.0.0");
  for (const auto& [name, value] :
       std::map<std::string, std::string>{{"openOnStart", "1"},
                                          {"updateOnStart", "1"},
                                          {"displayGrid", "aCENSt"},
                                          {"displayList", "aCENSt"},
                                          {"hardLinks", "0"},
                                          {"showTagsPopular", "1"},
                                          {"showTips", "1"},
                                          {"showUploadsAfterDrop", "0"},
                                          {"showUploadsAfterImport", "0"}}) {
    EXPECT_EQ(settings[name], value) << name;
  }
  // columnSize was there from the start and columnThumbnail came with the first step; the fourth
  // step removes both.
  EXPECT_EQ(settings.count("columnThumbnail") + settings.count("columnSize"), 0u);
  EXPECT_EQ(app::Stg.Get().appVersion, "1.4.0.0");
  size_t steps = 0;
  // Moving one character past each hit makes find go on to the next. The failure message reads
  // "was NOT successful" and is not counted, so the total is the number of committed steps.
  for (size_t pos = 0; (pos = out.find("was successful", pos)) != std::string::npos; ++pos) ++steps;
  EXPECT_EQ(steps, 6u);
  EXPECT_NE(
      out.find("INFO application: version '1.3.0.0' recognised, starting upgrade to '1.4.0.0'"),
      std::string::npos);
  EXPECT_NE(out.find("INFO application: version discrepancy has been resolved"), std::string::npos);
}

TEST_F(UpgradeTest, TheLastStepKeepsEveryRowAndGetsTheIndexes) {
  // The ids have gaps (3 and 9, 5 and 12), so a rebuild that numbered the rows afresh would show
  // in the checks and break the references in objectEvent and objectTag.
  MakeStore("1.3.0.0",
            "INSERT INTO tag (id, name) VALUES (3, 'three'), (9, 'nine');"
            "INSERT INTO object VALUES (5,'file','Report','pdf',1,'h','',1,2,1,0),"
            "(12,'url','','',0,'','http://x',3,3,1,0);"
            "INSERT INTO objectEvent VALUES (5,1,'CREATED',1),(5,2,'UPDATED',2),(12,1,'CREATED',3);"
            "INSERT INTO objectTag VALUES (5,3),(12,9);");
  ASSERT_OK(Upgrade());
  EXPECT_EQ(Dump("SELECT group_concat(id || name) FROM tag"), "3three,9nine");
  EXPECT_EQ(Dump("SELECT group_concat(id || name || url) FROM object"), "5Report,12http://x");
  EXPECT_EQ(Dump("SELECT group_concat(objectId || event || version) FROM objectEvent"),
            "5CREATED1,5UPDATED2,12CREATED1");
  // An upgraded store finds names and orders its listings as fast as a new one.
  EXPECT_EQ(Dump("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('object_trashed_changeDate',"
                 "'objectEvent_objectId_date','tag_name_nocase','object_name_insert')"),
            "4");
  // The pattern begins and ends inside "Report", so a hit shows that parts of words are found; the
  // rowid is the id of the object.
  EXPECT_EQ(Dump("SELECT rowid FROM objectName WHERE name LIKE '%epor%'"), "5");
  // The rebuilt tables hand out ids after the highest one kept.
  util::Db db(dir_.Sub("store.db"), util::ForeignKeys::kOn);
  ASSERT_OK(db.Exec("INSERT INTO tag (name) VALUES ('new')"));
  // The highest tag kept is 9, so the next one is 10.
  EXPECT_EQ(db.LastInsertId(), 10);
}

TEST_F(UpgradeTest, UnknownVersionsAndFailedStepsLeaveTheStoreAsItWas) {
  // One version lies after the chain and one before it, while "1.0.0" shows that versions are
  // compared as exact text: it does not count as 1.0.0.0.
  for (const char* version : {"1.5.0.0", "1.0.0", "", "0.8.0.0"}) {
    // Each round needs a new file, as MakeStore creates the tables from nothing.
    std::filesystem::remove(dir_.Sub("store.db"));
    MakeStore(version);
    auto before = Settings();
    auto st = Upgrade();
    ASSERT_FALSE(st.has_value()) << version;
    EXPECT_EQ(st.error().message, std::string("DB version '") + version +
                                      "' is unknown to this application, make sure you have the "
                                      "latest version installed");
    EXPECT_EQ(Settings(), before) << version;
  }
  // A row the last step would add exists already: the step fails half-way and is rolled back.
  std::filesystem::remove(dir_.Sub("store.db"));
  // The last step inserts showTagsPopular and then stumbles over showTips. By then the tag, object
  // and objectEvent tables have already been dropped and built again, so the rollback has real
  // work to undo.
  MakeStore("1.3.0.0",
            "INSERT INTO setting VALUES ('showTips','1'); INSERT INTO tag VALUES (4,'kept');");
  // Joins the SQL of all tables, indexes and triggers, so one comparison after the failure covers
  // the whole schema.
  std::string tables = Dump("SELECT group_concat(sql) FROM sqlite_master");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Upgrade().has_value());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "ERROR application: upgrade was NOT successful"),
            std::string::npos);
  EXPECT_EQ(Settings()["appVersion"], "1.3.0.0");
  EXPECT_EQ(Dump("SELECT group_concat(sql) FROM sqlite_master"), tables);
  // The row was copied out, its table dropped and filled again before the failure; it must be
  // there exactly once.
  EXPECT_EQ(Dump("SELECT name FROM tag"), "kept");
}

// The text tables of a store made while the index held the texts itself.
constexpr const char* kTextsInIndex = R"sql(
CREATE VIRTUAL TABLE textIndex USING fts5(name, text, tokenize='unicode61 remove_diacritics 2', prefix='3', detail=full);
CREATE TABLE textSource (id INTEGER PRIMARY KEY, hash TEXT NOT NULL, state INTEGER NOT NULL);
CREATE TABLE textFailed (hash TEXT PRIMARY KEY, reason TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE textQueue (id INTEGER PRIMARY KEY);
CREATE TABLE textSetting (name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TRIGGER object_text_insert AFTER INSERT ON object WHEN new.type = 'file' BEGIN
  INSERT OR IGNORE INTO textQueue (id) VALUES (new.id);
END;
CREATE TRIGGER object_text_content AFTER UPDATE OF hash ON object WHEN new.hash IS NOT old.hash BEGIN
  DELETE FROM textIndex WHERE rowid = new.id;
  DELETE FROM textSource WHERE id = new.id;
  INSERT OR IGNORE INTO textQueue (id) SELECT new.id WHERE new.type = 'file';
END;
CREATE TRIGGER object_text_name AFTER UPDATE OF name ON object WHEN new.name IS NOT old.name BEGIN
  UPDATE textIndex SET name = new.name WHERE rowid = new.id;
END;
CREATE TRIGGER object_text_delete AFTER DELETE ON object BEGIN
  DELETE FROM textIndex WHERE rowid = old.id;
  DELETE FROM textSource WHERE id = old.id;
  DELETE FROM textQueue WHERE id = old.id;
END;
INSERT INTO object VALUES (5,'file','Report','txt',1,'h5','',1,1,1,0),
  (7,'file','Letter','txt',1,'h7','',1,1,1,0);
INSERT INTO textIndex (rowid, name, text) VALUES (5, 'Report', 'Quarterly figures of the café'),
  (7, 'Letter', 'Dear sir, the figures'), (9, 'gone', 'an orphan text');
INSERT INTO textSource VALUES (5, 'h5', 0), (7, 'h7', 1);
DELETE FROM textQueue;
)sql";

// Calls EnsureIndexes directly, since Run would refuse a store that is already at 1.4.0.0. The old
// index is the only place holding the texts, so they have to be read out of it before it is
// replaced.
TEST_F(UpgradeTest, TextsHeldByTheIndexAreKeptAndFoundAfterTheLoad) {
  MakeStore("1.4.0.0", kTextsInIndex);
  ASSERT_OK(EnsureIndexes());
  util::Db db(dir_.Sub("store.db"), util::ForeignKeys::kOff);
  // With rank 1, FTS5 compares the index with the content table as well and reports an error when
  // they differ; without it only the index's own structure is checked.
  auto index_matches_texts = [&] {
    return db.Exec("INSERT INTO textIndex (textIndex, rank) VALUES ('integrity-check', 1)");
  };
  // The inner query sorts the rowids so that the joined list can be compared as text. The match
  // expression lands between single quotes and must not contain one.
  auto found = [&](const std::string& match) {
    return Dump(
        "SELECT group_concat(rowid) FROM ( SELECT rowid FROM textIndex WHERE textIndex "
        "MATCH '" +
        match + "' ORDER BY rowid )");
  };
  // Row 9 of the old index has no object and is left out.
  EXPECT_EQ(Dump("SELECT group_concat(id || ':' || text, '|') FROM textContent"),
            "5:Quarterly figures of the café|7:Dear sir, the figures");
  EXPECT_EQ(found("figures"), "5,7");
  // The text says "café"; the accent must not matter in a search.
  EXPECT_EQ(found("cafe"), "5");
  // The prefix limits the match to the name column, which shows that names were carried over
  // beside the texts.
  EXPECT_EQ(found("name:letter"), "7");
  // The name search the store lacked is filled as well.
  EXPECT_EQ(Dump("SELECT rowid FROM objectName WHERE name LIKE '%ette%'"), "7");
  // Column 1 is the text. The four words allowed are the whole text of object 7, so no ellipsis
  // appears.
  EXPECT_EQ(Dump("SELECT snippet(textIndex, 1, '[', ']', '…', 4) FROM textIndex "
                 "WHERE textIndex MATCH 'sir'"),
            "Dear [sir], the figures");
  // Each entry is an id followed by its state: 5 with 0 and 7 with 1, as they were put in.
  EXPECT_EQ(Dump("SELECT group_concat(id || state) FROM textSource"), "50,71");
  // The fixture emptied the queue after its objects had filled it, so zero means that the load
  // asked for no text to be extracted again.
  EXPECT_EQ(Dump("SELECT COUNT(*) FROM textQueue"), "0");
  EXPECT_OK(index_matches_texts());
  // The next load finds nothing to do.
  util::SetLogThresholds({{"application", 3}});
  ::testing::internal::CaptureStdout();
  auto again = EnsureIndexes();
  std::string out = ::testing::internal::GetCapturedStdout();
  util::SetLogThresholds(util::DefaultLogLevels());
  ASSERT_OK(again);
  EXPECT_EQ(out.find("added"), std::string::npos) << out;
  EXPECT_EQ(found("figures"), "5,7");
  // The triggers are the new ones: a rename, a new content and a deletion leave the texts to the
  // program, and the index equal to them.
  ASSERT_OK(db.Exec("UPDATE object SET name = 'Memo' WHERE id = 7"));
  ASSERT_OK(db.Exec("DELETE FROM object WHERE id = 5"));
  // The deletion of 5 and the renaming of 7 leave only their ids here. Index and kept texts are
  // both untouched, so they still agree in the check that follows.
  EXPECT_EQ(Dump("SELECT group_concat(id) FROM textStale"), "5,7");
  EXPECT_OK(index_matches_texts());
}

// A store whose text index split words as before: the load indexes the kept texts again, telling
// how far it is, and extracts nothing anew.
TEST_F(UpgradeTest, AnIndexOfTheOldWordsIsMadeAnewFromTheKeptTexts) {
  // Puts an index with the old tokenizer in place of the present one and fills the store with 1202
  // texts: two real ones and fillers with the ids 100 to 1299, enough for more than one batch.
  MakeIndexedStore(R"sql(
DROP TABLE textIndex;
CREATE VIRTUAL TABLE textIndex USING fts5(name, text, content='textContent', content_rowid='id', tokenize='unicode61 remove_diacritics 2', prefix='3', detail=full);
INSERT INTO object VALUES (5,'file','Bericht','txt',1,'h5','',1,1,1,0),
  (7,'file','Brief','txt',1,'h7','',1,1,1,0);
DELETE FROM textQueue;
INSERT INTO textData (id, name, data) VALUES (5, 'Bericht', textDeflate('eine große Sammlung')),
  (7, 'Brief', textDeflate('人人生而自由，在尊严和权利上一律平等。'));
WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 1299)
  INSERT INTO textData (id, name, data) SELECT i, 'filler', textDeflate('filler ' || i) FROM n;
INSERT INTO textSource SELECT id, 'h', 0 FROM textData;
)sql");
  std::vector<std::pair<int64_t, int64_t>> told;
  ASSERT_OK(EnsureIndexes([&](int64_t done, int64_t total) { told.emplace_back(done, total); }));
  ASSERT_FALSE(told.empty());
  // The first report comes before any text is done, the last when all 1202 are.
  EXPECT_EQ(told.front(), (std::pair<int64_t, int64_t>{0, 1202}));
  EXPECT_EQ(told.back(), (std::pair<int64_t, int64_t>{1202, 1202}));
  // Anything beyond the first and the last report must be a step in between.
  EXPECT_GT(told.size(), 2u);  // in batches
  // The bound on rowid keeps the fillers out, so only objects 5 and 7 can appear.
  auto found = [&](const std::string& match) {
    return Dump(
        "SELECT group_concat(rowid) FROM ( SELECT rowid FROM textIndex WHERE textIndex "
        "MATCH '" +
        match + "' AND rowid < 100 ORDER BY rowid )");
  };
  // The text has "große", which has to be found when written with ss.
  EXPECT_EQ(found("\"grosse sammlung\""), "5");
  // The two characters stand in the middle of a sentence without spaces. The old tokenizer takes
  // the whole run up to the next punctuation as one word and could not find them.
  EXPECT_EQ(found("\"尊严\""), "7");
  EXPECT_EQ(Dump("SELECT COUNT(*) FROM textIndex WHERE textIndex MATCH 'filler'"), "1200");
  EXPECT_EQ(Dump("SELECT COUNT(*) FROM textQueue"), "0");
  // One source row for each text is still there, so none counts as unread.
  EXPECT_EQ(Dump("SELECT COUNT(*) FROM textSource"), "1202");
  util::Db db(dir_.Sub("store.db"), util::ForeignKeys::kOff);
  EXPECT_OK(db.Exec("INSERT INTO textIndex (textIndex, rank) VALUES ('integrity-check', 1)"));
  // Once is enough.
  told.clear();
  ASSERT_OK(EnsureIndexes([&](int64_t done, int64_t total) { told.emplace_back(done, total); }));
  // No report at all means that the index was recognised as current and not built again.
  EXPECT_TRUE(told.empty());
}

// The object triggers of the last version wrote the texts themselves, with functions of this
// program. A load replaces them; the texts, their sources and the index stay as they are, and
// any program can then rename and delete objects.
TEST_F(UpgradeTest, TextTriggersThatNeededOurFunctionsAreReplaced) {
  // Takes the store back to the earlier triggers: the present ones and their textStale table go,
  // and three that change textData directly come in. The queue is emptied so that the later counts
  // show only what the load and the updates add.
  MakeIndexedStore(R"sql(
DROP TRIGGER object_text_stale_content;
DROP TRIGGER object_text_stale_name;
DROP TRIGGER object_text_stale_delete;
DROP TABLE textStale;
CREATE TRIGGER object_text_content AFTER UPDATE OF hash ON object WHEN new.hash IS NOT old.hash BEGIN
  DELETE FROM textData WHERE id = new.id;
  DELETE FROM textSource WHERE id = new.id;
  INSERT OR IGNORE INTO textQueue (id) SELECT new.id WHERE new.type = 'file';
END;
CREATE TRIGGER object_text_name AFTER UPDATE OF name ON object WHEN new.name IS NOT old.name BEGIN
  UPDATE textData SET name = new.name WHERE id = new.id;
END;
CREATE TRIGGER object_text_delete AFTER DELETE ON object BEGIN
  DELETE FROM textData WHERE id = old.id;
  DELETE FROM textSource WHERE id = old.id;
  DELETE FROM textQueue WHERE id = old.id;
END;
INSERT INTO object VALUES (5,'file','Report','txt',1,'h5','',1,1,1,0),
  (7,'file','Letter','txt',1,'h7','',1,1,1,0);
DELETE FROM textQueue;
INSERT INTO textData (id, name, data) VALUES (5, 'Report', textDeflate('quarterly figures')),
  (7, 'Letter', textDeflate('dear sir'));
INSERT INTO textSource VALUES (5, 'h5', 0), (7, 'h7', 0);
)sql");
  ASSERT_OK(EnsureIndexes());
  // The three old names must be gone and the insert trigger still there. Sorting in the inner
  // query fixes the order of the list.
  EXPECT_EQ(Dump("SELECT group_concat(name) FROM ( SELECT name FROM sqlite_master WHERE "
                 "type = 'trigger' AND tbl_name = 'object' AND name LIKE 'object_text%' "
                 "ORDER BY name )"),
            "object_text_insert,object_text_stale_content,object_text_stale_delete,"
            "object_text_stale_name");
  EXPECT_EQ(Dump("SELECT group_concat(id || ':' || text, '|') FROM textContent"),
            "5:quarterly figures|7:dear sir");
  EXPECT_EQ(Dump("SELECT group_concat(id || hash) FROM textSource"), "5h5,7h7");
  // Two counts joined as text, so "00" means that both tables are empty: replacing the triggers
  // marked nothing for renewal.
  EXPECT_EQ(Dump("SELECT COUNT(*) FROM textQueue") + Dump("SELECT COUNT(*) FROM textStale"), "00");
  // A connection with none of our functions.
  sqlite3* other = nullptr;
  // Opened with the SQLite library itself, so a trigger that needed a function registered by
  // util::Db would make the statement fail.
  ASSERT_EQ(sqlite3_open_v2(dir_.Sub("store.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  for (const char* sql :
       {"UPDATE object SET name = 'Memo' WHERE id = 7",
        "UPDATE object SET hash = 'h8' WHERE id = 7", "DELETE FROM object WHERE id = 5"}) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err != nullptr ? err : "");
    // The message is allocated by SQLite and must be released by it; a null pointer after a
    // success is allowed.
    sqlite3_free(err);
  }
  sqlite3_close(other);
  // Object 7 was changed twice, by name and by hash, but is listed once.
  EXPECT_EQ(Dump("SELECT group_concat(id) FROM textStale"), "5,7");
  // Object 7 has new content and waits to be extracted again; the deleted object 5 does not.
  EXPECT_EQ(Dump("SELECT group_concat(id) FROM textQueue"), "7");
}

}  // namespace
}  // namespace vandrel::upgrade
