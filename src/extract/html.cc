// Web pages through libxml2's HTML parser, read in blocks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "extract/internal.h"
#include "util/fs.h"

namespace vandrel::extract {
namespace {

// A page larger than this is cut: its text would long have passed any limit.
constexpr size_t kMaxPageBytes = size_t{256} << 20;

}  // namespace

util::Status HtmlText(const std::string& path, const std::string& /*name*/, Sink& sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto err = util::ErrnoError("open " + path);
    err.code = util::Error::Code::kTransient;
    return err;
  }
  std::string block(64 << 10, '\0');
  // The first block decides the character set: UTF-8 where it is valid UTF-8, else what the
  // page declares (a page that declares none is read as Latin-1).
  size_t got = 0;
  bool eof = false;
  while (got < block.size()) {
    ssize_t n = ::read(fd, block.data() + got, block.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string_view first(block.data(), got);
  MarkupParser parser(MarkupParser::Syntax::kHtml, HtmlRules(), sink, ValidUtf8(first, !eof));
  bool more = parser.Feed(first);
  size_t total = got;
  while (more && !eof) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = util::ErrnoError("read " + path);
      ::close(fd);
      err.code = util::Error::Code::kTransient;
      return err;
    }
    eof = n == 0;
    total += static_cast<size_t>(n);
    more = parser.Feed(std::string_view(block.data(), static_cast<size_t>(n)));
    if (total >= kMaxPageBytes) {
      sink.MarkTruncated();
      break;
    }
  }
  ::close(fd);
  parser.Finish();
  return util::Ok();
}

}  // namespace vandrel::extract
