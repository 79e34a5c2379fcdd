// The text index of a store: reading it for a search, and writing the text of one object.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "object/content.h"
#include "util/sql_rank.h"

namespace vandrel::object {
namespace {

util::Result<std::vector<uint64_t>> ReadIds(util::Stmt& rows) {
  std::vector<uint64_t> ids;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) return ids;
    ids.push_back(rows.Uint64(0));
  }
}

// About a line and a half of words.
constexpr int kSnippetTokens = 24;

util::Result<Snippet> ReadSnippet(const util::Stmt& row, int col) {
  std::optional<util::Excerpt> excerpt = util::DecodeExcerpt(row.Text(col));
  if (!excerpt) return util::Error("a snippet could not be read");
  return SnippetFromExcerpt(*excerpt);
}

}  // namespace

util::Result<std::vector<uint64_t>> ContentMatches_tx(util::Tx& tx, const std::string& match) {
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Query("SELECT rowid FROM textIndex WHERE textIndex MATCH ? ORDER BY rowid", match));
  return ReadIds(rows);
}

// A word in the name weighs as much as ten in the text. relevance() is bm25() that reads all
// rows' sizes at once when it ranks many of them.
constexpr const char* kRank = "relevance(textIndex, 'textIndex_docsize', ?, 10.0, 1.0)";

namespace {

// Added to the rank of a match only by the beginnings of words: beyond any score (at most some
// thousands, with 64 words weighed ten times in a name), and small enough to keep the score's
// own digits for ties.
constexpr double kPrefixOnly = 1e6;

util::Result<RankedMatches> RankAll_tx(util::Tx& tx, const std::string& match) {
  // One word, phrase or prefix: one pass over its rows finds and ranks them.
  VANDREL_ASSIGN_OR_RETURN(std::optional<util::RankedRows> phrase,
                           util::RankAllOfPhrase(tx, "textIndex", match, {10.0, 1.0}));
  if (phrase) return RankedMatches{std::move(phrase->ids), std::move(phrase->ranks)};
  // The rows are kept by a function, not stepped through. How many match is not known before:
  // relevance() reads all sizes once it has looked up enough of them one by one. No more rows
  // match than have a text: room for them all is taken at once. (The function is registered
  // with no statement active.)
  size_t rows = 0;
  {
    VANDREL_ASSIGN_OR_RETURN(util::Stmt last,
                             tx.QueryRow("SELECT ifnull(max(id), 0) FROM textData"));
    rows = static_cast<size_t>(std::clamp<int64_t>(last.Int64(0), 0, int64_t{1} << 24));
  }
  VANDREL_ASSIGN_OR_RETURN(auto keep, util::CollectFunction::Register(tx, "vandrel_ranked", rows));
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt row,
      tx.QueryRow(fmt::format("SELECT sum(k) FROM ( SELECT vandrel_ranked(rowid, {}) AS k FROM "
                              "textIndex WHERE textIndex MATCH ? ORDER BY rowid LIMIT -1 )",
                              kRank),
                  0, match));
  return RankedMatches{std::move(keep->ids), std::move(keep->values)};
}

}  // namespace

util::Result<RankedMatches> ContentRankedAll_tx(util::Tx& tx, const std::string& match,
                                                const std::string& whole) {
  VANDREL_ASSIGN_OR_RETURN(RankedMatches all, RankAll_tx(tx, match));
  if (whole.empty()) return all;
  VANDREL_ASSIGN_OR_RETURN(std::vector<uint64_t> words, ContentMatches_tx(tx, whole));
  // Both by id: one walk.
  size_t w = 0;
  for (size_t i = 0; i < all.ids.size(); ++i) {
    while (w < words.size() && words[w] < all.ids[i]) ++w;
    if (w == words.size() || words[w] != all.ids[i]) all.ranks[i] += kPrefixOnly;
  }
  return all;
}

std::vector<uint64_t> RankedPage(const std::vector<uint64_t>& ids, const std::vector<double>& ranks,
                                 const std::vector<uint64_t>* among, uint64_t skip, uint64_t take) {
  size_t n = among ? among->size() : ids.size();
  if (take == 0 || skip >= n) return {};
  // Only the rows up to the page's end are kept, in a heap whose top is the last of them.
  size_t keep = static_cast<size_t>(skip + std::min<uint64_t>(take, n - skip));
  using Row = std::pair<double, uint64_t>;
  std::vector<Row> heap;
  heap.reserve(keep);
  auto offer = [&](double rank, uint64_t id) {
    if (heap.size() < keep) {
      heap.emplace_back(rank, id);
      std::push_heap(heap.begin(), heap.end());
    } else if (Row(rank, id) < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = {rank, id};
      std::push_heap(heap.begin(), heap.end());
    }
  };
  if (among) {
    size_t i = 0;
    for (uint64_t id : *among) {
      i = static_cast<size_t>(
          std::lower_bound(ids.begin() + static_cast<ptrdiff_t>(i), ids.end(), id) - ids.begin());
      if (i < ids.size() && ids[i] == id) offer(ranks[i], id);
    }
  } else {
    for (size_t i = 0; i < ids.size(); ++i) offer(ranks[i], ids[i]);
  }
  std::sort_heap(heap.begin(), heap.end());
  std::vector<uint64_t> page;
  for (size_t i = static_cast<size_t>(skip); i < heap.size(); ++i) page.push_back(heap[i].second);
  return page;
}

