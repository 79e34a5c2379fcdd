// "/upload": files dropped onto the browser page, streamed into the temp folder one part at a
// time and stored as objects, each in a transaction of its own.
#include <civetweb.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "object/object.h"
#include "server/http.h"
#include "util/config.h"
#include "util/database.h"
#include "util/fs.h"
#include "util/icon.h"
#include "util/json.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"
#include "util/thread.h"

namespace vandrel::server {
namespace {

constexpr int kNameDraws = 10;
constexpr int kBusyAttempts = 10;

struct uploadedFile {
  bool success = false;
  VANDREL_JSON_FIELDS(uploadedFile, success)
};

struct UploadAnswer {
  std::optional<std::vector<uploadedFile>> files;
  VANDREL_JSON_FIELDS(UploadAnswer, files)
};

// The state of one upload while its parts arrive.
struct Upload {
  util::Db* db = nullptr;
  std::string temp;
  std::string relPath;  // "uploadPath": holds for the file parts after it
  int64_t modTime = 0;  // "uploadModTime"
  UploadAnswer answer;

  enum class Part { kNone, kPath, kModTime, kFile } part = Part::kNone;
  std::string value;     // a field part's text
  std::string fileName;  // a file part's name as the browser gave it
  std::string tempName;  // its file in the temp folder
  int fd = -1;
  bool failed = false;

