// Thumbnails that stored objects lack: made after a store loads, for objects stored before
// their format had one (or while making one failed for a reason outside the content).
#include <fmt/format.h>

#include <vector>

#include "app/database.h"
#include "decoder/decoder.h"
#include "object/object.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {
namespace {

constexpr int kBatch = 200;

struct Candidate {
  uint64_t id = 0;
  std::string extension;
};

// The next file objects after `after` whose extension may have a thumbnail, by id; the read
// transaction ends before any thumbnail is made.
util::Result<std::vector<Candidate>> NextBatch(util::Db& db, uint64_t after, uint64_t& last) {
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Query("SELECT id, extension, hash IN (SELECT hash FROM previewFailed), "
               "id IN (SELECT id FROM textQueue) OR hash IN (SELECT hash FROM textFailed) "
               "FROM object "
               "WHERE type = 'file' AND id > ? ORDER BY id LIMIT ?",
               after, kBatch));
  std::vector<Candidate> batch;
  last = after;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    last = rows.Uint64(0);
    std::string extension = rows.Text(1);
    // A content that failed before is not decoded again. A document's thumbnail is read from
    // it as its text is: it comes once the text is read, and never when reading it failed.
    bool waits_for_text = rows.Int64(3) != 0 && !decoder::HasPreviewExtension(extension);
    if (decoder::HasThumbnailExtension(extension) && rows.Int64(2) == 0 && !waits_for_text) {
      batch.push_back({last, std::move(extension)});
    }
  }
  return batch;
}

}  // namespace

util::Result<int64_t> MakeMissingThumbnails(std::stop_token stop) {
  VANDREL_ASSIGN_OR_RETURN(util::Db db, app::DbInit());
  int64_t made = 0;
  for (uint64_t after = 0; !stop.stop_requested();) {
    uint64_t last = after;
    VANDREL_ASSIGN_OR_RETURN(std::vector<Candidate> batch, NextBatch(db, after, last));
    if (last == after) break;
    after = last;
    for (const auto& c : batch) {
      if (stop.stop_requested()) break;
      fileObject file;
      file.id = c.id;
      file.extension = c.extension;
      auto exists = util::Exists(file.thumbnailPath());
      if (!exists || *exists) continue;
      {
        VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
        // Deleted meanwhile: nothing to make.
        if (!file.init_tx(tx, c.id)) continue;
      }
      // Failures are logged where they happen and remembered; the next object goes on.
      if (auto st = file.generateThumbnail(); st) {
        ++made;
      } else if (auto recorded = RecordPreviewFailure_db(db, file.hash, st.error()); !recorded) {
        util::LogError("application", "cannot record a failed preview", recorded.error());
      }
    }
  }
  return made;
}

}  // namespace vandrel::object
