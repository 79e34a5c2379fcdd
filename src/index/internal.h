// The index's data and the work on it; not for other packages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <roaring/roaring.hh>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/index.h"
#include "util/database.h"
#include "util/result.h"

namespace vandrel::index {

using Bitmap = ::Roaring;

// Object ids the index can hold: the sets are of 32-bit values. A store with a larger id is
// answered from the database.
inline constexpr uint64_t kMaxId = 0xFFFFFFFEull;

// The per-object arrays are as long as the highest id: ids far beyond the number of objects
// would waste them (a counter near 2^32 would ask for gigabytes), and the index gives way.
inline bool TooSparse(uint64_t max_id, uint64_t objects) {
  return max_id > kMaxId || max_id > 16 * objects + (uint64_t{1} << 20);
}

// The bitmap of the ids in a list that the index can hold.
Bitmap IdBitmap(const std::vector<uint64_t>& ids);
// Calls f(id) for every member in ascending order.
template <class F>
void ForEach(const Bitmap& b, F&& f) {
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&b.roaring, &it);
  uint32_t buf[256];
  for (;;) {
    uint32_t n = roaring_read_uint32_iterator(&it, buf, 256);
    for (uint32_t i = 0; i < n; ++i) f(buf[i]);
    if (n < 256) return;
  }
}
// Bytes a bitmap takes, near enough.
size_t BitmapBytes(const Bitmap& b);

// A set of ids as plain bits, for testing many ids one after another.
class DenseSet {
 public:
  DenseSet(const Bitmap& b, uint32_t capacity);
  bool Has(uint32_t id) const { return id < limit_ && (words_[id >> 6] >> (id & 63) & 1) != 0; }

 private:
  std::vector<uint64_t> words_;
  uint32_t limit_;
};

// Whether the name search must check a name again with LIKE.
bool NeedsCheck(std::string_view name);

// SQLite's NOCASE collation: bytes compared with ASCII letters folded, the shorter first.
int NocaseCompare(std::string_view a, std::string_view b);
// The first eight bytes of a name as the NOCASE collation sees them, as a number: a smaller
// prefix means an earlier name; equal prefixes need the whole names.
uint64_t NamePrefix(std::string_view name);

// An integer per object id, stored in Small where it fits and in a side table where not.
template <class Small>
class Column {
 public:
  void Resize(size_t n) { small_.resize(n, 0); }
  int64_t Get(uint32_t id) const {
    Small v = small_[id];
    return v != kBig ? static_cast<int64_t>(v) : big_.find(id)->second;
  }
  void Set(uint32_t id, int64_t v) {
    if (small_[id] == kBig) big_.erase(id);
    if (v >= 0 && v < static_cast<int64_t>(kBig)) {
      small_[id] = static_cast<Small>(v);
    } else {
      small_[id] = kBig;
      big_[id] = v;
    }
  }
  size_t Bytes() const { return small_.capacity() * sizeof(Small) + big_.size() * 32; }
  // Whether every value is held in Small.
  bool AllSmall() const { return big_.empty(); }

 private:
  static constexpr Small kBig = std::numeric_limits<Small>::max();
  std::vector<Small> small_;
  std::unordered_map<uint32_t, int64_t> big_;
};

// Object ids in an order, cut into blocks so that an insertion moves at most a block of ids.
class BlockList {
 public:
  struct Pos {
    size_t block = 0;
    size_t at = 0;
  };
  void Assign(const std::vector<uint32_t>& sorted);
  // The first position whose id is not before the one sought; before(id) must hold for a
  // prefix of the list and for nothing after it.
  template <class Before>
  Pos LowerBound(Before&& before) const {
    size_t lo = 0, hi = blocks_.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (before(blocks_[mid].back())) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == blocks_.size()) return End();
    const auto& b = blocks_[lo];
    size_t a = 0, z = b.size();
    while (a < z) {
      size_t mid = (a + z) / 2;
      if (before(b[mid])) {
        a = mid + 1;
      } else {
        z = mid;
      }
    }
    return {lo, a};
  }
  Pos End() const { return {blocks_.size(), 0}; }
  bool IsEnd(Pos p) const { return p.block >= blocks_.size(); }
  uint32_t At(Pos p) const { return blocks_[p.block][p.at]; }
  // The position after p.
  Pos Next(Pos p) const;
  void InsertAt(Pos p, uint32_t id);
  void EraseAt(Pos p);
  size_t size() const { return size_; }
  size_t Bytes() const;
  const std::vector<std::vector<uint32_t>>& blocks() const { return blocks_; }

 private:
  std::vector<std::vector<uint32_t>> blocks_;
  size_t size_ = 0;
};

// One object as the index files it, read from its row, its tags and its open records.
struct ObjectRow {
  uint32_t id = 0;
  std::string name;
  std::string extension;
  int64_t size = 0;
  int64_t creationDate = 0;
  int64_t changeDate = 0;
  bool created = false;    // created = 1
  bool trashed = false;    // trashed = 1
  bool untrashed = false;  // trashed = 0
  std::vector<uint64_t> tags;
  std::optional<int64_t> lastOpened;
};

// An object's name as the database holds it now; the name order compares names that share a
// prefix through it.
using NameLookup = std::function<util::Result<std::string>(uint32_t id)>;

// Everything the index knows of one store. Per-object arrays are indexed by the object id.
class Catalog {
 public:
  explicit Catalog(const Options& options = {}) : options(options) {}

