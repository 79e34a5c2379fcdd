// The text of stored files, extracted in the background: after a store loads (every object
// whose text is not from its current content) and after each creation, upload, import and new
// version, which only queue the object in the transaction that writes it.
#include <fmt/format.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "app/database.h"
#include "decoder/decoder.h"
#include "object/content.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {
namespace {

constexpr int kBatch = 64;

struct Waiting {
  uint64_t id = 0;
  std::string extension;
};

struct Batch {
  std::vector<Waiting> objects;
  int64_t ahead = 0;  // queued after `after`, this batch among them
};

// The next queued objects after `after`, by id, and how many wait after it, read together.
util::Result<Batch> NextBatch(util::Db& db, uint64_t after) {
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
  Batch batch;
  VANDREL_ASSIGN_OR_RETURN(util::Stmt ahead,
                           tx.QueryRow("SELECT COUNT(*) FROM textQueue WHERE id > ?", after));
  batch.ahead = ahead.Int64(0);
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Query("SELECT q.id, o.extension FROM textQueue AS q JOIN object AS o ON o.id = q.id "
               "WHERE q.id > ? ORDER BY q.id LIMIT ?",
               after, kBatch));
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) return batch;
    batch.objects.push_back({rows.Uint64(0), rows.Text(1)});
  }
}

// The message with the store's path of the content replaced by the name the person knows.
std::string NamedInMessage(std::string message, const std::string& path, const std::string& name) {
  if (path.empty()) return message;
  for (size_t at = message.find(path); at != std::string::npos;
       at = message.find(path, at + name.size())) {
    message.replace(at, path.size(), name);
  }
  return message;
}

// Sleeps until an import ends or stop is requested.
void WaitForImports(std::stop_token stop) {
  while (ImportRunning() && !stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A document's thumbnail (the picture it carries, or a page of its first lines) is made here
// rather than while it is imported: a worker job per text would slow an import of many small
// texts more than tenfold.
void DrawMissingPage(util::Db& db, const fileObject& file) {
  if (!decoder::HasThumbnailExtension(file.extension)) return;
  auto exists = util::Exists(file.thumbnailPath());
  if (!exists || *exists) return;
  {
    // A content that failed before is not decoded again. (The statement ends before the worker
    // runs: it would hold a read snapshot meanwhile.)
    auto failed = db.Query("SELECT 1 FROM previewFailed WHERE hash = ?", file.hash);
    if (!failed) return;
    auto found = failed->Next();
    if (!found || *found) return;
  }
  if (auto st = file.generateThumbnail(); !st) {
    if (auto recorded = RecordPreviewFailure_db(db, file.hash, st.error()); !recorded) {
      util::LogError("application", "cannot record a failed preview", recorded.error());
    }
  }
}

// What became of one file.
enum class Outcome { kStored, kFailed, kLeft };

// Extracts one object's text outside any transaction and stores it in one of its own, unless
// the object changed meanwhile (it is queued again then).
util::Result<Outcome> ExtractOne(util::Db& db, const Waiting& w, const TextPassOptions& pass,
                                 util::Error& why, std::string& shown, std::string& path) {
  fileObject file;
  TextOptions options;
  bool failed_before = false;
  {
    VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
    auto loaded = file.init_tx(tx, w.id);
    // Gone meanwhile (its queue row went with it), or a link: nothing to extract.
    if (!loaded) return Outcome::kLeft;
    path = file.path;
    VANDREL_ASSIGN_OR_RETURN(options, ReadTextOptions_tx(tx));
    VANDREL_ASSIGN_OR_RETURN(util::Stmt failed,
                             tx.Query("SELECT reason FROM textFailed WHERE hash = ?", file.hash));
    VANDREL_ASSIGN_OR_RETURN(failed_before, failed.Next());
    if (failed_before) why = util::Error(failed.Text(0));
  }
  std::string text;
  std::vector<decoder::SkippedPages> skipped;
  std::vector<uint32_t> pages;
  TextState state = TextState::kDone;
  if (!failed_before) {
    DecodingMark decoding(DecodeKind::kText, file.hash);
    auto extracted = decoder::ExtractText(
        file.extension, file.path,
        decoder::TextOptions{options.ocrPictures, options.languages, pass.max_bytes});
    if (!extracted) {
      why = extracted.error();
      // Not the content's fault: it stays queued for a later pass.
      if (why.is(util::Error::Code::kTransient)) return Outcome::kLeft;
      state = TextState::kFailed;
    } else if (*extracted) {
      text = std::move((*extracted)->text);
      skipped = std::move((*extracted)->skipped);
      pages = std::move((*extracted)->pages);
      if ((*extracted)->truncated) state = TextState::kTruncated;
    } else if (!options.ocrPictures && IsOcrPicture(file.extension)) {
      state = TextState::kNotRead;
    }
  } else {
    state = TextState::kFailed;
  }

  util::YieldToWaitingWriters(std::chrono::milliseconds(500));
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db, util::TxMode::kImmediate));
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt now,
      tx.Query("SELECT name, hash FROM object WHERE id = ? AND id IN ( SELECT id FROM textQueue )",
               w.id));
  VANDREL_ASSIGN_OR_RETURN(bool still, now.Next());
  if (!still || now.Text(1) != file.hash) return Outcome::kLeft;
  std::string name = now.Text(0);
  // The worker names the store's file; the log and the page name the object.
  std::string file_name = w.extension.empty() ? name : name + "." + w.extension;
  shown = file_name;
  if (state == TextState::kFailed && !failed_before) {
    VANDREL_TRY(tx.Exec("INSERT OR REPLACE INTO textFailed (hash, reason) VALUES (?, ?)", file.hash,
                        why.message));
  }
  VANDREL_TRY(WriteText_tx(tx, w.id, name, file.hash, text, state, pages));
  VANDREL_TRY(tx.Commit());
  if (state == TextState::kFailed) {
    if (!failed_before) {
      util::LogWarning("import", fmt::format("text of object {} failed", w.id), why);
    }
    return Outcome::kFailed;
  }
  for (const auto& run : skipped) {
    std::string pages = run.first == run.last ? fmt::format("page {}", run.first)
                                              : fmt::format("pages {} to {}", run.first, run.last);
    util::LogWarning("import",
                     fmt::format("text of object {} ('{}'): {} skipped", w.id, file_name, pages),
                     util::Error(run.reason));
  }
  util::LogInfo("import", fmt::format("text of object {} extracted: {} bytes{}", w.id, text.size(),
                                      state == TextState::kTruncated ? ", truncated" : ""));
  DrawMissingPage(db, file);
  return Outcome::kStored;
}

