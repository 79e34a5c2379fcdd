// Answering object retrieval from the catalog.
#include <algorithm>
#include <limits>

#include "index/internal.h"

namespace vandrel::index {

namespace {

// A name holds a search's text: the condition on the pattern of NamePattern.
constexpr const char* kNameLike = "name LIKE ? ESCAPE '\\'";

// Plain ASCII text of three or more characters, without wildcards unless they stand for
// themselves: the trigram index finds exactly the names that hold it, except names it reads
// otherwise than LIKE (NeedsCheck): those are checked again.
bool PhraseUsable(std::string_view text, NameText how) {
  return text.size() >= 3 && std::all_of(text.begin(), text.end(), [&](char c) {
           return c >= 0x20 && c <= 0x7e && (how == NameText::kLiteral || (c != '%' && c != '_'));
         });
}

// Runs a statement that yields ids, without the hold on the catalog.
template <class... A>
util::Result<std::optional<std::vector<uint32_t>>> IdsUnlocked(util::Tx& tx,
                                                               const RunUnlocked& unlocked,
                                                               const std::string& sql,
                                                               const A&... args) {
  util::Result<std::vector<uint32_t>> ids = std::vector<uint32_t>{};
  bool same = unlocked([&] {
    auto st = tx.Query(sql, args...);
    ids = st ? ReadIds(*st) : util::Result<std::vector<uint32_t>>(st.error());
  });
  if (!same) return std::nullopt;
  if (!ids) return ids.error();
  return std::move(*ids);
}

// Every object whose name holds the text, asked of the database. The statements run without the
// hold on the catalog: a broad search reads many rows, and commits would wait for it.
util::Result<std::optional<Bitmap>> AllNameMatches(const Catalog& c, util::Tx& tx,
                                                   const std::string& text, NameText how,
                                                   const RunUnlocked& unlocked) {
  std::string pattern = NamePattern(text, how);
  if (PhraseUsable(text, how)) {
    std::string phrase = "\"";
    for (char ch : text) phrase += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    phrase += "\"";
    VANDREL_ASSIGN_OR_RETURN(
        std::optional<std::vector<uint32_t>> ids,
        IdsUnlocked(tx, unlocked, "SELECT rowid FROM objectName WHERE objectName MATCH ?", phrase));
    if (!ids) return std::nullopt;
    Bitmap found = Bitmap(ids->size(), ids->data()) & c.live;
    Bitmap doubt = found & c.namesToCheck;
    if (doubt.isEmpty()) return std::optional<Bitmap>(std::move(found));
    std::vector<uint64_t> list;
    ForEach(doubt, [&](uint32_t id) { list.push_back(id); });
    VANDREL_ASSIGN_OR_RETURN(std::optional<std::vector<uint32_t>> kept,
                             IdsUnlocked(tx, unlocked,
                                         "SELECT id FROM object WHERE id IN (" +
                                             util::SqlIntSeq(list) + ") AND " + kNameLike,
                                         pattern));
    if (!kept) return std::nullopt;
    found -= doubt;
    found |= Bitmap(kept->size(), kept->data());
    return std::optional<Bitmap>(std::move(found));
  }
  // The trigram index narrows with the text's wildcards as wildcards: what holds the text as it
  // stands is among what that finds.
  std::string sql = std::string("SELECT id FROM object WHERE ") + kNameLike;
  auto ids =
      TrigramUsable(text)
          ? IdsUnlocked(tx, unlocked,
                        sql + " AND id IN ( SELECT rowid FROM objectName WHERE name LIKE ? )",
                        pattern, "%" + text + "%")
          : IdsUnlocked(tx, unlocked, sql, pattern);
  if (!ids) return ids.error();
  if (!*ids) return std::nullopt;
  const std::vector<uint32_t>& found = **ids;
  return std::optional<Bitmap>(Bitmap(found.size(), found.data()) & c.live);
}

// The number of file-name searches remembered.
constexpr size_t kNameSearches = 4;

// The objects of m whose name holds the text, read as `how` says.
util::Result<std::optional<Bitmap>> NameMatches(const Catalog& c, util::Tx& tx,
                                                const std::string& text, NameText how,
                                                const Bitmap& m, const RunUnlocked& unlocked) {
  std::string pattern = NamePattern(text, how);
  if (m.cardinality() <= c.options.few_names) {
    if (m.isEmpty()) return std::optional<Bitmap>(Bitmap());
    std::vector<uint64_t> list;
    ForEach(m, [&](uint32_t id) { list.push_back(id); });
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt st, tx.Query("SELECT id FROM object WHERE id IN (" + util::SqlIntSeq(list) +
                                    ") AND " + kNameLike,
                                pattern));
    VANDREL_ASSIGN_OR_RETURN(std::vector<uint32_t> ids, ReadIds(st));
    return std::optional<Bitmap>(Bitmap(ids.size(), ids.data()));
  }
  auto& searches = *c.nameSearches;
  {
    std::lock_guard lock(searches.mu);
    for (const auto& [known, found] : searches.recent) {
      if (known == pattern) return std::optional<Bitmap>(found & m);
    }
  }
  VANDREL_ASSIGN_OR_RETURN(std::optional<Bitmap> all, AllNameMatches(c, tx, text, how, unlocked));
  if (!all) return std::nullopt;
  Bitmap found = std::move(*all);
  Bitmap matched = found & m;
  std::lock_guard lock(searches.mu);
  if (searches.recent.size() >= kNameSearches) searches.recent.erase(searches.recent.begin());
  searches.recent.emplace_back(pattern, std::move(found));
  return std::optional<Bitmap>(std::move(matched));
}

// The objects whose extension holds the text, asked of each distinct extension.
util::Result<Bitmap> ExtensionMatches(const Catalog& c, util::Tx& tx, const std::string& text) {
  std::string like = "%" + text + "%";
  VANDREL_ASSIGN_OR_RETURN(util::Stmt st, tx.Prepare("SELECT ?1 LIKE ?2"));
  Bitmap matched;
  for (const auto& [ext, objects] : c.extensions) {
    VANDREL_TRY(st.Bind(ext, like));
    VANDREL_ASSIGN_OR_RETURN(bool row, st.Next());
    if (row && st.Int64(0) != 0) matched |= objects;
  }
  return matched;
}

// The members of m whose key lies after `from` and before `to`; 0 is no bound. Bounds beyond
// the signed range compare as the statements compare them: nothing is after, everything before.
Bitmap KeepByKey(const Bitmap& m, const Column<uint32_t>& key, uint64_t from, uint64_t to) {
  constexpr auto kTop = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (from > kTop) return Bitmap();
  bool low = from != 0, high = to != 0 && to <= kTop;
  auto lo = static_cast<int64_t>(from), hi = static_cast<int64_t>(to);
  if (!low && !high) return m;
  std::vector<uint32_t> kept;
  ForEach(m, [&](uint32_t id) {
    int64_t k = key.Get(id);
    if ((!low || k > lo) && (!high || k < hi)) kept.push_back(id);
  });
  return Bitmap(kept.size(), kept.data());
}

// The members of m that pass the content search.
Bitmap ContentMatches(const Query& q, Bitmap m) {
  if (q.content) m &= IdBitmap(*q.content);
  if (!q.contentExcluded.empty()) m -= IdBitmap(q.contentExcluded);
  return m;
}

util::Result<std::optional<Bitmap>> Matches(const Catalog& c, util::Tx& tx, const Query& q,
                                            const RunUnlocked& unlocked) {
  Bitmap m = q.anyTrash ? c.live : q.trashed ? c.trash1 : c.trash0;
  if (q.created) m &= c.created1;
  if (q.opened) m &= c.opened;
  if (q.untagged) {
    auto none = c.byTagCount.find(0);
    if (none == c.byTagCount.end()) return std::optional<Bitmap>(Bitmap());
    m &= none->second;
  }
  if (!q.objectIds.empty()) m &= IdBitmap(q.objectIds);
  // Alone, the content search narrows first; with names it joins the name matches at the end.
  if (q.alsoFilename.empty()) m = ContentMatches(q, std::move(m));
  if (!q.tagIdsAnd.empty()) {
    std::vector<uint64_t> all = q.tagIdsAnd;
    std::sort(all.begin(), all.end());
    // A tag is assigned once: no object carries as many tags as a list with a repeat has entries.
    if (std::adjacent_find(all.begin(), all.end()) != all.end())
      return std::optional<Bitmap>(Bitmap());
    for (uint64_t tag : all) {
      auto t = c.tags.find(tag);
      if (t == c.tags.end()) return std::optional<Bitmap>(Bitmap());
      m &= t->second;
    }
  }
  if (q.tagIdsOr.size() >= 2) {
    Bitmap any;
    for (uint64_t tag : q.tagIdsOr) {
      if (auto t = c.tags.find(tag); t != c.tags.end()) any |= t->second;
    }
    m &= any;
  }
  for (uint64_t tag : q.tagIdsNot) {
    if (auto t = c.tags.find(tag); t != c.tags.end()) m -= t->second;
  }
  if (!q.excluded.empty()) m -= IdBitmap(q.excluded);
  m = KeepByKey(m, c.changeDate, q.changeFrom, q.changeTo);
  m = KeepByKey(m, c.creationDate, q.creationFrom, q.creationTo);
  if (!q.extension.empty()) {
    VANDREL_ASSIGN_OR_RETURN(Bitmap ext, ExtensionMatches(c, tx, q.extension));
    m &= ext;
  }
  if (!q.alsoFilename.empty()) {
    VANDREL_ASSIGN_OR_RETURN(std::optional<Bitmap> named,
                             NameMatches(c, tx, q.alsoFilename, NameText::kLiteral, m, unlocked));
    if (!named) return std::nullopt;
    m = ContentMatches(q, std::move(m)) | *named;
  }
  if (!q.filename.empty()) return NameMatches(c, tx, q.filename, NameText::kWildcards, m, unlocked);
  return std::optional<Bitmap>(std::move(m));
}

// Which matches the page holds, read as SQL reads LIMIT and OFFSET.
struct Window {
  uint64_t skip;
  uint64_t take;
};

Window PageWindow(const Query& q) {
  uint64_t skip = q.offset > 0 ? static_cast<uint64_t>(q.offset) : 0;
  bool unlimited = (q.limit == 0 && q.offset == 0) || q.limit < 0;
  return {skip, unlimited ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(q.limit)};
}

// The page from groups of ids that follow each other in the order, each group in id order.
void WalkGroups(const std::vector<const Bitmap*>& groups, bool desc, const Bitmap& m, Window w,
                std::vector<uint64_t>& page) {
  for (size_t i = 0; i < groups.size() && w.take > 0; ++i) {
    const Bitmap& g = *groups[desc ? groups.size() - 1 - i : i];
    uint64_t n = g.and_cardinality(m);
    if (w.skip >= n) {
      w.skip -= n;
      continue;
    }
    Bitmap both = g & m;
    uint64_t k = std::min(w.take, n - w.skip);
    std::vector<uint32_t> ids(k);
    both.rangeUint32Array(ids.data(), desc ? n - w.skip - k : w.skip, k);
    if (desc) std::reverse(ids.begin(), ids.end());
    page.insert(page.end(), ids.begin(), ids.end());
    w.take -= k;
    w.skip = 0;
  }
}

// The page from a list that holds every object in the order, which is read from the start until
// the page is full; membership is tested in m itself for a short walk, in a plain copy of its
// bits for a long one.
template <class In>
void WalkListWith(const BlockList& list, bool desc, const In& in, Window w,
                  std::vector<uint64_t>& page) {
  auto visit = [&](uint32_t id) {
    if (!in(id)) return true;
    if (w.skip > 0) {
      --w.skip;
      return true;
    }
    page.push_back(id);
    return --w.take > 0;
  };
  const auto& blocks = list.blocks();
  if (!desc) {
    for (const auto& b : blocks) {
      for (uint32_t id : b) {
        if (!visit(id)) return;
      }
    }
  } else {
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
      for (auto id = b->rbegin(); id != b->rend(); ++id) {
        if (!visit(*id)) return;
      }
    }
  }
}

