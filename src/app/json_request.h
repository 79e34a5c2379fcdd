// The frame of one browser request: one transaction, a log context, start, abort and finish.
// Handlers hand their body to HandleRequest, which runs the frame around it:
//
//   return app::HandleRequest<Request>(db, "TAG CREATE", payload,
//       [](util::Tx& tx, Request& req) -> util::Result<Answer> { ... statements on tx ... });
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/database.h"
#include "util/json.h"
#include "util/result.h"

namespace vandrel::app {

// What every resource handler returns: the answer payload, or the error that failed it.
using HandlerResult = util::Result<std::string>;

class JsonRequest {
 public:
  // Logs the start, begins the transaction and decodes payload into req. A JSON null payload
  // leaves req as it is; an empty payload is a decode error.
  template <class Req>
  util::Status Start(util::Db& db, std::string_view context, std::string_view payload, Req& req) {
    VANDREL_TRY(Begin(db, context));
    return Decode(payload, req);
  }

  // As above for a request that works outside the store: no transaction.
  template <class Req>
  util::Status Start(std::string_view context, std::string_view payload, Req& req) {
    Announce(context);
    return Decode(payload, req);
  }

  // Logs "request <context> aborted" with err, rolls back, and returns err.
  util::Error Abort(const util::Error& err);

  // Encodes resp, commits (unless the handler committed already) and logs the end. An encoding
  // or commit failure rolls back and fails the request.
  template <class Resp>
  HandlerResult Finish(const Resp& resp) {
    auto text = util::EncodeJson(resp);
    if (!text) return FinishFailed(text.error());
    VANDREL_TRY(Commit());
    return std::move(*text);
  }

  // The transaction begun by Start with a database; requires a successful Start.
  util::Tx& tx() { return *tx_; }
  const std::string& context() const { return context_; }

 private:
  void Announce(std::string_view context);
  util::Status Begin(util::Db& db, std::string_view context);
  template <class Req>
  static util::Status Decode(std::string_view payload, Req& req) {
    if (payload.empty()) return util::Error("unexpected end of JSON input");
    return util::DecodeJson(payload, req);
  }
  util::Error FinishFailed(const util::Error& err);
  util::Status Commit();

  std::string context_;
  std::optional<util::Tx> tx_;
};

namespace internal {
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

// Finishes r with the answer; a body whose answer takes one of several shapes returns a variant.
template <class Resp>
HandlerResult FinishWith(JsonRequest& r, const Resp& resp) {
  if constexpr (IsVariant<Resp>::value) {
    return std::visit([&](const auto& shape) { return r.Finish(shape); }, resp);
  } else {
    return r.Finish(resp);
  }
}

inline void NothingAfter() {}
}  // namespace internal

// One request on the store: starts the frame (log, transaction, decoding payload into Req), runs
// body(tx, req) -> Result<Answer>, and finishes with the answer (encode, commit, log) or aborts
// with the body's error. after() runs once the answer is committed, for work that must follow
// only a committed change.
template <class Req, class Body, class After = void (*)()>
HandlerResult HandleRequest(util::Db& db, std::string_view context, std::string_view payload,
                            Body&& body, After&& after = internal::NothingAfter) {
  JsonRequest r;
  Req req;
  if (auto st = r.Start(db, context, payload, req); !st) return r.Abort(st.error());
  auto answer = body(r.tx(), req);
  if (!answer) return r.Abort(answer.error());
  HandlerResult done = internal::FinishWith(r, *answer);
  if (done) after();
  return done;
}

// The same for a request that works outside the store: body(req) -> Result<Answer>.
template <class Req, class Body>
HandlerResult HandleRequest(std::string_view context, std::string_view payload, Body&& body) {
  JsonRequest r;
  Req req;
  if (auto st = r.Start(context, payload, req); !st) return r.Abort(st.error());
  auto answer = body(req);
  if (!answer) return r.Abort(answer.error());
  return internal::FinishWith(r, *answer);
}

}  // namespace vandrel::app
