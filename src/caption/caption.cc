/*
 * Loads the caption file chosen by the language setting and either passes it on whole as JSON or
 * decodes its tray part. ReadFromFile feeds both uses: JsonRetrieve calls it itself, while
 * DecodeTray expects its result from the caller.
 */
#include "caption/caption.h"

#include <fmt/format.h>

#include "app/config.h"
#include "util/fs.h"
#include "util/json.h"

namespace vandrel::caption {
namespace {

struct CaptionFile {
  app::capType tray;
  VANDREL_JSON_FIELDS(CaptionFile, tray)
};

struct RetrieveResponse {
  // Raw, so the file's text goes out as a JSON value, including members that app::capType does not
  // know.
  util::RawJson captions;
  VANDREL_JSON_FIELDS(RetrieveResponse, captions)
};

}  // namespace

util::Result<std::string> ReadFromFile() {
  std::string language = app::Stg.Get().language;
  // The language comes from the browser; it may name a file in texts/ and nothing else.
  if (language.empty() || language.find('/') != std::string::npos || language.front() == '.') {
    // Emptiness is tested first because front() on an empty string is undefined. "../texts/bom"
    // fails on its slash, ".hidden" on its leading dot.
    return util::Error(fmt::format("invalid caption language '{}'", language));
  }
  VANDREL_ASSIGN_OR_RETURN(std::string content, util::ReadFile(app::DataFile("texts/" + language)));
  return util::RemoveUtf8Bom(std::move(content));
}

util::Result<app::capType> DecodeTray(std::string_view content) {
  CaptionFile file;
  VANDREL_TRY(util::DecodeJson(content, file));
  return file.tray;
}

app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload) {
  return app::HandleRequest<util::EmptyRecord>(
      db, "CAPTION RETRIEVE", payload,
      [](util::Tx&, util::EmptyRecord&) -> util::Result<RetrieveResponse> {
        VANDREL_ASSIGN_OR_RETURN(std::string content, ReadFromFile());
        return RetrieveResponse{{std::move(content)}};
      });
}

}  // namespace vandrel::caption