util::Result<std::vector<uint64_t>> ContentRanked_tx(util::Tx& tx, const std::string& match,
                                                     const std::string& whole,
                                                     const std::vector<uint64_t>* among,
                                                     uint64_t ranked, uint64_t skip,
                                                     uint64_t take) {
  if (take == 0) return std::vector<uint64_t>{};
  // Past the signed range SQL reads no limit.
  auto limit = take > static_cast<uint64_t>(INT64_MAX) ? int64_t{-1} : static_cast<int64_t>(take);
  auto offset = static_cast<int64_t>(std::min<uint64_t>(skip, INT64_MAX));
  // The rank is worked out only for the rows the set lets through, and the sorter keeps only
  // the page.
  std::unique_ptr<util::IdSetFunction> set, words;
  std::string sql = "SELECT rowid FROM textIndex WHERE textIndex MATCH ?";
  if (among) {
    VANDREL_ASSIGN_OR_RETURN(set, util::IdSetFunction::Register(tx, "vandrel_among", *among));
    sql += " AND vandrel_among(rowid)";
  }
  std::string first;
  if (!whole.empty()) {
    VANDREL_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, ContentMatches_tx(tx, whole));
    VANDREL_ASSIGN_OR_RETURN(words, util::IdSetFunction::Register(tx, "vandrel_words", ids));
    first = "NOT vandrel_words(rowid), ";
  }
  sql += fmt::format(" ORDER BY {}{}, rowid LIMIT ? OFFSET ?", first, kRank);
  auto many = static_cast<int64_t>(std::min<uint64_t>(ranked, INT64_MAX));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt rows, tx.Query(sql, match, many, limit, offset));
  return ReadIds(rows);
}

util::Result<std::vector<std::optional<Snippet>>> ContentSnippets_tx(
    util::Tx& tx, const std::string& match, const std::vector<uint64_t>& ids, uint64_t matches) {
  std::vector<std::optional<Snippet>> snippets(ids.size());
  if (ids.empty()) return snippets;
  if (matches > 200 * ids.size()) {
    // Among many matches a pass over all of them costs more than finding each row. Finding one
    // costs about what stepping over a few hundred matches does, more for several words: a
    // word in 15,000 of 100,000 texts or two words in 4,000 were a third faster in one pass.
    VANDREL_ASSIGN_OR_RETURN(util::Stmt row,
                             tx.Prepare("SELECT excerpt(textIndex, ?) FROM textIndex "
                                        "WHERE textIndex MATCH ? AND rowid = ?"));
    for (size_t i = 0; i < ids.size(); ++i) {
      VANDREL_TRY(row.Bind(kSnippetTokens, match, ids[i]));
      VANDREL_ASSIGN_OR_RETURN(bool found, row.Next());
      if (!found) continue;
      VANDREL_ASSIGN_OR_RETURN(snippets[i], ReadSnippet(row, 0));
    }
    return snippets;
  }
  // One pass over the matches, the page's rows let through: a statement per row would evaluate
  // the expression again each time.
  VANDREL_ASSIGN_OR_RETURN(auto set, util::IdSetFunction::Register(tx, "vandrel_snipped", ids));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt rows,
                           tx.Query("SELECT rowid, excerpt(textIndex, ?) FROM textIndex "
                                    "WHERE textIndex MATCH ? AND vandrel_snipped(rowid)",
                                    kSnippetTokens, match));
  std::unordered_map<uint64_t, Snippet> found;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    VANDREL_ASSIGN_OR_RETURN(Snippet snippet, ReadSnippet(rows, 1));
    found.emplace(rows.Uint64(0), std::move(snippet));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto it = found.find(ids[i]); it != found.end()) snippets[i] = it->second;
  }
  return snippets;
}

util::Status WriteText_tx(util::Tx& tx, uint64_t id, const std::string& name,
                          const std::string& hash, const std::string& text, TextState state,
                          const std::vector<uint32_t>& pages) {
  // textData's triggers take the old text out of the index and put the new one in: an upsert,
  // since a row that REPLACE deletes fires no trigger.
  VANDREL_TRY(
      tx.Exec("INSERT INTO textData (id, name, data) VALUES (?, ?, textDeflate(?)) "
              "ON CONFLICT (id) DO UPDATE SET name = excluded.name, data = excluded.data",
              id, name, text));
  VANDREL_TRY(tx.Exec("INSERT OR REPLACE INTO textSource (id, hash, state) VALUES (?, ?, ?)", id,
                      hash, static_cast<int64_t>(state)));
  if (pages.empty()) {
    VANDREL_TRY(tx.Exec("DELETE FROM textPages WHERE id = ?", id));
  } else {
    VANDREL_TRY(tx.Exec("INSERT OR REPLACE INTO textPages (id, hash, starts) VALUES (?, ?, ?)", id,
                        hash, fmt::format("{}", fmt::join(pages, ","))));
  }
  return tx.Exec("DELETE FROM textQueue WHERE id = ?", id);
}

