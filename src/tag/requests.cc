/*
 * Handles the browser's tag requests: create, delete, retrieve and update. Each handler passes a
 * lambda to HandleRequest, and the lambda does its work through helpers that take the transaction.
 * An update can carry several steps, which update_tx checks for conflicts and then runs in a fixed
 * order: split, merge, rename, select. Split and merge both move the assignments first and finish
 * with delete_tx, since deleting a tag also removes the rows they read.
 */
#include <algorithm>
#include <optional>

#include "index/index.h"
#include "tag/internal.h"
#include "tag/tag.h"
#include "util/files.h"
#include "util/json.h"

namespace vandrel::tag {
namespace {

// One tag as the browser sees it.
struct tagDataType {
  uint64_t id = 0;
  std::string name;
  VANDREL_JSON_FIELDS(tagDataType, id, name)
};

struct CreateRequest {
  std::string name;
  VANDREL_JSON_FIELDS(CreateRequest, name)
};
struct CreateResponse {
  uint64_t id = 0;
  VANDREL_JSON_FIELDS(CreateResponse, id)
};

struct DeleteRequest {
  uint64_t id = 0;
  VANDREL_JSON_FIELDS(DeleteRequest, id)
};

// A tag and the number of objects that carry it.
struct tagCountType {
  uint64_t id = 0;
  uint64_t count = 0;
  VANDREL_JSON_FIELDS(tagCountType, id, count)
};

struct RetrieveRequest {
  bool allTagData = false;
  bool popular = false;
  bool tagCounts = false;
  VANDREL_JSON_FIELDS(RetrieveRequest, allTagData, popular, tagCounts)
};
// A list that was not requested stays nullopt and is written as null.
struct RetrieveResponse {
  std::optional<std::vector<tagDataType>> tagData;
  std::optional<std::vector<uint64_t>> tagIds;
  VANDREL_JSON_FIELDS(RetrieveResponse, tagData, tagIds)
};
// The answer when the counts were asked for; without them the answer keeps its two keys.
struct CountedRetrieveResponse {
  std::optional<std::vector<tagDataType>> tagData;
  std::optional<std::vector<uint64_t>> tagIds;
  std::vector<tagCountType> tagCounts;
  VANDREL_JSON_FIELDS(CountedRetrieveResponse, tagData, tagIds, tagCounts)
};

// Every tag with the number of objects that carry it (trashed ones too), read along the tag
// index.
util::Result<std::vector<tagCountType>> TagCounts_tx(util::Tx& tx) {
  // Counting in a subquery keeps tags that no object carries, with a count of 0; a plain join with
  // objectTag would drop them.
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Query("SELECT t.id, ( SELECT COUNT(*) FROM objectTag WHERE tagId = t.id ) FROM tag AS t "
               "ORDER BY t.id"));
  std::vector<tagCountType> counts;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) return counts;
    counts.push_back({rows.Uint64(0), rows.Uint64(1)});
  }
}

// An empty name or list means that its step is skipped. With id 0 only tagIdsSelect has an effect.
struct UpdateRequest {
  uint64_t id = 0;
  std::string name;
  std::vector<uint64_t> tagIdsMerge;
  std::vector<uint64_t> tagIdsSelect;
  std::vector<std::string> tagNamesSplitTo;
  VANDREL_JSON_FIELDS(UpdateRequest, id, name, tagIdsMerge, tagIdsSelect, tagNamesSplitTo)
};

