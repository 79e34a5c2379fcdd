/*
 * Finds, creates and deletes rows of the tag table inside a caller's transaction, and sweeps out
 * the tags that objectTag no longer mentions in a transaction of its own. Creation replaces blanks
 * first and looks the name up afterwards, so the search and the stored row use the same spelling.
 * Creation and deletion both mark the tag in the index through the transaction that changes the
 * row.
 */
#include "tag/tag.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/database.h"
#include "index/index.h"
#include "tag/internal.h"
#include "util/log.h"
#include "util/text.h"

namespace vandrel::tag {

util::Result<std::optional<uint64_t>> FindByName_tx(util::Tx& tx, const std::string& name) {
  // The index answers names that differ in ASCII case; SQLite folds no other letters, so names
  // with other characters are compared here among the few tags that have such characters.
  auto row = tx.QueryRow("SELECT id FROM tag WHERE name = ? COLLATE NOCASE", name);
  if (row) return row->Uint64(0);
  if (!row.error().is(util::Error::Code::kNoRows)) return row.error();
  // For a name of ASCII characters alone, the miss of the NOCASE query is final, which saves the
  // scan below.
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) return std::nullopt;
  std::string lower = util::ToLowerUnicode(name);
  // The pattern picks names with at least one character outside the range from space to '~':
  // 'über' is fetched, 'uber' is not.
  VANDREL_ASSIGN_OR_RETURN(util::Stmt rows,
                           tx.Query("SELECT id, name FROM tag WHERE name GLOB '*[^ -~]*'"));
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool found, rows.Next());
    if (!found) return std::nullopt;
    if (util::ToLowerUnicode(rows.Text(1)) == lower) return rows.Uint64(0);
  }
}

util::Result<uint64_t> Create_tx(util::Tx& tx, const std::string& name, Existing existing) {
  if (name.empty()) return util::Error("cannot create tag with empty name");
  std::string stored = name;
  // Done before the lookup, so 'MY TAG' becomes 'MY_TAG' and finds a stored 'my_tag'.
  std::replace(stored.begin(), stored.end(), ' ', '_');
  VANDREL_ASSIGN_OR_RETURN(std::optional<uint64_t> found, FindByName_tx(tx, stored));
  if (found) {
    if (existing == Existing::kAccept) return *found;
    return util::Error(fmt::format("tag '{}' already exists", stored));
  }
  VANDREL_TRY(tx.Exec("INSERT INTO tag (name) VALUES (?)", stored));
  // Read straight after the INSERT, since a further insert on this connection would change it.
  auto id = static_cast<uint64_t>(tx.LastInsertId());
  index::MarkTag(tx, id);
  return id;
}

util::Status delete_tx(util::Tx& tx, uint64_t id) {
  index::MarkTag(tx, id);
  VANDREL_TRY(tx.Exec("DELETE FROM objectTag WHERE tagId = $1", id));
  VANDREL_TRY(tx.Exec("DELETE FROM tagPopular WHERE tagId = $1", id));
  return tx.Exec("DELETE FROM tag WHERE id = $1", id);
}

util::Status DeleteUnusedTags() {
  VANDREL_ASSIGN_OR_RETURN(util::Db db, app::DbInit());
  auto tx = util::Tx::Begin(db);
  if (!tx) {
    util::LogError("application", "error starting transaction for tag clean up", tx.error());
    return tx.error();
  }
  std::vector<std::pair<uint64_t, std::string>> unused;
  {
    // The ids are collected first and the statement ends with this block, because delete_tx
    // changes the very tables the query reads.
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt rows,
        tx->Query("SELECT id, name FROM tag WHERE id NOT IN ( SELECT tagId FROM objectTag GROUP "
                  "BY tagId )"));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
      if (!row) break;
      unused.emplace_back(rows.Uint64(0), rows.Text(1));
    }
  }
  for (const auto& [id, name] : unused) {
    util::LogInfo("application",
                  "deleting tag '" + name + "' during clean up due to non existing references");
    // The first failing delete returns before the single Commit at the end.
    VANDREL_TRY(delete_tx(*tx, id));
  }
  return tx->Commit();
}

}  // namespace vandrel::tag
