// The caption file: each input is its content, read for the tray and passed to the browser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "caption/caption.h"
#include "fuzz/fuzz_store.h"
#include "util/fs.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrel;
  // As caption::ReadFromFile hands it on.
  std::string content =
      util::RemoveUtf8Bom(std::string(reinterpret_cast<const char*>(data), size));
  auto tray = caption::DecodeTray(content);
  // As caption RETRIEVE answers: the content carried through as a JSON value.
  auto browser = util::EncodeJson(util::RawJson{content});
  if (tray && !browser) fuzz::Die("tray texts read from a file the browser cannot get");
  if (browser && !util::ParseJson(*browser)) fuzz::Die("captions answered as invalid JSON");
  return 0;
}
