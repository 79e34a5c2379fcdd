// Contents whose preview or text failed: broken or hostile files are decoded once, not at every
// start; the person sees which and why, and may have them tried again.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "app/database.h"
#include "decoder/decoder.h"
#include "object/content.h"
#include "object/internal.h"
#include "object/object.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {
namespace {

// A file that could not be read or written may be previewed later; anything else is the
// content's own and stays so until the content changes.
bool IsContentsFault(const util::Error& why) { return !why.is(util::Error::Code::kTransient); }

// The recorded messages by what they say, the first match deciding: the decoders', the
// extractors' and the pool's own words.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kReasons{{
    {"password", "password"},
    {"is encrypted", "password"},
    {"too large", "tooLarge"},
    {"beyond the pixel limit", "tooLarge"},
    {"ran out of time", "timeout"},
    {"ran out of processor time", "timeout"},
    {"time-out", "timeout"},
    {"worker killed by signal", "crashed"},
    {"worker exited with code", "crashed"},
    {"worker broke its sandbox", "crashed"},
    {kInterruptedReason, "crashed"},
    {"error while decoding", "invalid"},
    {"cannot read the text of", "invalid"},
    {"not a known file format", "invalid"},
    {"not a picture", "invalid"},
    {"not a video", "invalid"},
    {"has no frame that decodes", "invalid"},
}};

struct FailureRequest {
  std::vector<uint64_t> objectIds;
  int32_t limit = 0;
  int32_t offset = 0;
  VANDREL_JSON_FIELDS(FailureRequest, objectIds, limit, offset)
};

// Why one object could not be read; empty where that part did not fail.
struct FailureRecord {
  std::string preview;  // FailureReason of the preview's message
  std::string previewMessage;
  std::string text;  // FailureReason of the text's message
  std::string textMessage;
  VANDREL_JSON_FIELDS(FailureRecord, preview, previewMessage, text, textMessage)
};

struct FailureResponse {
  std::vector<objectType> objects;
  int32_t objectCount = 0;
  std::vector<FailureRecord> failures;  // one per object, in the same order
  VANDREL_JSON_FIELDS(FailureResponse, objects, objectCount, failures)
};

struct RetryResponse {
  std::vector<uint64_t> objectIds;  // every object queued again: those asked for, their copies
  VANDREL_JSON_FIELDS(RetryResponse, objectIds)
};

// The message with each quoted absolute path (the store's file, or the upload's copy) given the
// object's file name instead: the person knows no path inside the store.
std::string Named(std::string message, const objectType& object) {
  std::string name = object.extension.empty() ? object.name : object.name + "." + object.extension;
  for (size_t open = message.find("'/"); open != std::string::npos;
       open = message.find("'/", open + name.size() + 2)) {
    size_t close = message.find('\'', open + 1);
    if (close == std::string::npos) break;
    message.replace(open + 1, close - open - 1, name);
  }
  return message;
}

// The file objects outside the trash whose preview or text failed (a text queued again is
// waiting, not failed).
constexpr const char* kFailed =
    "WITH failed(id) AS MATERIALIZED ( SELECT id FROM object WHERE type = 'file' AND trashed = 0 "
    "AND hash IN ( SELECT hash FROM previewFailed ) UNION SELECT s.id FROM textSource AS s JOIN "
    "object AS f ON f.id = s.id WHERE s.state = 2 AND f.trashed = 0 AND s.id NOT IN ( SELECT id "
    "FROM textQueue ) ) ";

util::Status Failures_tx(util::Tx& tx, const FailureRequest& req, FailureResponse& resp) {
  std::string sql = fmt::format(
      "{}SELECT {}, COUNT(*) OVER (), ( SELECT reason FROM previewFailed WHERE hash = o.hash ), "
      "CASE WHEN EXISTS ( SELECT 1 FROM textSource WHERE id = o.id AND state = 2 ) THEN "
      "coalesce(( SELECT reason FROM textFailed WHERE hash = o.hash ), '') END FROM object AS o "
      "WHERE o.id IN ( SELECT id FROM failed ) ORDER BY o.id LIMIT ? OFFSET ?",
      kFailed, fmt::join(ObjectColumns(), ", "));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt rows,
                           tx.Query(sql, req.limit > 0 ? req.limit : -1, std::max(req.offset, 0)));
  int total = static_cast<int>(ObjectColumns().size());
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    VANDREL_ASSIGN_OR_RETURN(objectType obj, ObjectFromRow(rows));
    resp.objectCount = static_cast<int32_t>(rows.Int64(total));
    FailureRecord failure;
    if (!rows.IsNull(total + 1)) {
      failure.preview = FailureReason(rows.Text(total + 1));
      failure.previewMessage = Named(rows.Text(total + 1), obj);
    }
    if (!rows.IsNull(total + 2)) {
      failure.text = FailureReason(rows.Text(total + 2));
      failure.textMessage = Named(rows.Text(total + 2), obj);
    }
    resp.objects.push_back(std::move(obj));
    resp.failures.push_back(std::move(failure));
  }
  if (!resp.objects.empty() || req.offset <= 0) return util::Ok();
  // Past the last page the count comes on its own.
  VANDREL_ASSIGN_OR_RETURN(util::Stmt count,
                           tx.QueryRow(fmt::format("{}SELECT COUNT(*) FROM failed", kFailed)));
  resp.objectCount = static_cast<int32_t>(count.Int64(0));
  return util::Ok();
}

