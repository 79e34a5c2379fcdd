// Object retrieval. When the retrieval index of the store is ready, it finds the matches, the
// page and the tag frequencies, and the page's rows are read by id. Otherwise statements answer:
// they differ in shape from a plain grouped join so that they stay fast on a million objects,
// but they answer with the same rows: tag lists come from a correlated subquery per returned
// row, tag filters from the tag index, file names through a trigram index checked again with
// LIKE, counts and tag frequencies from the filter terms. Both ways give the same answer.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>

#include "index/index.h"
#include "object/content.h"
#include "object/internal.h"
#include "object/object.h"
#include "util/log.h"
#include "util/query_builder.h"
#include "util/text.h"

namespace vandrel::object {

namespace {

struct RetrieveRequest {
  std::vector<uint64_t> objectIds;
  std::vector<uint64_t> objectIdsPinned;
  std::vector<uint64_t> tagIdsAnd;
  std::vector<uint64_t> tagIdsNot;
  std::vector<uint64_t> tagIdsOr;
  bool created = false;
  bool opened = false;
  bool pinned = false;
  bool trashed = false;
  bool untagged = false;
  bool justCount = false;
  bool getDetails = false;
  int32_t limit = 0;
  int32_t offset = 0;
  std::string orderBy;
  std::string orderDir;
  uint64_t changeFrom = 0;
  uint64_t changeTo = 0;
  uint64_t creationFrom = 0;
  uint64_t creationTo = 0;
  std::string filename;
  std::string extension;
  std::string content;  // words to find in the names and texts
  // With content: the objects whose name holds this text (no wildcards) are found too, after the
  // ranked ones.
  std::string alsoFilename;
  VANDREL_JSON_FIELDS(RetrieveRequest, objectIds, objectIdsPinned, tagIdsAnd, tagIdsNot, tagIdsOr,
                      created, opened, pinned, trashed, untagged, justCount, getDetails, limit,
                      offset, orderBy, orderDir, changeFrom, changeTo, creationFrom, creationTo,
                      filename, extension, content, alsoFilename)
};

// The content search of a request, and the matches of its terms read in the request's snapshot.
struct ContentFilter {
  ContentQuery query;
  bool ranked = false;                           // ordered by relevance
  std::optional<std::vector<uint64_t>> matches;  // with terms: by id
  std::vector<double> ranks;       // ranked for the retrieval index: the rank of each match
  std::vector<uint64_t> excluded;  // with excluded terms alone: the objects that have one
  std::string alsoFilename;        // objects whose name holds it as it stands pass too
  // For the statements, with alsoFilename: the search as ids, by id, of the objects that pass
  // it, or (`out`) of those that do not.
  struct Ids {
    std::vector<uint64_t> ids;
    bool out = false;
  };
  std::optional<Ids> asIds;
};

// Which matches a page holds, read as SQL reads LIMIT and OFFSET.
struct Window {
  uint64_t skip = 0;
  uint64_t take = 0;
};

Window PageWindow(const RetrieveRequest& req) {
  uint64_t skip = req.offset > 0 ? static_cast<uint64_t>(req.offset) : 0;
  bool unlimited = (req.limit == 0 && req.offset == 0) || req.limit < 0;
  return {skip, unlimited ? UINT64_MAX : static_cast<uint64_t>(req.limit)};
}

struct RetrieveResponse {
  std::vector<objectType> objects;
  int32_t objectCount = 0;
  std::vector<tagAvailableType> tagsAvailable;
  VANDREL_JSON_FIELDS(RetrieveResponse, objects, objectCount, tagsAvailable)
};

// An object of an answer to a content search: the object's keys and its snippet (null for a
// pinned object that does not match).
struct objectFoundType {
  uint64_t id = 0;
  std::string type;
  std::string name;
  std::string extension;
  std::vector<uint64_t> tagIds;
  int64_t size = 0;
  std::string url;
  int64_t creationDate = 0;
  int64_t changeDate = 0;
  bool created = false;
  bool trashed = false;
  std::vector<objectEventType> events;
  std::optional<Snippet> snippet;
  VANDREL_JSON_FIELDS(objectFoundType, id, type, name, extension, tagIds, size, url, creationDate,
                      changeDate, created, trashed, events, snippet)
};

struct ContentResponse {
  std::vector<objectFoundType> objects;
  int32_t objectCount = 0;
  std::vector<tagAvailableType> tagsAvailable;
  VANDREL_JSON_FIELDS(ContentResponse, objects, objectCount, tagsAvailable)
};

const std::vector<std::string> kColumns = {
    "o.id",
    "o.type",
    "o.name",
    "o.extension",
    "o.size",
    "o.url",
    "o.changeDate",
    "o.creationDate",
    "o.created",
    "o.trashed",
    "( SELECT group_concat(tagId, ',') FROM objectTag WHERE objectId = o.id ) AS tagIds",
};

constexpr const char* kTagCount = "( SELECT COUNT(*) FROM objectTag WHERE objectId = o.id )";
constexpr const char* kLastOpened = "( SELECT MAX(date) FROM objectOpen WHERE objectId = o.id )";

struct SortKey {
  std::string_view orderBy;
  const char* term;
  index::Order order;
};

constexpr SortKey kSortKeys[] = {
    {"size", "o.size", index::Order::kSize},
    {"type", "o.extension COLLATE NOCASE", index::Order::kType},
    {"filename", "o.name COLLATE NOCASE", index::Order::kName},
    {"tagCount", kTagCount, index::Order::kTagCount},
    {"changeDate", "o.changeDate", index::Order::kChangeDate},
    {"creationDate", "o.creationDate", index::Order::kCreationDate},
};

// The sort key asked for and whether it descends, when both are valid.
std::optional<std::pair<const SortKey*, bool>> Sorting(const RetrieveRequest& req) {
  if (req.orderBy.empty() || req.orderDir.empty()) return std::nullopt;
  std::string dir = util::ToLowerAscii(req.orderDir);
  if (dir != "asc" && dir != "desc") return std::nullopt;
  if (req.untagged && req.orderBy == "tagCount") return std::nullopt;
  for (const auto& key : kSortKeys) {
    if (key.orderBy == req.orderBy) return std::make_pair(&key, dir == "desc");
  }
  return std::nullopt;
}

// The ORDER BY term, or nothing. The object id breaks ties in the same direction, so pages
// never overlap or skip rows.
std::optional<std::string> OrderTerm(const RetrieveRequest& req) {
  auto sorting = Sorting(req);
  if (!sorting) return std::nullopt;
  std::string dir = sorting->second ? "DESC" : "ASC";
  return std::string(sorting->first->term) + " " + dir + ", o.id " + dir;
}

bool HasDuplicates(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

// Tag ids ordered from the least used to the most used, so an intersection starts small.
util::Result<std::vector<uint64_t>> RarestFirst(util::Tx& tx, const std::vector<uint64_t>& tags) {
  std::vector<std::pair<int64_t, uint64_t>> counted;
  VANDREL_ASSIGN_OR_RETURN(util::Stmt count,
                           tx.Prepare("SELECT COUNT(*) FROM objectTag WHERE tagId = ?"));
  for (uint64_t tag : tags) {
    VANDREL_TRY(count.Bind(tag));
    VANDREL_TRY(count.Next());
    counted.emplace_back(count.Int64(0), tag);
  }
  std::sort(counted.begin(), counted.end());
  std::vector<uint64_t> ordered;
  for (const auto& c : counted) ordered.push_back(c.second);
  return ordered;
}

// The filter terms, in their order. `plain_trashed` keeps the trash term usable for an index;
// otherwise it is written so that a more selective term drives the search.
util::Status AddFilters(util::Tx& tx, util::QueryBuilder& qb, const RetrieveRequest& req,
                        const ContentFilter& content, const std::vector<uint64_t>& pinned,
                        bool plain_trashed, const RetrieveOptions& options,
                        std::unique_ptr<util::IdSetFunction>& set) {
  bool driven = !req.objectIds.empty() || !req.tagIdsAnd.empty() || req.tagIdsOr.size() >= 2 ||
                req.opened || (!req.filename.empty() && index::TrigramUsable(req.filename)) ||
                !content.query.terms.empty();
  std::string trash = (driven && !plain_trashed) ? "+o.trashed" : "o.trashed";
  if (!pinned.empty()) qb.Add("WHERE", "o.id NOT IN (" + util::SqlIntSeq(pinned) + ")");
  if (req.opened) qb.Add("WHERE", "o.id IN ( SELECT objectId FROM objectOpen )");
  if (req.created) qb.Add("WHERE", "o.created = 1");
  if (req.untagged) qb.Add("WHERE", "NOT EXISTS ( SELECT 1 FROM objectTag WHERE objectId = o.id )");
  if (!req.getDetails) qb.Add("WHERE", trash + (req.trashed ? " = 1" : " = 0"));
  if (!req.objectIds.empty()) qb.Add("WHERE", "o.id IN (" + util::SqlIntSeq(req.objectIds) + ")");
  if (!req.tagIdsAnd.empty()) {
    if (HasDuplicates(req.tagIdsAnd)) {
      // A tag is assigned once, so no object carries as many tags as the list has entries.
      qb.Add("WHERE", "0");
    } else {
      VANDREL_ASSIGN_OR_RETURN(std::vector<uint64_t> tags, RarestFirst(tx, req.tagIdsAnd));
      std::string all =
          "SELECT a.objectId FROM objectTag AS a WHERE a.tagId = " + std::to_string(tags[0]);
      for (size_t i = 1; i < tags.size(); ++i) {
        all += " AND EXISTS ( SELECT 1 FROM objectTag WHERE objectId = a.objectId AND tagId = " +
               std::to_string(tags[i]) + " )";
      }
      qb.Add("WHERE", "o.id IN ( " + all + " )");
    }
  }
  if (req.tagIdsOr.size() >= 2) {
    qb.Add("WHERE", "o.id IN ( SELECT objectId FROM objectTag WHERE tagId IN (" +
                        util::SqlIntSeq(req.tagIdsOr) + ") )");
  }
  if (!req.tagIdsNot.empty()) {
    qb.Add("WHERE", "o.id NOT IN ( SELECT objectId FROM objectTag WHERE tagId IN (" +
                        util::SqlIntSeq(req.tagIdsNot) + ") )");
  }
  if (req.changeFrom != 0) qb.Add("WHERE", fmt::format("o.changeDate > {}", req.changeFrom));
  if (req.changeTo != 0) qb.Add("WHERE", fmt::format("o.changeDate < {}", req.changeTo));
  if (req.creationFrom != 0) qb.Add("WHERE", fmt::format("o.creationDate > {}", req.creationFrom));
  if (req.creationTo != 0) qb.Add("WHERE", fmt::format("o.creationDate < {}", req.creationTo));
  if (!req.filename.empty()) {
    qb.AddPara("{FILENAME}", "%" + req.filename + "%");
    if (index::TrigramUsable(req.filename)) {
      qb.Add("WHERE", "o.id IN ( SELECT rowid FROM objectName WHERE name LIKE {FILENAME} )");
    }
    qb.Add("WHERE", "o.name LIKE {FILENAME}");
  }
  if (!req.extension.empty()) {
    qb.Add("WHERE", "o.extension LIKE {EXTENSION}");
    qb.AddPara("{EXTENSION}", "%" + req.extension + "%");
  }
  if (content.asIds) {
    const auto& [ids, out] = *content.asIds;
    if (ids.size() <= options.literal_ids) {
      if (!out || !ids.empty())
        qb.Add("WHERE",
               std::string(out ? "o.id NOT IN (" : "o.id IN (") + util::SqlIntSeq(ids) + ")");
    } else {
      VANDREL_ASSIGN_OR_RETURN(set, util::IdSetFunction::Register(tx, "vandrel_content", ids));
      qb.Add("WHERE", std::string(out ? "NOT " : "") + "vandrel_content(o.id)");
    }
  } else if (!content.query.terms.empty()) {
    qb.Add("WHERE", "o.id IN ( SELECT rowid FROM textIndex WHERE textIndex MATCH {CONTENT} )");
    qb.AddPara("{CONTENT}", content.query.Match());
  } else if (!content.query.excluded.empty()) {
    qb.Add("WHERE",
           "o.id NOT IN ( SELECT rowid FROM textIndex WHERE textIndex MATCH {CONTENTNOT} )");
    qb.AddPara("{CONTENTNOT}", content.query.ExcludedMatch());
  }
  return util::Ok();
}

// The versions a detail view reports: the newest versioned event as 0 (it is the current one),
// older ones only where their content can still be recovered.
util::Status AddEvents(util::Tx& tx, objectType& obj) {
  fileObject file;
  if (obj.type == "file") VANDREL_TRY(file.init_tx(tx, obj.id));
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Query("SELECT version, event, date FROM objectEvent WHERE objectId = ? ORDER BY date DESC",
               obj.id));
  bool current_seen = false;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    objectEventType ev{rows.Uint64(0), rows.Text(1), rows.Int64(2)};
    if (ev.version != 0) {
      if (!current_seen) {
        current_seen = true;
        ev.version = 0;
      } else if (!file.getFileVersionState(ev.version)) {
        ev.version = 0;
      }
    }
    obj.events.push_back(std::move(ev));
  }
  return util::Ok();
}

// The object of a row of the select list, with its events when asked for.
util::Result<objectType> RowObject(util::Tx& tx, const util::Stmt& rows,
                                   const RetrieveRequest& req) {
  VANDREL_ASSIGN_OR_RETURN(objectType obj, ObjectFromRow(rows));
  if (req.getDetails) VANDREL_TRY(AddEvents(tx, obj));
  return obj;
}

// Runs the list statement and appends its objects and their ids.
util::Status ReadRows(util::Tx& tx, util::QueryBuilder& qb, const RetrieveRequest& req,
                      RetrieveResponse& resp, std::vector<uint64_t>& matched) {
  VANDREL_ASSIGN_OR_RETURN(std::string sql, qb.GetQuery());
  VANDREL_ASSIGN_OR_RETURN(util::Stmt rows, tx.Prepare(sql));
  VANDREL_TRY(rows.BindValues(qb.GetParaValues()));
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    VANDREL_ASSIGN_OR_RETURN(objectType obj, RowObject(tx, rows, req));
    matched.push_back(obj.id);
    resp.objects.push_back(std::move(obj));
  }
  return util::Ok();
}

