/*
 * Ties the rows of a file object to its files on disk: each version lies in the files folder as
 * id_version, and the thumbnail is named by id and extension. init_tx loads the fields from which
 * the other methods build these paths, so it comes first when working on a stored object. The
 * highest version in objectEvent is the current one, and generateVersion_tx adds the next. Rows
 * follow the caller's transaction, whereas changes to files take effect at once.
 */
#include <fmt/format.h>
#include <unistd.h>

#include "app/config.h"
#include "app/records.h"
#include "decoder/decoder.h"
#include "object/object.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {
namespace {

// Position of the extension's dot in the last path element, or npos.
size_t ExtensionDot(std::string_view fileName) {
  // Testing before the decrement keeps the unsigned index from wrapping and lets an empty name
  // fall through to npos. Either kind of slash ends the search, so the dot in "dir.d/file" is not
  // taken for an extension.
  for (size_t i = fileName.size(); i-- > 0;) {
    if (fileName[i] == '/' || fileName[i] == '\\') return std::string_view::npos;
    if (fileName[i] == '.') return i;
  }
  return std::string_view::npos;
}

// Deletes a file; a missing file counts as deleted.
util::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::ErrnoError("remove " + path);
  return util::Ok();
}

}  // namespace

// The case is kept: "photo.JPG" gives "JPG". Both "README" and "ends." give an empty string.
std::string getFileExtension(std::string_view fileName) {
  size_t dot = ExtensionDot(fileName);
  return dot == std::string_view::npos ? std::string() : std::string(fileName.substr(dot + 1));
}

std::string getFileNameWithoutExt(std::string_view fileName) {
  // Without a dot the length is npos, and substr then takes the whole name.
  return std::string(fileName.substr(0, ExtensionDot(fileName)));
}

util::Status createEvent_tx(util::Tx& tx, uint64_t objectId, uint64_t version,
                            std::string_view event, int64_t date) {
  return tx.Exec("INSERT INTO objectEvent (objectId, version, event, date) VALUES (?,?,?,?)",
                 objectId, version, event, date);
}

util::Status fileObject::init_tx(util::Tx& tx, uint64_t objectId) {
  id = objectId;
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt row,
      tx.QueryRow("SELECT name, extension, size, hash, changeDate, ( SELECT MAX(version) FROM "
                  "objectEvent WHERE objectId = o.id ) FROM object AS o WHERE id = ? AND type = "
                  "'file'",
                  objectId));
  // MAX over no events yields a row with NULL, not a missing row, so this case needs its own
  // check. An unknown id or an object of another type has already failed in QueryRow.
  if (row.IsNull(5)) return util::Error(fmt::format("object {} has no version", objectId));
  name = row.Text(0);
  extension = row.Text(1);
  size = row.Int64(2);
  hash = row.Text(3);
  changeDate = row.Int64(4);
  version = row.Uint64(5);
  path = getFileVersionPath(version);
  return util::Ok();
}

std::string fileObject::getFileVersionPath(uint64_t v) const {
  return util::JoinPath(app::Path.Get().Files, fmt::format("{}_{}", id, v));
}

// A check that fails counts as a missing file.
bool fileObject::getFileVersionState(uint64_t v) const {
  auto exists = util::Exists(getFileVersionPath(v));
  return exists && *exists;
}

util::Status fileObject::generateVersion_tx(util::Tx& tx, const std::string& sourceFilePath,
                                            int64_t date) {
  // Raised first, because both the event and the path of the new file use the new number.
  ++version;
  if (auto st = createEvent_tx(tx, id, version, "UPDATED", date); !st) {
    util::LogError("versioning",
                   fmt::format("could not insert new version event for object ID {}", id),
                   st.error());
    return st;
  }
  // With version 4 and keep 2 the walk starts at 2 and removes 2 and 1, leaving 3 and 4. With keep
  // 5 it starts at -1 and does nothing, which is why the arithmetic is signed. With keep 0 it
  // starts at 4, whose file does not exist yet, so every version stays.
  uint64_t keep = app::Stg.Get().versions;
  // Older versions go from the newest candidate down; the first missing file ends the walk.
  for (int64_t v = static_cast<int64_t>(version) - static_cast<int64_t>(keep);
       v >= 1 && getFileVersionState(static_cast<uint64_t>(v)); --v) {
    std::string old = getFileVersionPath(static_cast<uint64_t>(v));
    if (::unlink(old.c_str()) != 0) {
      util::Error e = util::ErrnoError("remove " + old);
      util::LogError("versioning", "file '" + old + "' could not be deleted", e);
      return e;
    }
  }
  // The copy has to follow the pruning: with keep 0 the walk would otherwise find the new file and
  // delete it and those before it.
  if (auto st =
          util::FileCopy(sourceFilePath, getFileVersionPath(version), util::CopyModTime::kYes);
      !st) {
    util::LogError("versioning", "could not copy new file version", st.error());
    return st;
  }
  return util::Ok();
}

std::string fileObject::thumbnailPath() const {
  return util::JoinPath(app::Path.Get().Thumbnails, fmt::format("{}.{}", id, extension));
}

util::Status fileObject::generateThumbnail() const {
  // The mark lives until the method returns, so it spans the whole decoding.
  DecodingMark decoding(DecodeKind::kPreview, hash);
  util::Status made = decoder::Thumbnail(extension, getFileVersionPath(version), thumbnailPath());
  if (!made) LogPreviewFailure(id, made.error());
  return made;
}

util::Status fileObject::removeThumbnail() const {
  std::string thumb = thumbnailPath();
  // Unlike in getFileVersionState, a failed check is passed on here and not taken for a missing
  // file.
  VANDREL_ASSIGN_OR_RETURN(bool exists, util::Exists(thumb));
  if (!exists) return util::Ok();
  return RemoveFile(thumb);
}

// Removes the export, the thumbnail and the version files, in this order, and stops at the first
// failure. The object and event rows are not deleted here.
util::Status fileObject::remove_tx(util::Tx& tx) {
  VANDREL_TRY(removeExport_tx(tx));
  VANDREL_TRY(removeThumbnail());
  // Other events, such as TRASHED, bring no content file. Newest first means the versions most
  // likely to have been pruned come last.
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Query("SELECT version FROM objectEvent WHERE objectId = $1 AND (event = 'UPDATED' OR "
               "event = 'CREATED') ORDER BY date DESC",
               id));
  // Counts over the whole walk: a file found in between does not reset it.
  int missing = 0;
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    std::string file = getFileVersionPath(rows.Uint64(0));
    auto exists = util::Exists(file);
    if (!exists || !*exists) {
      // Pruned versions have no files; after the 11th missing one older ones are not looked for.
      if (++missing > 10) break;
      continue;
    }
    if (auto st = RemoveFile(file); !st) {
      util::LogError("application", "file '" + file + "' could not be deleted", st.error());
      return st;
    }
  }
  return util::Ok();
}

}  // namespace vandrel::object
