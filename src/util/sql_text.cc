#include "util/sql_text.h"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace vandrel::util {
namespace {

void Deflate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // Text and blob alike are taken as their bytes.
  const auto* in = static_cast<const Bytef*>(sqlite3_value_blob(argv[0]));
  auto size = static_cast<uLong>(sqlite3_value_bytes(argv[0]));
  if (size == 0) return sqlite3_result_zeroblob(ctx, 0);
  uLongf bound = compressBound(size);
  auto* out = static_cast<Bytef*>(sqlite3_malloc64(bound));
  if (out == nullptr) return sqlite3_result_error_nomem(ctx);
  if (compress2(out, &bound, in, size, Z_DEFAULT_COMPRESSION) != Z_OK) {
    sqlite3_free(out);
    return sqlite3_result_error(ctx, "text could not be compressed", -1);
  }
  sqlite3_result_blob64(ctx, out, bound, sqlite3_free);
}

// Frees the inflate state on every path.
struct InflateStream {
  z_stream z{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&z);
  }
};

void Inflate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* in = static_cast<const Bytef*>(sqlite3_value_blob(argv[0]));
  auto size = static_cast<uInt>(sqlite3_value_bytes(argv[0]));
  if (size == 0) return sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
  // No text is longer than the connection lets a value be.
  const auto limit = static_cast<sqlite3_uint64>(
      sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
  InflateStream s;
  if (inflateInit(&s.z) != Z_OK) return sqlite3_result_error_nomem(ctx);
  s.open = true;
  s.z.next_in = const_cast<Bytef*>(in);
  s.z.avail_in = size;
  // Texts compress about three to one: four times the input is mostly enough at once.
  sqlite3_uint64 capacity = static_cast<sqlite3_uint64>(size) * 4 + 64;
  auto* out = static_cast<Bytef*>(sqlite3_malloc64(capacity));
  sqlite3_uint64 used = 0;
  for (;;) {
    if (out == nullptr) return sqlite3_result_error_nomem(ctx);
    auto room = static_cast<uInt>(std::min<sqlite3_uint64>(capacity - used, UINT32_MAX));
    s.z.next_out = out + used;
    s.z.avail_out = room;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    used += room - s.z.avail_out;
    if (rc == Z_STREAM_END && s.z.avail_in == 0) break;
    // Bytes after the stream's end, or room left over with all of it read: not what we wrote.
    bool short_input = s.z.avail_in == 0 && s.z.avail_out != 0;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || short_input) {
      sqlite3_free(out);
      return sqlite3_result_error(ctx, "compressed text is damaged", -1);
    }
    if (used < capacity) continue;
    if (capacity >= limit) {
      sqlite3_free(out);
      return sqlite3_result_error_toobig(ctx);
    }
    capacity = std::min(capacity * 2, limit);
    auto* grown = static_cast<Bytef*>(sqlite3_realloc64(out, capacity));
    if (grown == nullptr) sqlite3_free(out);
    out = grown;
  }
  sqlite3_result_text64(ctx, reinterpret_cast<const char*>(out), used, sqlite3_free, SQLITE_UTF8);
}

}  // namespace

int RegisterTextFunctions(sqlite3* db) {
  // Innocuous: the schema's view and triggers call them.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "textDeflate", 1, kFlags, nullptr, Deflate, nullptr,
                                      nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "textInflate", 1, kFlags, nullptr, Inflate, nullptr,
                                    nullptr, nullptr);
}

}  // namespace vandrel::util