util::Result<std::optional<ObjectText>> ReadObjectText_tx(util::Tx& tx, uint64_t id) {
  // Only a text whose source is the object's current content: one of an older content waits in
  // textStale until the program drops it.
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt row, tx.QueryRow("SELECT s.state, textInflate(d.data), p.starts FROM object AS o "
                                  "LEFT JOIN textSource AS s ON s.id = o.id AND s.hash = o.hash "
                                  "LEFT JOIN textData AS d ON d.id = o.id "
                                  "LEFT JOIN textPages AS p ON p.id = o.id AND p.hash = o.hash "
                                  "WHERE o.id = ? AND o.type = 'file'",
                                  id));
  if (row.IsNull(0) || row.IsNull(1) || row.Int64(0) == static_cast<int64_t>(TextState::kFailed)) {
    return std::optional<ObjectText>();
  }
  ObjectText text{row.Text(1), row.Int64(0) == static_cast<int64_t>(TextState::kTruncated), {}};
  if (text.text.empty()) return std::optional<ObjectText>();
  if (!row.IsNull(2)) {
    // Written by this program, read as any outside text: a list that does not parse is none.
    std::string starts = row.Text(2);
    for (size_t at = 0; at <= starts.size();) {
      size_t comma = std::min(starts.find(',', at), starts.size());
      uint32_t start = 0;
      auto [end, ec] = std::from_chars(starts.data() + at, starts.data() + comma, start);
      if (ec != std::errc() || end != starts.data() + comma || start > text.text.size() ||
          (!text.pages.empty() && start < text.pages.back())) {
        text.pages.clear();
        break;
      }
      text.pages.push_back(start);
      at = comma + 1;
    }
  }
  return std::optional<ObjectText>(std::move(text));
}

util::Status ApplyStaleTexts_tx(util::Tx& tx) {
  {
    VANDREL_ASSIGN_OR_RETURN(util::Stmt any,
                             tx.QueryRow("SELECT EXISTS ( SELECT 1 FROM textStale )"));
    if (any.Int64(0) == 0) return util::Ok();
  }
  // A text no source vouches for any more (its object went, or holds another content) goes; one
  // whose object was renamed is renamed. textData's triggers take the old text out of the index.
  VANDREL_TRY(
      tx.Exec("DELETE FROM textData WHERE id IN ( SELECT id FROM textStale ) AND NOT EXISTS "
              "( SELECT 1 FROM object AS o JOIN textSource AS s ON s.id = o.id "
              "WHERE o.id = textData.id AND s.hash = o.hash )"));
  VANDREL_TRY(
      tx.Exec("DELETE FROM textPages WHERE id IN ( SELECT id FROM textStale ) AND id NOT IN "
              "( SELECT id FROM textData )"));
  VANDREL_TRY(
      tx.Exec("UPDATE textData SET name = o.name FROM object AS o WHERE o.id = textData.id "
              "AND textData.id IN ( SELECT id FROM textStale ) AND textData.name IS NOT o.name"));
  return tx.Exec("DELETE FROM textStale");
}

util::Result<int64_t> ApplyStaleTexts_db(util::Db& db) {
  {
    // Mostly there is nothing to do, and a reader does not wait for the writers.
    VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
    VANDREL_ASSIGN_OR_RETURN(util::Stmt any,
                             tx.QueryRow("SELECT EXISTS ( SELECT 1 FROM textStale )"));
    if (any.Int64(0) == 0) return 0;
  }
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db, util::TxMode::kImmediate));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt waiting, tx.QueryRow("SELECT COUNT(*) FROM textStale"));
  int64_t count = waiting.Int64(0);
  VANDREL_TRY(ApplyStaleTexts_tx(tx));
  VANDREL_TRY(tx.Commit());
  return count;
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
  // Each file counted once: a queued object waits whatever its last text was (pictures queued
  // again when OCR was switched on), and one neither queued nor read yet (a store of an older
  // version before its load queued it) waits too.
  TextCounts counts;
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt row,
      tx.QueryRow(fmt::format("SELECT ( SELECT COUNT(*) FROM object WHERE type = 'file' ), "
                              "( SELECT COUNT(*) FROM textSource WHERE state <> {0} AND id NOT IN "
                              "( SELECT id FROM textQueue ) ), "
                              "( SELECT COUNT(*) FROM textSource WHERE state = {0} AND id NOT IN "
                              "( SELECT id FROM textQueue ) ), "
                              "( SELECT COUNT(*) FROM textSource WHERE state = {1} AND id NOT IN "
                              "( SELECT id FROM textQueue ) )",
                              static_cast<int>(TextState::kFailed),
                              static_cast<int>(TextState::kNotRead))));
  counts.files = row.Int64(0);
  counts.done = row.Int64(1);
  counts.failed = row.Int64(2);
  counts.picturesNotRead = row.Int64(3);
  counts.waiting = std::max<int64_t>(0, counts.files - counts.done - counts.failed);
  return counts;
}

}  // namespace vandrel::object
