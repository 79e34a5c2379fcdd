/*
 * Each registration looks up the connection's FTS5 API afresh and hands the function or tokenizer
 * to it; without a usable API it returns SQLITE_ERROR and leaves `data` untouched.
 */
#include "util/sql_fts5.h"

namespace vandrel::util {
namespace {

// FTS5 hands out its API through a pointer bound to this query.
fts5_api* Fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  // A failed step is caught here, since finalize returns the error of the last step.
  if (sqlite3_finalize(st) != SQLITE_OK) return nullptr;
  return api != nullptr && api->iVersion >= 2 ? api : nullptr;
}

}  // namespace

int CreateFts5Function(sqlite3* db, const char* name, fts5_extension_function fn, void* data,
                       void (*destroy)(void*)) {
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return SQLITE_ERROR;
  return api->xCreateFunction(api, name, data, fn, destroy);
}

int CreateFts5Tokenizer(sqlite3* db, const char* name, fts5_tokenizer tokenizer, void* data,
                        void (*destroy)(void*)) {
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return SQLITE_ERROR;
  // FTS5 copies the struct, so the address of this by-value parameter need not outlive the call.
  return api->xCreateTokenizer(api, name, data, &tokenizer, destroy);
}

}  // namespace vandrel::util