std::string SelectList() {
  std::string list;
  for (const auto& column : kColumns) list += (list.empty() ? "" : ", ") + column;
  return list;
}

// Appends the rows of the page in its order; false when one of them is not stored.
util::Result<bool> ReadPage(util::Tx& tx, const std::vector<uint64_t>& page,
                            const RetrieveRequest& req, const RetrieveOptions& options,
                            RetrieveResponse& resp) {
  if (page.size() <= options.rows_one_by_one) {
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt rows, tx.Prepare("SELECT " + SelectList() + " FROM object AS o WHERE o.id = ?"));
    for (uint64_t id : page) {
      VANDREL_TRY(rows.Bind(id));
      VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
      if (!row) return false;
      VANDREL_ASSIGN_OR_RETURN(objectType obj, RowObject(tx, rows, req));
      resp.objects.push_back(std::move(obj));
    }
    return true;
  }
  VANDREL_ASSIGN_OR_RETURN(auto set, util::IdSetFunction::Register(tx, "vandrel_page", page));
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Prepare("SELECT " + SelectList() + " FROM object AS o WHERE vandrel_page(o.id)"));
  std::unordered_map<uint64_t, objectType> found;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    VANDREL_ASSIGN_OR_RETURN(objectType obj, RowObject(tx, rows, req));
    found.emplace(obj.id, std::move(obj));
  }
  for (uint64_t id : page) {
    auto it = found.find(id);
    if (it == found.end()) return false;
    resp.objects.push_back(std::move(it->second));
  }
  return true;
}

