/*
 * Moves a store along a fixed table of version steps until it has the application's version. A
 * step is a function that runs SQL on a transaction it is given; the loop picks the one whose
 * start version equals the version held in app::Stg, runs it, writes the new version and commits.
 * The settings must therefore have been read before the upgrade begins. An error ends the loop,
 * but steps committed before it stay.
 */
#include "upgrade/upgrade.h"

#include <fmt/format.h>

#include <string_view>

#include "app/config.h"
#include "app/database.h"
#include "app/records.h"
#include "index/index.h"
#include "setting/setting.h"
#include "util/database.h"
#include "util/log.h"

namespace vandrel::upgrade {

namespace {

util::Status from_0_9_0_0_to_0_9_1_0_tx(util::Tx& tx) {
  return tx.ExecScript("INSERT INTO setting (name, value) VALUES ('columnThumbnail','0')");
}

util::Status from_0_9_1_0_to_1_0_0_0_tx(util::Tx& tx) {
  return tx.ExecScript("INSERT INTO setting (name, value) VALUES ('openOnStart','1')");
}

util::Status from_1_0_0_0_to_1_1_0_0_tx(util::Tx& tx) {
  return tx.ExecScript("INSERT INTO setting (name, value) VALUES ('updateOnStart','1')");
}

util::Status from_1_1_0_0_to_1_2_0_0_tx(util::Tx& tx) {
  return tx.ExecScript(
      "DELETE FROM setting WHERE name LIKE 'column%';"
      "INSERT INTO setting (name, value) VALUES ('displayGrid','aCENSt');"
      "INSERT INTO setting (name, value) VALUES ('displayList','aCENSt');");
}

util::Status from_1_2_0_0_to_1_3_0_0_tx(util::Tx& tx) {
  return tx.ExecScript("INSERT INTO setting (name, value) VALUES ('hardLinks','0')");
}

// Rows travel through temporary copies because each table is dropped and created again under its
// own name. The selects name their columns, so a different column order in the old table does no
// harm. Ids are copied as they are, which keeps objectId in objectEvent pointing at the same
// objects and lets AUTOINCREMENT go on after the highest one: with tags 3 and 9, the next is 10.
constexpr const char* kTo140 = R"sql(
-- clean up tag table
CREATE TEMPORARY TABLE tag_backup (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE
);
INSERT INTO tag_backup SELECT id, name FROM tag;
DROP TABLE tag;
CREATE TABLE tag (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE
);
INSERT INTO tag SELECT id, name FROM tag_backup;
DROP TABLE tag_backup;

-- clean up object table
CREATE TEMPORARY TABLE object_backup (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,
  type VARCHAR (12) NOT NULL,
  name VARCHAR (256) NOT NULL,
  extension VARCHAR (32) NOT NULL,
  size INTEGER NOT NULL,
  hash VARCHAR (64) NOT NULL,
  url TEXT NOT NULL,
  creationDate INTEGER NOT NULL,
  changeDate INTEGER NOT NULL,
  created INTEGER NOT NULL,
  trashed INTEGER NOT NULL
);
INSERT INTO object_backup SELECT id, type, name, extension, size, hash, url, creationDate, changeDate, created, trashed FROM object;
DROP TABLE object;
CREATE TABLE object (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,
  type VARCHAR (12) NOT NULL,
  name VARCHAR (256) NOT NULL,
  extension VARCHAR (32) NOT NULL,
  size INTEGER NOT NULL,
  hash VARCHAR (64) NOT NULL,
  url TEXT NOT NULL,
  creationDate INTEGER NOT NULL,
  changeDate INTEGER NOT NULL,
  created INTEGER NOT NULL,
  trashed INTEGER NOT NULL
);
INSERT INTO object SELECT id, type, name, extension, size, hash, url, creationDate, changeDate, created, trashed FROM object_backup;
DROP TABLE object_backup;

-- clean up object event table (no foreign key necessary in temp table)
CREATE TEMPORARY TABLE objectEvent_backup (
  objectId INTEGER NOT NULL,
  version INTEGER NOT NULL,
  event VARCHAR (9) NOT NULL,
  date INTEGER NOT NULL
);
INSERT INTO objectEvent_backup SELECT objectId, version, event, date FROM objectEvent;
DROP TABLE objectEvent;
CREATE TABLE objectEvent (
  objectId INTEGER NOT NULL REFERENCES object (id),
  version INTEGER NOT NULL,
  event VARCHAR (9) NOT NULL,
  date INTEGER NOT NULL
);
INSERT INTO objectEvent SELECT objectId, version, event, date FROM objectEvent_backup;
DROP TABLE objectEvent_backup;

-- new settings
INSERT INTO setting (name, value) VALUES ('showTagsPopular','1');
INSERT INTO setting (name, value) VALUES ('showTips','1');
INSERT INTO setting (name, value) VALUES ('showUploadsAfterDrop','0');
INSERT INTO setting (name, value) VALUES ('showUploadsAfterImport','0');
)sql";

util::Status from_1_3_0_0_to_1_4_0_0_tx(util::Tx& tx) {
  VANDREL_TRY(tx.ExecScript(kTo140));
  // Dropping the tables dropped their indexes and triggers; an upgraded store gets every index
  // and the name search of a new one, filled from the rebuilt rows.
  VANDREL_TRY(EnsureIndexes_tx(tx));
  return util::Ok();
}

// One link of the chain. The function must leave the commit to run_db, which still has the version
// to write in the same transaction.
struct Step {
  std::string_view from;
  std::string_view to;
  util::Status (*run)(util::Tx&);
};

// Each `to` is the `from` of the next row. The last `to` has to equal app::AppVersion: otherwise
// run_db commits the last step, goes round once more and ends with the unknown version error.
constexpr Step kChain[] = {
    {"0.9.0.0", "0.9.1.0", from_0_9_0_0_to_0_9_1_0_tx},
    {"0.9.1.0", "1.0.0.0", from_0_9_1_0_to_1_0_0_0_tx},
    {"1.0.0.0", "1.1.0.0", from_1_0_0_0_to_1_1_0_0_tx},
    {"1.1.0.0", "1.2.0.0", from_1_1_0_0_to_1_2_0_0_tx},
    {"1.2.0.0", "1.3.0.0", from_1_2_0_0_to_1_3_0_0_tx},
    {"1.3.0.0", "1.4.0.0", from_1_3_0_0_to_1_4_0_0_tx},
};

util::Status run_db(util::Db& db) {
  for (;;) {
    auto tx = util::Tx::Begin(db);
    if (!tx) {
      util::LogError("application", "error starting transaction for version upgrade", tx.error());
      return tx.error();
    }
    std::string recorded = app::Stg.Get().appVersion;
    const Step* step = nullptr;
    for (const auto& s : kChain) {
      if (s.from == recorded) step = &s;
    }
    // Also reached for a store already at the end of the chain, since no row starts from 1.4.0.0.
    // No step has run on the transaction yet.
    if (step == nullptr) {
      return util::Error(fmt::format(
          "DB version '{}' is unknown to this application, make sure you have the latest version "
          "installed",
          recorded));
    }
    util::LogInfo("application", fmt::format("version '{}' recognised, starting upgrade to '{}'",
                                             recorded, step->to));
    if (auto st = step->run(*tx); !st) {
      util::LogError("application", "upgrade was NOT successful", st.error());
      return st;
    }
    index::MarkAll(*tx);
    // Written on the step's own transaction, so the changes and the version that stands for them
    // are committed as one.
    VANDREL_TRY(tx->Exec("UPDATE setting SET value = ? WHERE name = 'appVersion'", step->to));
    VANDREL_TRY(tx->Commit());
    util::LogInfo("application", fmt::format("upgrade to '{}' was successful", step->to));
    // Refreshes app::Stg; without it the next pass would find the old version and repeat the step
    // just committed.
    VANDREL_TRY(setting::Read("appVersion"));
    if (app::Stg.Get().appVersion == app::AppVersion) {
      util::LogInfo("application", "version discrepancy has been resolved");
      return util::Ok();
    }
  }
}

}  // namespace

util::Status Run() {
  // Enforcement has to be off before a transaction begins, because SQLite ignores a change of it
  // inside one. With it on, dropping object while objectEvent rows still refer to it would fail.
  VANDREL_ASSIGN_OR_RETURN(util::Db db, app::DbInitNoFk());
  return run_db(db);
}

}  // namespace vandrel::upgrade
