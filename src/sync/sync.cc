/*
 * Answers the browser's question about which objects are synchronised with which servers.
 * JsonRetrieve hands the parsed request to Retrieve_tx, which fills each requested list from its
 * own query inside the request's transaction. A list left as nullopt becomes null in the answer,
 * while one that was requested but has no rows becomes [].
 */
#include "sync/sync.h"

#include <optional>
#include <vector>

#include "util/json.h"

namespace vandrel::sync {
namespace {

struct serverType {
  uint64_t id = 0;
  std::string name;
  std::string url;
  VANDREL_JSON_FIELDS(serverType, id, name, url)
};

// One pairing of an object with a server; an object known to two servers appears twice, and
// serverId 0 means that it has none.
struct objectSyncType {
  uint64_t id = 0;
  uint64_t serverId = 0;
  uint64_t syncDate = 0;
  VANDREL_JSON_FIELDS(objectSyncType, id, serverId, syncDate)
};

struct RetrieveRequest {
  std::vector<uint64_t> objectIds;
  bool tagsPopular = false;     // accepted, without effect
  bool tagsRestricted = false;  // accepted, without effect
  bool servers = false;
  VANDREL_JSON_FIELDS(RetrieveRequest, objectIds, tagsPopular, tagsRestricted, servers)
};

struct RetrieveResponse {
  std::optional<std::vector<objectSyncType>> objectsSync;
  std::optional<std::vector<serverType>> servers;
  VANDREL_JSON_FIELDS(RetrieveResponse, objectsSync, servers)
};

// The left join keeps objects that have no server, while ids missing from the object table produce
// no entry, so the answer can be shorter than objectIds.
util::Status Retrieve_tx(util::Tx& tx, const RetrieveRequest& req, RetrieveResponse& resp) {
  if (!req.objectIds.empty()) {
    // Created before the query runs, so that a request matching no object still answers [] and not
    // null.
    resp.objectsSync.emplace();
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt rows,
        tx.Query("SELECT o.id, os.serverId, os.syncDate FROM object AS o LEFT JOIN objectServer "
                 "AS os ON os.objectId = o.id WHERE o.id IN (" +
                 util::SqlIntSeq(req.objectIds) + ")"));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
      if (!row) break;
      // Without a server row both values read 0; a missing date reads 0 too.
      resp.objectsSync->push_back({rows.Uint64(0), rows.Uint64(1), rows.Uint64(2)});
    }
  }
  if (req.servers) {
    resp.servers.emplace();
    VANDREL_ASSIGN_OR_RETURN(util::Stmt rows, tx.Query("SELECT id, name, url FROM server"));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
      if (!row) break;
      resp.servers->push_back({rows.Uint64(0), rows.Text(1), rows.Text(2)});
    }
  }
  return util::Ok();
}

}  // namespace

app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload) {
  return app::HandleRequest<RetrieveRequest>(
      db, "SYNC RETREVE", payload,
      [](util::Tx& tx, RetrieveRequest& req) -> util::Result<RetrieveResponse> {
        RetrieveResponse resp;
        VANDREL_TRY(Retrieve_tx(tx, req, resp));
        return resp;
      });
}

}  // namespace vandrel::sync
