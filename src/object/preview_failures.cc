// Contents whose preview failed: broken or hostile files are decoded once, not at every start.
#include <fmt/format.h>

#include "decoder/decoder.h"
#include "object/object.h"
#include "util/log.h"

namespace vandrel::object {
namespace {

// A file that could not be read or written may be previewed later; anything else is the
// content's own and stays so until the content changes.
bool IsContentsFault(const util::Error& why) { return !why.is(util::Error::Code::kTransient); }

}  // namespace

void LogPreviewFailure(uint64_t id, const util::Error& why) {
  if (!decoder::IsWorkerFailure(why)) return;
  util::LogWarning("application", fmt::format("preview of object {} failed: {}", id, why.message));
}

util::Result<bool> PreviewFailed_tx(util::Tx& tx, const std::string& hash) {
  VANDREL_ASSIGN_OR_RETURN(util::Stmt row,
                           tx.Query("SELECT 1 FROM previewFailed WHERE hash = ?", hash));
  return row.Next();
}

util::Result<bool> PreviewFailed_db(util::Db& db, const std::string& hash) {
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
  return PreviewFailed_tx(tx, hash);
}

util::Status RecordPreviewFailure_tx(util::Tx& tx, const std::string& hash,
                                     const util::Error& why) {
  if (!IsContentsFault(why) || hash.empty()) return util::Ok();
  return tx.Exec("INSERT OR REPLACE INTO previewFailed (hash, reason) VALUES (?, ?)", hash,
                 why.message);
}

util::Status RecordPreviewFailure_db(util::Db& db, const std::string& hash,
                                     const util::Error& why) {
  if (!IsContentsFault(why)) return util::Ok();
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db, util::TxMode::kImmediate));
  VANDREL_TRY(RecordPreviewFailure_tx(tx, hash, why));
  return tx.Commit();
}

util::Status fileObject::generateThumbnail_tx(util::Tx& tx) const {
  VANDREL_ASSIGN_OR_RETURN(bool failed, PreviewFailed_tx(tx, hash));
  if (failed) return util::Ok();
  // A thumbnail that cannot be made leaves the object without one, and was logged where it
  // failed; only the record's read or write fails the caller's transaction.
  util::Status made = generateThumbnail();
  if (!made) return RecordPreviewFailure_tx(tx, hash, made.error());
  return util::Ok();
}

}  // namespace vandrel::object
