// Merging two tags into a third when 100,000 objects carry the merged tags.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "tag/tag.h"
#include "testing/testing.h"
#include "util/config.h"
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

void BM_MergeTwoTagsAt100kObjects(benchmark::State& state) {
  testing::TempDir dir;
  std::string prepared = dir.Sub("prepared.db");
  MakeStore(prepared);
  testing::UseTestStore(dir);
  std::string store = util::Path.Get().Database;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(prepared, store, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(store + "-wal");
    std::filesystem::remove(store + "-shm");
    util::Db db = *util::DbInit();
    state.ResumeTiming();
    auto answer = tag::JsonUpdate(db, R"({"id":1,"tagIdsMerge":[2,3]})");
    if (!answer) state.SkipWithError(answer.error().message.c_str());
  }
}
BENCHMARK(BM_MergeTwoTagsAt100kObjects)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
}  // namespace vandrel

BENCHMARK_MAIN();
