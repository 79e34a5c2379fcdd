// Reading again what committed transactions changed.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "index/internal.h"

namespace vandrel::index {
namespace {

// Ids asked for by one statement: its text stays the same, so that the connection keeps it
// prepared; a shorter list repeats its last id.
constexpr size_t kChunk = 64;

template <class T>
void SortUnique(std::vector<T>& v) {
  // Sorting comes first because unique drops only neighbours that are equal.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

util::Error Unexpected(std::string_view what, int64_t id) {
  return util::Error(fmt::format("retrieval index cannot hold {} {}", what, id));
}

// The rows of the objects among ids that exist, with their tags and last openings.
util::Result<std::vector<ObjectRow>> ReadObjects(util::Tx& tx, const std::vector<uint32_t>& ids) {
  std::vector<ObjectRow> rows;
  // The ids must not repeat: one that fell into two chunks would give two rows.
  for (size_t from = 0; from < ids.size(); from += kChunk) {
    // One id alone has statements of its own.
    size_t n = std::min(ids.size() - from, kChunk), k = n == 1 ? 1 : kChunk;
    std::vector<util::SqlValue> chunk;
    // With 70 ids the second chunk has 6, and the sixth is bound 59 times in all. IN ignores
    // repeats, so the padding adds no rows.
    for (size_t i = 0; i < k; ++i) chunk.emplace_back(int64_t{ids[from + std::min(i, n - 1)]});
    std::string list = "?";
    for (size_t i = 1; i < k; ++i) list += ",?";
    // Holds places in rows rather than pointers, since rows may move as it grows. The statements
    // below return their rows in no set order and find their object through it.
    std::unordered_map<uint32_t, size_t> at;
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt st,
        tx.Prepare(fmt::format("SELECT {} FROM object WHERE id IN ({})", kObjectColumns, list)));
    VANDREL_TRY(st.BindValues(chunk));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      VANDREL_ASSIGN_OR_RETURN(ObjectRow r, ReadObject(st));
      at[r.id] = rows.size();
      rows.push_back(std::move(r));
    }
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt tags,
        tx.Prepare(
            fmt::format("SELECT objectId, tagId FROM objectTag WHERE objectId IN ({})", list)));
    VANDREL_TRY(tags.BindValues(chunk));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, tags.Next());
      if (!row) break;
      if (!tags.IsInteger(1) || tags.Int64(1) < 0)
        return Unexpected("the tag of object", tags.Int64(0));
      auto it = at.find(static_cast<uint32_t>(tags.Int64(0)));
      // An assignment whose object has no row is passed over here, though its tag was still
      // checked above.
      if (it != at.end()) rows[it->second].tags.push_back(tags.Uint64(1));
    }
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt opens,
        tx.Prepare(fmt::format("SELECT objectId, MAX(date) FROM objectOpen WHERE objectId IN ({}) "
                               "GROUP BY objectId",
                               list)));
    VANDREL_TRY(opens.BindValues(chunk));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, opens.Next());
      if (!row) break;
      // MAX is null when an object's open records have no dates at all, and that is refused too.
      if (!opens.IsInteger(1)) return Unexpected("the open records of object", opens.Int64(0));
      auto it = at.find(static_cast<uint32_t>(opens.Int64(0)));
      if (it != at.end()) rows[it->second].lastOpened = opens.Int64(1);
    }
  }
  for (ObjectRow& r : rows) {
    size_t n = r.tags.size();
    SortUnique(r.tags);
    // A pair stored twice would count twice in the statements' counts.
    if (r.tags.size() != n) return Unexpected("a tag stored twice on object", r.id);
  }
  return rows;
}

util::Result<Bitmap> ReadTag(util::Tx& tx, uint64_t tag, const Bitmap& live) {
  VANDREL_ASSIGN_OR_RETURN(util::Stmt st,
                           tx.Query("SELECT objectId FROM objectTag WHERE tagId = ?", tag));
  VANDREL_ASSIGN_OR_RETURN(std::vector<uint32_t> ids, ReadIds(st));
  size_t n = ids.size();
  SortUnique(ids);
  if (ids.size() != n)
    return Unexpected("an object stored twice on tag", static_cast<int64_t>(tag));
  // ReadIds keeps repeats, which is what makes the count above work. Assignments to objects
  // outside live are dropped, so live must be up to date before this runs.
  return Bitmap(ids.size(), ids.data()) & live;
}

// The remembered file-name searches learn the names of the objects filed anew.
util::Status FollowNameSearches(util::Tx& tx, Catalog& catalog,
                                const std::vector<uint32_t>& touched,
                                const std::vector<ObjectRow>& rows) {
  auto& searches = *catalog.nameSearches;
  // Held until the last pattern is done, so that a search does not take a result from which the
  // touched objects were removed but not yet added back.
  std::lock_guard lock(searches.mu);
  if (searches.recent.empty() || touched.empty()) return util::Ok();
  Bitmap gone(touched.size(), touched.data());
  VANDREL_ASSIGN_OR_RETURN(util::Stmt like, tx.Prepare("SELECT ?1 LIKE ?2 ESCAPE '\\'"));
  for (auto& [pattern, found] : searches.recent) {
    // Removing the touched objects first covers deletions and renames alike: a deleted object has
    // no row to bring it back, and a renamed one returns only if its new name matches.
    found -= gone;
    for (const ObjectRow& row : rows) {
      VANDREL_TRY(like.Bind(row.name, pattern));
      VANDREL_ASSIGN_OR_RETURN(bool answered, like.Next());
      if (answered && like.Int64(0) != 0) found.add(row.id);
    }
  }
  return util::Ok();
}

}  // namespace

