#include "app/json_request.h"

#include <fmt/format.h>

#include "util/log.h"

namespace vandrel::app {

void JsonRequest::Announce(std::string_view context) {
  context_ = context;
  util::LogInfo("jsonRequest", "starting '" + context_ + "'");
}

util::Status JsonRequest::Begin(util::Db& db, std::string_view context) {
  Announce(context);
  // Requests other than reads check what they change before they change it. (Some contexts
  // keep the log's historical spelling "RETREVE".)
  bool reads = context.ends_with(" RETRIEVE") || context.ends_with(" RETREVE");
  VANDREL_ASSIGN_OR_RETURN(
      util::Tx tx, util::Tx::Begin(db, reads ? util::TxMode::kDeferred : util::TxMode::kImmediate));
  tx_.emplace(std::move(tx));
  return util::Ok();
}

util::Error JsonRequest::Abort(const util::Error& err) {
  util::LogError("jsonRequest", fmt::format("request {} aborted", context_), err);
  if (tx_) (void)tx_->Rollback();
  return err;
}

util::Error JsonRequest::FinishFailed(const util::Error& err) {
  if (tx_) (void)tx_->Rollback();
  util::LogError("jsonRequest", fmt::format("could not marshal {} response", context_), err);
  return err;
}

util::Status JsonRequest::Commit() {
  // A request whose changes did not reach the database must not be answered as a success.
  if (tx_ && tx_->active()) {
    if (auto st = tx_->Commit(); !st) {
      (void)tx_->Rollback();
      util::LogError("jsonRequest", fmt::format("could not commit {}", context_), st.error());
      return st.error();
    }
  }
  util::LogInfo("jsonRequest", "finished '" + context_ + "'");
  return util::Ok();
}

}  // namespace vandrel::app
