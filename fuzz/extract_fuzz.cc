// A stored file's text, as the decoder worker reads it: the first byte picks the name's
// extension, the rest is the file. PDFs and pictures are left out: their parsers are the
// libraries' own, fuzzed by their makers; the readers here are the ones whose logic is ours
// (zip parts, markup rules, character sets, the bounded sink).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extract/extract.h"
#include "fuzz/fuzz_store.h"

namespace {

constexpr std::string_view kExtensions[] = {"txt",  "csv",  "srt", "json", "html", "xhtml",
                                            "docx", "odt",  "ods", "xlsx", "pptx", "epub"};

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// The file as the worker gets it: a descriptor, named by its /proc path.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(::memfd_create("extract_fuzz", 0)) {
    if (fd_ < 0) vandrel::fuzz::Die("memfd_create failed");
    for (size_t done = 0; done < size;) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) vandrel::fuzz::Die("writing the memory file failed");
      done += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrel;
  if (size == 0) return 0;
  static const bool started = (extract::Start(), true);
  (void)started;
  std::string_view ext = kExtensions[data[0] % std::size(kExtensions)];
  MemoryFile file(data + 1, size - 1);
  extract::Options options;
  // Small enough that the cut on a character boundary is reached often.
  options.max_bytes = 4096;
  auto text = extract::Extract(ext, file.path(), "fuzzed", options);
  if (!text || !*text) return 0;
  const std::string& out = (*text)->text;
  if (out.size() > options.max_bytes) fuzz::Die("text longer than its bound");
  if (!ValidUtf8(out)) fuzz::Die("text that is no UTF-8");
  return 0;
}
