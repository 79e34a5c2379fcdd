// The work on a file's content that needs no transaction: its hash and its thumbnail, made
// before the object is created so that the write lock is held only for rows and names.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "app/config.h"
#include "decoder/decoder.h"
#include "object/object.h"
#include "util/fs.h"
#include "util/random.h"

namespace vandrel::object {
namespace {

// A name in the thumbnails folder that no object has, and that a load after a crash deletes.
std::string AsideName() {
  static std::atomic<uint64_t> counter{0};
  return util::JoinPath(app::Path.Get().Thumbnails,
                        util::UnfinishedName(fmt::format("aside-{}-{}", counter++,
                                                         util::RandomInRange(0, 1'000'000'000))));
}

// Makes the thumbnail of the file at path aside into `prepared`: none when it is no picture, or
// when a preview of its content failed before (it might take the program down again). A
// thumbnail that cannot be made leaves the object without one, as always; why is kept for the
// store to remember and, when a worker failed, to log under the object's id.
void ThumbnailAside(const std::string& path, util::Db* db, PreparedContent& prepared) {
  // A document's thumbnail waits for its text: a worker job per file would slow an import of
  // many small texts more than tenfold.
  if (!decoder::HasPreviewExtension(getFileExtension(util::BaseName(path)))) return;
  if (db != nullptr) {
    auto failed = PreviewFailed_db(*db, prepared.hash);
    if (failed && *failed) return;
  }
  DecodingMark decoding(DecodeKind::kPreview, prepared.hash);
  // The decoder's pool bounds the decodes at once and the memory each may take.
  std::string aside = AsideName();
  auto made = decoder::Thumbnail(getFileExtension(util::BaseName(path)), path, aside);
  if (!made) {
    prepared.thumbnail_failed = made.error();
    return;
  }
  if (::access(aside.c_str(), F_OK) != 0) return;  // not a picture
  prepared.thumbnail = aside;
}

}  // namespace

PreparedContent::PreparedContent(PreparedContent&& o) noexcept
    : hash(std::move(o.hash)),
      stamp(o.stamp),
      thumbnail(std::move(o.thumbnail)),
      thumbnail_failed(std::move(o.thumbnail_failed)) {
  o.thumbnail.clear();
}

PreparedContent& PreparedContent::operator=(PreparedContent&& o) noexcept {
  if (this != &o) {
    if (!thumbnail.empty()) ::unlink(thumbnail.c_str());
    hash = std::move(o.hash);
    stamp = o.stamp;
    thumbnail = std::move(o.thumbnail);
    thumbnail_failed = std::move(o.thumbnail_failed);
    o.thumbnail.clear();
  }
  return *this;
}

PreparedContent::~PreparedContent() {
  if (!thumbnail.empty()) ::unlink(thumbnail.c_str());
}

util::Result<PreparedContent> PrepareContent(const std::string& path, util::Db* db) {
  PreparedContent prepared;
  VANDREL_ASSIGN_OR_RETURN(prepared.stamp, util::FileStamp::Of(path));
  VANDREL_ASSIGN_OR_RETURN(prepared.hash, util::GetFileHash(path));
  ThumbnailAside(path, db, prepared);
  VANDREL_ASSIGN_OR_RETURN(util::FileStamp after, util::FileStamp::Of(path));
  if (!after.Same(prepared.stamp)) {
    return util::Error(fmt::format("file '{}' changed while it was imported", path));
  }
  return prepared;
}

util::Result<PreparedContent> PrepareContent(const std::string& path, std::string hash,
                                             const util::Result<std::string>& type,
                                             util::Db* db) {
  PreparedContent prepared;
  VANDREL_ASSIGN_OR_RETURN(prepared.stamp, util::FileStamp::Of(path));
  prepared.hash = std::move(hash);
  // Content of no known type is no picture; an unknown type is left to the thumbnailer.
  if (!type || !type->empty()) ThumbnailAside(path, db, prepared);
  return prepared;
}

}  // namespace vandrel::object
