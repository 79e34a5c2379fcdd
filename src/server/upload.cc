// "/upload": files dropped onto the browser page, streamed into the temp folder one part at a
// time and stored as objects, each in a transaction of its own.
#include <civetweb.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "app/config.h"
#include "app/icon.h"
#include "object/object.h"
#include "server/block_writer.h"
#include "server/http.h"
#include "server/progress.h"
#include "server/store_handles.h"
#include "util/database.h"
#include "util/files.h"
#include "util/fs.h"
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

// Received bytes are hashed and written in blocks of this size, on a thread of their own: few
// system calls, little memory.
constexpr size_t kWriteBlock = size_t{1} << 20;

// The state of one upload while its parts arrive.
struct Upload {
  util::Db* db = nullptr;
  std::string temp;
  std::string relPath;  // "uploadPath": holds for the file parts after it
  int64_t modTime = 0;  // "uploadModTime"
  UploadAnswer answer;
  ProgressJob progress{"upload"};

  enum class Part { kNone, kPath, kModTime, kFile } part = Part::kNone;
  std::string value;     // a field part's text
  std::string fileName;  // a file part's name as the browser gave it
  std::string tempName;  // its file in the temp folder
  int fd = -1;
  // The file is hashed and its leading bytes kept for its type as it arrives, so that it is
  // read only once.
  std::string leading;
  std::string block;  // received, not yet handed to the writer
  std::optional<BlockWriter> writer;
  util::Status receiving;  // the first thing that went wrong with the file part
  bool malformed = false;  // the parser handed over a piece it cannot have read

  void StartFile(std::string name);
  void Receive(std::string_view data);
  // Ends the current part. A file part becomes an object unless anything failed; with
  // `complete` false (the body broke off) it fails.
  void FinishPart(bool complete);
  util::Status StoreFile();
  util::Status StoreOnce(object::PreparedContent& prepared);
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

void Upload::StartFile(std::string name) {
  part = Part::kFile;
  fileName = std::move(name);
  tempName.clear();
  leading.clear();
  block.clear();
  receiving = util::Ok();
  progress.Found(1);
  auto temp_name = DrawTempName(temp, fileName);
  if (!temp_name) {
    receiving = util::Error("no free name in the temp folder");
    return;
  }
  tempName = *temp_name;
  std::string path = util::JoinPath(temp, tempName);
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    receiving = util::ErrnoError("open " + path);
    return;
  }
  writer.emplace(fd, path);
}

void Upload::Receive(std::string_view data) {
  if (!receiving) return;
  if (size_t want = util::FileTypeBytes(); leading.size() < want) {
    leading.append(data.substr(0, want - leading.size()));
  }
  block.append(data);
  if (block.size() >= kWriteBlock) {
    writer->Push(std::move(block));
    block = std::string();
    block.reserve(kWriteBlock + data.size());
  }
}

util::Status Upload::StoreFile() {
  VANDREL_TRY(receiving);
  VANDREL_ASSIGN_OR_RETURN(std::string digest, writer->Finish(std::move(block)));
  std::string path = util::JoinPath(temp, tempName);
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return util::ErrnoError("close " + path);
  struct timespec times[2] = {{modTime, 0}, {modTime, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    util::Error e = util::ErrnoError("chtimes " + path);
    util::LogError("import", "cannot change mod time on file", e);
    return e;
  }
  // Database and image work needs more stack than the server's threads have.
  return util::RunOnLargeStack([&]() -> util::Status {
    auto prepared = object::PrepareContent(path, std::move(digest), util::GetBufferType(leading),
                                           db);
    util::Status stored = prepared ? util::Ok() : util::Status(prepared.error());
    // The browser has sent the file already; a store busy with an import is waited for a
    // little longer than one lock time-out before the file is given up.
    for (int attempt = 1; prepared; ++attempt) {
      stored = StoreOnce(*prepared);
      if (stored) return stored;
      if (!stored.error().is(util::Error::Code::kBusy) || attempt == kBusyAttempts) break;
    }
    util::LogError("import", fmt::format("upload of '{}' not stored", fileName), stored.error());
    return stored;
  });
}

util::Status Upload::StoreOnce(object::PreparedContent& prepared) {
  auto begun = util::Tx::Begin(*db, util::TxMode::kImmediate);
  if (!begun) {
    util::LogError("import", "error starting transaction", begun.error());
    return begun.error();
  }
  util::Tx tx = std::move(*begun);
  object::NewContent content;
  object::NewObject object;
  object.method = object::CreateMethod::kImportUpload;
  object.relPath = relPath;
  object.name = fileName;
  object.identifier = tempName;
  VANDREL_TRY(object::Create_tx(tx, object, content, prepared));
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
      if (!complete && receiving) receiving = util::Error("the upload broke off");
      util::Status stored = StoreFile();
      writer.reset();  // waits for what it still writes
      if (fd >= 0) ::close(fd);
      fd = -1;
      // A file that was not stored is of no further use; on a full disk its space is needed.
      if (!stored && !tempName.empty()) ::unlink(util::JoinPath(temp, tempName).c_str());
      block.clear();
      block.shrink_to_fit();
      leading.clear();
      leading.shrink_to_fit();
      if (stored) {
        std::string folder = util::DirName(relPath);
        progress.Imported(folder == "." ? "" : folder);
      } else {
        // The page sends the path with the file's name; other senders may send its folder.
        bool named = !relPath.empty() && !relPath.ends_with("/");
        progress.Failed(named ? relPath : relPath + util::BaseName(fileName), stored.error());
      }
      if (!answer.files) answer.files.emplace();
      answer.files->push_back({stored.has_value()});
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
  up->StartFile(filename != nullptr ? filename : "");
  return MG_FORM_FIELD_STORAGE_GET;
}

// CivetWeb hands a part over in pieces of its 8 KiB buffer at most. A malformed body can make
// its arithmetic yield a longer piece, which would read beyond that buffer: such a body is
// taken as broken off there.
constexpr size_t kLongestPiece = size_t{64} << 10;

int FieldGet(const char*, const char* value, size_t len, void* data) {
  auto* up = static_cast<Upload*>(data);
  if (len > kLongestPiece) {
    up->malformed = true;
    return MG_FORM_FIELD_HANDLE_ABORT;
  }
  if (up->part == Upload::Part::kFile) {
    up->Receive({value, len});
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
    app::SetSystrayIcon("syncing");
    const char* type = mg_get_header(conn, "Content-Type");
    if (type == nullptr || !util::ToLowerAscii(type).starts_with("multipart/form-data")) {
      Answer(conn, 400, UploadAnswer{});
      app::SetSystrayIcon("running");
      return 400;
    }
    util::DbPool::Lease handle = TakeStoreHandle();
    Upload up;
    up.db = &handle.db();
    up.temp = app::Path.Get().Temp;
    mg_form_data_handler handler{FieldFound, FieldGet, FieldStore, &up};
    int fields = mg_handle_form_request(conn, &handler);
    // A body that broke off fails its last part; the parts before it stand.
    up.FinishPart(fields >= 0 && !up.malformed);
    app::SetSystrayIcon("running");
    if (fields < 0 && !up.answer.files) {
      Answer(conn, 400, UploadAnswer{});
      return 400;
    }
    Answer(conn, 200, up.answer);
    return 200;
  } catch (...) {
    util::LogError("webServer", "upload could not be handled");
    app::SetSystrayIcon("running");
    return 500;
  }
}

}  // namespace vandrel::server
