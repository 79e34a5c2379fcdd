// SQL functions every store connection has: the content search keeps its texts compressed
// (textData) and reads them through these in its view, its triggers and the upgrade.
#pragma once

struct sqlite3;

namespace vandrel::util {

// Registers textDeflate(text) -> blob (zlib stream; an empty text is an empty blob) and
// textInflate(blob) -> text (its inverse; a damaged stream is an SQL error) on db. Returns an
// SQLite result code.
int RegisterTextFunctions(sqlite3* db);

}  // namespace vandrel::util
