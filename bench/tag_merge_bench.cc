// Merging two tags into a third when 100,000 objects carry the merged tags, with the store's
// retrieval index built and following the change as in the running server, beside the same
// change written as four plain SQL statements on the same store.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/config.h"
#include "app/database.h"
#include "index/index.h"
#include "tag/tag.h"
#include "testing/testing.h"
#include "util/database.h"

namespace vandrel {
namespace {

constexpr int kObjects = 100000;

// A store whose objects carry tag 2, tag 3 or both; some carry the target tag 1 already.
void MakeStore(const std::string& path) {
  std::filesystem::copy_file("templates/store.db", path,
                             std::filesystem::copy_options::overwrite_existing);
  util::Db db(path, util::ForeignKeys::kOn);
  std::string n = std::to_string(kObjects);
  auto st = db.ExecScript(
      "BEGIN;"
      "INSERT INTO tag (name) VALUES ('target'), ('two'), ('three');"
      "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " +
      n +
      ")"
      "INSERT INTO object "
      "(type,name,extension,size,hash,url,creationDate,changeDate,created,trashed)"
      " SELECT 'file', 'name' || i, 'txt', 1, '', '', i, i, 1, 0 FROM seq;"
      "INSERT INTO objectTag SELECT id, 2 FROM object WHERE id % 3 != 0;"
      "INSERT INTO objectTag SELECT id, 3 FROM object WHERE id % 2 = 0;"
      "INSERT INTO objectTag SELECT id, 1 FROM object WHERE id % 10 = 0;"
      "COMMIT;");
  if (!st) std::abort();
}

// The prepared store, made once, and the store every iteration starts from a fresh copy of.
struct Fixture {
  testing::TempDir dir;
  std::string prepared = dir.Sub("prepared.db");
  std::string store;
  Fixture() {
    MakeStore(prepared);
    testing::UseTestStore(dir);
    store = app::Path.Get().Database;
  }
  util::Db Fresh() {
    index::Unload();
    std::filesystem::copy_file(prepared, store, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(store + "-wal");
    std::filesystem::remove(store + "-shm");
    return *app::DbInit();
  }
  // Fresh, with the retrieval index of the store ready.
  util::Db Indexed() {
    util::Db db = Fresh();
    index::Load(store);
    if (!index::WaitUntilReady(store)) std::abort();
    return db;
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_MergeTwoTagsAt100kObjects(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    util::Db db = Shared().Indexed();
    state.ResumeTiming();
    auto answer = tag::JsonUpdate(db, R"({"id":1,"tagIdsMerge":[2,3]})");
    if (!answer) state.SkipWithError(answer.error().message.c_str());
  }
}

void BM_MergeTwoTagsPlainSql(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    util::Db db = Shared().Fresh();
    state.ResumeTiming();
    auto st = db.ExecScript(
        "BEGIN;"
        "INSERT OR IGNORE INTO objectTag (objectId, tagId) "
        "  SELECT objectId, 1 FROM objectTag WHERE tagId IN (2, 3);"
        "DELETE FROM objectTag WHERE tagId IN (2, 3);"
        "DELETE FROM tagPopular WHERE tagId IN (2, 3);"
        "DELETE FROM tag WHERE id IN (2, 3);"
        "COMMIT;");
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
}

BENCHMARK(BM_MergeTwoTagsAt100kObjects)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_MergeTwoTagsPlainSql)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace
}  // namespace vandrel

BENCHMARK_MAIN();
