// Thumbnails that stored objects lack: made after a store loads, for objects stored before
// their format had one (or while making one failed).
#include <fmt/format.h>

#include <vector>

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
      tx.Query("SELECT id, extension FROM object WHERE type = 'file' AND id > ? ORDER BY id "
               "LIMIT ?",
               after, kBatch));
  std::vector<Candidate> batch;
  last = after;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    last = rows.Uint64(0);
    std::string extension = rows.Text(1);
    if (decoder::HasThumbnailExtension(extension)) batch.push_back({last, std::move(extension)});
  }
  return batch;
}

}  // namespace

util::Result<int64_t> MakeMissingThumbnails(std::stop_token stop) {
  VANDREL_ASSIGN_OR_RETURN(util::Db db, util::DbInit());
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
      // Failures are logged where they happen; the next object goes on.
      if (file.generateThumbnail()) ++made;
    }
  }
  return made;
}

}  // namespace vandrel::object