void WalkList(const BlockList& list, bool desc, const Bitmap& m, uint32_t capacity, Window w,
              std::vector<uint64_t>& page) {
  uint64_t n = m.cardinality();
  if (w.take == 0 || w.skip >= n) return;
  // The walk passes about this many ids; a plain copy of m costs about ten tests in m each.
  double walked = static_cast<double>(w.skip + std::min(w.take, n - w.skip)) *
                  static_cast<double>(list.size()) / static_cast<double>(n);
  if (walked * 10 < static_cast<double>(n)) {
    WalkListWith(
        list, desc, [&](uint32_t id) { return m.contains(id); }, w, page);
  } else {
    DenseSet in(m, capacity);
    WalkListWith(
        list, desc, [&](uint32_t id) { return in.Has(id); }, w, page);
  }
}

void Walk(const Catalog& c, const Query& q, const Bitmap& m, std::vector<uint64_t>& page) {
  Window w = PageWindow(q);
  switch (q.order) {
    case Order::kId: {
      uint64_t n = m.cardinality();
      if (w.skip >= n) return;
      std::vector<uint32_t> ids(std::min(w.take, n - w.skip));
      m.rangeUint32Array(ids.data(), w.skip, ids.size());
      page.assign(ids.begin(), ids.end());
      return;
    }
    case Order::kContent:
      // The caller ranks the matches.
      return;
    case Order::kLastOpened: {
      std::vector<std::pair<int64_t, uint32_t>> opened;
      ForEach(m & c.opened, [&](uint32_t id) { opened.emplace_back(c.lastOpened.at(id), id); });
      std::sort(opened.rbegin(), opened.rend());
      for (uint64_t i = w.skip; i < opened.size() && w.take > 0; ++i, --w.take) {
        page.push_back(opened[i].second);
      }
      return;
    }
    case Order::kSize:
      return WalkList(c.bySize, q.descending, m, c.capacity, w, page);
    case Order::kCreationDate:
      return WalkList(c.byCreation, q.descending, m, c.capacity, w, page);
    case Order::kChangeDate:
      return WalkList(c.byChange, q.descending, m, c.capacity, w, page);
    case Order::kName:
      return WalkList(c.byName, q.descending, m, c.capacity, w, page);
    case Order::kTagCount: {
      std::vector<const Bitmap*> groups;
      for (const auto& [count, objects] : c.byTagCount) groups.push_back(&objects);
      return WalkGroups(groups, q.descending, m, w, page);
    }
    case Order::kType: {
      // Extensions equal but for the case of ASCII letters sort as one.
      std::vector<std::pair<const std::string*, const Bitmap*>> exts;
      for (const auto& [ext, objects] : c.extensions) exts.emplace_back(&ext, &objects);
      std::stable_sort(exts.begin(), exts.end(), [](const auto& a, const auto& b) {
        return NocaseCompare(*a.first, *b.first) < 0;
      });
      std::vector<Bitmap> merged;
      for (size_t i = 0; i < exts.size(); ++i) {
        Bitmap part = *exts[i].second & m;
        if (i > 0 && NocaseCompare(*exts[i - 1].first, *exts[i].first) == 0) {
          merged.back() |= part;
        } else {
          merged.push_back(std::move(part));
        }
      }
      std::vector<const Bitmap*> groups;
      for (const Bitmap& g : merged) groups.push_back(&g);
      return WalkGroups(groups, q.descending, m, w, page);
    }
  }
}

