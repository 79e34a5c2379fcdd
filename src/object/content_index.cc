// The text index of a store: reading it for a search, and writing the text of one object.
#include <fmt/format.h>

#include "object/content.h"

namespace vandrel::object {

util::Result<std::vector<uint64_t>> ContentMatches_tx(util::Tx& tx, const std::string& match,
                                                      bool ranked) {
  // A word in the name weighs as much as ten in the text.
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Query(ranked ? "SELECT rowid FROM textIndex WHERE textIndex MATCH ? "
                        "ORDER BY bm25(textIndex, 10.0, 1.0), rowid"
                      : "SELECT rowid FROM textIndex WHERE textIndex MATCH ? ORDER BY rowid",
               match));
  std::vector<uint64_t> ids;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) return ids;
    ids.push_back(rows.Uint64(0));
  }
}

util::Result<std::vector<std::optional<Snippet>>> ContentSnippets_tx(
    util::Tx& tx, const std::string& match, const std::vector<uint64_t>& ids) {
  VANDREL_ASSIGN_OR_RETURN(util::Stmt row,
                           tx.Prepare("SELECT snippet(textIndex, -1, ?, ?, '…', 24) FROM textIndex "
                                      "WHERE textIndex MATCH ? AND rowid = ?"));
  std::vector<std::optional<Snippet>> snippets;
  snippets.reserve(ids.size());
  for (uint64_t id : ids) {
    VANDREL_TRY(row.Bind(std::string(kMatchOpen), std::string(kMatchClose), match, id));
    VANDREL_ASSIGN_OR_RETURN(bool found, row.Next());
    snippets.push_back(found ? std::optional<Snippet>(SnippetFromMarked(row.Text(0)))
                             : std::nullopt);
  }
  return snippets;
}

util::Status WriteText_tx(util::Tx& tx, uint64_t id, const std::string& name,
                          const std::string& hash, const std::string& text, TextState state) {
  // textData's triggers take the old text out of the index and put the new one in: an upsert,
  // since a row that REPLACE deletes fires no trigger.
  VANDREL_TRY(
      tx.Exec("INSERT INTO textData (id, name, data) VALUES (?, ?, textDeflate(?)) "
              "ON CONFLICT (id) DO UPDATE SET name = excluded.name, data = excluded.data",
              id, name, text));
  VANDREL_TRY(tx.Exec("INSERT OR REPLACE INTO textSource (id, hash, state) VALUES (?, ?, ?)", id,
                      hash, static_cast<int64_t>(state)));
  return tx.Exec("DELETE FROM textQueue WHERE id = ?", id);
}

util::Result<TextOptions> ReadTextOptions_tx(util::Tx& tx) {
  TextOptions options;
  VANDREL_ASSIGN_OR_RETURN(util::Stmt rows, tx.Query("SELECT name, value FROM textSetting"));
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) return options;
    std::string name = rows.Text(0);
    if (name == "ocrPictures") options.ocrPictures = rows.Text(1) == "1";
    if (name == "languages") options.languages = rows.Text(1);
  }
}

util::Result<TextCounts> ReadTextCounts_tx(util::Tx& tx) {
  TextCounts counts;
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt row,
      tx.QueryRow(fmt::format("SELECT ( SELECT COUNT(*) FROM textSource WHERE state <> {0} ), "
                              "( SELECT COUNT(*) FROM textSource WHERE state = {0} ), "
                              "( SELECT COUNT(*) FROM textQueue )",
                              static_cast<int>(TextState::kFailed))));
  counts.done = row.Int64(0);
  counts.failed = row.Int64(1);
  counts.waiting = row.Int64(2);
  return counts;
}

}  // namespace vandrel::object