// Runs a statement assembled by the builder that yields one integer per row.
util::Result<std::vector<uint64_t>> QueryIds(util::Tx& tx, util::QueryBuilder& qb) {
  VANDREL_ASSIGN_OR_RETURN(std::string sql, qb.GetQuery());
  VANDREL_ASSIGN_OR_RETURN(util::Stmt rows, tx.Prepare(sql));
  VANDREL_TRY(rows.BindValues(qb.GetParaValues()));
  std::vector<uint64_t> ids;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) return ids;
    ids.push_back(rows.Uint64(0));
  }
}

constexpr const char* kMatched = "vandrel_matched";

// Tags among the matched objects, most frequent first; the filter's own tags are left out.
util::Status ReadFrequencies(util::Tx& tx, const std::vector<uint64_t>& matched,
                             const RetrieveRequest& req, const RetrieveOptions& options,
                             RetrieveResponse& resp) {
  if (matched.empty()) return util::Ok();
  std::vector<uint64_t> filter_tags = req.tagIdsAnd;
  filter_tags.insert(filter_tags.end(), req.tagIdsNot.begin(), req.tagIdsNot.end());
  filter_tags.insert(filter_tags.end(), req.tagIdsOr.begin(), req.tagIdsOr.end());
  std::unique_ptr<util::IdSetFunction> set;
  std::string member;
  if (matched.size() <= options.literal_ids) {
    member = "objectId IN (" + util::SqlIntSeq(matched) + ")";
  } else {
    VANDREL_ASSIGN_OR_RETURN(set, util::IdSetFunction::Register(tx, kMatched, matched));
    member = std::string(kMatched) + "(objectId)";
  }
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows, tx.Prepare("SELECT tagId, COUNT(objectId) AS count FROM objectTag WHERE " +
                                  member + " AND tagId NOT IN (" + util::SqlIntSeq(filter_tags) +
                                  ") GROUP BY tagId ORDER BY count DESC, tagId"));
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    resp.tagsAvailable.push_back({rows.Uint64(0), rows.Uint64(1)});
  }
  return util::Ok();
}