// Forgets the failures of the objects' contents and queues every file of those contents for its
// preview and text again.
util::Result<RetryResponse> Retry_tx(util::Tx& tx, const FailureRequest& req) {
  if (req.objectIds.empty()) return util::Error("no object given to try again");
  std::set<uint64_t> asked(req.objectIds.begin(), req.objectIds.end());
  std::set<std::string> hashes;
  {
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt rows,
        tx.Query(fmt::format("SELECT id, hash FROM object WHERE type = 'file' AND id IN ({})",
                             util::SqlIntSeq(req.objectIds))));
    std::set<uint64_t> found;
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
      if (!row) break;
      found.insert(rows.Uint64(0));
      hashes.insert(rows.Text(1));
    }
    for (uint64_t id : asked) {
      if (!found.contains(id)) return util::Error(fmt::format("object {} is no stored file", id));
    }
  }
  RetryResponse resp;
  VANDREL_ASSIGN_OR_RETURN(util::Stmt forget_preview,
                           tx.Prepare("DELETE FROM previewFailed WHERE hash = ?"));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt forget_text,
                           tx.Prepare("DELETE FROM textFailed WHERE hash = ?"));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt copies,
                           tx.Prepare("SELECT id FROM object WHERE hash = ? AND type = 'file'"));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt queue_text,
                           tx.Prepare("INSERT OR IGNORE INTO textQueue (id) VALUES (?)"));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt queue_preview,
                           tx.Prepare("INSERT OR IGNORE INTO previewRetry (id) VALUES (?)"));
  for (const std::string& hash : hashes) {
    VANDREL_TRY(forget_preview.Exec(hash));
    VANDREL_TRY(forget_text.Exec(hash));
    VANDREL_TRY(copies.Bind(hash));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, copies.Next());
      if (!row) break;
      resp.objectIds.push_back(copies.Uint64(0));
    }
  }
  std::sort(resp.objectIds.begin(), resp.objectIds.end());
  for (uint64_t id : resp.objectIds) {
    VANDREL_TRY(queue_text.Exec(id));
    VANDREL_TRY(queue_preview.Exec(id));
  }
  return resp;
}

}  // namespace

std::string FailureReason(std::string_view message) {
  for (const auto& [words, reason] : kReasons) {
    if (message.find(words) != std::string_view::npos) return std::string(reason);
  }
  return "other";
}

app::HandlerResult JsonRetrieveFailures(util::Db& db, std::string_view payload) {
  return app::HandleRequest<FailureRequest>(
      db, "FAILURE RETRIEVE", payload,
      [](util::Tx& tx, FailureRequest& req) -> util::Result<FailureResponse> {
        FailureResponse resp;
        VANDREL_TRY(Failures_tx(tx, req, resp));
        return resp;
      });
}

app::HandlerResult JsonDeleteFailures(util::Db& db, std::string_view payload) {
  return app::HandleRequest<FailureRequest>(
      db, "FAILURE DELETE", payload,
      [](util::Tx& tx, FailureRequest& req) { return Retry_tx(tx, req); });
}

util::Result<int64_t> MakeRetriedPreviews(util::Db& db, std::stop_token stop) {
  int64_t made = 0;
  while (!stop.stop_requested()) {
    std::vector<uint64_t> ids;
    {
      VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
      VANDREL_ASSIGN_OR_RETURN(util::Stmt rows,
                               tx.Query("SELECT id FROM previewRetry ORDER BY id LIMIT 64"));
      for (;;) {
        VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
        if (!row) break;
        ids.push_back(rows.Uint64(0));
      }
    }
    if (ids.empty()) return made;
    for (uint64_t id : ids) {
      if (stop.stop_requested()) return made;
      fileObject file;
      bool loaded = false;
      {
        VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
        loaded = static_cast<bool>(file.init_tx(tx, id));
      }
      // Gone meanwhile, or with a thumbnail already: nothing to make.
      auto exists = loaded ? util::Exists(file.thumbnailPath()) : util::Result<bool>(true);
      if (loaded && decoder::HasThumbnailExtension(file.extension) && exists && !*exists) {
        if (auto st = file.generateThumbnail(); st) {
          ++made;
        } else {
          LogPreviewFailure(id, st.error());
          VANDREL_TRY(RecordPreviewFailure_db(db, file.hash, st.error()));
        }
      }
      VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db, util::TxMode::kImmediate));
      VANDREL_TRY(tx.Exec("DELETE FROM previewRetry WHERE id = ?", id));
      VANDREL_TRY(tx.Commit());
    }
  }
  return made;
}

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
  // A document's thumbnail is made once its text is read, outside any transaction; one of an
  // older content goes.
  if (!decoder::HasPreviewExtension(extension)) return removeThumbnail();
  VANDREL_ASSIGN_OR_RETURN(bool failed, PreviewFailed_tx(tx, hash));
  if (failed) return util::Ok();
  // A thumbnail that cannot be made leaves the object without one, and was logged where it
  // failed; only the record's read or write fails the caller's transaction.
  util::Status made = generateThumbnail();
  if (!made) return RecordPreviewFailure_tx(tx, hash, made.error());
  return util::Ok();
}

}  // namespace vandrel::object
