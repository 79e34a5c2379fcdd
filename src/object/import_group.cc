#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "app/config.h"
#include "object/import_steps.h"
#include "app/config.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {

namespace {

using Clock = std::chrono::steady_clock;

// How long a group that has just committed lets writers that wait for the lock go first.
constexpr auto kYieldLimit = std::chrono::milliseconds(500);

// The object whose first content is the very file prepared (the same inode), or 0. A file with
// a second name is so when an import committed but was killed before it removed the file. Its
// name can go at once: were the object not committed yet, its source, another name of the same
// file, would stay until it is.
util::Result<uint64_t> StoredAlready_tx(util::Tx& tx, const PreparedContent& prepared) {
  if (prepared.stamp.links < 2) return uint64_t{0};
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Query("SELECT id FROM object WHERE hash = ? AND type = 'file'", prepared.hash));
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) return uint64_t{0};
    fileObject file;
    file.id = rows.Uint64(0);
    auto stored = util::FileStamp::Of(file.getFileVersionPath(1));
    if (stored && stored->device == prepared.stamp.device &&
        stored->inode == prepared.stamp.inode) {
      return file.id;
    }
  }
}

class GroupWriter {
 public:
  GroupWriter(util::Db& db, const std::vector<ImportCandidate>& files, ImportObserver* observer,
              const ImportOptions& options, int64_t& deferred)
      : db_(db), files_(files), observer_(observer), options_(options), deferred_(deferred) {}

  int64_t Run();

 private:
  // One file of the open group: its content waits for the commit.
  struct Member {
    size_t index;
    std::unique_ptr<NewContent> content;
  };

  // False when the store is busy and the rest of the walk must wait for a later one.
  bool Store(size_t i, PreparedContent& prepared);
  util::Status Add(size_t i, PreparedContent& prepared);
  void Commit();
  void Fail(size_t i, const util::Error& e);
  // The database ended the transaction itself: nothing of the group is stored.
  void Lost(const util::Error& e);

  util::Db& db_;
  const std::vector<ImportCandidate>& files_;
  ImportObserver* observer_;
  const ImportOptions options_;  // when a group commits
  int64_t& deferred_;
  std::optional<util::Tx> tx_;
  Clock::time_point began_;
  std::vector<Member> group_;
  int64_t stored_ = 0;
};

int64_t GroupWriter::Run() {
  ImportPool pool(files_);
  for (size_t i = 0; i < files_.size(); ++i) {
    // The write lock is never held while the writer waits for a worker.
    if (tx_ && !pool.Ready(i)) Commit();
    auto prepared = pool.Take(i);
    if (!prepared) {
      Fail(i, prepared.error());
      continue;
    }
    if (!Store(i, *prepared)) {
      deferred_ += static_cast<int64_t>(files_.size() - i);
      break;
    }
    if (tx_ && (group_.size() >= options_.group_files ||
                Clock::now() - began_ >= options_.group_time || util::WritersWaiting() > 0)) {
      Commit();
    }
  }
  Commit();
  return stored_;
}

bool GroupWriter::Store(size_t i, PreparedContent& prepared) {
  if (!tx_) {
    auto begun = util::Tx::Begin(db_, util::TxMode::kImmediate);
    if (!begun) {
      if (begun.error().is(util::Error::Code::kBusy)) {
        util::LogInfo("import", "cannot start transaction, database is likely locked");
        return false;
      }
      Fail(i, begun.error());
      return true;
    }
    tx_.emplace(std::move(*begun));
    began_ = Clock::now();
  }
  if (auto st = Add(i, prepared); !st) {
    Fail(i, st.error());
    if (!tx_->open()) Lost(st.error());
  }
  return true;
}

util::Status GroupWriter::Add(size_t i, PreparedContent& prepared) {
  const ImportCandidate& file = files_[i];
  VANDREL_ASSIGN_OR_RETURN(uint64_t stored, StoredAlready_tx(*tx_, prepared));
  if (stored != 0) {
    util::LogInfo("import", fmt::format("file '{}' is stored already as object {}, removing it",
                                        file.path, stored));
    if (::unlink(file.path.c_str()) != 0) return util::ErrnoError("remove " + file.path);
    if (observer_ != nullptr) observer_->Imported(file.relPath);
    return util::Ok();
  }
  auto content = std::make_unique<NewContent>();
  VANDREL_ASSIGN_OR_RETURN(util::Savepoint savepoint, util::Savepoint::Begin(*tx_));
  // On failure the savepoint rolls back first, then the content goes: the id it had is free
  // again for the next file of the group.
  NewObject object;
  object.method = CreateMethod::kImport;
  object.relPath = file.relPath;
  object.name = util::BaseName(file.path);
  VANDREL_TRY(Create_tx(*tx_, object, *content, prepared));
  VANDREL_TRY(savepoint.Release());
  group_.push_back({i, std::move(content)});
  return util::Ok();
}

void GroupWriter::Commit() {
  if (!tx_) return;
  auto committed = tx_->Commit();
  auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began_);
  util::LogInfo("import", fmt::format("group of {} files committed, write lock held {} ms",
                                      group_.size(), held.count()));
  if (committed) {
    for (auto& m : group_) {
      m.content->Committed();
      ++stored_;
      if (observer_ != nullptr) observer_->Imported(files_[m.index].relPath);
    }
  } else {
    Lost(committed.error());
  }
  group_.clear();
  tx_.reset();
  util::YieldToWaitingWriters(kYieldLimit);
}

void GroupWriter::Lost(const util::Error& e) {
  // The contents go before the transaction: ids of the group are handed out again.
  std::vector<Member> lost = std::move(group_);
  group_.clear();
  for (auto& m : lost) {
    m.content.reset();
    Fail(m.index, e);
  }
  tx_.reset();
}

void GroupWriter::Fail(size_t i, const util::Error& e) {
  util::LogError("import", fmt::format("error importing path '{}'", files_[i].path), e);
  // A store busy with other work takes the file at the next walk.
  if (e.is(util::Error::Code::kBusy)) ++deferred_;
  if (observer_ != nullptr) observer_->Failed(files_[i].shown, e);
}

}  // namespace

int64_t StoreInGroups(util::Db& db, const std::vector<ImportCandidate>& files,
                      ImportObserver* observer, const ImportOptions& options, int64_t& deferred) {
  if (files.empty()) return 0;
  return GroupWriter(db, files, observer, options, deferred).Run();
}

}  // namespace vandrel::object