// Answers from the retrieval index; false, leaving resp as it was, when the database disagreed
// with it or it moved on while a long file-name search ran.
util::Result<bool> RetrieveIndexed(util::Tx& tx, index::Reader& reader, const RetrieveRequest& req,
                                   const RetrieveOptions& options, const ContentFilter& content,
                                   const std::vector<uint64_t>& pinned,
                                   const std::vector<uint64_t>& listed, RetrieveResponse& resp) {
  index::Query q;
  q.objectIds = req.objectIds;
  q.excluded = pinned;
  q.content = content.matches;
  q.contentExcluded = content.excluded;
  q.alsoFilename = content.alsoFilename;
  q.tagIdsAnd = req.tagIdsAnd;
  q.tagIdsNot = req.tagIdsNot;
  q.tagIdsOr = req.tagIdsOr;
  q.created = req.created;
  q.opened = req.opened;
  q.untagged = req.untagged;
  q.trashed = req.trashed;
  q.anyTrash = req.getDetails;
  q.changeFrom = req.changeFrom;
  q.changeTo = req.changeTo;
  q.creationFrom = req.creationFrom;
  q.creationTo = req.creationTo;
  q.filename = req.filename;
  q.extension = req.extension;
  if (content.ranked) {
    q.order = index::Order::kContent;
  } else if (auto sorting = Sorting(req)) {
    q.order = sorting->first->order;
    q.descending = sorting->second;
  } else if (req.opened && req.orderBy.empty()) {
    q.order = index::Order::kLastOpened;
  }
  q.offset = req.offset;
  q.limit = req.limit;
  q.justCount = req.justCount;
  q.listedBefore = listed;
  q.frequencyExcluded = req.tagIdsAnd;
  q.frequencyExcluded.insert(q.frequencyExcluded.end(), req.tagIdsNot.begin(), req.tagIdsNot.end());
  q.frequencyExcluded.insert(q.frequencyExcluded.end(), req.tagIdsOr.begin(), req.tagIdsOr.end());
  VANDREL_ASSIGN_OR_RETURN(std::optional<index::Answer> found, reader.Search(q));
  // The snapshot holds: the rows are read without keeping writers waiting.
  reader.Close();
  if (!found) return false;
  const index::Answer& answer = *found;
  std::vector<uint64_t> page = answer.page;
  if (content.ranked) {
    // Ranked among the matches the filters left; among all of them when they left every one.
    // The index has put the page's objects found by name alone after them.
    Window w = PageWindow(req);
    page = RankedPage(*content.matches, content.ranks,
                      answer.allMatches ? nullptr : &answer.matches, w.skip, w.take);
    page.insert(page.end(), answer.page.begin(), answer.page.end());
  }
  size_t before = resp.objects.size();
  VANDREL_ASSIGN_OR_RETURN(bool complete, ReadPage(tx, page, req, options, resp));
  if (!complete) {
    resp.objects.resize(before);
    reader.Distrust();
    return false;
  }
  resp.objectCount = static_cast<int32_t>(answer.count);
  for (const auto& [id, count] : answer.tags) resp.tagsAvailable.push_back({id, count});
  return true;
}