// Each object that carries the tag `from` also carries every tag of `to` afterwards.
util::Status split_tx(util::Tx& tx, uint64_t from, const std::vector<std::string>& names) {
  std::vector<uint64_t> new_ids;
  for (const auto& name : names) {
    // The new tags are made before any assignment is copied. As no object carries them yet, the
    // inserts below need no test for existing pairs.
    VANDREL_ASSIGN_OR_RETURN(uint64_t id, Create_tx(tx, name, Existing::kRefuse));
    new_ids.push_back(id);
  }
  std::vector<uint64_t> objects;
  {
    // The object ids are collected and the statement goes out of scope before the inserts write to
    // the table it reads.
    VANDREL_ASSIGN_OR_RETURN(util::Stmt rows,
                             tx.Query("SELECT objectId FROM objectTag WHERE tagId = $1", from));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
      if (!row) break;
      objects.push_back(rows.Uint64(0));
    }
  }
  VANDREL_ASSIGN_OR_RETURN(util::Stmt insert,
                           tx.Prepare("INSERT INTO objectTag (objectId,tagId) VALUES ($1,$2)"));
  // Writes one row for each pair: two new names and three objects give six rows.
  for (uint64_t tag : new_ids) {
    for (uint64_t object : objects) VANDREL_TRY(insert.Exec(object, tag));
  }
  return delete_tx(tx, from);
}

// The objects of the merged tags that lack the target gain it; the merged tags go.
util::Status merge_tx(util::Tx& tx, uint64_t into, const std::vector<uint64_t>& merged) {
  std::vector<uint64_t> objects;
  {
    // The NOT IN part leaves out objects that already have the target, and GROUP BY returns an
    // object once even if it carries several merged tags. Merging 2 and 3 into 1, an object with
    // tags 2 and 3 is listed once and an object with 1 and 2 not at all, so no pair is inserted
    // twice.
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt rows,
        tx.Query("SELECT objectId FROM objectTag WHERE objectId NOT IN ( SELECT objectId FROM "
                 "objectTag WHERE tagId = $1 ) AND tagId IN (" +
                     util::SqlIntSeq(merged) + ") GROUP BY objectId",
                 into));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
      if (!row) break;
      objects.push_back(rows.Uint64(0));
    }
  }
  VANDREL_ASSIGN_OR_RETURN(util::Stmt insert,
                           tx.Prepare("INSERT INTO objectTag (objectId,tagId) VALUES (?,?)"));
  index::MarkTag(tx, into);
  for (uint64_t object : objects) VANDREL_TRY(insert.Exec(object, into));
  // Deleted only after the inserts, so that at no point does an object lose a merged tag before it
  // has the target.
  for (uint64_t id : merged) VANDREL_TRY(delete_tx(tx, id));
  return util::Ok();
}

util::Status rename_tx(util::Tx& tx, uint64_t id, const std::string& name) {
  VANDREL_ASSIGN_OR_RETURN(std::optional<uint64_t> other, FindByName_tx(tx, name));
  // A match on the tag itself is allowed, because the lookup compares in lower case: changing
  // "Cat" to "cat" finds the same id and must pass.
  if (other && *other != id) {
    return util::Error("cannot change tag name, another tag already has this name");
  }
  return tx.Exec("UPDATE tag SET name = ? WHERE id = ?", name, id);
}

util::Status select_tx(util::Tx& tx, const std::vector<uint64_t>& ids, int64_t now) {
  VANDREL_TRY(util::CheckTableIds_tx(tx, "tag", ids));
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt insert,
      tx.Prepare("INSERT INTO tagPopular (tagId, date, assignment, selection) VALUES (?,?,0,1)"));
  for (uint64_t id : ids) VANDREL_TRY(insert.Exec(id, now));
  return util::Ok();
}

// Combinations whose steps would undo each other are refused before anything changes.
util::Status CheckCombination(const UpdateRequest& req) {
  // merge_tx ends by deleting the merged tags, so the target would be deleted along with them.
  if (std::find(req.tagIdsMerge.begin(), req.tagIdsMerge.end(), req.id) != req.tagIdsMerge.end()) {
    return util::Error("cannot merge a tag into itself");
  }
  // A split ends by deleting the tag, which would leave a merge or rename nothing to work on.
  // Merging and renaming together is allowed.
  if (!req.tagNamesSplitTo.empty() && (!req.tagIdsMerge.empty() || !req.name.empty())) {
    return util::Error("cannot split a tag and also merge into it or rename it");
  }
  return util::Ok();
}

