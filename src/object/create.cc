#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string_view>
#include <utility>

#include "app/config.h"
#include "index/index.h"
#include "object/object.h"
#include "tag/tag.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace vandrel::object {
namespace {

struct newObject {
  std::string identifier;
  std::string name;
  std::string url;
  VANDREL_JSON_FIELDS(newObject, identifier, name, url)
};

struct CreateRequest {
  std::string method;
  std::string type;
  newObject object;
  VANDREL_JSON_FIELDS(CreateRequest, method, type, object)
};

struct CreateResponse {
  uint64_t id = 0;
  VANDREL_JSON_FIELDS(CreateResponse, id)
};

// Names and paths from outside are joined to the temp or import folder; they must stay inside.
util::Status CheckInside(std::string_view what, std::string_view rel, bool may_have_folders) {
  bool escapes =
      rel.starts_with("/") || (!may_have_folders && rel.find('/') != std::string_view::npos);
  for (size_t i = 0; !escapes && i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    escapes = rel.substr(i, j - i) == "..";
    i = j + 1;
  }
  if (escapes) return util::Error(fmt::format("{} '{}' leads outside its folder", what, rel));
  return util::Ok();
}

// Creates the tags named by the folders of relPath and assigns them; failures are only logged.
void TagFromFolders(util::Tx& tx, uint64_t id, const std::string& relPath) {
  std::set<std::string> handled;
  size_t i = 0;
  while (i <= relPath.size()) {
    size_t j = relPath.find('/', i);
    if (j == std::string::npos) j = relPath.size();
    std::string piece = relPath.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || !handled.insert(util::ToLowerUnicode(piece)).second) continue;
    auto tag = tag::Create_tx(tx, piece, tag::Existing::kAccept);
    if (!tag) {
      util::LogError("application", "tag could not be created", tag.error());
      continue;
    }
    if (auto st = tx.Exec("INSERT INTO objectTag (objectId, tagId) VALUES (?,?)", id, *tag); !st) {
      util::LogError("application", fmt::format("tag '{}' could not be added to object", piece),
                     st.error());
    }
  }
}

// Puts src's content at dst, keeping its modification time: a second name for the same file
// where the file system allows, else a copy. A leftover at dst (from a creation that was rolled
// back) is replaced.
util::Status PlaceInStore(const std::string& src, const std::string& dst) {
  std::string tmp = util::JoinPath(util::DirName(dst), util::UnfinishedName(util::BaseName(dst)));
  ::unlink(tmp.c_str());
  // Only a file with no other name may become the store's: one with a name elsewhere would keep
  // changing under its recorded hash when edited there.
  struct stat st {};
  if (::stat(src.c_str(), &st) == 0 && st.st_nlink == 1 && ::link(src.c_str(), tmp.c_str()) == 0) {
    // A name added meanwhile shows in the count: the file is copied after all.
    if (::stat(tmp.c_str(), &st) == 0 && st.st_nlink == 2) {
      // The content is the store's from now on, private like every file it writes.
      (void)::chmod(tmp.c_str(), 0600);
      if (::rename(tmp.c_str(), dst.c_str()) == 0) return util::Ok();
    }
    ::unlink(tmp.c_str());
  }
  if (auto st = util::FileCopy(src, dst, util::CopyModTime::kYes); !st) {
    util::LogError("application", "could not copy original file for object creation", st.error());
    return st;
  }
  return util::Ok();
}

// Fails unless source is still the file that was prepared: a file written to or replaced since
// it was hashed is left for a later walk.
util::Status CheckStillPrepared(const std::string& source, const util::FileStamp& prepared,
                                bool placed) {
  VANDREL_ASSIGN_OR_RETURN(util::FileStamp now, util::FileStamp::Of(source));
  // Placing the content gives the file a second name, which moves its change time.
  if (placed ? now.SameContent(prepared) : now.Same(prepared)) return util::Ok();
  return util::Error(fmt::format("file '{}' changed while it was imported", source));
}