// The request's content search; for the retrieval index, its matches read in tx's snapshot (the
// statements find them themselves).
util::Result<ContentFilter> ReadContent(util::Tx& tx, const RetrieveRequest& req, bool index) {
  ContentFilter content;
  content.query = ParseContentQuery(req.content);
  content.alsoFilename = req.alsoFilename;
  // A count needs no order.
  content.ranked = !content.query.terms.empty() && req.orderBy == "relevance" && !req.justCount;
  // With names, the statements also take the search's matches as ids.
  if (!index && content.alsoFilename.empty()) return content;
  if (index && content.ranked) {
    // Ranked in the same pass that finds them: the filters then only choose among them.
    VANDREL_ASSIGN_OR_RETURN(RankedMatches all, ContentRankedAll_tx(tx, content.query.Match(),
                                                                    content.query.WholeMatch()));
    content.matches = std::move(all.ids);
    content.ranks = std::move(all.ranks);
  } else if (!content.query.terms.empty()) {
    VANDREL_ASSIGN_OR_RETURN(content.matches, ContentMatches_tx(tx, content.query.Match()));
  } else if (!content.query.excluded.empty()) {
    VANDREL_ASSIGN_OR_RETURN(content.excluded,
                             ContentMatches_tx(tx, content.query.ExcludedMatch()));
  }
  return content;
}

