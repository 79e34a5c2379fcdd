// The words of a content search, made into an FTS5 query that cannot fail to parse: every term
// is written as a quoted string, so no input reaches FTS5's operators, columns or SQL.
#include <algorithm>
#include <string>

#include "object/content.h"
#include "util/text.h"

namespace vandrel::object {
namespace {

// Terms beyond these are dropped: an AND of so many words matches nothing more anyway, and the
// query stays cheap at any input length.
constexpr size_t kMaxTerms = 64;

bool IsSeparator(unsigned char c) {
  // Letters beyond ASCII are left to the tokenizer, which splits its own separators inside a
  // quoted term.
  return c < 0x80 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

void AddTerm(std::vector<std::string>& to, std::string term) {
  if (to.size() < kMaxTerms) to.push_back(std::move(term));
}

// Adds the words of a stretch of plain text: each run of word characters is one word; a '*'
// right after the last one makes it a prefix.
void AddWords(std::string_view s, bool excluded, ContentQuery& q) {
  auto& to = excluded ? q.excluded : q.terms;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSeparator(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !IsSeparator(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) continue;
    std::string term = Quote(s.substr(start, i - start));
    if (i < s.size() && s[i] == '*') term += " *";
    AddTerm(to, std::move(term));
  }
}

}  // namespace

ContentQuery ParseContentQuery(std::string_view input) {
  // Control characters are spaces.
  std::string text(input);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  ContentQuery q;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bool excluded = false;
    size_t start = i;
    if (text[i] == '-' && i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '-') {
      excluded = true;
      ++start;
    }
    if (text[start] == '"') {
      size_t close = text.find('"', start + 1);
      if (close != std::string::npos) {
        std::string_view inner = std::string_view(text).substr(start + 1, close - start - 1);
        // A phrase of separators alone holds no word.
        if (std::any_of(inner.begin(), inner.end(),
                        [](char c) { return !IsSeparator(static_cast<unsigned char>(c)); })) {
          AddTerm(excluded ? q.excluded : q.terms, Quote(inner));
        }
        i = close + 1;
        continue;
      }
      // An unbalanced quote is no phrase.
      ++start;
    }
    size_t end = start;
    while (end < text.size() && text[end] != ' ' && text[end] != '"') ++end;
    AddWords(std::string_view(text).substr(start, end - start), excluded, q);
    i = std::max(end, start + 1);
  }
  return q;
}

std::string ContentQuery::Match() const {
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : " ") + t;
  for (const auto& t : excluded) out += " NOT " + t;
  return out;
}

std::string ContentQuery::WholeMatch() const {
  std::string out;
  bool prefix = false;
  for (const auto& t : terms) {
    bool starred = t.ends_with(" *");
    prefix = prefix || starred;
    out += (out.empty() ? "" : " ") + (starred ? t.substr(0, t.size() - 2) : t);
  }
  for (const auto& t : excluded) out += " NOT " + t;
  return prefix ? out : std::string();
}

std::string ContentQuery::ExcludedMatch() const {
  std::string out;
  for (const auto& t : excluded) out += (out.empty() ? "" : " OR ") + t;
  return out;
}

Snippet SnippetFromExcerpt(const util::Excerpt& excerpt) {
  // The marks are positions in the text as the page receives it: names and texts may hold bytes
  // that are no UTF-8, which the answer could only send replaced.
  std::vector<int64_t> units;
  Snippet s;
  s.text = util::ValidUtf8(excerpt.text, &units);
  for (const auto& [at, length] : excerpt.marks) {
    int64_t start = units[at], end = units[at + length];
    if (end > start) s.matches.push_back({start, end - start});
  }
  return s;
}

}  // namespace vandrel::object
