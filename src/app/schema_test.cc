// templates/store.db must hold exactly what templates/*.sql declare.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/records.h"
#include "testing/testing.h"
#include "util/database.h"
#include "util/fs.h"

namespace vandrel::app {
namespace {

// Lists the schema and the settings as text lines. Sorting by name makes the order of creation
// irrelevant, but the SQL text is compared as stored, so even a difference in spacing inside a
// statement shows up.
std::vector<std::string> Dump(util::Db& db) {
  std::vector<std::string> rows;
  auto st = db.Query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  while (*st->Next()) {
    rows.push_back(st->Text(0) + "|" + st->Text(1) + "|" + st->Text(2) + "|" + st->Text(3));
  }
  auto settings = db.Query("SELECT name, value FROM setting ORDER BY name");
  while (*settings->Next())
    rows.push_back("setting|" + settings->Text(0) + "=" + settings->Text(1));
  return rows;
}

TEST(Schema, TemplateDatabaseMatchesTheSql) {
  testing::TempDir dir;
  // Opens a copy, so the test cannot alter the template itself. The relative path needs the tests
  // to run from the folder that holds templates/.
  std::filesystem::copy_file("templates/store.db", dir.Sub("template.db"));
  util::Db from_template(dir.Sub("template.db"), util::ForeignKeys::kOn);
  util::Db from_sql(dir.Sub("fresh.db"), util::ForeignKeys::kOn);
  // The schema comes first because the indexes and settings need its tables.
  for (const char* file :
       {"templates/schema.sql", "templates/indexes.sql", "templates/settings.sql"}) {
    ASSERT_OK(from_sql.ExecScript(*util::ReadFile(file)));
  }
  EXPECT_EQ(Dump(from_template), Dump(from_sql));
}

TEST(Schema, TemplateHoldsEverySettingWithTheAppVersion) {
  testing::TempDir dir;
  std::filesystem::copy_file("templates/store.db", dir.Sub("store.db"));
  util::Db db(dir.Sub("store.db"), util::ForeignKeys::kOn);
  std::map<std::string, std::string> settings;
  auto st = db.Query("SELECT name, value FROM setting");
  while (*st->Next()) settings[st->Text(0)] = st->Text(1);

  StgType stg;
  std::vector<std::string> names;
  // Collects the names listed in VANDREL_JSON_FIELDS, so a field added to StgType without a row in
  // the template fails here.
  JsonVisit(stg, [&](const char* name, auto&) { names.push_back(name); });
  for (const auto& name : names) {
    if (name == "instanceActive" || name == "instances") continue;  // from the configuration
    EXPECT_TRUE(settings.count(name)) << name;
  }
  // This literal has to change together with the version stored in the template.
  EXPECT_EQ(settings["appVersion"], "1.4.0.0");
  EXPECT_TRUE(std::filesystem::exists("texts/" + settings["language"]));
  EXPECT_GE(std::stoi(settings["versions"]), 1);
}

}  // namespace
}  // namespace vandrel::app