// Makes the content search with alsoFilename a list of ids for the statements: a filter term of
// its own, since each term holds one text.
util::Status ContentAsIds(util::Tx& tx, ContentFilter& content) {
  if (content.query.empty()) return util::Ok();
  // The text as it stands: '%' and '_' are no wildcards. The trigram index narrows with them
  // read as wildcards, which finds at least the names that hold the text.
  const std::string& text = content.alsoFilename;
  std::string pattern = index::NamePattern(text, index::NameText::kLiteral);
  std::string sql = "SELECT id FROM object WHERE name LIKE ?1 ESCAPE '\\' ";
  bool narrowed = index::TrigramUsable(text);
  if (narrowed) sql += "AND id IN ( SELECT rowid FROM objectName WHERE name LIKE ?2 ) ";
  VANDREL_ASSIGN_OR_RETURN(util::Stmt rows, tx.Prepare(sql + "ORDER BY id"));
  VANDREL_TRY(narrowed ? rows.Bind(pattern, "%" + text + "%") : rows.Bind(pattern));
  std::vector<uint64_t> named;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    named.push_back(rows.Uint64(0));
  }
  ContentFilter::Ids as;
  if (content.matches) {
    std::set_union(content.matches->begin(), content.matches->end(), named.begin(), named.end(),
                   std::back_inserter(as.ids));
  } else {
    as.out = true;
    std::set_difference(content.excluded.begin(), content.excluded.end(), named.begin(),
                        named.end(), std::back_inserter(as.ids));
  }
  content.asIds = std::move(as);
  return util::Ok();
}

// `take` of the objects after the first `skip` by name, then id.
util::Result<std::vector<uint64_t>> ByName_tx(util::Tx& tx, const std::vector<uint64_t>& ids,
                                              Window w) {
  if (w.take == 0 || w.skip >= ids.size()) return std::vector<uint64_t>{};
  VANDREL_ASSIGN_OR_RETURN(auto set, util::IdSetFunction::Register(tx, "vandrel_named", ids));
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Query("SELECT id FROM object WHERE vandrel_named(id) ORDER BY name COLLATE NOCASE, id "
               "LIMIT ? OFFSET ?",
               static_cast<int64_t>(std::min<uint64_t>(w.take, ids.size())),
               static_cast<int64_t>(w.skip)));
  std::vector<uint64_t> page;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) return page;
    page.push_back(rows.Uint64(0));
  }
}