// Tags among the objects of s with their counts, most frequent first, then by id. The tags are
// counted among s or, when fewer, among the objects outside s (and taken from each tag's
// total). Among a few objects, each object's tags are summed; among many, each tag is
// intersected with them.
std::vector<std::pair<uint64_t, uint64_t>> Frequencies(const Catalog& c, const Bitmap& s,
                                                       std::vector<uint64_t> excluded) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t n = s.cardinality();
  if (n == 0) return out;
  std::sort(excluded.begin(), excluded.end());
  // s is among the live objects.
  uint64_t others = c.live.cardinality() - n;
  bool outside = others < n;
  Bitmap rest;
  if (outside) rest = c.live - s;
  const Bitmap& probe = outside ? rest : s;
  uint64_t pn = outside ? others : n;
  std::vector<uint32_t> summed;
  if (c.listsUsable && pn <= c.options.sum_per_object && !c.tagOfSlot.empty()) {
    // Four rows of counts taken in turn, so that the many objects that share a tag do not wait
    // on each other's count.
    size_t slots = c.tagOfSlot.size();
    std::vector<uint32_t> rows(4 * slots, 0);
    size_t row = 0;
    ForEach(probe, [&](uint32_t id) {
      const uint16_t* list = c.List(id);
      uint32_t* counts = rows.data() + row;
      for (int64_t i = 0, k = c.tagCount.Get(id); i < k; ++i) ++counts[list[i]];
      row = (row + slots) % rows.size();
    });
    summed.assign(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(slots));
    for (size_t r = 1; r < 4; ++r) {
      for (size_t i = 0; i < slots; ++i) summed[i] += rows[r * slots + i];
    }
  }
  // Matches dense enough to be held as bitmaps make intersections cheap.
  bool bitmaps = pn > c.capacity / 16;
  std::optional<DenseSet> dense;
  for (const auto& [tag, objects] : c.tags) {
    if (std::binary_search(excluded.begin(), excluded.end(), tag)) continue;
    uint64_t tn = objects.cardinality();
    uint64_t hit = 0;
    if (!summed.empty()) {
      hit = summed[c.slotOf.at(tag)];
    } else if (pn == 0) {
      hit = 0;
    } else if (bitmaps || tn > 8 * pn) {
      hit = objects.and_cardinality(probe);
    } else {
      if (!dense) dense.emplace(probe, c.capacity);
      ForEach(objects, [&](uint32_t id) { hit += dense->Has(id) ? 1 : 0; });
    }
    uint64_t count = outside ? tn - hit : hit;
    if (count > 0) out.emplace_back(tag, count);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return out;
}

}  // namespace

