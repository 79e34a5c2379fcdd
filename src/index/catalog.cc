// Filing objects, tags and open records in the catalog.
#include <algorithm>

#include "index/internal.h"

namespace vandrel::index {
namespace {

// Up to this many objects leave the sets one by one; more leave every set at once.
constexpr uint64_t kFewObjects = 16;

// Takes id out of the first sets of the map that hold it, at most `most` of them.
template <class Map>
void RemoveFromSome(Map& sets, uint32_t id, int64_t most) {
  // Stops as soon as enough sets gave up the id, so later sets are not looked at. A set left empty
  // is erased, and erase already returns the next position, so the step at the end is skipped for
  // it.
  for (auto it = sets.begin(); most > 0 && it != sets.end();) {
    if (it->second.removeChecked(id)) {
      --most;
      if (it->second.isEmpty()) {
        it = sets.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace

// Names the trigram index may read otherwise than LIKE does: letters beyond ASCII are folded by
// one and not the other, and LIKE ends at a zero byte.
bool NeedsCheck(std::string_view name) {
  // Where char is signed, byte 0xC3 would be -61 and pass as ASCII; the cast makes it 195, which
  // is at least 128.
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return c == '\0' || static_cast<unsigned char>(c) >= 0x80; });
}

// Makes room for ids below n. Growth is by at least a quarter plus 1024, so that inserting rising
// ids does not resize each time: from capacity 8000, asking for 8001 gives 8000 + 2000 + 1024 =
// 11024. The sum is taken in 64 bits and capped at kMaxId + 1, so n itself must not be above that.
void Catalog::Grow(uint32_t n) {
  if (n <= capacity) return;
  uint64_t wanted = std::max<uint64_t>(n, uint64_t{capacity} + capacity / 4 + 1024);
  auto cap = static_cast<uint32_t>(std::min<uint64_t>(wanted, kMaxId + 1));
  tagCount.Resize(cap);
  if (listsUsable) listAt.resize(cap, 0);
  size.Resize(cap);
  creationDate.Resize(cap);
  changeDate.Resize(cap);
  namePrefix.resize(cap, 0);
  capacity = cap;
}

// Takes out the touched objects and files the given rows anew; a touched id without a row is
// thereby deleted. An error leaves the catalog half changed, so it must not be used further.
util::Status Catalog::ReplaceObjects(const std::vector<uint32_t>& touched,
                                     std::vector<ObjectRow>& rows, const NameLookup& names) {
  // Ids not yet live are in none of the orders, so there is nothing to erase for them.
  Bitmap gone = Bitmap(touched.size(), touched.data()) & live;
  // The orders are searched with the keys the objects are filed under, before they change.
  util::Status st;
  ForEach(gone, [&](uint32_t id) {
    // The loop runs on over the remaining ids after a failure; this keeps the first error and does
    // no more work.
    if (!st) return;
    st = KeyErase(bySize, size, id);
    if (st) st = KeyErase(byCreation, creationDate, id);
    if (st) st = KeyErase(byChange, changeDate, id);
    if (st) st = NameErase(byName, namePrefix, id);
  });
  VANDREL_TRY(st);
  Remove(gone);
  for (const ObjectRow& row : rows) VANDREL_TRY(Insert(row, names));
  CompactLists();
  return util::Ok();
}

// Takes objects out of the sets, counts and open records, but not out of the four orders, which
// the caller must have done before. The columns keep their old values.
void Catalog::Remove(const Bitmap& gone) {
  uint64_t n = gone.cardinality();
  if (n == 0) return;
  bool few = n <= kFewObjects;
  ForEach(gone, [&](uint32_t id) {
    int64_t count = tagCount.Get(id);
    // The group is used without a check: every live object stands in the group of its tagCount.
    auto group = byTagCount.find(count);
    group->second.remove(id);
    if (group->second.isEmpty()) byTagCount.erase(group);
    if (few) {
      if (listsUsable) {
        // The object's list names its tags; a copy, as erasing a tag frees its slot.
        std::vector<uint16_t> slots(List(id), List(id) + count);
        for (uint16_t slot : slots) {
          auto t = tags.find(tagOfSlot[slot]);
          t->second.remove(id);
          if (t->second.isEmpty()) EraseTag(t);
        }
      } else {
        for (auto t = tags.begin(); count > 0 && t != tags.end();) {
          // The next position is taken first, as EraseTag makes t invalid.
          auto next = std::next(t);
          if (t->second.removeChecked(id)) {
            --count;
            if (t->second.isEmpty()) EraseTag(t);
          }
          t = next;
        }
      }
      RemoveFromSome(extensions, id, 1);
    }
    // The list's entries stay in the pool as garbage until it is compacted. The count is read
    // again because the search through the tags may have counted its copy down to zero.
    listGarbage += static_cast<size_t>(tagCount.Get(id));
    lastOpened.erase(id);
  });
  if (!few) {
    // For many objects, one subtraction per tag replaces a search per object.
    for (auto t = tags.begin(); t != tags.end();) {
      auto next = std::next(t);
      t->second -= gone;
      if (t->second.isEmpty()) EraseTag(t);
      t = next;
    }
    for (auto e = extensions.begin(); e != extensions.end();) {
      e->second -= gone;
      e = e->second.isEmpty() ? extensions.erase(e) : std::next(e);
    }
  }
  for (Bitmap* set : {&live, &trash1, &trash0, &created1, &opened, &namesToCheck}) *set -= gone;
}

// Erases a tag and frees its slot for another tag. The tag must have left the lists of all objects
// that stay, or those lists would name whichever tag gets the slot next.
void Catalog::EraseTag(std::unordered_map<uint64_t, Bitmap>::iterator it) {
  if (auto slot = slotOf.find(it->first); slot != slotOf.end()) {
    tagOfSlot[slot->second] = 0;
    freeSlots.push_back(slot->second);
    slotOf.erase(slot);
  }
  tags.erase(it);
}

// Finds the tag's slot, or gives it one, freed slots first. False means that the lists were given
// up just now, so callers must not touch them afterwards.
bool Catalog::SlotFor(uint64_t tag, uint16_t& slot) {
  if (auto it = slotOf.find(tag); it != slotOf.end()) {
    slot = it->second;
    return true;
  }
  if (!freeSlots.empty()) {
    slot = freeSlots.back();
    freeSlots.pop_back();
  } else if (tagOfSlot.size() < options.list_slots) {
    slot = static_cast<uint16_t>(tagOfSlot.size());
    tagOfSlot.push_back(0);
  } else {
    // More tags than slots: objects are counted by tag only, and the lists are let go.
    listsUsable = false;
    listAt = {};
    listPool = {};
    slotOf.clear();
    tagOfSlot.clear();
    freeSlots.clear();
    return false;
  }
  slotOf[tag] = slot;
  tagOfSlot[slot] = tag;
  return true;
}

// Appends a list and points the object at it; the old entries stay behind as garbage, counted by
// replaced. With 100 entries in the pool, a list of two starts at 100 and the pool grows to 102.
void Catalog::WriteList(uint32_t id, const std::vector<uint16_t>& slots, size_t replaced) {
  listGarbage += replaced;
  listAt[id] = static_cast<uint32_t>(listPool.size());
  listPool.insert(listPool.end(), slots.begin(), slots.end());
}

void Catalog::CompactLists() {
  // Copying pays only when more than half of a pool of at least 65536 entries is garbage: at
  // 100000 entries, 60000 of garbage leads to a copy of 40000, while 50000 does not.
  if (!listsUsable || listGarbage <= listPool.size() / 2 || listPool.size() < (1u << 16)) return;
  std::vector<uint16_t> pool;
  pool.reserve(listPool.size() - listGarbage);
  ForEach(live, [&](uint32_t id) {
    auto n = static_cast<size_t>(tagCount.Get(id));
    // The old place is read before listAt changes. Until the new pool is moved in, the positions
    // already changed do not fit listPool.
    const uint16_t* from = List(id);
    listAt[id] = static_cast<uint32_t>(pool.size());
    pool.insert(pool.end(), from, from + n);
  });
  listPool = std::move(pool);
  listGarbage = 0;
}

// Lays all lists out without gaps, then fills them tag by tag. Objects 1, 2 and 3 with 2, 0 and 1
// tags start at 0, 2 and 2 in a pool of 3. This needs tagCount to match the tag sets exactly, or
// lists would run into each other.
void Catalog::BuildLists() {
  listPool.assign(Pairs(), 0);
  std::vector<uint32_t> next(capacity, 0);
  uint32_t at = 0;
  ForEach(live, [&](uint32_t id) {
    listAt[id] = next[id] = at;
    at += static_cast<uint32_t>(tagCount.Get(id));
  });
  for (const auto& [tag, objects] : tags) {
    uint16_t slot = 0;
    // SlotFor has emptied the pool by now, so writing on would go past its end.
    if (!SlotFor(tag, slot)) return;
    ForEach(objects, [&](uint32_t id) { listPool[next[id]++] = slot; });
  }
}

// Files an object that is in no set or order yet. The columns are set first, because the orders
// are then searched by the new keys. The row's tags must be distinct, as their number becomes the
// count.
util::Status Catalog::Insert(const ObjectRow& row, const NameLookup& names) {
  uint32_t id = row.id;
  Grow(id + 1);
  size.Set(id, row.size);
  creationDate.Set(id, row.creationDate);
  changeDate.Set(id, row.changeDate);
  namePrefix[id] = NamePrefix(row.name);
  live.add(id);
  if (row.trashed) trash1.add(id);
  if (row.untrashed) trash0.add(id);
  if (row.created) created1.add(id);
  if (NeedsCheck(row.name)) namesToCheck.add(id);
  extensions[row.extension].add(id);
  std::vector<uint16_t> slots;
  for (uint64_t tag : row.tags) {
    tags[tag].add(id);
    uint16_t slot = 0;
    if (listsUsable && SlotFor(tag, slot)) slots.push_back(slot);
  }
  auto count = static_cast<int64_t>(row.tags.size());
  // Asked again because a later tag may have used up the slots, which leaves the gathered slots
  // incomplete and the pool gone.
  if (listsUsable) WriteList(id, slots, 0);
  tagCount.Set(id, count);
  byTagCount[count].add(id);
  if (row.lastOpened) {
    opened.add(id);
    lastOpened[id] = *row.lastOpened;
  }
  KeyInsert(bySize, size, id);
  KeyInsert(byCreation, creationDate, id);
  KeyInsert(byChange, changeDate, id);
  return NameInsert(byName, namePrefix, id, row.name, names);
}

// Each entry brings a tag's complete new set, not a change to it; an empty set deletes the tag.
// Only the differences from the old set touch lists and counts.
void Catalog::ReplaceTags(std::vector<std::pair<uint64_t, Bitmap>> changed) {
  // Each object's count moves once, by what all the tags together changed for it; until then
  // its list is tagCount plus its change so far long.
  std::unordered_map<uint32_t, int32_t> few;
  std::vector<int32_t> many;
  auto change = [&](uint32_t id) -> int32_t& { return many.empty() ? few[id] : many[id]; };
  Bitmap touched;
  for (auto& [tag, objects] : changed) {
    auto it = tags.find(tag);
    const Bitmap none;
    const Bitmap& old = it == tags.end() ? none : it->second;
    Bitmap added = objects - old, removed = old - objects;
    // Changes are kept in a small map until more than 16 objects may be involved, then in an array
    // with a place for each id. With 10 touched, 4 added and 3 removed the sum is 17, so it
    // switches; an object counted twice only makes that happen sooner.
    if (many.empty() &&
        touched.cardinality() + added.cardinality() + removed.cardinality() > kFewObjects) {
      many.assign(capacity, 0);
      for (const auto& [id, d] : few) many[id] = d;
    }
    uint16_t slot = 0;
    // A tag about to vanish must not take a new slot, which could use up the last one; it only
    // uses a slot it already has.
    bool lists = listsUsable && (objects.isEmpty() ? slotOf.count(tag) != 0 : SlotFor(tag, slot));
    if (lists && objects.isEmpty()) slot = slotOf[tag];
    ForEach(added, [&](uint32_t id) {
      int32_t& d = change(id);
      if (lists) {
        // The list grows by the slot: written anew at the pool's end.
        auto n = static_cast<size_t>(tagCount.Get(id) + d);
        std::vector<uint16_t> slots(List(id), List(id) + n);
        slots.push_back(slot);
        WriteList(id, slots, n);
      }
      ++d;
    });
    ForEach(removed, [&](uint32_t id) {
      int32_t& d = change(id);
      if (lists) {
        // The slot's place is taken by the list's last entry.
        auto n = static_cast<size_t>(tagCount.Get(id) + d);
        uint16_t* list = listPool.data() + listAt[id];
        // Taking slot 4 from 4, 7, 9 gives 9, 7, 9, of which the first two count once the change
        // is lowered. If the slot is the last entry itself, shortening is enough.
        std::replace(list, list + n, slot, list[n - 1]);
        ++listGarbage;
      }
      --d;
    });
    touched |= added;
    touched |= removed;
    if (!objects.isEmpty()) {
      objects.runOptimize();
      tags[tag] = std::move(objects);
    } else if (it != tags.end()) {
      // The slot is freed only after the loop above has taken it out of the objects' lists.
      EraseTag(it);
    }
  }
  std::map<int64_t, std::vector<uint32_t>> leaving, joining;
  ForEach(touched, [&](uint32_t id) {
    int64_t d = change(id);
    // An object that gained one tag and lost another keeps its count and its group, though its
    // list has changed.
    if (d == 0) return;
    int64_t c = tagCount.Get(id);
    leaving[c].push_back(id);
    joining[c + d].push_back(id);
    tagCount.Set(id, c + d);
  });
  for (auto& [c, ids] : leaving) {
    auto group = byTagCount.find(c);
    group->second -= Bitmap(ids.size(), ids.data());
    if (group->second.isEmpty()) byTagCount.erase(group);
  }
  for (auto& [c, ids] : joining) byTagCount[c] |= Bitmap(ids.size(), ids.data());
  // Compacting reads list lengths from tagCount, so it has to wait until the counts are moved.
  CompactLists();
}

// Replaces all open records at once. Records of objects that are not live are dropped, and of
// several for one object the last date stays.
void Catalog::ReplaceOpens(const std::vector<std::pair<uint32_t, int64_t>>& opens) {
  lastOpened.clear();
  std::vector<uint32_t> ids;
  for (const auto& [id, date] : opens) {
    if (!live.contains(id)) continue;
    lastOpened[id] = date;
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  opened = Bitmap(ids.size(), ids.data());
}

// An estimate: bitmaps, columns and orders report their size, while map entries are charged a
// fixed amount each. Vectors count by capacity, as reserved room takes memory too.
size_t Catalog::Bytes() const {
  size_t bytes = 0;
  for (const Bitmap* set : {&live, &trash1, &trash0, &created1, &opened, &namesToCheck}) {
    bytes += BitmapBytes(*set);
  }
  for (const auto& [tag, set] : tags) bytes += BitmapBytes(set) + 48;
  for (const auto& [ext, set] : extensions) bytes += BitmapBytes(set) + 64 + ext.capacity();
  for (const auto& [count, set] : byTagCount) bytes += BitmapBytes(set) + 48;
  bytes += lastOpened.size() * 32;
  bytes += tagCount.Bytes() + size.Bytes() + creationDate.Bytes() + changeDate.Bytes();
  bytes += namePrefix.capacity() * sizeof(uint64_t);
  for (const BlockList* order : {&bySize, &byCreation, &byChange, &byName}) bytes += order->Bytes();
  bytes += listAt.capacity() * sizeof(uint32_t) + listPool.capacity() * sizeof(uint16_t) +
           slotOf.size() * 32 + tagOfSlot.capacity() * sizeof(uint64_t);
  // The recent name searches have a lock of their own and are read only under it.
  std::lock_guard lock(nameSearches->mu);
  for (const auto& [pattern, found] : nameSearches->recent) bytes += BitmapBytes(found);
  return bytes;
}

// Counts each object once per tag it has, which is the pool size BuildLists needs.
uint64_t Catalog::Pairs() const {
  uint64_t pairs = 0;
  for (const auto& [tag, set] : tags) pairs += set.cardinality();
  return pairs;
}

}  // namespace vandrel::index
