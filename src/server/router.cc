/*
 * Decodes a JSON message holding a list of requests, runs them one after another and joins their
 * answers, in the same order, into one JSON response. wsRequest takes a store handle for the
 * message and passes each item to wsResponse, which looks up the handler by resource and action
 * and calls it. Handlers do not touch the watcher or switch stores themselves: they fill in
 * SideEffects, and wsResponse acts on them once the handler has succeeded. A request whose handler
 * fails is marked in its own response and the requests after it still run.
 */
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "autostart/autostart.h"
#include "caption/caption.h"
#include "object/object.h"
#include "server/import_folder.h"
#include "server/server.h"
#include "server/store_handles.h"
#include "server/watcher.h"
#include "setting/setting.h"
#include "sync/sync.h"
#include "tag/tag.h"
#include "update/update.h"
#include "util/database.h"
#include "util/json.h"
#include "util/log.h"

namespace vandrel::server {
namespace {

// The payload is kept as raw JSON text because its shape depends on the route; the handler chosen
// later decodes it.
struct wsRequestItem {
  std::string ressource;
  std::string action;
  util::RawJson payload{};  // stays empty when the key is missing, which the handler refuses
  VANDREL_JSON_FIELDS(wsRequestItem, ressource, action, payload)
};

// transactionNr is echoed in the answer so that the sender can match the two. Messages built by
// wsUnrequestedResponse carry 0 there instead.
struct wsRequestEnvelope {
  int32_t transactionNr = 0;
  std::optional<std::vector<wsRequestItem>> requests;
  VANDREL_JSON_FIELDS(wsRequestEnvelope, transactionNr, requests)
};

// What a request asks of the router beyond its answer.
struct SideEffects {
  std::string dir_to_watch;      // object OPEN: an export folder to watch
  std::string instance_to_load;  // setting UPDATE: a store to switch to
};

using Handler = app::HandlerResult (*)(util::Db&, std::string_view, SideEffects&);

// The handler is a plain function pointer, so the lambdas in the table cannot capture anything;
// what they need has to come in through the parameters. changes_objects defaults to false, so a
// new route that alters objects or tags has to set it or the caller is not told of the change.
struct Route {
  std::string_view ressource;
  std::string_view action;
  Handler handler;
  bool changes_objects = false;  // every page is told, so other tabs show the change
};

// One line per resource and action.
const Route kRoutes[] = {
    {"object", "CREATE",
     [](util::Db& db, std::string_view p, SideEffects&) { return object::JsonCreate(db, p); }, true},
    {"object", "RETRIEVE",
     [](util::Db& db, std::string_view p, SideEffects&) { return object::JsonRetrieve(db, p); }},
    {"object", "UPDATE",
     [](util::Db& db, std::string_view p, SideEffects&) { return object::JsonUpdate(db, p); }, true},
    {"object", "DELETE",
     [](util::Db& db, std::string_view p, SideEffects&) { return object::JsonDelete(db, p); }, true},
    {"object", "OPEN",
     [](util::Db& db, std::string_view p, SideEffects& e) {
       // The handler writes the folder into dir_to_watch; wsResponse hands it to fsWatcher if the
       // request succeeds and the string is not empty.
       return object::JsonOpen(db, p, e.dir_to_watch);
     }},
    {"duplicate", "RETRIEVE",
     [](util::Db& db, std::string_view p, SideEffects&) {
       return object::JsonRetrieveDuplicates(db, p);
     }},
    {"failure", "RETRIEVE",
     [](util::Db& db, std::string_view p, SideEffects&) {
       return object::JsonRetrieveFailures(db, p);
     }},
    {"failure", "DELETE",
     [](util::Db& db, std::string_view p, SideEffects&) {
       return object::JsonDeleteFailures(db, p);
     }},
    {"tag", "CREATE",
     [](util::Db& db, std::string_view p, SideEffects&) { return tag::JsonCreate(db, p); }, true},
    {"tag", "RETRIEVE",
     [](util::Db& db, std::string_view p, SideEffects&) { return tag::JsonRetrieve(db, p); }},
    {"tag", "UPDATE",
     [](util::Db& db, std::string_view p, SideEffects&) { return tag::JsonUpdate(db, p); }, true},
    {"tag", "DELETE",
     [](util::Db& db, std::string_view p, SideEffects&) { return tag::JsonDelete(db, p); }, true},
    {"setting", "RETRIEVE",
     [](util::Db& db, std::string_view p, SideEffects&) { return setting::JsonRetrieve(db, p); }},
    {"setting", "UPDATE",
     [](util::Db& db, std::string_view p, SideEffects& e) {
       // A store name left here makes wsResponse call InstanceLoad after the update has succeeded;
       // an empty string means the loaded store stays.
       return setting::JsonUpdate(db, p, e.instance_to_load);
     }},
    {"caption", "RETRIEVE",
     [](util::Db& db, std::string_view p, SideEffects&) { return caption::JsonRetrieve(db, p); }},
    {"sync", "RETRIEVE",
     [](util::Db& db, std::string_view p, SideEffects&) { return sync::JsonRetrieve(db, p); }},
    {"update", "RETRIEVE",
     [](util::Db& db, std::string_view p, SideEffects&) { return update::JsonRetrieve(db, p); }},
    {"autostart", "RETRIEVE",
     [](util::Db&, std::string_view p, SideEffects&) { return autostart::JsonRetrieve(p); }},
    {"autostart", "UPDATE",
     [](util::Db&, std::string_view p, SideEffects&) { return autostart::JsonUpdate(p); }},
    {"text", "RETRIEVE",
     [](util::Db& db, std::string_view p, SideEffects&) {
       return object::JsonTextRetrieve(db, p);
     }},
    {"text", "UPDATE",
     [](util::Db& db, std::string_view p, SideEffects&) { return object::JsonTextUpdate(db, p); }},
    {"importFolder", "RETRIEVE",
     [](util::Db&, std::string_view p, SideEffects&) { return JsonImportFolderRetrieve(p); }},
    {"importFolder", "OPEN",
     [](util::Db&, std::string_view p, SideEffects&) { return JsonImportFolderOpen(p); }},
};

// Both names must match exactly, including case. The pointer refers to the static table, so it
// stays valid; it is null when no row matches.
const Route* FindRoute(std::string_view ressource, std::string_view action) {
  for (const auto& r : kRoutes) {
    if (r.ressource == ressource && r.action == action) return &r;
  }
  return nullptr;
}

// Appending "D" relies on the action ending in "E": CREATE gives CREATED, while OPEN needs "ED" to
// give OPENED. A failure keeps the plain action, as in DELETE_FAIL.
std::string ResultOf(const std::string& action, bool failed) {
  if (failed) return action + "_FAIL";
  if (action == "OPEN" || action == "EXPORT") return action + "ED";
  return action + "D";
}

// Resource and action are echoed from the request, so quotes or backslashes in them must be
// escaped to keep the response valid JSON.
std::string JsonString(std::string_view s) { return util::DumpJson(util::Json(s)); }

// Runs one request on the message's handle and returns the encoded response; `changed` is set
// when it changed objects or tags.
std::string wsResponse(util::Db& db, const std::string& ressource, const std::string& action,
                       std::string_view req_json, bool& changed) {
  std::string payload = "null";
  bool failed = false;
  if (const Route* route = FindRoute(ressource, action)) {
    SideEffects effects;
    auto answer = route->handler(db, req_json, effects);
    // The flag gathers over the whole message: once one request has set it, a later failure or a
    // mere retrieval does not clear it.
    changed = changed || (answer && route->changes_objects);
    if (answer) {
      payload = std::move(*answer);
      if (!effects.dir_to_watch.empty()) fsWatcher.add(effects.dir_to_watch);
      if (!effects.instance_to_load.empty()) {
        // If the load fails, the result becomes UPDATE_FAIL but the payload is still the handler's
        // answer, unlike a handler failure, which answers an empty object.
        if (auto st = InstanceLoad(effects.instance_to_load); !st) {
          util::LogError("application", "error during instance load", st.error());
          failed = true;
        }
      }
    } else {
      payload = "{}";
      failed = true;
    }
  }
  // Payloads come from the record encoder and are valid JSON, so they are spliced in as they are.
  return "{\"ressource\":" + JsonString(ressource) +
         ",\"result\":" + JsonString(ResultOf(action, failed)) + ",\"payload\":" + payload + "}";
}

}  // namespace

std::string wsRequest(std::string_view req_json, bool* changed_objects) {
  wsRequestEnvelope envelope;
  // Without a decoded envelope there is no transaction number to echo, so the answer is a bare
  // empty object.
  if (auto st = util::DecodeJson(req_json, envelope); !st) {
    util::LogError("webServer", "router cannot unmarshal requests", st.error());
    return "{}";
  }
  // One handle for the whole message, each request in a transaction of its own on it.
  util::DbPool::Lease handle = TakeStoreHandle();
  // Doubled braces are fmt's escape for a literal one: number 7 gives
  // {"transactionNr":7,"responses": and the closing brace is added at the return.
  std::string answer = fmt::format("{{\"transactionNr\":{},\"responses\":", envelope.transactionNr);
  if (!envelope.requests || envelope.requests->empty()) {
    // A missing list and an empty one are answered alike, with null rather than an empty array.
    answer += "null";
  } else {
    bool changed = false;
    answer += "[";
    for (size_t i = 0; i < envelope.requests->size(); ++i) {
      const auto& r = (*envelope.requests)[i];
      if (i > 0) answer += ",";
      answer += wsResponse(handle.db(), r.ressource, r.action, r.payload.text, changed);
    }
    answer += "]";
    // Written only when there were requests to run. The caller has to initialise its flag, because
    // the early return and the null answer leave it untouched; a null pointer means the caller
    // does not want to know.
    if (changed_objects) *changed_objects = changed;
  }
  return answer + "}";
}

}  // namespace vandrel::server
