// Web pages through libxml2's HTML parser, read in blocks.

#include "extract/internal.h"
#include "util/fs.h"

namespace vandrel::extract {
namespace {

// A page larger than this is cut: its text would long have passed any limit.
constexpr size_t kMaxPageBytes = size_t{256} << 20;

}  // namespace

util::Status HtmlText(int fd, const std::string& /*name*/, Sink& sink) {
  InputFile file(fd);
  std::string block(64 << 10, '\0');
  // The first block decides the character set: UTF-8 where it is valid UTF-8, else what the
  // page declares (a page that declares none is read as Latin-1).
  VANDREL_ASSIGN_OR_RETURN(size_t got, file.Read(block.data(), block.size()));
  bool eof = got < block.size();
  std::string_view first(block.data(), got);
  MarkupParser parser(MarkupParser::Syntax::kHtml, HtmlRules(), sink, ValidUtf8(first, !eof));
  bool more = parser.Feed(first);
  size_t total = got;
  while (more && !eof) {
    VANDREL_ASSIGN_OR_RETURN(size_t n, file.Read(block.data(), block.size()));
    eof = n < block.size();
    total += n;
    more = parser.Feed(std::string_view(block.data(), n));
    if (total >= kMaxPageBytes) {
      sink.MarkTruncated();
      break;
    }
  }
  parser.Finish();
  return util::Ok();
}

}  // namespace vandrel::extract