// The page of a search by relevance from its matches (any order): the rows in rank order, then
// those found by name alone by name.
util::Status ReadRanked(util::Tx& tx, std::vector<uint64_t> ids, const ContentFilter& content,
                        const RetrieveRequest& req, const RetrieveOptions& options,
                        RetrieveResponse& resp, std::vector<uint64_t>& matched) {
  std::sort(ids.begin(), ids.end());
  std::vector<uint64_t> named;
  if (!content.alsoFilename.empty()) {
    std::vector<uint64_t> words;
    for (uint64_t id : ids) {
      bool word = std::binary_search(content.matches->begin(), content.matches->end(), id);
      (word ? words : named).push_back(id);
    }
    ids = std::move(words);
  }
  Window w = PageWindow(req);
  VANDREL_ASSIGN_OR_RETURN(std::vector<uint64_t> page,
                           ContentRanked_tx(tx, content.query.Match(), content.query.WholeMatch(),
                                            &ids, ids.size(), w.skip, w.take));
  Window rest{w.skip > ids.size() ? w.skip - ids.size() : 0, w.take - page.size()};
  VANDREL_ASSIGN_OR_RETURN(std::vector<uint64_t> by_name, ByName_tx(tx, named, rest));
  page.insert(page.end(), by_name.begin(), by_name.end());
  VANDREL_ASSIGN_OR_RETURN(bool complete, ReadPage(tx, page, req, options, resp));
  if (!complete) return util::Error("an object of the page went while it was read");
  matched.insert(matched.end(), page.begin(), page.end());
  return util::Ok();
}

util::Status Retrieve_tx(util::Tx& tx, RetrieveRequest& req, const RetrieveOptions& options,
                         RetrieveResponse& resp, ContentFilter& content) {
  // The index is opened before the first read, so that it and the transaction see the same
  // commits.
  std::optional<index::Reader> reader =
      options.from_index && !req.pinned ? index::Reader::Open(tx) : std::nullopt;
  VANDREL_ASSIGN_OR_RETURN(content, ReadContent(tx, req, reader.has_value()));
  std::vector<uint64_t> matched;
  util::QueryBuilder qb;
  qb.Set("FROM", std::string("object AS o"));
  qb.AddList("SELECT", kColumns);
  std::optional<std::string> order = OrderTerm(req);
  std::string order_by = order.value_or("o.id");
  if (!order && req.opened && req.orderBy.empty())
    order_by = std::string(kLastOpened) + " DESC, o.id DESC";

  std::vector<uint64_t> pinned = req.trashed ? std::vector<uint64_t>{} : req.objectIdsPinned;
  if (!req.justCount && !pinned.empty()) {
    qb.Reset("WHERE");
    qb.Add("WHERE", "o.id IN (" + util::SqlIntSeq(pinned) + ")");
    qb.Add("ORDER", order.value_or("o.id"));
    VANDREL_TRY(ReadRows(tx, qb, req, resp, matched));
    qb.Reset("ORDER");
  }
  if (req.pinned) return util::Ok();
  if (reader) {
    VANDREL_ASSIGN_OR_RETURN(
        bool answered, RetrieveIndexed(tx, *reader, req, options, content, pinned, matched, resp));
    if (answered) return util::Ok();
  }

  // Every match, found through the most selective term.
  util::QueryBuilder filter = qb;
  filter.Reset("SELECT");
  filter.Add("SELECT", req.justCount ? "count(*)" : "o.id");
  filter.Reset("WHERE");
  if (!content.alsoFilename.empty()) VANDREL_TRY(ContentAsIds(tx, content));
  std::unique_ptr<util::IdSetFunction> content_set;
  VANDREL_TRY(AddFilters(tx, filter, req, content, pinned, false, options, content_set));
  VANDREL_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, QueryIds(tx, filter));
  if (req.justCount) {
    resp.objectCount = ids.empty() ? 0 : static_cast<int32_t>(ids[0]);
    return util::Ok();
  }

  if (content.ranked) {
    VANDREL_TRY(ReadRanked(tx, ids, content, req, options, resp, matched));
  } else {
    // The page: a few matches are sorted directly; many are read along the order's index.
    qb.Reset("WHERE");
    std::unique_ptr<util::IdSetFunction> set;
    if (ids.size() <= options.literal_ids) {
      qb.Add("WHERE", "o.id IN (" + util::SqlIntSeq(ids) + ")");
    } else {
      VANDREL_ASSIGN_OR_RETURN(set, util::IdSetFunction::Register(tx, kMatched, ids));
      if (!req.getDetails) qb.Add("WHERE", req.trashed ? "o.trashed = 1" : "o.trashed = 0");
      qb.Add("WHERE", std::string(kMatched) + "(o.id)");
    }
    qb.Set("OFFSET", req.offset);
    qb.Set("LIMIT", req.limit);
    qb.Add("ORDER", order_by);
    VANDREL_TRY(ReadRows(tx, qb, req, resp, matched));
  }
  resp.objectCount = static_cast<int32_t>(resp.objects.size());

  // A page that may not hold every match counts all of them, and their tags.
  if (req.offset != 0 || resp.objectCount >= req.limit) {
    resp.objectCount = static_cast<int32_t>(ids.size());
    return ReadFrequencies(tx, ids, req, options, resp);
  }
  return ReadFrequencies(tx, matched, req, options, resp);
}

