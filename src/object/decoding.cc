// Contents being decoded. A file that takes the program down with it (through a worker, or the
// server's own reading of the answer) would be decoded again at every start and take it down
// every time; so each job leaves a mark in the store's "decoding" folder while it runs, and the
// next load records what was left as failed, not to be tried again until the content changes.
// Marks are plain files, not rows: a job writes no transaction, which would wait behind an
// import's group.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>

#include "app/config.h"
#include "object/object.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {
namespace {

constexpr std::string_view kPreview = "preview", kText = "text";

std::string MarksFolder() { return util::JoinPath(app::Path.Get().Instance, "decoding"); }

bool IsHash(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

DecodingMark::DecodingMark(DecodeKind kind, std::string_view hash) {
  if (!IsHash(hash)) return;
  static std::atomic<uint64_t> counter{0};
  std::string folder = MarksFolder();
  std::string path =
      util::JoinPath(folder, fmt::format("{}-{}-{}", kind == DecodeKind::kText ? kText : kPreview,
                                         hash, counter.fetch_add(1)));
  util::Fd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!made && errno == ENOENT && util::CheckCreateDir(folder)) {
    made = util::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  // Without a mark the job runs all the same, as before there were marks.
  if (!made) {
    util::LogWarning("application", "cannot mark a content as being decoded",
                     util::ErrnoError("create " + path));
    return;
  }
  path_ = std::move(path);
}

DecodingMark::~DecodingMark() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

util::Status RecordInterruptedDecoding(util::Db& db) {
  std::string folder = MarksFolder();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return util::Ok();
  std::vector<std::string> marks;
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db, util::TxMode::kImmediate));
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    marks.push_back(entry.path().string());
    size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    std::string_view kind = std::string_view(name).substr(0, dash);
    std::string_view hash = std::string_view(name).substr(dash + 1, 64);
    if (!IsHash(hash) || (kind != kPreview && kind != kText)) continue;
    const char* table = kind == kText ? "textFailed" : "previewFailed";
    VANDREL_TRY(
        tx.Exec(fmt::format("INSERT OR REPLACE INTO {} (hash, reason) VALUES (?, ?)", table),
                std::string(hash), std::string(kInterruptedReason)));
    util::LogWarning("application", fmt::format("the {} of content {} is not tried again: {}", kind,
                                                hash, kInterruptedReason));
  }
  if (ec) return util::Error(fmt::format("cannot list {}: {}", folder, ec.message()));
  VANDREL_TRY(tx.Commit());
  // Only once the failures are kept: a load that fails before finds the marks again.
  for (const std::string& mark : marks) ::unlink(mark.c_str());
  return util::Ok();
}

}  // namespace vandrel::object