// The names object CREATE gives methods and kinds, as its errors quote them.
constexpr std::pair<std::string_view, CreateMethod> kMethods[] = {
    {"new", CreateMethod::kNew},
    {"import", CreateMethod::kImport},
    {"importUpload", CreateMethod::kImportUpload},
};
constexpr std::pair<std::string_view, ObjectKind> kKinds[] = {
    {"file", ObjectKind::kFile},
    {"url", ObjectKind::kUrl},
};

util::Result<CreateMethod> ParseMethod(std::string_view name) {
  for (const auto& [n, m] : kMethods) {
    if (n == name) return m;
  }
  return util::Error(fmt::format("unsupported creation method '{}'", name));
}

util::Result<ObjectKind> ParseKind(std::string_view name) {
  for (const auto& [n, k] : kKinds) {
    if (n == name) return k;
  }
  return util::Error(fmt::format("unsupported type '{}' for creation", name));
}

util::Result<uint64_t> CreateFile(util::Tx& tx, CreateMethod method, std::string relPath,
                                  std::string name, const std::string& identifier, int64_t now,
                                  NewContent& content, PreparedContent* prepared) {
  app::pathType paths = app::Path.Get();
  if (method == CreateMethod::kImportUpload) name = util::BaseName(name);
  if (name.empty()) return util::Error("cannot create a file object without a file name");
  std::string source;
  if (method == CreateMethod::kNew) {
    VANDREL_TRY(CheckInside("file name", name, false));
    source = util::JoinPath(paths.Temp, name);
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return util::ErrnoError("open " + source);
    ::close(fd);
  } else if (method == CreateMethod::kImport) {
    VANDREL_TRY(CheckInside("file name", name, false));
    VANDREL_TRY(CheckInside("relative path", relPath, true));
    util::LogInfo("import", fmt::format("receiving file '{}', starting import", name));
    source = util::JoinPath(util::JoinPath(paths.Import, relPath), name);
  } else {
    if (size_t pos = relPath.find(name); pos != std::string::npos) relPath.erase(pos, name.size());
    VANDREL_TRY(CheckInside("file name", name, false));
    VANDREL_TRY(CheckInside("relative path", relPath, true));
    VANDREL_TRY(CheckInside("identifier", identifier, false));
    if (identifier.empty()) return util::Error("cannot import an upload without its identifier");
    util::LogInfo("import", fmt::format("receiving file '{}', starting import", name));
    source = util::JoinPath(paths.Temp, identifier);
  }

  std::string hash;
  int64_t size = 0, modified = 0;
  if (prepared != nullptr) {
    VANDREL_TRY(CheckStillPrepared(source, prepared->stamp, false));
    hash = prepared->hash;
    size = prepared->stamp.size;
    modified = prepared->stamp.modified.tv_sec;
  } else {
    VANDREL_ASSIGN_OR_RETURN(hash, util::GetFileHash(source));
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return util::ErrnoError("stat " + source);
    size = static_cast<int64_t>(st.st_size);
    modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  }
  VANDREL_TRY(tx.Exec(
      "INSERT INTO object ( type, name, extension, size, hash, url, creationDate, changeDate, "
      "created, trashed ) VALUES (?,?,?,?,?,'',?,?,1,0)",
      "file", getFileNameWithoutExt(name), getFileExtension(util::BaseName(source)), size / 1024,
      hash, modified, modified));
  auto id = static_cast<uint64_t>(tx.LastInsertId());
  index::MarkObject(tx, id);
  VANDREL_TRY(createEvent_tx(tx, id, 1, "CREATED", now));

  fileObject file;
  VANDREL_TRY(file.init_tx(tx, id));
  VANDREL_TRY(PlaceInStore(source, file.getFileVersionPath(1)));
  content.Placed(source, file.getFileVersionPath(1), file.thumbnailPath());
  if (prepared == nullptr) {
    VANDREL_TRY(file.generateThumbnail_tx(tx));
  } else {
    VANDREL_TRY(CheckStillPrepared(source, prepared->stamp, true));
    if (prepared->thumbnail_failed) {
      // Made before the object had an id: its failure is logged now, under the id.
      LogPreviewFailure(id, *prepared->thumbnail_failed);
      VANDREL_TRY(RecordPreviewFailure_tx(tx, hash, *prepared->thumbnail_failed));
    }
    if (!prepared->thumbnail.empty()) {
      if (::rename(prepared->thumbnail.c_str(), file.thumbnailPath().c_str()) == 0) {
        prepared->thumbnail.clear();
      } else {
        // Like a thumbnail that cannot be made: the object is stored without one.
        util::LogError("application",
                       fmt::format("cannot create thumbnail file '{}'", file.thumbnailPath()),
                       util::ErrnoError("rename " + prepared->thumbnail));
      }
    }
  }
  TagFromFolders(tx, id, relPath);
  return id;
}

}  // namespace

