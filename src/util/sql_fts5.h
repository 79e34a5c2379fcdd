// Functions and tokenizers of our own for FTS5 tables, registered through FTS5's API of a
// connection.
#pragma once

#include <sqlite3.h>

namespace vandrel::util {

// Registers `fn` as the FTS5 function `name` on db, with `data` for it (xUserData) that the
// connection hands to `destroy` as it closes; on a failure the caller keeps `data`. Returns an
// SQLite result code.
int CreateFts5Function(sqlite3* db, const char* name, fts5_extension_function fn,
                       void* data = nullptr, void (*destroy)(void*) = nullptr);

// Registers `tokenizer` as the FTS5 tokenizer `name` on db, the same way.
int CreateFts5Tokenizer(sqlite3* db, const char* name, fts5_tokenizer tokenizer,
                        void* data = nullptr, void (*destroy)(void*) = nullptr);

}  // namespace vandrel::util
