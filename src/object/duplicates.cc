// Files stored twice: objects whose content (by its SHA-256 hash) another file object also has.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "object/internal.h"
#include "object/object.h"

namespace vandrel::object {
namespace {

struct DuplicateRequest {
  std::vector<uint64_t> objectIds;
  int32_t limit = 0;
  int32_t offset = 0;
  VANDREL_JSON_FIELDS(DuplicateRequest, objectIds, limit, offset)
};

struct DuplicateResponse {
  std::vector<objectType> objects;
  int32_t objectCount = 0;
  int32_t groupCount = 0;
  std::vector<uint64_t> contentGroups;
  VANDREL_JSON_FIELDS(DuplicateResponse, objects, objectCount, groupCount, contentGroups)
};

// Every content that more than one file outside the trash has: of the contents held more than
// once, trash included, those that still are without it, counted along the hash index.
constexpr const char* kTwice =
    "WITH twice(hash) AS MATERIALIZED ( SELECT c.hash FROM contentTwice AS c WHERE ( SELECT "
    "COUNT(*) FROM ( SELECT 1 FROM object WHERE hash = c.hash AND type = 'file' AND trashed = 0 "
    "LIMIT 2 ) ) > 1 ) ";
constexpr const char* kInTwice =
    "FROM object AS o WHERE o.type = 'file' AND o.trashed = 0 AND o.hash IN ( SELECT hash FROM "
    "twice )";

std::string Columns() { return fmt::format("{}", fmt::join(ObjectColumns(), ", ")); }

// One page of the objects stored twice, grouped by content, the largest first; each group is
// numbered by its place among all groups.
util::Status Twice_tx(util::Tx& tx, const DuplicateRequest& req, DuplicateResponse& resp) {
  std::string sql = fmt::format(
      "{}SELECT {}, COUNT(*) OVER (), DENSE_RANK() OVER ( ORDER BY o.size DESC, o.hash ), ( SELECT "
      "COUNT(*) FROM twice ) {} ORDER BY o.size DESC, o.hash, o.id LIMIT ? OFFSET ?",
      kTwice, Columns(), kInTwice);
  VANDREL_ASSIGN_OR_RETURN(util::Stmt rows,
                           tx.Query(sql, req.limit > 0 ? req.limit : -1, std::max(req.offset, 0)));
  int total = static_cast<int>(ObjectColumns().size());
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    VANDREL_ASSIGN_OR_RETURN(objectType obj, ObjectFromRow(rows));
    resp.objects.push_back(std::move(obj));
    resp.objectCount = static_cast<int32_t>(rows.Int64(total));
    resp.contentGroups.push_back(rows.Uint64(total + 1));
    resp.groupCount = static_cast<int32_t>(rows.Int64(total + 2));
  }
  if (!resp.objects.empty() || req.offset <= 0) return util::Ok();
  // Past the last page the counts come on their own.
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt counts,
      tx.QueryRow(
          fmt::format("{}SELECT COUNT(*), ( SELECT COUNT(*) FROM twice ) {}", kTwice, kInTwice)));
  resp.objectCount = static_cast<int32_t>(counts.Int64(0));
  resp.groupCount = static_cast<int32_t>(counts.Int64(1));
  return util::Ok();
}

// The other file objects, trashed ones included, whose content equals that of one of the given
// objects; each is marked with the id of the object it copies.
util::Status CopiesOf_tx(util::Tx& tx, const DuplicateRequest& req, DuplicateResponse& resp) {
  std::string sql = fmt::format(
      "SELECT {}, a.id FROM object AS a JOIN object AS o ON o.hash = a.hash AND o.type = 'file' "
      "AND o.id <> a.id WHERE a.id IN ({}) AND a.type = 'file' ORDER BY a.id, o.trashed, o.id",
      Columns(), util::SqlIntSeq(req.objectIds));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt rows, tx.Query(sql));
  int total = static_cast<int>(ObjectColumns().size());
  std::set<uint64_t> copied;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    VANDREL_ASSIGN_OR_RETURN(objectType obj, ObjectFromRow(rows));
    resp.objects.push_back(std::move(obj));
    resp.contentGroups.push_back(rows.Uint64(total));
    copied.insert(rows.Uint64(total));
  }
  resp.objectCount = static_cast<int32_t>(resp.objects.size());
  resp.groupCount = static_cast<int32_t>(copied.size());
  return util::Ok();
}

}  // namespace

app::HandlerResult JsonRetrieveDuplicates(util::Db& db, std::string_view payload) {
  return app::HandleRequest<DuplicateRequest>(
      db, "DUPLICATE RETRIEVE", payload,
      [](util::Tx& tx, DuplicateRequest& req) -> util::Result<DuplicateResponse> {
        DuplicateResponse resp;
        VANDREL_TRY(req.objectIds.empty() ? Twice_tx(tx, req, resp) : CopiesOf_tx(tx, req, resp));
        return resp;
      });
}

}  // namespace vandrel::object
