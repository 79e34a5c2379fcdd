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
        R"(CREATE\s+(UNIQUE\s+)?(INDEX|TRIGGER|VIRTUAL\s+TABLE|TABLE|VIEW)\s+IF\s+NOT\s+EXISTS\s+(\w+))",
        std::regex::icase);
    std::vector<Part> found;
    std::string script = kIndexesSql;
    for (std::sregex_iterator it(script.begin(), script.end(), create), end; it != end; ++it) {
      std::string name = (*it)[3].str();
      Kept kept = Kept::kNothing;
      if (name == "contentTwice" || name.starts_with("object_twice_")) {
        kept = Kept::kContentTwice;
      } else if (name == "previewFailed" || name == "previewRetry" || name == "textFailed" ||
                 name == "textSetting") {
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

// Triggers on object that wrote the texts and their index themselves, which needs the
// program's own SQL functions: no other program could rename or delete an object. The script
// makes the ones that leave that to the program through textStale in their place.
constexpr const char* kRetiredTriggers[] = {"object_text_content", "object_text_name",
                                            "object_text_delete"};

// What the script makes in place of the retired triggers. A store that had those kept its texts
// equal to its objects: the queue starts empty and no text is extracted again.
bool ReplacesRetired(const std::string& name) {
  return name == "textStale" || name.starts_with("object_text_stale_");
}

struct Missing {
  bool pair_key = false;  // objectTag has no key of exactly its two columns
  std::vector<Part> parts;
  std::vector<std::string> retired;  // retired triggers the store still has
  bool old_words = false;            // the text index splits words as an older version did
  bool empty() const { return !pair_key && parts.empty() && retired.empty() && !old_words; }
};

// Texts indexed again per statement, between reports of progress.
constexpr int64_t kReindexBatch = 500;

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
  for (const char* name : kRetiredTriggers) {
    VANDREL_TRY(exists.Bind(name));
    VANDREL_ASSIGN_OR_RETURN(bool found, exists.Next());
    if (found) missing.retired.emplace_back(name);
  }
  // Only an index over textData is made anew here; one holding its texts moves them out first.
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt words,
      tx.QueryRow("SELECT EXISTS ( SELECT 1 FROM sqlite_master WHERE name = 'textIndex' "
                  "AND sql NOT LIKE '%tokenize=''words''%' ) AND EXISTS ( SELECT 1 FROM "
                  "sqlite_master WHERE name = 'textData' )"));
  missing.old_words = words.Int64(0) != 0;
  return missing;
}

// Makes the text index anew with the script's tokenizer from the texts kept in textData, in
// batches so that `progress` hears how far it is.
util::Status Reindex_tx(util::Tx& tx, const IndexProgress& progress) {
  VANDREL_TRY(tx.Exec("DROP TABLE textIndex"));
  VANDREL_TRY(tx.ExecScript(kIndexesSql));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt count, tx.QueryRow("SELECT COUNT(*) FROM textData"));
  const int64_t total = count.Int64(0);
  // A virtual table returns nothing of an INSERT: each batch's last id is found beforehand.
  VANDREL_ASSIGN_OR_RETURN(util::Stmt next,
                           tx.Prepare("SELECT MAX(id), COUNT(*) FROM ( SELECT id FROM textData "
                                      "WHERE id > ? ORDER BY id LIMIT ? )"));
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt batch,
      tx.Prepare("INSERT INTO textIndex (rowid, name, text) SELECT id, name, textInflate(data) "
                 "FROM textData WHERE id > ? AND id <= ? ORDER BY id"));
  int64_t done = 0, last = -1;
  if (progress) progress(done, total);
  for (;;) {
    VANDREL_TRY(next.Bind(last, kReindexBatch));
    VANDREL_ASSIGN_OR_RETURN(bool row, next.Next());
    if (!row || next.Int64(1) == 0) break;
    const int64_t to = next.Int64(0), rows = next.Int64(1);
    VANDREL_TRY(batch.Exec(last, to));
    last = to;
    done += rows;
    if (progress) progress(done, total);
  }
  util::LogInfo(
      "application",
      fmt::format("the text index was made anew for words in every script: {} texts", done));
  return util::Ok();
}

// A store made before the texts were kept compressed: its text index holds them itself.
util::Result<bool> TextsInIndex_tx(util::Tx& tx) {
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt row,
      tx.QueryRow("SELECT EXISTS ( SELECT 1 FROM sqlite_master WHERE name = 'textIndex' ) "
                  "AND NOT EXISTS ( SELECT 1 FROM sqlite_master WHERE name = 'textData' )"));
  return row.Int64(0) != 0;
}

