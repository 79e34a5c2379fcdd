// Sets of object ids and the NOCASE order of names.
#include <algorithm>

#include "index/internal.h"

namespace vandrel::index {

Bitmap IdBitmap(const std::vector<uint64_t>& ids) {
  std::vector<uint32_t> held;
  held.reserve(ids.size());
  for (uint64_t id : ids) {
    if (id <= kMaxId) held.push_back(static_cast<uint32_t>(id));
  }
  std::sort(held.begin(), held.end());
  return Bitmap(held.size(), held.data());
}

size_t BitmapBytes(const Bitmap& b) {
  roaring_statistics_t s;
  roaring_bitmap_statistics(&b.roaring, &s);
  // Each container also has its key, type and pointer in the bitmap's arrays, and a header.
  return sizeof(Bitmap) + s.n_bytes_array_containers + s.n_bytes_run_containers +
         s.n_bytes_bitset_containers + size_t{s.n_containers} * 32;
}

DenseSet::DenseSet(const Bitmap& b, uint32_t capacity)
    : words_(capacity / 64 + 1, 0), limit_(capacity) {
  ForEach(b, [&](uint32_t id) {
    if (id < limit_) words_[id >> 6] |= uint64_t{1} << (id & 63);
  });
}

namespace {
int Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

int NocaseCompare(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = Fold(static_cast<unsigned char>(a[i]));
    int y = Fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x - y;
    // The comparison ends at a zero byte; the lengths then decide.
    if (x == 0) break;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

uint64_t NamePrefix(std::string_view name) {
  uint64_t prefix = 0;
  size_t i = 0;
  for (; i < 8 && i < name.size() && name[i] != '\0'; ++i) {
    prefix = prefix << 8 | static_cast<uint64_t>(Fold(static_cast<unsigned char>(name[i])));
  }
  return i == 0 ? 0 : prefix << (8 * (8 - i));
}

}  // namespace vandrel::index