bool TrigramUsable(std::string_view text) {
  int run = 0;
  for (char c : text) {
    if (c == '%' || c == '_') {
      run = 0;
    } else if ((static_cast<unsigned char>(c) & 0xc0) != 0x80 && ++run >= 3) {
      // Counted in characters: continuation bytes of UTF-8 add none.
      return true;
    }
  }
  return false;
}

std::string NamePattern(std::string_view text, NameText how) {
  std::string pattern = "%";
  for (char c : text) {
    // The escape character always stands for itself.
    if (c == '\\' || (how == NameText::kLiteral && (c == '%' || c == '_'))) pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

util::Result<std::optional<Answer>> Search(const Catalog& c, util::Tx& tx, const Query& q,
                                           const RunUnlocked& unlocked) {
  VANDREL_ASSIGN_OR_RETURN(std::optional<Bitmap> matches, Matches(c, tx, q, unlocked));
  if (!matches) return std::nullopt;
  const Bitmap& m = *matches;
  Answer a;
  uint64_t n = m.cardinality();
  if (q.justCount) {
    a.count = n;
    return std::optional<Answer>(std::move(a));
  }
  uint64_t paged = 0;
  if (q.order == Order::kContent) {
    // Ranking is the caller's: only the page's size is known here. The objects found by name
    // alone have no rank and come after the ranked ones, by name.
    Bitmap ranked = q.alsoFilename.empty() ? m : ContentMatches(q, m);
    uint64_t nr = ranked.cardinality();
    a.allMatches = q.content && nr == q.content->size();
    if (!a.allMatches) {
      a.matches.reserve(nr);
      ForEach(ranked, [&](uint32_t id) { a.matches.push_back(id); });
    }
    Window w = PageWindow(q);
    paged = w.skip >= nr ? 0 : std::min(w.take, nr - w.skip);
    if (!q.alsoFilename.empty()) {
      Window rest{w.skip > nr ? w.skip - nr : 0, w.take - paged};
      WalkList(c.byName, false, m - ranked, c.capacity, rest, a.page);
      paged += a.page.size();
    }
  } else {
    Walk(c, q, m, a.page);
    paged = a.page.size();
  }
  auto listed = static_cast<int64_t>(q.listedBefore.size() + paged);
  if (q.offset != 0 || listed >= q.limit) {
    a.count = n;
    a.tags = Frequencies(c, m, q.frequencyExcluded);
  } else {
    a.count = static_cast<uint64_t>(listed);
    // The page holds every match.
    Bitmap shown = IdBitmap(q.listedBefore) & c.live;
    shown |= q.order == Order::kContent ? m : IdBitmap(a.page);
    a.tags = Frequencies(c, shown, q.frequencyExcluded);
  }
  return std::optional<Answer>(std::move(a));
}

}  // namespace vandrel::index
