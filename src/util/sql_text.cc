#include "util/sql_text.h"

#include <libdeflate.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace vandrel::util {
namespace {

// libdeflate's default level, zlib's format: stores written before read the same.
constexpr int kLevel = 6;

// Each connection's own (de)compressor: a connection runs on one thread at a time.
struct Codec {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(kLevel);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec() {
    libdeflate_free_compressor(compressor);
    libdeflate_free_decompressor(decompressor);
  }
};

void Deflate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // Text and blob alike are taken as their bytes.
  const void* in = sqlite3_value_blob(argv[0]);
  auto size = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  if (size == 0) return sqlite3_result_zeroblob(ctx, 0);
  auto* codec = static_cast<Codec*>(sqlite3_user_data(ctx));
  size_t bound = libdeflate_zlib_compress_bound(codec->compressor, size);
  auto* out = static_cast<unsigned char*>(sqlite3_malloc64(bound));
  if (out == nullptr) return sqlite3_result_error_nomem(ctx);
  size_t written = libdeflate_zlib_compress(codec->compressor, in, size, out, bound);
  if (written == 0) {
    sqlite3_free(out);
    return sqlite3_result_error(ctx, "text could not be compressed", -1);
  }
  sqlite3_result_blob64(ctx, out, written, sqlite3_free);
}

void Inflate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const void* in = sqlite3_value_blob(argv[0]);
  auto size = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  if (size == 0) return sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
  auto* codec = static_cast<Codec*>(sqlite3_user_data(ctx));
  // No text is longer than the connection lets a value be.
  const auto limit = static_cast<sqlite3_uint64>(
      sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
  // Texts compress about three to one: four times the input is mostly enough at once.
  sqlite3_uint64 capacity = static_cast<sqlite3_uint64>(size) * 4 + 64;
  for (;;) {
    auto* out = static_cast<char*>(sqlite3_malloc64(capacity));
    if (out == nullptr) return sqlite3_result_error_nomem(ctx);
    size_t read = 0, written = 0;
    libdeflate_result rc = libdeflate_zlib_decompress_ex(codec->decompressor, in, size, out,
                                                         capacity, &read, &written);
    // Bytes after the stream's end are not what we wrote either.
    if (rc == LIBDEFLATE_SUCCESS && read == size) {
      return sqlite3_result_text64(ctx, out, written, sqlite3_free, SQLITE_UTF8);
    }
    sqlite3_free(out);
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) {
      return sqlite3_result_error(ctx, "compressed text is damaged", -1);
    }
    if (capacity >= limit) return sqlite3_result_error_toobig(ctx);
    capacity = std::min(capacity * 2, limit);
  }
}

}  // namespace

int RegisterTextFunctions(sqlite3* db) {
  auto codec = std::make_unique<Codec>();
  if (codec->compressor == nullptr || codec->decompressor == nullptr) return SQLITE_NOMEM;
  // Innocuous: the schema's view and triggers call them. The connection frees the codec with
  // textDeflate, or at once if registering it fails.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  Codec* shared = codec.release();
  int rc = sqlite3_create_function_v2(db, "textDeflate", 1, kFlags, shared, Deflate, nullptr,
                                      nullptr, [](void* p) { delete static_cast<Codec*>(p); });
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "textInflate", 1, kFlags, shared, Inflate, nullptr, nullptr,
                                    nullptr);
}

}  // namespace vandrel::util