util::Status update_tx(util::Tx& tx, const UpdateRequest& req, int64_t now) {
  if (req.id != 0) {
    VANDREL_TRY(util::CheckTableId_tx(tx, "tag", req.id));
    VANDREL_TRY(CheckCombination(req));
    if (!req.tagNamesSplitTo.empty()) VANDREL_TRY(split_tx(tx, req.id, req.tagNamesSplitTo));
    // Merging before renaming lets the tag take over a merged tag's name: if tag 2 is "cat",
    // merging it into 1 and renaming 1 to "cat" works, because 2 is gone when rename_tx looks for
    // the name.
    if (!req.tagIdsMerge.empty()) VANDREL_TRY(merge_tx(tx, req.id, req.tagIdsMerge));
    if (!req.name.empty()) VANDREL_TRY(rename_tx(tx, req.id, req.name));
  }
  // Runs for id 0 too. The ids are checked against the tags left by the steps above, so selecting
  // a tag that was just merged away or split fails the update.
  if (!req.tagIdsSelect.empty()) VANDREL_TRY(select_tx(tx, req.tagIdsSelect, now));
  return util::Ok();
}

}  // namespace

app::HandlerResult JsonCreate(util::Db& db, std::string_view payload) {
  return app::HandleRequest<CreateRequest>(
      db, "TAG CREATE", payload,
      [](util::Tx& tx, CreateRequest& req) -> util::Result<CreateResponse> {
        VANDREL_ASSIGN_OR_RETURN(uint64_t id, Create_tx(tx, req.name, Existing::kRefuse));
        return CreateResponse{id};
      });
}

app::HandlerResult JsonDelete(util::Db& db, std::string_view payload) {
  return app::HandleRequest<DeleteRequest>(
      db, "TAG DELETE", payload,
      [](util::Tx& tx, DeleteRequest& req) -> util::Result<util::EmptyRecord> {
        VANDREL_TRY(delete_tx(tx, req.id));
        return util::EmptyRecord{};
      });
}

// The variant lets the tagCounts key be absent altogether, rather than null, when the counts were
// not requested.
app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload) {
  using Answer = std::variant<RetrieveResponse, CountedRetrieveResponse>;
  return app::HandleRequest<RetrieveRequest>(
      db, "TAG RETREVE", payload, [](util::Tx& tx, RetrieveRequest& req) -> util::Result<Answer> {
        RetrieveResponse resp;
        if (req.allTagData) {
          resp.tagData.emplace();
          VANDREL_ASSIGN_OR_RETURN(util::Stmt rows, tx.Query("SELECT id, name FROM tag"));
          for (;;) {
            VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
            if (!row) break;
            resp.tagData->push_back({rows.Uint64(0), rows.Text(1)});
          }
        }
        if (req.popular) {
          // This read can also write: getPopularTagIds_tx first tries to delete uses older than
          // its cut-off, and still ranks the tags if that fails.
          VANDREL_ASSIGN_OR_RETURN(resp.tagIds, getPopularTagIds_tx(tx, util::GetTimeUnix()));
        }
        if (!req.tagCounts) return Answer{std::move(resp)};
        VANDREL_ASSIGN_OR_RETURN(std::vector<tagCountType> counts, TagCounts_tx(tx));
        return Answer{CountedRetrieveResponse{std::move(resp.tagData), std::move(resp.tagIds),
                                              std::move(counts)}};
      });
}

app::HandlerResult JsonUpdate(util::Db& db, std::string_view payload) {
  // Taken once, so all selections of one request carry the same date.
  int64_t now = util::GetTimeUnix();
  return app::HandleRequest<UpdateRequest>(
      db, "TAG UPDATE", payload,
      [now](util::Tx& tx, UpdateRequest& req) -> util::Result<util::EmptyRecord> {
        VANDREL_TRY(update_tx(tx, req, now));
        return util::EmptyRecord{};
      });
}

}  // namespace vandrel::tag