// Records the content of an object whose text could not be stored, time after time, as failed.
util::Status RecordUnstoredText(util::Db& db, uint64_t id, const util::Error& why) {
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db, util::TxMode::kImmediate));
  VANDREL_TRY(
      tx.Exec("INSERT OR REPLACE INTO textFailed (hash, reason) SELECT hash, ? FROM object "
              "WHERE id = ?",
              "its text could not be stored: " + why.message, id));
  return tx.Commit();
}

}  // namespace

bool IsOcrPicture(std::string_view extension) {
  return decoder::HasTextExtension(extension, true) && !decoder::HasTextExtension(extension, false);
}

util::Status QueueMissingText(std::stop_token stop) {
  VANDREL_ASSIGN_OR_RETURN(util::Db db, app::DbInit());
  constexpr uint64_t kRange = 20000;
  int64_t queued = 0;
  for (uint64_t from = 0; !stop.stop_requested(); from += kRange) {
    std::vector<uint64_t> missing;
    // Pictures done with nothing to read while OCR was off, by a version that did not say so.
    std::vector<uint64_t> unread;
    bool more = false;
    {
      VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
      VANDREL_ASSIGN_OR_RETURN(TextOptions options, ReadTextOptions_tx(tx));
      if (!options.ocrPictures) {
        VANDREL_ASSIGN_OR_RETURN(
            util::Stmt rows,
            tx.Query("SELECT s.id, o.extension FROM textSource AS s JOIN object AS o ON "
                     "o.id = s.id JOIN textData AS d ON d.id = s.id WHERE s.id > ? AND s.id <= ? "
                     "AND s.state = ? AND s.hash = o.hash AND length(d.data) < 64 AND "
                     "textInflate(d.data) = ''",
                     from, from + kRange, static_cast<int64_t>(TextState::kDone)));
        for (;;) {
          VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
          if (!row) break;
          if (IsOcrPicture(rows.Text(1))) unread.push_back(rows.Uint64(0));
        }
      }
      VANDREL_ASSIGN_OR_RETURN(
          util::Stmt rows,
          tx.Query("SELECT id FROM object AS o WHERE id > ? AND id <= ? AND type = 'file' "
                   "AND NOT EXISTS ( SELECT 1 FROM textSource AS s WHERE s.id = o.id AND "
                   "s.hash = o.hash ) AND id NOT IN ( SELECT id FROM textQueue )",
                   from, from + kRange));
      for (;;) {
        VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
        if (!row) break;
        missing.push_back(rows.Uint64(0));
      }
      VANDREL_ASSIGN_OR_RETURN(
          util::Stmt beyond,
          tx.QueryRow("SELECT EXISTS ( SELECT 1 FROM object WHERE id > ? )", from + kRange));
      more = beyond.Int64(0) != 0;
    }
    if (!missing.empty() || !unread.empty()) {
      util::YieldToWaitingWriters(std::chrono::milliseconds(500));
      VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db, util::TxMode::kImmediate));
      VANDREL_ASSIGN_OR_RETURN(
          util::Stmt mark,
          tx.Prepare("UPDATE textSource SET state = ? WHERE id = ? AND state = ?"));
      for (uint64_t id : unread) {
        VANDREL_TRY(mark.Exec(static_cast<int64_t>(TextState::kNotRead), id,
                              static_cast<int64_t>(TextState::kDone)));
      }
      VANDREL_ASSIGN_OR_RETURN(util::Stmt add,
                               tx.Prepare("INSERT OR IGNORE INTO textQueue (id) SELECT id FROM "
                                          "object WHERE id = ? AND type = 'file'"));
      for (uint64_t id : missing) VANDREL_TRY(add.Exec(id));
      VANDREL_TRY(tx.Commit());
      queued += static_cast<int64_t>(missing.size());
    }
    if (!more) break;
  }
  if (queued > 0) {
    util::LogInfo("import", fmt::format("{} objects wait for their text", queued));
  }
  return util::Ok();
}

