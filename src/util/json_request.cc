#include "util/json_request.h"

#include <fmt/format.h>

#include "util/log.h"

namespace vandrel::util {

void JsonRequest::Announce(std::string_view context) {
  context_ = context;
  LogInfo("jsonRequest", "starting '" + context_ + "'");
}

Status JsonRequest::Begin(Db& db, std::string_view context) {
  Announce(context);
  // Requests other than reads check what they change before they change it. (Some contexts
  // keep the log's historical spelling "RETREVE".)
  bool reads = context.ends_with(" RETRIEVE") || context.ends_with(" RETREVE");
  VANDREL_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(db, reads ? TxMode::kDeferred : TxMode::kImmediate));
  tx_.emplace(std::move(tx));
  return Ok();
}

Error JsonRequest::Abort(const Error& err) {
  LogError("jsonRequest", fmt::format("request {} aborted", context_), err);
  if (tx_) (void)tx_->Rollback();
  return err;
}

Error JsonRequest::FinishFailed(const Error& err) {
  if (tx_) (void)tx_->Rollback();
  LogError("jsonRequest", fmt::format("could not marshal {} response", context_), err);
  return err;
}

Status JsonRequest::Commit() {
  // A request whose changes did not reach the database must not be answered as a success.
  if (tx_ && tx_->active()) {
    if (auto st = tx_->Commit(); !st) {
      (void)tx_->Rollback();
      LogError("jsonRequest", fmt::format("could not commit {}", context_), st.error());
      return st.error();
    }
  }
  LogInfo("jsonRequest", "finished '" + context_ + "'");
  return Ok();
}

}  // namespace vandrel::util