// The answer to a content search: each object with the snippet of its best match.
util::Result<ContentResponse> WithSnippets(util::Tx& tx, const ContentFilter& content,
                                           RetrieveResponse& resp) {
  ContentResponse out;
  out.objectCount = resp.objectCount;
  out.tagsAvailable = std::move(resp.tagsAvailable);
  std::vector<uint64_t> ids;
  for (const objectType& o : resp.objects) ids.push_back(o.id);
  VANDREL_ASSIGN_OR_RETURN(
      std::vector<std::optional<Snippet>> snippets,
      ContentSnippets_tx(tx, content.query.Match(), ids,
                         content.matches ? content.matches->size() : UINT64_MAX));
  for (size_t i = 0; i < resp.objects.size(); ++i) {
    objectType& o = resp.objects[i];
    out.objects.push_back({o.id, o.type, std::move(o.name), std::move(o.extension),
                           std::move(o.tagIds), o.size, std::move(o.url), o.creationDate,
                           o.changeDate, o.created, o.trashed, std::move(o.events),
                           std::move(snippets[i])});
  }
  return out;
}

}  // namespace

const std::vector<std::string>& ObjectColumns() { return kColumns; }

util::Result<objectType> ObjectFromRow(const util::Stmt& rows) {
  objectType obj;
  obj.id = rows.Uint64(0);
  obj.type = rows.Text(1);
  obj.name = rows.Text(2);
  obj.extension = rows.Text(3);
  obj.size = rows.Int64(4);
  obj.url = rows.Text(5);
  obj.changeDate = rows.Int64(6);
  obj.creationDate = rows.Int64(7);
  obj.created = rows.Int64(8) != 0;
  obj.trashed = rows.Int64(9) != 0;
  if (!rows.IsNull(10)) {
    VANDREL_ASSIGN_OR_RETURN(obj.tagIds, util::StringListToUInt64Array(rows.Text(10)));
  }
  return obj;
}

app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload,
                                const RetrieveOptions& options) {
  // A content search reads the text index: what other programs changed in the objects reaches
  // it first. Should that fail, the search answers from the texts as they were.
  if (RetrieveRequest peek; util::DecodeJson(payload, peek) && !peek.content.empty()) {
    if (auto st = ApplyStaleTexts_db(db); !st) {
      util::LogWarning("database", "texts of changed objects not brought in line", st.error());
    }
  }
  return app::HandleRequest<RetrieveRequest>(
      db, "OBJECT RETRIEVE", payload,
      [&options](util::Tx& tx, RetrieveRequest& req)
          -> util::Result<std::variant<RetrieveResponse, ContentResponse>> {
        if (!req.alsoFilename.empty() && req.content.empty())
          return util::Error("alsoFilename is given only with content");
        RetrieveResponse resp;
        ContentFilter content;
        VANDREL_TRY(Retrieve_tx(tx, req, options, resp, content));
        // Only an answer to a search for words has snippets; every other keeps its shape.
        if (content.query.terms.empty() || req.justCount) return resp;
        VANDREL_ASSIGN_OR_RETURN(ContentResponse found, WithSnippets(tx, content, resp));
        return found;
      });
}

}  // namespace vandrel::object
