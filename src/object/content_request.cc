// text RETRIEVE and UPDATE: how far extraction is, and the store's choices for it, kept in a
// table of their own so that the settings record keeps its shape.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "object/content.h"
#include "util/text.h"

namespace vandrel::object {
namespace {

struct TextStateRecord {
  int64_t done = 0;
  int64_t waiting = 0;
  int64_t failed = 0;
  bool ocrPictures = false;
  std::string languages;
  std::vector<std::string> installedLanguages;
  // Of the done, the pictures that only OCR would read; done + waiting + failed = files.
  int64_t picturesNotRead = 0;
  int64_t files = 0;
  VANDREL_JSON_FIELDS(TextStateRecord, done, waiting, failed, ocrPictures, languages,
                      installedLanguages, picturesNotRead, files)
};

struct TextUpdate {
  std::optional<bool> ocrPictures;
  std::optional<std::string> languages;
  VANDREL_JSON_FIELDS(TextUpdate, ocrPictures, languages)
};

// Extensions of pictures that OCR reads when asked to.
constexpr const char* kPictureExtensions =
    "'jpg', 'jpeg', 'png', 'tif', 'tiff', 'webp', 'gif', 'bmp', 'heic', 'heif', 'avif', 'jp2'";

util::Result<TextStateRecord> ReadState_tx(util::Tx& tx) {
  TextStateRecord state;
  VANDREL_ASSIGN_OR_RETURN(TextCounts counts, ReadTextCounts_tx(tx));
  VANDREL_ASSIGN_OR_RETURN(TextOptions options, ReadTextOptions_tx(tx));
  state.done = counts.done;
  state.waiting = counts.waiting;
  state.failed = counts.failed;
  state.picturesNotRead = counts.picturesNotRead;
  state.files = counts.files;
  state.ocrPictures = options.ocrPictures;
  state.languages = options.languages;
  state.installedLanguages = InstalledTextLanguages();
  return state;
}

// The languages joined by '+' when each is installed; otherwise an error naming the first that
// is not.
util::Status CheckLanguages(const std::string& languages) {
  std::vector<std::string> installed = InstalledTextLanguages();
  if (languages.empty()) return util::Error("no language given for text recognition");
  size_t start = 0;
  for (;;) {
    size_t plus = languages.find('+', start);
    std::string one = languages.substr(start, plus == std::string::npos ? plus : plus - start);
    if (std::find(installed.begin(), installed.end(), one) == installed.end()) {
      return util::Error(
          fmt::format("language '{}' is not installed for text recognition (installed: {})", one,
                      fmt::join(installed, ", ")));
    }
    if (plus == std::string::npos) return util::Ok();
    start = plus + 1;
  }
}

}  // namespace

std::vector<std::string> InstalledTextLanguages() {
  std::vector<std::string> found;
  // The folder the worker's OCR reads: TESSDATA_PREFIX, which the workers inherit, else
  // Debian's.
  std::string folder = "/usr/share/tesseract-ocr/5/tessdata";
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0') {
    folder = prefix;
  }
  glob_t g{};
  if (::glob((folder + "/*.traineddata").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view path = g.gl_pathv[i];
      path = path.substr(path.rfind('/') + 1);
      path.remove_suffix(std::string_view(".traineddata").size());
      // Orientation and script detection is no language.
      if (path != "osd") found.emplace_back(path);
    }
  }
  ::globfree(&g);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

app::HandlerResult JsonTextRetrieve(util::Db& db, std::string_view payload) {
  return app::HandleRequest<util::EmptyRecord>(
      db, "TEXT RETRIEVE", payload,
      [](util::Tx& tx, util::EmptyRecord&) { return ReadState_tx(tx); });
}

app::HandlerResult JsonTextUpdate(util::Db& db, std::string_view payload) {
  return app::HandleRequest<TextUpdate>(
      db, "TEXT UPDATE", payload,
      [](util::Tx& tx, TextUpdate& req) -> util::Result<TextStateRecord> {
        VANDREL_ASSIGN_OR_RETURN(auto before, ReadTextOptions_tx(tx));
        if (req.languages) {
          VANDREL_TRY(CheckLanguages(*req.languages));
          VANDREL_TRY(
              tx.Exec("INSERT OR REPLACE INTO textSetting (name, value) VALUES ('languages', ?)",
                      *req.languages));
        }
        if (req.ocrPictures) {
          VANDREL_TRY(
              tx.Exec("INSERT OR REPLACE INTO textSetting (name, value) VALUES ('ocrPictures', ?)",
                      std::string(*req.ocrPictures ? "1" : "0")));
          // Pictures done without OCR are read again with it.
          if (*req.ocrPictures && !before.ocrPictures) {
            VANDREL_TRY(tx.Exec(fmt::format(
                "INSERT OR IGNORE INTO textQueue (id) SELECT id FROM object WHERE type = 'file' "
                "AND lower(extension) IN ({})",
                kPictureExtensions)));
          }
        }
        return ReadState_tx(tx);
      });
}

}  // namespace vandrel::object
