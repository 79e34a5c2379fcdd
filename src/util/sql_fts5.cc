#include "util/sql_fts5.h"

namespace vandrel::util {

int CreateFts5Function(sqlite3* db, const char* name, fts5_extension_function fn, void* data,
                       void (*destroy)(void*)) {
  // FTS5 hands out its API through a pointer bound to this query.
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  rc = sqlite3_finalize(st);
  if (rc != SQLITE_OK) return rc;
  if (api == nullptr || api->iVersion < 2) return SQLITE_ERROR;
  return api->xCreateFunction(api, name, data, fn, destroy);
}

}  // namespace vandrel::util
