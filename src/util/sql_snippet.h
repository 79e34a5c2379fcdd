// The SQL function a content search cuts its snippets with: a window of text around a row's best
// match, read only as far as the window reaches.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace vandrel::util {

// A stretch of a column's text and where the matches are in it (byte offset and length).
struct Excerpt {
  std::string text;
  std::vector<std::pair<size_t, size_t>> marks;
};

// Registers the FTS5 function `excerpt(table, tokens)` on db: the excerpt of the window of
// `tokens` tokens that holds the most different phrases of the query, then the most matches, in
// any column (the first on a tie); "…" stands for text left out on either side. Its value is
// an encoded Excerpt. Returns an SQLite result code.
int RegisterExcerptFunction(sqlite3* db);

// The excerpt of the function's value; nothing for a value it did not make.
std::optional<Excerpt> DecodeExcerpt(std::string_view value);

}  // namespace vandrel::util
