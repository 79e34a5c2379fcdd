// The retrieval index: what object retrieval asks of a store (the objects of each tag, the trash,
// the created and opened objects, and every order the browser sorts by), held in memory beside
// the active store. The database stays the one source of truth: the index is built from it in
// the background when a store loads, and every write transaction names the rows it changes, which
// the index reads again right after the COMMIT. Until the index is ready, and whenever it is not
// available, retrieval answers from the database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/database.h"
#include "util/result.h"

namespace vandrel::index {

// --- Writers: what a transaction changes. Marking a row that did not change, or whose savepoint
// was rolled back, is harmless; a change that is not marked is missing from the index.

// The object's row, its tags or its open records.
void MarkObject(util::Tx& tx, uint64_t id);
// Which objects carry the tag.
void MarkTag(util::Tx& tx, uint64_t id);
// Open records of any number of objects.
void MarkOpens(util::Tx& tx);
// Anything at all (the schema upgrade): the index is built again.
void MarkAll(util::Tx& tx);

// --- Lifecycle

// Where the index changes how it answers; the defaults suit stores of every size, and tests
// choose others to reach each way on a small store. Every way gives the same answer.
struct Options {
  // Up to this many objects, tag frequencies are summed object by object from their tag lists;
  // beyond, the objects are dense enough for intersecting each tag with them to be quicker.
  uint64_t sum_per_object = 300000;
  // Up to this many candidates, file names are checked row by row; beyond, through the name
  // search.
  uint64_t few_names = 1000;
  // How many distinct tags the objects' tag lists can name; beyond, tags are counted tag by tag.
  uint32_t list_slots = 0xFFFF;
};

// Replaces the index by one of the store database at path, built in the background, that
// answers as options say until it is unloaded.
void Load(const std::string& path, const Options& options = {});
// Drops the index; retrieval answers from the database.
void Unload();
// Waits until the index of the store at path is ready (true) or has failed or gone (false).
bool WaitUntilReady(const std::string& path);

// --- Retrieval

enum class Order {
  kId,
  kLastOpened,
  kSize,
  kType,
  kName,
  kTagCount,
  kChangeDate,
  kCreationDate,
  kContent,  // the caller's (a content search's rank): Answer::matches instead of a page
};

struct Query {
  std::vector<uint64_t> objectIds;  // only these, when not empty
  std::vector<uint64_t> excluded;   // never these (the pinned objects)
  std::vector<uint64_t> tagIdsAnd, tagIdsNot, tagIdsOr;
  bool created = false;
  bool opened = false;
  bool untagged = false;
  bool trashed = false;   // the trash instead of the objects outside it
  bool anyTrash = false;  // no trash filter at all
  uint64_t changeFrom = 0, changeTo = 0, creationFrom = 0, creationTo = 0;  // 0: no bound
  std::string filename, extension;  // substrings, with LIKE's wildcards
  // Only these, when set (the matches of a content search), even when empty.
  std::optional<std::vector<uint64_t>> content;
  // Never these (what an excluded word of a content search finds).
  std::vector<uint64_t> contentExcluded;
  // When not empty: the objects whose name holds this text as it stands ('%' and '_' are no
  // wildcards) pass the content search as well; every other filter applies to both.
  std::string alsoFilename;
  Order order = Order::kId;
  bool descending = false;  // ties are broken by the id in the same direction
  int32_t offset = 0;       // read as SQL's LIMIT and OFFSET: limit 0 with offset 0 is no limit
  int32_t limit = 0;
  bool justCount = false;
  // Objects listed before the page (the pinned ones found); they count among the listed objects.
  std::vector<uint64_t> listedBefore;
  // Tags left out of the frequencies.
  std::vector<uint64_t> frequencyExcluded;
};

struct Answer {
  // With justCount, or when the page may not hold every match (an offset, or the listed objects
  // reach the limit): the number of matches, and the tags among them. Otherwise the number of
  // listed objects, and the tags among those.
  uint64_t count = 0;
  std::vector<uint64_t> page;
  // With Order::kContent and no justCount: every match of the content search, by id, for the
  // caller to rank and take the page from (the count and tags are those of a page of offset and
  // limit among all matches). The objects found by alsoFilename alone follow them by name: page
  // holds those of the page. Empty, with allMatches, when every match of the content search
  // passes.
  std::vector<uint64_t> matches;
  bool allMatches = false;
  std::vector<std::pair<uint64_t, uint64_t>> tags;  // (tag, objects), most frequent first
};

// A run of three characters that are not LIKE wildcards lets the trigram index of the names
// narrow a LIKE search; with fewer it finds nothing, so the names are read.
bool TrigramUsable(std::string_view text);

// How a name search reads '%' and '_' in its text: as LIKE's wildcards (`filename`), or as the
// characters they are (`alsoFilename`).
enum class NameText { kWildcards, kLiteral };

// The pattern of `LIKE ? ESCAPE '\'` that finds the names holding text.
std::string NamePattern(std::string_view text, NameText how);

class Index;

// A use of the index at the state a read transaction sees. While it lives, no marked transaction
// commits; it must be opened before the transaction's first read.
class Reader {
 public:
  // Nothing when the index of tx's store is not ready.
  static std::optional<Reader> Open(util::Tx& tx);
  Reader(Reader&& o) noexcept;
  Reader& operator=(Reader&&) = delete;
  Reader(const Reader&) = delete;
  ~Reader();

  // File names and extensions are matched by statements in tx, within the same snapshot; a
  // long name search lets marked transactions commit meanwhile, and when one did, the answer is
  // nothing: the statements must answer, in the same snapshot.
  util::Result<std::optional<Answer>> Search(const Query& q);
  // Lets marked transactions commit again; Search may not follow.
  void Close();
  // The database disagreed with an answer: the index is built again.
  void Distrust();

 private:
  Reader(util::Tx& tx, std::shared_ptr<Index> index) : tx_(&tx), index_(std::move(index)) {}
  util::Tx* tx_;
  std::shared_ptr<Index> index_;
  bool locked_ = true;
};

}  // namespace vandrel::index
