#include "caption/caption.h"

#include <fmt/format.h>

#include "util/config.h"
#include "util/fs.h"
#include "util/json.h"

namespace vandrel::caption {
namespace {

struct CaptionFile {
  util::capType tray;
  VANDREL_JSON_FIELDS(CaptionFile, tray)
};

struct RetrieveResponse {
  util::RawJson captions;
  VANDREL_JSON_FIELDS(RetrieveResponse, captions)
};

}  // namespace

util::Result<std::string> ReadFromFile() {
  std::string language = util::Stg.Get().language;
  // The language comes from the browser; it may name a file in texts/ and nothing else.
  if (language.empty() || language.find('/') != std::string::npos || language.front() == '.') {
    return util::Error(fmt::format("invalid caption language '{}'", language));
  }
  VANDREL_ASSIGN_OR_RETURN(std::string content,
                           util::ReadFile(util::DataFile("texts/" + language)));
  return util::RemoveUtf8Bom(std::move(content));
}

util::Result<util::capType> DecodeTray(std::string_view content) {
  CaptionFile file;
  VANDREL_TRY(util::DecodeJson(content, file));
  return file.tray;
}

util::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload) {
  util::JsonRequest r;
  util::EmptyRecord req;
  if (auto st = r.Start(db, "CAPTION RETRIEVE", payload, req); !st) return r.Abort(st.error());
  auto content = ReadFromFile();
  if (!content) return r.Abort(content.error());
  return r.Finish(RetrieveResponse{{std::move(*content)}});
}

}  // namespace vandrel::caption
