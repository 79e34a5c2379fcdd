// Reading a whole store into an empty catalog.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "index/internal.h"

namespace vandrel::index {
namespace {

// Fills an empty catalog from one transaction's view of the store. Build sizes the columns by the
// largest id, reads every object row into columns and id vectors, turns the vectors into bitmaps,
// and then files the tag pairs. The order of the steps matters: the size and date orders are
// sorted from filled columns, the tag pass needs the live set and the capacity, and the tag lists
// need both the tag sets and the tag counts. Long loops look at the stop flag now and then, so a
// stopped build ends with an error and leaves the catalog partly filled.
util::Status Stopped(const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_relaxed)) return util::Error("retrieval index build stopped");
  return util::Ok();
}

// Ids sorted by a key, then by the id.
std::vector<uint32_t> SortedBy(const std::vector<uint32_t>& ids, const Column<uint32_t>& key) {
  std::vector<uint32_t> sorted;
  sorted.reserve(ids.size());
  // The packed form needs each key to fit 32 unsigned bits. Key 5 with id 7 becomes 5 * 2^32 + 7 =
  // 21474836487, and casting that back to 32 bits leaves the id 7.
  if (key.AllSmall()) {
    // Key and id side by side in one number sort as the pair does.
    std::vector<uint64_t> keyed;
    keyed.reserve(ids.size());
    for (uint32_t id : ids) keyed.push_back(static_cast<uint64_t>(key.Get(id)) << 32 | id);
    std::sort(keyed.begin(), keyed.end());
    for (uint64_t k : keyed) sorted.push_back(static_cast<uint32_t>(k));
    return sorted;
  }
  // Wider or negative keys keep their signed 64-bit value; the pair compares by key first and by
  // id when keys are equal.
  std::vector<std::pair<int64_t, uint32_t>> keyed;
  keyed.reserve(ids.size());
  for (uint32_t id : ids) keyed.emplace_back(key.Get(id), id);
  std::sort(keyed.begin(), keyed.end());
  for (const auto& k : keyed) sorted.push_back(k.second);
  return sorted;
}

// One statement's rows of (id, name) in name order.
struct NameCursor {
  util::Stmt st;
  bool has = false;
  uint32_t id = 0;
  std::string name;
  // At the end of the rows only has changes: id and name keep the last row's values, so callers
  // must look at has first.
  util::Status Advance() {
    VANDREL_ASSIGN_OR_RETURN(has, st.Next());
    if (has) {
      id = static_cast<uint32_t>(st.Int64(0));
      name = st.Text(1);
    }
    return util::Ok();
  }
};

// The name order: each trash state's objects come in name order from the name index; they are
// merged here.
util::Result<std::vector<uint32_t>> NameOrder(util::Tx& tx, uint64_t objects,
                                              const std::atomic<bool>& stop) {
  std::vector<std::string> parts = {"trashed = 0", "trashed = 1"};
  VANDREL_ASSIGN_OR_RETURN(util::Stmt counted,
                           tx.QueryRow("SELECT COUNT(*) FROM object WHERE trashed IN (0, 1)"));
  // The third statement runs only when some row has another trash value. A NULL matches none of
  // the three conditions, so such a row is missing from the merge and the size check at the end
  // fails the build.
  if (static_cast<uint64_t>(counted.Int64(0)) != objects) parts.push_back("trashed NOT IN (0, 1)");
  std::vector<NameCursor> cursors;
  for (const auto& part : parts) {
    VANDREL_ASSIGN_OR_RETURN(util::Stmt st, tx.Query("SELECT id, name FROM object WHERE " + part +
                                                     " ORDER BY name COLLATE NOCASE, id"));
    cursors.push_back(NameCursor{std::move(st), false, 0, {}});
    // Each cursor stands on its first row before the merge starts, as the merge compares current
    // rows only.
    VANDREL_TRY(cursors.back().Advance());
  }
  std::vector<uint32_t> order;
  order.reserve(objects);
  for (;;) {
    NameCursor* least = nullptr;
    for (auto& c : cursors) {
      if (!c.has) continue;
      if (least == nullptr) {
        least = &c;
        continue;
      }
      // Names equal but for case fall back to the id: with "Apple" of id 9 and "apple" of id 4 at
      // the heads, 4 goes first. This must agree with the ORDER BY of the statements, or the
      // merged order is not sorted.
      int cmp = NocaseCompare(c.name, least->name);
      if (cmp < 0 || (cmp == 0 && c.id < least->id)) least = &c;
    }
    if (least == nullptr) break;
    order.push_back(least->id);
    VANDREL_TRY(least->Advance());
    if ((order.size() & 0xFFFF) == 0) VANDREL_TRY(Stopped(stop));
  }
  if (order.size() != objects)
    return util::Error("retrieval index found objects out of name order");
  return order;
}

}  // namespace

