// The orders the browser sorts by, as lists of object ids.
#include <algorithm>

#include "index/internal.h"

namespace vandrel::index {
namespace {

// Ids per block: an insertion moves at most twice this many.
constexpr size_t kBlock = 1024;

util::Error Lost(uint32_t id) {
  return util::Error("retrieval index lost object " + std::to_string(id) + " in an order");
}

}  // namespace

// The ids must come in order already, as they are only cut up: 2500 ids give blocks of 1024, 1024
// and 452. An empty list leaves no blocks, a case InsertAt handles apart.
void BlockList::Assign(const std::vector<uint32_t>& sorted) {
  blocks_.clear();
  for (size_t i = 0; i < sorted.size(); i += kBlock) {
    blocks_.emplace_back(
        sorted.begin() + static_cast<ptrdiff_t>(i),
        sorted.begin() + static_cast<ptrdiff_t>(std::min(sorted.size(), i + kBlock)));
  }
  size_ = sorted.size();
}

// p must not be the end. No block is left empty, so the first place of the following block holds
// an id, unless p was the last.
BlockList::Pos BlockList::Next(Pos p) const {
  if (++p.at < blocks_[p.block].size()) return p;
  return {p.block + 1, 0};
}

void BlockList::InsertAt(Pos p, uint32_t id) {
  ++size_;
  if (blocks_.empty()) {
    blocks_.push_back({id});
    return;
  }
  if (IsEnd(p)) p = {blocks_.size() - 1, blocks_.back().size()};
  auto& b = blocks_[p.block];
  b.insert(b.begin() + static_cast<ptrdiff_t>(p.at), id);
  if (b.size() > 2 * kBlock) {
    // The 2049th id splits the block into 1024 and 1025. The tail is copied out first, since
    // growing blocks_ may move the blocks and leave b dangling.
    std::vector<uint32_t> tail(b.begin() + kBlock, b.end());
    b.resize(kBlock);
    b.shrink_to_fit();
    blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(p.block) + 1, std::move(tail));
  }
}

void BlockList::EraseAt(Pos p) {
  --size_;
  auto& b = blocks_[p.block];
  b.erase(b.begin() + static_cast<ptrdiff_t>(p.at));
  auto at = blocks_.begin() + static_cast<ptrdiff_t>(p.block);
  if (b.empty()) {
    blocks_.erase(at);
  } else if (b.size() < kBlock / 4 && p.block + 1 < blocks_.size() &&
             b.size() + blocks_[p.block + 1].size() <= kBlock) {
    // A block emptied by deletions joins the next one.
    auto& next = blocks_[p.block + 1];
    // A block of 255 ids joins a next one of up to 769: within kBlock, the result is far from
    // splitting again. These ids sort first, so they go in front.
    next.insert(next.begin(), b.begin(), b.end());
    blocks_.erase(at);
  }
}

size_t BlockList::Bytes() const {
  size_t bytes = blocks_.capacity() * sizeof(std::vector<uint32_t>);
  for (const auto& b : blocks_) bytes += b.capacity() * sizeof(uint32_t);
  return bytes;
}

void KeyInsert(BlockList& list, const Column<uint32_t>& key, uint32_t id) {
  int64_t k = key.Get(id);
  // Ties go by id, which gives each object one place that KeyErase finds by the same comparison.
  list.InsertAt(list.LowerBound([&](uint32_t e) {
    int64_t ke = key.Get(e);
    return ke < k || (ke == k && e < id);
  }),
                id);
}

// The key column must still hold the value the id was inserted under, or the search may stop
// elsewhere and return an error.
util::Status KeyErase(BlockList& list, const Column<uint32_t>& key, uint32_t id) {
  int64_t k = key.Get(id);
  BlockList::Pos p = list.LowerBound([&](uint32_t e) {
    int64_t ke = key.Get(e);
    return ke < k || (ke == k && e < id);
  });
  if (list.IsEnd(p) || list.At(p) != id) return Lost(id);
  list.EraseAt(p);
  return util::Ok();
}

util::Status NameInsert(BlockList& list, const std::vector<uint64_t>& prefix, uint32_t id,
                        const std::string& name, const NameLookup& names) {
  uint64_t mine = prefix[id];
  util::Status failed;
  BlockList::Pos p = list.LowerBound([&](uint32_t e) {
    if (prefix[e] != mine) return prefix[e] < mine;
    // After a failed lookup no more names are read; the place then found means nothing and is
    // dropped below.
    if (!failed) return false;
    auto other = names(e);
    if (!other) {
      failed = other.error();
      return false;
    }
    int c = NocaseCompare(*other, name);
    return c < 0 || (c == 0 && e < id);
  });
  VANDREL_TRY(failed);
  list.InsertAt(p, id);
  return util::Ok();
}

util::Status NameErase(BlockList& list, const std::vector<uint64_t>& prefix, uint32_t id) {
  // The old name is gone from the database: the object is found among those of its prefix.
  uint64_t mine = prefix[id];
  // Objects sharing a prefix are sorted by name, not id, so they are walked one by one. The prefix
  // must still be the old one.
  for (BlockList::Pos p = list.LowerBound([&](uint32_t e) { return prefix[e] < mine; });
       !list.IsEnd(p) && prefix[list.At(p)] == mine; p = list.Next(p)) {
    if (list.At(p) == id) {
      list.EraseAt(p);
      return util::Ok();
    }
  }
  return Lost(id);
}

}  // namespace vandrel::index
