// Build tool: writes the template store database from the SQL files given, in order.
// Usage: make_store_db OUTPUT SQL_FILE...
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "util/sql_words.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT SQL_FILE...\n", argv[0]);
    return 2;
  }
  std::string out = argv[1];
  // The scripts run on a temporary file beside OUTPUT, so a failing script leaves an existing
  // OUTPUT as it was.
  std::string tmp = out + ".tmp";
  // A leftover from an interrupted run would otherwise be opened, and the scripts would meet its
  // old tables.
  std::remove(tmp.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(tmp.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "cannot create %s: %s\n", tmp.c_str(), sqlite3_errmsg(db));
    // SQLite usually hands out a handle even when opening fails; it holds the message printed
    // above and still has to be closed.
    sqlite3_close(db);
    return 1;
  }
  // The text index names the program's tokenizer.
  int rc = vandrel::util::RegisterWordsTokenizer(db) == SQLITE_OK ? 0 : 1;
  for (int i = 2; i < argc && rc == 0; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      rc = 1;
      break;
    }
    std::stringstream sql;
    sql << in.rdbuf();
    char* err = nullptr;
    if (sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", argv[i], err != nullptr ? err : "error");
      sqlite3_free(err);
      rc = 1;
    }
  }
  // Closed before the rename, so the file gets its final name only once SQLite has finished with
  // it.
  if (sqlite3_close(db) != SQLITE_OK) rc = 1;
  if (rc == 0 && std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::perror("rename");
    rc = 1;
  }
  // Also reached when the rename fails, so no temporary file stays behind.
  if (rc != 0) std::remove(tmp.c_str());
  return rc;
}