util::Status Build(util::Tx& tx, Catalog& c, const std::atomic<bool>& stop) {
  VANDREL_ASSIGN_OR_RETURN(util::Stmt extent, tx.QueryRow("SELECT MAX(id), COUNT(*) FROM object"));
  // MAX over no rows is NULL; an empty store is then treated as having largest id 0 and still gets
  // columns.
  int64_t max_id = extent.IsNull(0) ? 0 : extent.Int64(0);
  auto objects = static_cast<uint64_t>(extent.Int64(1));
  // Ids are used directly as column positions and cast to 32 bits below, so one out of range has
  // to be refused before anything is sized.
  if (max_id < 0 || static_cast<uint64_t>(max_id) > kMaxId) {
    return util::Error(fmt::format("retrieval index cannot hold object {}", max_id));
  }
  // The columns have a place for each number up to the largest id, used or not, so a few objects
  // with huge ids would cost far too much memory.
  if (TooSparse(static_cast<uint64_t>(max_id), objects)) {
    return util::Error("retrieval index: object ids too sparse");
  }
  c.Grow(static_cast<uint32_t>(max_id) + 1);

  std::vector<uint32_t> ids, trash1, trash0, created1, to_check;
  std::map<std::string, std::vector<uint32_t>> extensions;
  ids.reserve(objects);
  {
    VANDREL_ASSIGN_OR_RETURN(util::Stmt st,
                             tx.Query(std::string("SELECT ") + kObjectColumns + " FROM object"));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      VANDREL_ASSIGN_OR_RETURN(ObjectRow r, ReadObject(st));
      uint32_t id = r.id;
      ids.push_back(id);
      c.size.Set(id, r.size);
      c.creationDate.Set(id, r.creationDate);
      c.changeDate.Set(id, r.changeDate);
      c.namePrefix[id] = NamePrefix(r.name);
      // Trashed and untrashed are separate flags, and a row may have neither, so trash0 is not
      // simply the rest of the live objects.
      if (r.trashed) trash1.push_back(id);
      if (r.untrashed) trash0.push_back(id);
      if (r.created) created1.push_back(id);
      if (NeedsCheck(r.name)) to_check.push_back(id);
      extensions[r.extension].push_back(id);
      if ((ids.size() & 0xFFFF) == 0) VANDREL_TRY(Stopped(stop));
    }
  }
  // Rows come in id order.
  auto set = [](const std::vector<uint32_t>& v) { return Bitmap(v.size(), v.data()); };
  c.live = set(ids);
  c.trash1 = set(trash1);
  c.trash0 = set(trash0);
  c.created1 = set(created1);
  c.namesToCheck = set(to_check);
  for (auto& [ext, members] : extensions) c.extensions[ext] = set(members);
  extensions.clear();

  c.bySize.Assign(SortedBy(ids, c.size));
  c.byCreation.Assign(SortedBy(ids, c.creationDate));
  c.byChange.Assign(SortedBy(ids, c.changeDate));
  VANDREL_TRY(Stopped(stop));
  VANDREL_ASSIGN_OR_RETURN(std::vector<uint32_t> by_name, NameOrder(tx, ids.size(), stop));
  c.byName.Assign(by_name);
  by_name = {};

  {
    DenseSet live(c.live, c.capacity);
    // Counted in a byte each, small enough to stay in the processor's cache; the rare objects
    // with more tags are counted again below.
    std::vector<uint8_t> counts(c.capacity, 0);
    // The tag index hands out each tag's objects together and in order.
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt st, tx.Query("SELECT tagId, objectId FROM objectTag ORDER BY tagId, objectId"));
    std::vector<uint32_t> objs;
    // No stored tag can equal -1, as negative tags are refused below, so the first row always
    // counts as a new tag and files an empty group, which does nothing.
    int64_t tag = -1;
    // Files the objects gathered for the current tag and empties the vector for the next one. A
    // tag whose pairs were all skipped gets no set.
    auto file = [&]() -> util::Status {
      if (objs.empty()) return util::Ok();
      // A pair stored twice would count twice in the statements' counts.
      if (std::adjacent_find(objs.begin(), objs.end()) != objs.end()) {
        return util::Error(fmt::format("retrieval index found a pair of tag {} stored twice", tag));
      }
      Bitmap b = set(objs);
      b.runOptimize();
      b.shrinkToFit();
      c.tags[static_cast<uint64_t>(tag)] = std::move(b);
      objs.clear();
      return util::Ok();
    };
    for (uint64_t n = 1;; ++n) {
      VANDREL_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      int64_t id = st.Int64(1);
      if (!st.IsInteger(0) || st.Int64(0) < 0) {
        return util::Error(fmt::format("retrieval index cannot hold the tag of object {}", id));
      }
      if (st.Int64(0) != tag) {
        VANDREL_TRY(file());
        tag = st.Int64(0);
      }
      // Pairs naming an object that is not in the store are passed over, so tag sets hold live
      // objects only.
      if (id < 0 || static_cast<uint64_t>(id) > kMaxId || !live.Has(static_cast<uint32_t>(id))) {
        continue;
      }
      objs.push_back(static_cast<uint32_t>(id));
      uint8_t& count = counts[static_cast<size_t>(id)];
      // The byte stops at 255, which then means 255 or more: an object with 300 tags stays at 255
      // here and gets its 300 from the recount.
      if (count < 0xff) ++count;
      if ((n & 0xFFFF) == 0) VANDREL_TRY(Stopped(stop));
    }
    // The loop files a tag when the next one begins, so the last tag is still waiting here.
    VANDREL_TRY(file());
    VANDREL_ASSIGN_OR_RETURN(util::Stmt recount,
                             tx.Prepare("SELECT COUNT(*) FROM objectTag WHERE objectId = ?"));
    std::map<int64_t, std::vector<uint32_t>> by_count;
    for (uint32_t id : ids) {
      int64_t count = counts[id];
      if (count == 0xff) {
        VANDREL_TRY(recount.Bind(id));
        VANDREL_TRY(recount.Next());
        count = recount.Int64(0);
      }
      c.tagCount.Set(id, count);
      // Untagged objects are grouped too, under count 0.
      by_count[count].push_back(id);
    }
    for (auto& [count, objs] : by_count) c.byTagCount[count] = set(objs);
  }
  c.BuildLists();

  VANDREL_TRY(ReadOpens(tx, c));
  for (Bitmap* b : {&c.live, &c.trash1, &c.trash0, &c.created1, &c.namesToCheck}) {
    b->runOptimize();
    b->shrinkToFit();
  }
  for (auto& [k, b] : c.extensions) b.runOptimize();
  for (auto& [k, b] : c.byTagCount) b.runOptimize();
  return util::Ok();
}

}  // namespace vandrel::index
