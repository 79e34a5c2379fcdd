#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "extract/internal.h"
#include "util/fs.h"

namespace vandrel::extract {

namespace {

// The lead byte's sequence length and its value bits; 0 for a byte that leads nothing.
size_t LeadLength(uint8_t c, uint32_t& cp) {
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xe0) == 0xc0) {
    cp = c & 0x1f;
    return 2;
  }
  if ((c & 0xf0) == 0xe0) {
    cp = c & 0x0f;
    return 3;
  }
  if ((c & 0xf8) == 0xf0) {
    cp = c & 0x07;
    return 4;
  }
  return 0;
}

// The length of the well-formed character at data[i]; 0 for a broken one or one the end cuts
// off.
size_t CharLength(std::string_view data, size_t i) {
  uint32_t cp;
  size_t len = LeadLength(static_cast<uint8_t>(data[i]), cp);
  if (len == 0 || i + len > data.size()) return 0;
  for (size_t j = 1; j < len; ++j) {
    auto d = static_cast<uint8_t>(data[i + j]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  // No overlong forms, surrogates or values past U+10FFFF.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

// Whether data[i..] is the beginning of a character that the end cut off.
bool CutOff(std::string_view data, size_t i) {
  uint32_t cp;
  size_t len = LeadLength(static_cast<uint8_t>(data[i]), cp);
  if (len < 2 || i + len <= data.size()) return false;
  for (size_t j = i + 1; j < data.size(); ++j) {
    if ((static_cast<uint8_t>(data[j]) & 0xc0) != 0x80) return false;
  }
  return true;
}

}  // namespace

bool Sink::Append(std::string_view utf8) {
  if (full_) return false;
  // Parsers hand on bytes of a broken input now and then: each byte of a broken character
  // becomes U+FFFD, so that the index and every answer only ever hold UTF-8.
  std::string repaired;
  if (!ValidUtf8(utf8, false)) {
    for (size_t i = 0; i < utf8.size();) {
      size_t len = CharLength(utf8, i);
      repaired += len == 0 ? std::string_view("\xef\xbf\xbd") : utf8.substr(i, len);
      i += len == 0 ? 1 : len;
    }
    utf8 = repaired;
  }
  if (text_.size() + utf8.size() <= max_) {
    text_ += utf8;
    return true;
  }
  // Cut before the first byte of the character that would pass the limit.
  size_t n = max_ - text_.size();
  while (n > 0 && (static_cast<uint8_t>(utf8[n]) & 0xc0) == 0x80) --n;
  text_.append(utf8.substr(0, n));
  full_ = true;
  truncated_ = true;
  return false;
}

void Sink::Break() {
  if (text_.empty() || text_.back() == '\n') return;
  while (!text_.empty() && (text_.back() == ' ' || text_.back() == '\t')) text_.pop_back();
  Append("\n");
}

void Sink::Space() {
  if (text_.empty()) return;
  char last = text_.back();
  if (last == ' ' || last == '\n' || last == '\t') return;
  Append(" ");
}

Text Sink::Finish() && {
  while (!text_.empty() && (text_.back() == ' ' || text_.back() == '\n' || text_.back() == '\t' ||
                            text_.back() == '\r')) {
    text_.pop_back();
  }
  // Pages whose text was all white space at the end begin past it.
  if (too_many_pages_) pages_.clear();
  while (!pages_.empty() && pages_.back() > text_.size()) pages_.back() = text_.size();
  return Text{std::move(text_), truncated_, ocr_, std::move(skipped_), std::move(pages_)};
}

void Sink::PageStart() {
  if (pages_.size() >= kMaxPageStarts) {
    too_many_pages_ = true;
    return;
  }
  pages_.push_back(static_cast<uint32_t>(text_.size()));
}

void Sink::Skip(int page, std::string reason) {
  truncated_ = true;
  if (!skipped_.empty() && skipped_.back().last == page - 1 && skipped_.back().reason == reason) {
    skipped_.back().last = page;
  } else if (skipped_.size() < kMaxSkippedRuns) {
    skipped_.push_back({page, page, std::move(reason)});
  }
}

bool ValidUtf8(std::string_view data, bool cut) {
  for (size_t i = 0; i < data.size();) {
    size_t len = CharLength(data, i);
    if (len == 0) return cut && CutOff(data, i);
    i += len;
  }
  return true;
}

util::Result<size_t> InputFile::Read(char* buf, size_t size) {
  auto got = util::ReadAt(fd_, buf, size, position_, "the file");
  if (!got) {
    util::Error err = got.error();
    err.code = util::Error::Code::kTransient;
    return err;
  }
  position_ += *got;
  return got;
}

util::Result<Head> ReadHead(int fd, size_t limit) {
  InputFile file(fd);
  Head head;
  head.data.resize(limit + 1);
  VANDREL_ASSIGN_OR_RETURN(size_t got, file.Read(head.data.data(), limit + 1));
  head.more = got > limit;
  head.data.resize(std::min(got, limit));
  return head;
}

util::Result<util::Fd> Rewound(int fd) {
  util::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy || ::lseek(copy.get(), 0, SEEK_SET) != 0) {
    util::Error err = util::ErrnoError("read the file");
    err.code = util::Error::Code::kTransient;
    return err;
  }
  return copy;
}

}  // namespace vandrel::extract