util::Result<int64_t> ExtractWaitingText(util::Db& db, std::stop_token stop,
                                         const TextPassOptions& options, TextPassState& state,
                                         ImportObserver* observer) {
  // The pass's total: the objects waiting at its start, and those queued since that it reaches
  // (after the last one it took); the objects it took never outnumber it.
  int64_t total = 0;
  {
    VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
    VANDREL_ASSIGN_OR_RETURN(util::Stmt waiting, tx.QueryRow("SELECT COUNT(*) FROM textQueue"));
    total = waiting.Int64(0);
    if (total == 0) return 0;
    if (observer != nullptr) observer->Found(total);
  }
  int64_t done = 0;
  int64_t taken = 0;
  for (uint64_t after = 0; !stop.stop_requested();) {
    WaitForImports(stop);
    VANDREL_ASSIGN_OR_RETURN(Batch batch, NextBatch(db, after));
    if (batch.objects.empty()) break;
    if (taken + batch.ahead > total) {
      if (observer != nullptr) observer->Found(taken + batch.ahead - total);
      total = taken + batch.ahead;
    }
    for (const Waiting& w : batch.objects) {
      after = w.id;
      if (stop.stop_requested()) break;
      ++taken;
      WaitForImports(stop);
      util::Error why;
      std::string shown, path;
      auto outcome = ExtractOne(db, w, options, why, shown, path);
      if (!outcome) {
        // A busy store or a failed write: left queued for the next pass, a few times.
        util::LogWarning("import", fmt::format("text of object {} not stored", w.id),
                         outcome.error());
        if (++state.unstored[w.id] >= options.store_attempts) {
          if (auto st = RecordUnstoredText(db, w.id, outcome.error()); !st) {
            util::LogWarning("import", "cannot record a text that was not stored", st.error());
          } else {
            state.unstored.erase(w.id);
          }
        }
        continue;
      }
      state.unstored.erase(w.id);
      if (*outcome == Outcome::kLeft) continue;
      ++done;
      if (observer == nullptr) continue;
      if (*outcome == Outcome::kFailed) {
        // Named as the person knows the file, not by the store's path of its content.
        observer->Failed(shown, util::Error(NamedInMessage(why.message, path, shown)));
      } else {
        observer->Imported("");
      }
    }
  }
  return done;
}

}  // namespace vandrel::object