// ReadObject reads these by position, so the order here and its indexes 0 to 8 must change
// together. The two tests on trashed are not opposites: a stored 2 fails both, and the object is
// then neither trashed nor untrashed.
const char* const kObjectColumns =
    "id, name, extension, size, creationDate, changeDate, created = 1, trashed = 1, trashed = 0";

util::Result<ObjectRow> ReadObject(util::Stmt& st) {
  int64_t id = st.Int64(0);
  // Another type would sort or compare in ways the index does not follow.
  if (id < 0 || static_cast<uint64_t>(id) > kMaxId || !st.IsText(1) || !st.IsText(2) ||
      !st.IsInteger(3) || !st.IsInteger(4) || !st.IsInteger(5)) {
    return Unexpected("object", id);
  }
  ObjectRow r;
  r.id = static_cast<uint32_t>(id);
  r.name = st.Text(1);
  r.extension = st.Text(2);
  r.size = st.Int64(3);
  r.creationDate = st.Int64(4);
  r.changeDate = st.Int64(5);
  r.created = st.Int64(6) != 0;
  r.trashed = st.Int64(7) != 0;
  r.untrashed = st.Int64(8) != 0;
  return r;
}

// Repeats are kept when lists are joined; ApplyMarks sorts them out once, before reading.
void Marks::Merge(const Marks& o) {
  objects.insert(objects.end(), o.objects.begin(), o.objects.end());
  tags.insert(tags.end(), o.tags.begin(), o.tags.end());
  opens = opens || o.opens;
  all = all || o.all;
}

// One transaction serves the reads, so that objects, tags and openings come from the same state of
// the database. The object rows are read and checked before the catalog changes, but tags and
// openings are read after the objects were replaced: an error does not mean the catalog is
// untouched.
util::Status ApplyMarks(util::Db& db, Catalog& catalog, const Marks& marks) {
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
  std::vector<uint64_t> marked = marks.objects;
  SortUnique(marked);
  std::vector<uint32_t> touched;
  for (uint64_t id : marked) {
    if (id <= kMaxId) {
      touched.push_back(static_cast<uint32_t>(id));
      continue;
    }
    // An id above kMaxId cannot be held, so it matters only if the object exists. When it has been
    // deleted there is nothing to index, and the mark is skipped.
    auto found = tx.QueryRow("SELECT 1 FROM object WHERE id = ?", id);
    if (found) return Unexpected("object", static_cast<int64_t>(id));
    if (!found.error().is(util::Error::Code::kNoRows)) return found.error();
  }
  VANDREL_ASSIGN_OR_RETURN(std::vector<ObjectRow> rows, ReadObjects(tx, touched));
  uint64_t highest = 0;
  for (const ObjectRow& row : rows) highest = std::max<uint64_t>(highest, row.id);
  // An object that was live and is read again counts twice: 100 live objects with 3 of them reread
  // give 103. The sum is thus an upper estimate of the objects held afterwards.
  if (TooSparse(highest, catalog.live.cardinality() + rows.size())) {
    return util::Error("retrieval index: object ids too sparse");
  }
  VANDREL_ASSIGN_OR_RETURN(util::Stmt name, tx.Prepare("SELECT name FROM object WHERE id = ?"));
  // NameInsert asks such a lookup for ids already in the name order. A missing row is an error, as
  // an invented name would put the new object in the wrong place.
  NameLookup names = [&](uint32_t id) -> util::Result<std::string> {
    VANDREL_TRY(name.Bind(id));
    VANDREL_ASSIGN_OR_RETURN(bool row, name.Next());
    if (!row)
      return util::Error(fmt::format("retrieval index holds object {} no longer stored", id));
    return name.Text(0);
  };
  // Both lists are needed: an id in touched without a row among rows is an object that no longer
  // exists.
  VANDREL_TRY(catalog.ReplaceObjects(touched, rows, names));
  VANDREL_TRY(FollowNameSearches(tx, catalog, touched, rows));

  std::vector<uint64_t> tags = marks.tags;
  SortUnique(tags);
  std::vector<std::pair<uint64_t, Bitmap>> changed;
  for (uint64_t tag : tags) {
    VANDREL_ASSIGN_OR_RETURN(Bitmap objects, ReadTag(tx, tag, catalog.live));
    // A tag that lost its last object is passed on with an empty set, so that its old objects do
    // not stay. The tags are handed over together, after the last read has succeeded.
    changed.emplace_back(tag, std::move(objects));
  }
  if (!changed.empty()) catalog.ReplaceTags(std::move(changed));

  // The mark is a single flag that names no objects, so the openings are read again in full.
  if (marks.opens) VANDREL_TRY(ReadOpens(tx, catalog));
  return util::Ok();
}

util::Result<std::vector<uint32_t>> ReadIds(util::Stmt& st) {
  std::vector<uint32_t> ids;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row) break;
    int64_t id = st.Int64(0);
    // Ids out of range are skipped without an error, unlike in ReadObject.
    if (id >= 0 && static_cast<uint64_t>(id) <= kMaxId) ids.push_back(static_cast<uint32_t>(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

util::Status ReadOpens(util::Tx& tx, Catalog& catalog) {
  std::vector<std::pair<uint32_t, int64_t>> opens;
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt st, tx.Query("SELECT objectId, MAX(date) FROM objectOpen GROUP BY objectId"));
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row) break;
    if (!st.IsInteger(1)) return Unexpected("the open records of object", st.Int64(0));
    int64_t id = st.Int64(0);
    if (id >= 0 && static_cast<uint64_t>(id) <= kMaxId) {
      opens.emplace_back(static_cast<uint32_t>(id), st.Int64(1));
    }
  }
  // Reached only when the whole read succeeded; until then the catalog keeps its earlier openings.
  catalog.ReplaceOpens(opens);
  return util::Ok();
}

}  // namespace vandrel::index