util::Result<uint64_t> Create_tx(util::Tx& tx, const NewObject& object, NewContent& content) {
  int64_t now = util::GetTimeUnix();
  if (object.kind == ObjectKind::kUrl) {
    VANDREL_TRY(tx.Exec(
        "INSERT INTO object ( type, name, extension, size, hash, url, creationDate, changeDate, "
        "created, trashed ) VALUES ('url','','',0,'',?,?,?,1,0)",
        object.url, now, now));
    auto id = static_cast<uint64_t>(tx.LastInsertId());
    index::MarkObject(tx, id);
    VANDREL_TRY(createEvent_tx(tx, id, 1, "CREATED", now));
    return id;
  }
  return CreateFile(tx, object.method, object.relPath, object.name, object.identifier, now, content,
                    nullptr);
}

util::Result<uint64_t> Create_tx(util::Tx& tx, const NewObject& object, NewContent& content,
                                 PreparedContent& prepared) {
  // Only a file found or received beforehand can have been prepared.
  if (object.method == CreateMethod::kNew) {
    return util::Error("unsupported creation method 'new'");
  }
  if (object.kind != ObjectKind::kFile) return util::Error("unsupported type 'url' for creation");
  return CreateFile(tx, object.method, object.relPath, object.name, object.identifier,
                    util::GetTimeUnix(), content, &prepared);
}

void NewContent::Placed(std::string source, std::string stored, std::string thumbnail) {
  source_ = std::move(source);
  stored_ = std::move(stored);
  thumbnail_ = std::move(thumbnail);
  pending_ = true;
}

void NewContent::Committed() {
  if (!pending_) return;
  pending_ = false;
  if (::unlink(source_.c_str()) != 0 && errno != ENOENT) {
    util::LogError("application", "could not delete original file for object creation",
                   util::ErrnoError("remove " + source_));
  }
}

NewContent::~NewContent() {
  if (!pending_) return;
  // The object was never committed: its id may be handed out again, so nothing of it stays.
  ::unlink(stored_.c_str());
  ::unlink(thumbnail_.c_str());
}

app::HandlerResult JsonCreate(util::Db& db, std::string_view payload) {
  NewContent content;
  return app::HandleRequest<CreateRequest>(
      db, "OBJECT CREATE", payload,
      [&](util::Tx& tx, CreateRequest& req) -> util::Result<CreateResponse> {
        NewObject object;
        VANDREL_ASSIGN_OR_RETURN(object.method, ParseMethod(req.method));
        VANDREL_ASSIGN_OR_RETURN(object.kind, ParseKind(req.type));
        object.name = req.object.name;
        object.identifier = req.object.identifier;
        object.url = req.object.url;
        VANDREL_ASSIGN_OR_RETURN(uint64_t id, Create_tx(tx, object, content));
        return CreateResponse{id};
      },
      [&] { content.Committed(); });
}

}  // namespace vandrel::object
