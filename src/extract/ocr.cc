// OCR through Tesseract. One engine per process, kept while the languages stay the same:
// loading the language data costs more than reading a page. The worker keeps Tesseract to one
// thread (OMP_THREAD_LIMIT); the pool runs as many workers as cores.
#include <fmt/format.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "extract/internal.h"

namespace vandrel::extract {
namespace {

std::string DataFolder(const Options& options) {
  if (!options.tessdata.empty()) return options.tessdata;
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0') {
    return prefix;
  }
  return "/usr/share/tesseract-ocr/5/tessdata";
}

// The asked languages whose data is installed, joined by '+'; English where none is. Names
// other than letters, digits and '_' are never looked up.
std::string Installed(const std::string& folder, const std::string& asked) {
  std::string out;
  size_t i = 0;
  while (i <= asked.size()) {
    size_t end = asked.find('+', i);
    if (end == std::string::npos) end = asked.size();
    std::string lang = asked.substr(i, end - i);
    i = end + 1;
    bool plain = !lang.empty() && lang.find_first_not_of(
                                      "abcdefghijklmnopqrstuvwxyz"
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
    if (!plain) continue;
    if (::access(fmt::format("{}/{}.traineddata", folder, lang).c_str(), R_OK) != 0) continue;
    if (!out.empty()) out += '+';
    out += lang;
  }
  return out.empty() ? "eng" : out;
}

struct Engine {
  std::unique_ptr<tesseract::TessBaseAPI> api;
  std::string key;  // folder and languages it was started with
};

std::mutex engine_mu;
Engine engine;  // guarded by engine_mu

}  // namespace

util::Result<std::string> Ocr(const uint8_t* grey, int width, int height, int stride, int dpi,
                              const Options& options) {
  std::string folder = DataFolder(options);
  std::string languages = Installed(folder, options.languages);
  std::string key = folder + "\n" + languages;
  std::lock_guard lock(engine_mu);
  if (!engine.api || engine.key != key) {
    engine.api.reset();
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(folder.c_str(), languages.c_str(), tesseract::OEM_DEFAULT) != 0) {
      return util::Error(
          fmt::format("OCR cannot start: no language data for {} in {}", languages, folder),
          util::Error::Code::kNotFound);
    }
    // As Tesseract's own program reads a page.
    api->SetPageSegMode(tesseract::PSM_AUTO);
    engine.api = std::move(api);
    engine.key = key;
    // Tesseract's cache of language data, made by the first start, goes at exit after the
    // engine that holds parts of it.
    static const bool registered = [] {
      std::atexit([] { engine.api.reset(); });
      return true;
    }();
    (void)registered;
  }
  tesseract::TessBaseAPI& api = *engine.api;
  api.SetImage(grey, width, height, 1, stride);
  api.SetSourceResolution(dpi);
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  api.Clear();
  if (!text) return util::Error("OCR failed");
  return std::string(text.get());
}

}  // namespace vandrel::extract
