// Filing objects, tags and open records in the catalog.
#include <algorithm>

#include "index/internal.h"

namespace vandrel::index {
namespace {

// Up to this many objects leave the sets one by one; more leave every set at once.
constexpr uint64_t kFewObjects = 16;

bool HasNonAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Takes id out of the first sets of the map that hold it, at most `most` of them.
template <class Map>
void RemoveFromSome(Map& sets, uint32_t id, int64_t most) {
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

template <class Map>
void RemoveFromAll(Map& sets, const Bitmap& gone) {
  for (auto it = sets.begin(); it != sets.end();) {
    it->second -= gone;
    it = it->second.isEmpty() ? sets.erase(it) : std::next(it);
  }
}

}  // namespace

void Catalog::Grow(uint32_t n) {
  if (n <= capacity) return;
  uint64_t wanted = std::max<uint64_t>(n, uint64_t{capacity} + capacity / 4 + 1024);
  auto cap = static_cast<uint32_t>(std::min<uint64_t>(wanted, kMaxId + 1));
  tagCount.Resize(cap);
  size.Resize(cap);
  creationDate.Resize(cap);
  changeDate.Resize(cap);
  namePrefix.resize(cap, 0);
  capacity = cap;
}

util::Status Catalog::ReplaceObjects(const std::vector<uint32_t>& touched,
                                     std::vector<ObjectRow>& rows, const NameLookup& names) {
  Bitmap gone = Bitmap(touched.size(), touched.data()) & live;
  // The orders are searched with the keys the objects are filed under, before they change.
  util::Status st;
  ForEach(gone, [&](uint32_t id) {
    if (!st) return;
    st = KeyErase(bySize, size, id);
    if (st) st = KeyErase(byCreation, creationDate, id);
    if (st) st = KeyErase(byChange, changeDate, id);
    if (st) st = NameErase(byName, namePrefix, id);
  });
  VANDREL_TRY(st);
  Remove(gone);
  for (const ObjectRow& row : rows) VANDREL_TRY(Insert(row, names));
  return util::Ok();
}

void Catalog::Remove(const Bitmap& gone) {
  uint64_t n = gone.cardinality();
  if (n == 0) return;
  bool few = n <= kFewObjects;
  ForEach(gone, [&](uint32_t id) {
    int64_t count = tagCount.Get(id);
    auto group = byTagCount.find(count);
    group->second.remove(id);
    if (group->second.isEmpty()) byTagCount.erase(group);
    if (few) {
      RemoveFromSome(tags, id, count);
      RemoveFromSome(extensions, id, 1);
    }
    lastOpened.erase(id);
  });
  if (!few) {
    RemoveFromAll(tags, gone);
    RemoveFromAll(extensions, gone);
  }
  for (Bitmap* set : {&live, &trash1, &trash0, &created1, &opened, &nonAscii}) *set -= gone;
}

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
  if (HasNonAscii(row.name)) nonAscii.add(id);
  extensions[row.extension].add(id);
  for (uint64_t tag : row.tags) tags[tag].add(id);
  auto count = static_cast<int64_t>(row.tags.size());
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

void Catalog::MoveTagCount(uint32_t id, int64_t delta) {
  int64_t count = tagCount.Get(id);
  auto group = byTagCount.find(count);
  group->second.remove(id);
  if (group->second.isEmpty()) byTagCount.erase(group);
  tagCount.Set(id, count + delta);
  byTagCount[count + delta].add(id);
}

void Catalog::ReplaceTag(uint64_t tag, Bitmap objects) {
  auto it = tags.find(tag);
  const Bitmap none;
  const Bitmap& old = it == tags.end() ? none : it->second;
  ForEach(objects - old, [&](uint32_t id) { MoveTagCount(id, +1); });
  ForEach(old - objects, [&](uint32_t id) { MoveTagCount(id, -1); });
  if (!objects.isEmpty()) {
    objects.runOptimize();
    tags[tag] = std::move(objects);
  } else if (it != tags.end()) {
    tags.erase(it);
  }
}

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

size_t Catalog::Bytes() const {
  size_t bytes = 0;
  for (const Bitmap* set : {&live, &trash1, &trash0, &created1, &opened, &nonAscii}) {
    bytes += BitmapBytes(*set);
  }
  for (const auto& [tag, set] : tags) bytes += BitmapBytes(set) + 48;
  for (const auto& [ext, set] : extensions) bytes += BitmapBytes(set) + 64 + ext.capacity();
  for (const auto& [count, set] : byTagCount) bytes += BitmapBytes(set) + 48;
  bytes += lastOpened.size() * 32;
  bytes += tagCount.Bytes() + size.Bytes() + creationDate.Bytes() + changeDate.Bytes();
  bytes += namePrefix.capacity() * sizeof(uint64_t);
  for (const BlockList* order : {&bySize, &byCreation, &byChange, &byName}) bytes += order->Bytes();
  return bytes;
}

uint64_t Catalog::Pairs() const {
  uint64_t pairs = 0;
  for (const auto& [tag, set] : tags) pairs += set.cardinality();
  return pairs;
}

}  // namespace vandrel::index
