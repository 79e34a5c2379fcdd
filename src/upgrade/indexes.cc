// The indexes and the name search every store needs, whatever version it records: a store made
// elsewhere may hold the tables alone.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <regex>
#include <string>
#include <vector>

#include "app/database.h"
#include "index/index.h"
#include "upgrade/upgrade.h"
#include "util/database.h"
#include "util/log.h"
#include "util/text.h"

namespace vandrel::upgrade {

// templates/indexes.sql, built in.
extern const char kIndexesSql[];

namespace {

constexpr const char* kPairKey = "objectTag_objectId_tagId";

// What a part of the script keeps beside the rows; it is filled again when any of its parts
// was missing.
enum class Kept { kNothing, kNameSearch, kContentTwice, kText };

struct Part {
  std::string name;
  Kept kept = Kept::kNothing;
};

// What indexes.sql creates, read from the script itself.
const std::vector<Part>& ScriptParts() {
  static const std::vector<Part> parts = [] {
    static const std::regex create(
        R"(CREATE\s+(UNIQUE\s+)?(INDEX|TRIGGER|VIRTUAL\s+TABLE|TABLE)\s+IF\s+NOT\s+EXISTS\s+(\w+))",
        std::regex::icase);
    std::vector<Part> found;
    std::string script = kIndexesSql;
    for (std::sregex_iterator it(script.begin(), script.end(), create), end; it != end; ++it) {
      std::string name = (*it)[3].str();
      Kept kept = Kept::kNothing;
      if (name == "contentTwice" || name.starts_with("object_twice_")) {
        kept = Kept::kContentTwice;
      } else if (name == "previewFailed" || name == "textFailed" || name == "textSetting") {
        kept = Kept::kNothing;  // starts empty
      } else if (name.starts_with("text") || name.starts_with("object_text_")) {
        kept = Kept::kText;
      } else if (util::ToLowerAscii((*it)[2].str()) != "index") {
        kept = Kept::kNameSearch;
      }
      found.push_back({std::move(name), kept});
    }
    return found;
  }();
  return parts;
}

struct Missing {
  bool pair_key = false;  // objectTag has no key of exactly its two columns
  std::vector<Part> parts;
  bool empty() const { return !pair_key && parts.empty(); }
};

util::Result<Missing> FindMissing_tx(util::Tx& tx) {
  Missing missing;
  VANDREL_ASSIGN_OR_RETURN(util::Stmt keys,
                           tx.QueryRow("SELECT COUNT(*) FROM pragma_index_list('objectTag') AS l "
                                       "WHERE l.\"unique\" AND NOT l.partial "
                                       "AND ( SELECT COUNT(*) FROM pragma_index_info(l.name) ) = 2 "
                                       "AND ( SELECT COUNT(*) FROM pragma_index_info(l.name) "
                                       "WHERE name IN ('objectId', 'tagId') ) = 2"));
  missing.pair_key = keys.Int64(0) == 0;
  VANDREL_ASSIGN_OR_RETURN(util::Stmt exists,
                           tx.Prepare("SELECT 1 FROM sqlite_master WHERE name = ?"));
  for (const Part& part : ScriptParts()) {
    VANDREL_TRY(exists.Bind(part.name));
    VANDREL_ASSIGN_OR_RETURN(bool found, exists.Next());
    if (!found) missing.parts.push_back(part);
  }
  return missing;
}

}  // namespace

util::Result<std::vector<std::string>> EnsureIndexes_tx(util::Tx& tx) {
  VANDREL_ASSIGN_OR_RETURN(Missing missing, FindMissing_tx(tx));
  std::vector<std::string> added;
  if (missing.pair_key) {
    // Without a key a pair may be stored twice, and tag lists and counts would show it so.
    index::MarkAll(tx);
    VANDREL_TRY(
        tx.Exec("DELETE FROM objectTag WHERE rowid NOT IN "
                "( SELECT MIN(rowid) FROM objectTag GROUP BY objectId, tagId )"));
    VANDREL_TRY(
        tx.Exec(fmt::format("CREATE UNIQUE INDEX {} ON objectTag (objectId, tagId)", kPairKey)));
    added.push_back(kPairKey);
  }
  if (missing.parts.empty()) return added;
  VANDREL_TRY(tx.ExecScript(kIndexesSql));
  bool search = false, twice = false, text = false;
  for (const Part& part : missing.parts) {
    added.push_back(part.name);
    search = search || part.kept == Kept::kNameSearch;
    twice = twice || part.kept == Kept::kContentTwice;
    text = text || part.kept == Kept::kText;
  }
  if (search) VANDREL_TRY(tx.Exec("INSERT INTO objectName (objectName) VALUES ('rebuild')"));
  if (twice) {
    VANDREL_TRY(tx.Exec("DELETE FROM contentTwice"));
    VANDREL_TRY(
        tx.Exec("INSERT INTO contentTwice (hash) SELECT hash FROM object WHERE +type = 'file' "
                "GROUP BY hash HAVING COUNT(*) > 1"));
  }
  if (text) {
    // Text kept without its index or the other way round is not trusted: the background
    // extraction does every file again.
    VANDREL_TRY(tx.Exec("DELETE FROM textSource"));
    VANDREL_TRY(tx.Exec("DELETE FROM textIndex"));
  }
  return added;
}

util::Status EnsureIndexes() {
  VANDREL_ASSIGN_OR_RETURN(util::Db db, app::DbInit());
  {
    // A store that has everything is only read.
    VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
    VANDREL_ASSIGN_OR_RETURN(Missing missing, FindMissing_tx(tx));
    if (missing.empty()) return util::Ok();
  }
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db, util::TxMode::kImmediate));
  VANDREL_ASSIGN_OR_RETURN(std::vector<std::string> added, EnsureIndexes_tx(tx));
  VANDREL_TRY(tx.Commit());
  util::LogInfo("application",
                fmt::format("indexes the store lacked were added: {}", fmt::join(added, ", ")));
  return util::Ok();
}

}  // namespace vandrel::upgrade
