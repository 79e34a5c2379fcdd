// The frame of one browser request: one transaction, a log context, start, abort and finish.
//
//   util::JsonRequest r;
//   Request req;
//   if (auto st = r.Start(db, "TAG CREATE", payload, req); !st) return r.Abort(st.error());
//   ... statements on r.tx() ...
//   return r.Finish(answer);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/database.h"
#include "util/json.h"
#include "util/result.h"

namespace vandrel::util {

// What every resource handler returns: the answer payload, or the error that failed it.
using HandlerResult = Result<std::string>;

class JsonRequest {
 public:
  // Logs the start, begins the transaction and decodes payload into req. A JSON null payload
  // leaves req as it is; an empty payload is a decode error.
  template <class Req>
  Status Start(Db& db, std::string_view context, std::string_view payload, Req& req) {
    VANDREL_TRY(Begin(db, context));
    return Decode(payload, req);
  }

  // As above for a request that works outside the store: no transaction.
  template <class Req>
  Status Start(std::string_view context, std::string_view payload, Req& req) {
    Announce(context);
    return Decode(payload, req);
  }

  // Logs "request <context> aborted" with err, rolls back, and returns err.
  Error Abort(const Error& err);

  // Encodes resp, commits (unless the handler committed already) and logs the end. An encoding
  // or commit failure rolls back and fails the request.
  template <class Resp>
  HandlerResult Finish(const Resp& resp) {
    auto text = EncodeJson(resp);
    if (!text) return FinishFailed(text.error());
    VANDREL_TRY(Commit());
    return std::move(*text);
  }

  // The transaction begun by Start with a database; requires a successful Start.
  Tx& tx() { return *tx_; }
  const std::string& context() const { return context_; }

 private:
  void Announce(std::string_view context);
  Status Begin(Db& db, std::string_view context);
  template <class Req>
  static Status Decode(std::string_view payload, Req& req) {
    if (payload.empty()) return Error("unexpected end of JSON input");
    return DecodeJson(payload, req);
  }
  Error FinishFailed(const Error& err);
  Status Commit();

  std::string context_;
  std::optional<Tx> tx_;
};

}  // namespace vandrel::util