  // Makes room for ids below n.
  void Grow(uint32_t n);
  // Files the touched objects anew from rows, the ones of them that still exist; others that
  // share a name prefix are compared through names.
  util::Status ReplaceObjects(const std::vector<uint32_t>& touched, std::vector<ObjectRow>& rows,
                              const NameLookup& names);
  // The objects that carry each of some tags, all of them held by the index.
  void ReplaceTags(std::vector<std::pair<uint64_t, Bitmap>> changed);
  // Each object's tags as slots, in a pool in the order of the ids (built from tags).
  void BuildLists();
  // The slots of an object's tags.
  const uint16_t* List(uint32_t id) const { return listPool.data() + listAt[id]; }
  // Every object's last opening.
  void ReplaceOpens(const std::vector<std::pair<uint32_t, int64_t>>& opens);
  size_t Bytes() const;
  // Tag pairs held.
  uint64_t Pairs() const;

  Options options;        // how the catalog is filed and searched
  uint32_t capacity = 0;  // the per-object arrays cover ids below this
  Bitmap live;            // every object
  Bitmap trash1, trash0;  // trashed = 1, trashed = 0
  Bitmap created1;        // created = 1
  Bitmap opened;          // objects with open records
  Bitmap namesToCheck;    // names with bytes beyond ASCII or zero bytes: see the name search
  std::unordered_map<uint32_t, int64_t> lastOpened;
  std::unordered_map<uint64_t, Bitmap> tags;
  std::map<std::string, Bitmap> extensions;  // by the exact text
  std::map<int64_t, Bitmap> byTagCount;
  Column<uint8_t> tagCount;
  Column<uint32_t> size, creationDate, changeDate;
  std::vector<uint64_t> namePrefix;
  // Each ordered by its key, then by the id.
  BlockList bySize, byCreation, byChange, byName;

  // The tags of each object as slots (a list of tagCount entries at listAt in listPool), to
  // count the tags of a few objects one object at a time. A changed list is written anew at
  // the pool's end; the pool is compacted when half of it is left behind. Without room for
  // every tag in a slot, there are no lists (listsUsable false).
  bool listsUsable = true;
  std::vector<uint32_t> listAt;
  std::vector<uint16_t> listPool;
  size_t listGarbage = 0;
  std::unordered_map<uint64_t, uint16_t> slotOf;
  std::vector<uint64_t> tagOfSlot;
  std::vector<uint16_t> freeSlots;

  // The last file-name searches (NamePattern's patterns) with every object whose name matches, kept
  // up to date as objects come, go and are renamed: a broad search costs tens of milliseconds
  // to ask the database again, and the page asks it for every scroll. Readers add to it.
  struct NameSearches {
    std::mutex mu;
    std::vector<std::pair<std::string, Bitmap>> recent;  // the newest last
  };
  std::unique_ptr<NameSearches> nameSearches = std::make_unique<NameSearches>();

 private:
  void Remove(const Bitmap& gone);
  util::Status Insert(const ObjectRow& row, const NameLookup& names);
  // The slot of a tag, made when missing; false when slots ran out.
  bool SlotFor(uint64_t tag, uint16_t& slot);
  // Drops an emptied tag.
  void EraseTag(std::unordered_map<uint64_t, Bitmap>::iterator it);
  // Writes an object's list at the pool's end; the one it replaces had `replaced` entries.
  void WriteList(uint32_t id, const std::vector<uint16_t>& slots, size_t replaced);
  void CompactLists();
};

// Filing an object in an order and taking it out; the key must be the one it is filed under.
void KeyInsert(BlockList& list, const Column<uint32_t>& key, uint32_t id);
util::Status KeyErase(BlockList& list, const Column<uint32_t>& key, uint32_t id);
util::Status NameInsert(BlockList& list, const std::vector<uint64_t>& prefix, uint32_t id,
                        const std::string& name, const NameLookup& names);
util::Status NameErase(BlockList& list, const std::vector<uint64_t>& prefix, uint32_t id);

// What committed transactions changed, to be read again.
struct Marks {
  std::vector<uint64_t> objects;
  std::vector<uint64_t> tags;
  bool opens = false;
  bool all = false;
  void Merge(const Marks& o);
  bool empty() const { return objects.empty() && tags.empty() && !opens && !all; }
};

// The columns an object is read with, and reading one from a statement that selects them first.
extern const char* const kObjectColumns;
util::Result<ObjectRow> ReadObject(util::Stmt& st);

// The ids a statement yields in its first column, sorted; ids the index cannot hold are left
// out.
util::Result<std::vector<uint32_t>> ReadIds(util::Stmt& st);
// Reads every object's last opening into catalog.
util::Status ReadOpens(util::Tx& tx, Catalog& catalog);

// Reads the marked rows in a read transaction of db and files them in catalog.
util::Status ApplyMarks(util::Db& db, Catalog& catalog, const Marks& marks);
// Fills an empty catalog with the whole store as tx sees it; stops early when stop is set.
util::Status Build(util::Tx& tx, Catalog& catalog, const std::atomic<bool>& stop);
// Runs work that reads only the database without the reader's hold on the catalog, so that
// commits need not wait for it; false when the catalog changed meanwhile (it must not be read
// again by the search that asked).
using RunUnlocked = std::function<bool(const std::function<void()>&)>;

// Answers a query from the catalog; file names and extensions are matched in tx. Nothing when the
// catalog moved on while a long file-name search ran without it: the database answers instead.
util::Result<std::optional<Answer>> Search(const Catalog& catalog, util::Tx& tx, const Query& q,
                                           const RunUnlocked& unlocked);

}  // namespace vandrel::index