  // Ends the current part. A file part becomes an object unless anything failed; with
  // `complete` false (the body broke off) it fails.
  void FinishPart(bool complete);
  bool StoreFile();
  util::Status StoreOnce();
};

// A free name in the temp folder: seven random digits and the file name's extension.
std::optional<std::string> DrawTempName(const std::string& temp, const std::string& fileName) {
  std::string ext = object::getFileExtension(util::BaseName(fileName));
  for (int draw = 0; draw < kNameDraws; ++draw) {
    std::string name = fmt::format("{}{}", 1000000 + util::RandomInRange(0, 8999999),
                                   ext.empty() ? "" : "." + ext);
    struct stat st {};
    if (::stat(util::JoinPath(temp, name).c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return std::nullopt;
}

bool Upload::StoreFile() {
  std::string path = util::JoinPath(temp, tempName);
  struct timespec times[2] = {{modTime, 0}, {modTime, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    util::LogError("import", "cannot change mod time on file", util::ErrnoError("chtimes " + path));
    return false;
  }
  // Database and image work needs more stack than the server's threads have.
  return util::RunOnLargeStack([&] {
    // The browser has sent the file already; a store busy with an import is waited for a
    // little longer than one lock time-out before the file is given up.
    for (int attempt = 1;; ++attempt) {
      auto stored = StoreOnce();
      if (stored) return true;
      if (!stored.error().is(util::Error::Code::kBusy) || attempt == kBusyAttempts) {
        util::LogError("import", fmt::format("upload of '{}' not stored", fileName),
                       stored.error());
        return false;
      }
    }
  });
}

util::Status Upload::StoreOnce() {
  auto begun = util::Tx::Begin(*db);
  if (!begun) {
    util::LogError("import", "error starting transaction", begun.error());
    return begun.error();
  }
  util::Tx tx = std::move(*begun);
  object::NewContent content;
  VANDREL_TRY(
      object::Create_tx(tx, "importUpload", "file", relPath, fileName, tempName, "", content));
  VANDREL_TRY(tx.Commit());
  content.Committed();
  return util::Ok();
}

void Upload::FinishPart(bool complete) {
  switch (part) {
    case Part::kPath:
      relPath = value;
      break;
    case Part::kModTime:
      modTime = util::ParseInt64(value).value_or(0);
      break;
    case Part::kFile: {
      if (fd >= 0 && ::close(fd) != 0) failed = true;
      fd = -1;
      bool stored = !failed && complete && StoreFile();
      // A file that was not stored is of no further use; on a full disk its space is needed.
      if (!stored && !tempName.empty()) ::unlink(util::JoinPath(temp, tempName).c_str());
      if (!answer.files) answer.files.emplace();
      answer.files->push_back({stored});
      break;
    }
    case Part::kNone:
      break;
  }
  part = Part::kNone;
}

int FieldFound(const char* key, const char* filename, char*, size_t, void* data) {
  auto* up = static_cast<Upload*>(data);
  up->FinishPart(true);
  std::string_view name = key != nullptr ? key : "";
  up->value.clear();
  if (name == "uploadPath") {
    up->part = Upload::Part::kPath;
    return MG_FORM_FIELD_STORAGE_GET;
  }
  if (name == "uploadModTime") {
    up->part = Upload::Part::kModTime;
    return MG_FORM_FIELD_STORAGE_GET;
  }
  up->part = Upload::Part::kFile;
  up->fileName = filename != nullptr ? filename : "";
  up->tempName.clear();
  up->failed = false;
  if (auto temp = DrawTempName(up->temp, up->fileName)) {
    up->tempName = *temp;
    up->fd = ::open(util::JoinPath(up->temp, *temp).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  up->failed = up->fd < 0;
  return MG_FORM_FIELD_STORAGE_GET;
}

int FieldGet(const char*, const char* value, size_t len, void* data) {
  auto* up = static_cast<Upload*>(data);
  if (up->part == Upload::Part::kFile) {
    while (len > 0 && !up->failed) {
      ssize_t n = ::write(up->fd, value, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        up->failed = true;
        break;
      }
      value += n;
      len -= static_cast<size_t>(n);
    }
  } else {
    up->value.append(value, len);
  }
  return MG_FORM_FIELD_HANDLE_GET;
}

int FieldStore(const char*, long long, void*) { return 0; }

void Answer(mg_connection* conn, int status, const UploadAnswer& answer) {
  auto body = util::EncodeJson(answer);
  if (!body) {
    util::LogError("webServer",
                   status == 400 ? "could not marshal upload abort response"
                                 : "could not marshal upload response",
                   body.error());
    return;
  }
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
      status, status == 400 ? "Bad Request" : "OK", body->size());
  mg_write(conn, head.data(), head.size());
  mg_write(conn, body->data(), body->size());
}

}  // namespace

int UploadHandler(mg_connection* conn, void*) {
  try {
    if (!AtExactPath(conn, "/upload")) {
      AnswerPlain(conn, 404, "Not Found");
      return 404;
    }
    if (RefuseForeignCaller(conn)) return 403;
    if (std::string_view(mg_get_request_info(conn)->request_method) != "POST") {
      AnswerPlain(conn, 405, "Method Not Allowed");
      return 405;
    }
    util::SetSystrayIcon("syncing");
    const char* type = mg_get_header(conn, "Content-Type");
    if (type == nullptr || !util::ToLowerAscii(type).starts_with("multipart/form-data")) {
      Answer(conn, 400, UploadAnswer{});
      util::SetSystrayIcon("running");
      return 400;
    }
    auto db = util::DbInit();
    if (!db) {
      util::SetSystrayIcon("running");
      return 500;
    }
    Upload up;
    up.db = &*db;
    up.temp = util::Path.Get().Temp;
    mg_form_data_handler handler{FieldFound, FieldGet, FieldStore, &up};
    int fields = mg_handle_form_request(conn, &handler);
    // A body that broke off fails its last part; the parts before it stand.
    up.FinishPart(fields >= 0);
    util::DbClose(*db);
    util::SetSystrayIcon("running");
    if (fields < 0 && !up.answer.files) {
      Answer(conn, 400, UploadAnswer{});
      return 400;
    }
    Answer(conn, 200, up.answer);
    return 200;
  } catch (...) {
    util::SetSystrayIcon("running");
    return 500;
  }
}

}  // namespace vandrel::server