// Moves the texts such an index holds into textData, compressed, where the script's index
// reads them; returns how many. Extraction is slow (OCR), so no text is thrown away.
util::Result<int64_t> MoveTextsOut_tx(util::Tx& tx) {
  // The old triggers wrote into the old index; the script makes them anew.
  std::vector<std::string> triggers;
  {
    VANDREL_ASSIGN_OR_RETURN(util::Stmt rows,
                             tx.Query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
                                      "tbl_name = 'object' AND name LIKE 'object\\_text\\_%' "
                                      "ESCAPE '\\'"));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
      if (!row) break;
      triggers.push_back(rows.Text(0));
    }
  }
  for (const std::string& name : triggers) {
    VANDREL_TRY(tx.Exec(fmt::format("DROP TRIGGER \"{}\"", name)));
  }
  // Kept aside already compressed, while the old index goes and the script makes the new one.
  VANDREL_TRY(
      tx.Exec("CREATE TEMPORARY TABLE textKept AS SELECT rowid AS id, coalesce(name, '') AS name, "
              "textDeflate(coalesce(text, '')) AS data FROM textIndex WHERE rowid IN "
              "( SELECT id FROM object )"));
  VANDREL_TRY(tx.Exec("DROP TABLE textIndex"));
  VANDREL_TRY(tx.ExecScript(kIndexesSql));
  // textData's trigger indexes every row as it goes in.
  VANDREL_TRY(
      tx.Exec("INSERT INTO textData (id, name, data) SELECT id, name, data FROM "
              "temp.textKept ORDER BY id"));
  int64_t moved = tx.Changes();
  VANDREL_TRY(tx.Exec("DROP TABLE temp.textKept"));
  return moved;
}

}  // namespace

util::Result<std::vector<std::string>> EnsureIndexes_tx(util::Tx& tx,
                                                        const IndexProgress& progress) {
  std::vector<std::string> added;
  // What was missing before the texts move: moving them runs the whole script.
  VANDREL_ASSIGN_OR_RETURN(Missing missing, FindMissing_tx(tx));
  VANDREL_ASSIGN_OR_RETURN(bool texts_in_index, TextsInIndex_tx(tx));
  if (texts_in_index) {
    VANDREL_ASSIGN_OR_RETURN(int64_t moved, MoveTextsOut_tx(tx));
    util::LogInfo("application", fmt::format("the texts of {} objects are kept compressed", moved));
    // The text parts it made hold the moved texts, equal to their index: kept, not emptied.
    std::erase_if(missing.parts, [&](const Part& part) {
      if (part.kept != Kept::kText) return false;
      added.push_back(part.name);
      return true;
    });
  }
  if (missing.old_words) {
    VANDREL_TRY(Reindex_tx(tx, progress));
    added.emplace_back("textIndex");
  }
  if (!missing.retired.empty()) {
    for (const std::string& name : missing.retired) {
      VANDREL_TRY(tx.Exec(fmt::format("DROP TRIGGER IF EXISTS \"{}\"", name)));
    }
    for (Part& part : missing.parts) {
      if (ReplacesRetired(part.name)) part.kept = Kept::kNothing;
    }
    util::LogInfo("application",
                  fmt::format("triggers only this program could run were replaced: {}",
                              fmt::join(missing.retired, ", ")));
  }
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
    // extraction does every file again. The index is emptied after its texts, whatever the
    // triggers took out of an index that never held them.
    VANDREL_TRY(tx.Exec("DELETE FROM textSource"));
    VANDREL_TRY(tx.Exec("DELETE FROM textData"));
    VANDREL_TRY(tx.Exec("INSERT INTO textIndex (textIndex) VALUES ('delete-all')"));
  }
  return added;
}

util::Status EnsureIndexes(const IndexProgress& progress) {
  VANDREL_ASSIGN_OR_RETURN(util::Db db, app::DbInit());
  {
    // A store that has everything is only read.
    VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
    VANDREL_ASSIGN_OR_RETURN(Missing missing, FindMissing_tx(tx));
    VANDREL_ASSIGN_OR_RETURN(bool texts_in_index, TextsInIndex_tx(tx));
    if (missing.empty() && !texts_in_index) return util::Ok();
  }
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db, util::TxMode::kImmediate));
  VANDREL_ASSIGN_OR_RETURN(std::vector<std::string> added, EnsureIndexes_tx(tx, progress));
  VANDREL_TRY(tx.Commit());
  util::LogInfo("application",
                fmt::format("indexes the store lacked were added: {}", fmt::join(added, ", ")));
  return util::Ok();
}

}  // namespace vandrel::upgrade
