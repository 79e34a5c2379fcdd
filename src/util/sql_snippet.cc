#include "util/sql_snippet.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/sql_fts5.h"

namespace vandrel::util {
namespace {

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";  // …
constexpr int kDefaultTokens = 24;
constexpr int kMaxTokens = 1000;

struct Instance {
  int phrase, column, offset, length;
};

// The window to cut: where it starts, in which column.
struct Window {
  int column = 0;
  int start = 0;
  int score = 0;
};

// Each phrase's first match in a window weighs more than any number of repeats, so that a
// window with every word wins over one word many times.
Window BestWindow(const std::vector<Instance>& all, int phrases, int tokens) {
  Window best;
  std::vector<size_t> seen(static_cast<size_t>(phrases), SIZE_MAX);
  for (size_t i = 0; i < all.size(); ++i) {
    const Instance& at = all[i];
    // Instances come by column and offset: one window per starting offset.
    if (i > 0 && all[i - 1].column == at.column && all[i - 1].offset == at.offset) continue;
    int score = 0, last = at.offset;
    for (size_t j = i; j < all.size(); ++j) {
      const Instance& in = all[j];
      if (in.column != at.column || in.offset >= at.offset + tokens) break;
      auto& mark = seen[static_cast<size_t>(in.phrase)];
      score += mark == i ? 1 : 1000;
      mark = i;
      last = std::max(last, in.offset + in.length);
    }
    if (score > best.score) {
      // The matches in the middle of the window.
      best = {at.column, at.offset - (tokens - (last - at.offset)) / 2, score};
    }
  }
  return best;
}

// The byte span of each token of a window, the tokenizer stopped once past it.
struct WindowTokens {
  int start = 0, end = 0;
  int position = -1;
  std::vector<std::pair<int, int>> bytes;
};

int OnToken(void* ctx, int flags, const char*, int, int from, int to) {
  auto* w = static_cast<WindowTokens*>(ctx);
  // A token at the same place as the one before adds nothing to the text.
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  ++w->position;
  if (w->position < w->start) return SQLITE_OK;
  if (w->position >= w->end) return SQLITE_DONE;
  w->bytes.emplace_back(from, to);
  return SQLITE_OK;
}

void Put32(std::string& out, size_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

uint32_t Get32(std::string_view in, size_t at) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i)
    u |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return u;
}

// Value: the number of marks, each mark's offset and length, then the text.
std::string Encode(const Excerpt& e) {
  std::string out;
  Put32(out, e.marks.size());
  for (const auto& [at, length] : e.marks) {
    Put32(out, at);
    Put32(out, length);
  }
  return out + e.text;
}

int Cut(const Fts5ExtensionApi* api, Fts5Context* fts, int tokens, Excerpt& out) {
  int count = 0;
  int rc = api->xInstCount(fts, &count);
  if (rc != SQLITE_OK) return rc;
  std::vector<Instance> all;
  all.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Instance in{};
    rc = api->xInst(fts, i, &in.phrase, &in.column, &in.offset);
    if (rc != SQLITE_OK) return rc;
    in.length = std::max(1, api->xPhraseSize(fts, in.phrase));
    all.push_back(in);
  }
  Window w = BestWindow(all, api->xPhraseCount(fts), tokens);
  int size = 0;
  rc = api->xColumnSize(fts, w.column, &size);
  if (rc != SQLITE_OK) return rc;
  w.start = std::max(0, std::min(w.start, size - tokens));
  const char* text = nullptr;
  int bytes = 0;
  rc = api->xColumnText(fts, w.column, &text, &bytes);
  if (rc != SQLITE_OK) return rc;
  if (text == nullptr) return SQLITE_OK;
  WindowTokens span{w.start, w.start + tokens, -1, {}};
  rc = api->xTokenize(fts, text, bytes, &span, OnToken);
  if (rc != SQLITE_OK && rc != SQLITE_DONE) return rc;
  // From the text's start when the window starts there, to its end when it reaches it.
  bool to_end = w.start + tokens >= size || span.bytes.empty();
  size_t from = w.start == 0 || span.bytes.empty() ? 0 : static_cast<size_t>(span.bytes[0].first);
  size_t to = to_end ? static_cast<size_t>(bytes) : static_cast<size_t>(span.bytes.back().second);
  std::string_view all_text(text, static_cast<size_t>(bytes));
  if (from > 0) out.text = kEllipsis;
  size_t shift = out.text.size();
  out.text += all_text.substr(from, to - from);
  if (!to_end) out.text += kEllipsis;
  // Each stretch of matched tokens in the window is one mark; overlapping matches are merged.
  int first = w.start, end = w.start + static_cast<int>(span.bytes.size());
  std::pair<int, int> open{-1, -1};
  auto close = [&] {
    if (open.first < 0) return;
    auto b = static_cast<size_t>(span.bytes[static_cast<size_t>(open.first - first)].first);
    auto e = static_cast<size_t>(span.bytes[static_cast<size_t>(open.second - 1 - first)].second);
    out.marks.emplace_back(b - from + shift, e - b);
  };
  for (const Instance& in : all) {
    if (in.column != w.column) continue;
    int s = std::max(in.offset, first), e = std::min(in.offset + in.length, end);
    if (s >= e) continue;
    if (open.first >= 0 && s < open.second) {
      open.second = std::max(open.second, e);
      continue;
    }
    close();
    open = {s, e};
  }
  close();
  return SQLITE_OK;
}

void ExcerptFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                     sqlite3_value** argv) {
  int tokens = argc > 0 ? sqlite3_value_int(argv[0]) : kDefaultTokens;
  if (tokens < 1 || tokens > kMaxTokens) {
    return sqlite3_result_error(ctx, "excerpt: tokens out of range", -1);
  }
  Excerpt e;
  int rc = Cut(api, fts, tokens, e);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  std::string value = Encode(e);
  sqlite3_result_blob64(ctx, value.data(), value.size(), SQLITE_TRANSIENT);
}

}  // namespace

int RegisterExcerptFunction(sqlite3* db) {
  return CreateFts5Function(db, "excerpt", ExcerptFunction);
}

std::optional<Excerpt> DecodeExcerpt(std::string_view value) {
  if (value.size() < 4) return std::nullopt;
  size_t count = Get32(value, 0);
  if ((value.size() - 4) / 8 < count) return std::nullopt;
  size_t text_at = 4 + 8 * count;
  Excerpt e;
  e.text = value.substr(text_at);
  for (size_t i = 0; i < count; ++i) {
    size_t at = Get32(value, 4 + 8 * i), length = Get32(value, 8 + 8 * i);
    if (at > e.text.size() || length > e.text.size() - at) return std::nullopt;
    e.marks.emplace_back(at, length);
  }
  return e;
}

}  // namespace vandrel::util
