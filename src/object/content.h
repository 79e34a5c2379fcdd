// The content search inside the object package: the query made from a person's words, the
// snippets of an answer, and the text index kept equal to the stored contents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "object/object.h"
#include "util/database.h"
#include "util/result.h"
#include "util/sql_snippet.h"

namespace vandrel::object {

// What the person typed, as FTS5 terms that are each a quoted string (a prefix is followed by
// " *"). Any input parses: what is no query syntax is read as plain words.
struct ContentQuery {
  std::vector<std::string> terms;     // every one must match
  std::vector<std::string> excluded;  // none may match
  bool empty() const { return terms.empty() && excluded.empty(); }
  // The FTS5 expression of the terms without the excluded ones' objects; needs terms.
  std::string Match() const;
  // The FTS5 expression of any excluded term; needs excluded terms.
  std::string ExcludedMatch() const;
  // Match() with every prefix as a whole word; empty when no term is a prefix. What matches it
  // ranks before what matches only by the beginnings of words.
  std::string WholeMatch() const;
};

ContentQuery ParseContentQuery(std::string_view input);

// The snippet of an excerpt: its text as valid UTF-8 (ill-formed bytes replaced as the JSON layer
// replaces them), and each mark as its start and length in UTF-16 code units of that text.
Snippet SnippetFromExcerpt(const util::Excerpt& excerpt);

// The ids of the objects whose name or text matches the FTS5 expression, by id.
util::Result<std::vector<uint64_t>> ContentMatches_tx(util::Tx& tx, const std::string& match);

// Every match with its rank, lower first: the ids by id, and the rank of each.
struct RankedMatches {
  std::vector<uint64_t> ids;
  std::vector<double> ranks;
};
// Matches of `whole` (WholeMatch(), when not empty) rank before the others.
util::Result<RankedMatches> ContentRankedAll_tx(util::Tx& tx, const std::string& match,
                                                const std::string& whole);

// `take` of the matches after the first `skip`, by rank then id, among `among` (ids of matches,
// by id) when given, else among all. `ids` and `ranks` are those of RankedMatches.
std::vector<uint64_t> RankedPage(const std::vector<uint64_t>& ids, const std::vector<double>& ranks,
                                 const std::vector<uint64_t>* among, uint64_t skip, uint64_t take);

// A page of the matches by rank (the name counts more, then the id): `take` of them after the
// first `skip`, among `among` when given (ids of matches), else among all; matches of `whole`
// first. `ranked` is about how many matches that ranks (it chooses the way to read). Only the
// page is kept while ranking.
util::Result<std::vector<uint64_t>> ContentRanked_tx(util::Tx& tx, const std::string& match,
                                                     const std::string& whole,
                                                     const std::vector<uint64_t>* among,
                                                     uint64_t ranked, uint64_t skip, uint64_t take);

// The snippet of each object's best match, or nothing for an object that does not match;
// `matches` is about how many objects the expression matches (it chooses the way to read).
util::Result<std::vector<std::optional<Snippet>>> ContentSnippets_tx(
    util::Tx& tx, const std::string& match, const std::vector<uint64_t>& ids, uint64_t matches);

}  // namespace vandrel::object

namespace vandrel::object {

// What became of an object's text (textSource.state). kNotRead: a picture left unread while
// reading pictures (OCR) is off; older programs count it as done, which it was to them.
enum class TextState { kDone = 0, kTruncated = 1, kFailed = 2, kNotRead = 3 };

// Whether a file of this extension is a picture that only OCR reads.
bool IsOcrPicture(std::string_view extension);

// Stores the object's name and text as what its content `hash` holds, with where its pages
// begin (bytes into the text; none for a text without pages), and takes it from the queue.
util::Status WriteText_tx(util::Tx& tx, uint64_t id, const std::string& name,
                          const std::string& hash, const std::string& text, TextState state,
                          const std::vector<uint32_t>& pages = {});

}  // namespace vandrel::object
