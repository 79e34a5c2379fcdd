// A small pool of connections to one store: a message takes one handle, uses it alone and gives
// it back, so that the next one finds the connection open, the schema read and its statements
// prepared.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/database.h"
#include "util/result.h"

namespace vandrel::util {

struct DbPoolOptions {
  // Idle connections kept open; one given back beyond them is closed. Busy connections are not
  // bounded here: there are never more than the server has threads for messages.
  size_t idle_max = 4;
};

class DbPool : public std::enable_shared_from_this<DbPool> {
 public:
  // A handle taken from the pool, given back when the lease goes.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Db& db() { return *db_; }

   private:
    friend class DbPool;
    Lease(std::shared_ptr<DbPool> pool, std::unique_ptr<Db> db)
        : pool_(std::move(pool)), db_(std::move(db)) {}
    std::shared_ptr<DbPool> pool_;
    std::unique_ptr<Db> db_;
  };

  static std::shared_ptr<DbPool> Make(std::string path, DbPoolOptions options = {});
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;
  ~DbPool();

  const std::string& path() const { return path_; }
  // An idle handle, or a new one (logged as opened) when none is idle.
  Lease Take();
  // Closes the idle connections; handles still taken are closed when given back. Used when the
  // store is let go.
  void Close();
  size_t idle();

 private:
  DbPool(std::string path, DbPoolOptions options) : path_(std::move(path)), options_(options) {}
  void Give(std::unique_ptr<Db> db);

  const std::string path_;
  const DbPoolOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Db>> idle_;  // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

}  // namespace vandrel::util
