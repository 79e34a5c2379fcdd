// The cost of decoding in worker processes: thumbnails of 10,000 small PNGs (64 × 64, distinct,
// made once from fixed seeds in $VANDREL_BENCH_DATA, default ~/.cache/vandrel-bench) made by as
// many threads as cores, once through the decoder's pool (as many workers as cores) and once in
// this process by the same library calls the workers make, at the workers' priority (nice 10),
// so that on a busy machine the two differ by the process boundary alone. Each reports files a
// second.
// --make-data makes the inputs and ends.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vips/vips.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decoder.h"
#include "preview/preview.h"
#include "preview/samples.h"
#include "testing/testing.h"

namespace vandrel {
namespace {

constexpr int kFiles = 10'000;
constexpr int kWorkerNice = 10;

std::vector<std::string> SmallPngs() {
  const char* env = std::getenv("VANDREL_BENCH_DATA");
  std::string base = env != nullptr && *env != '\0'
                         ? env
                         : std::string(std::getenv("HOME")) + "/.cache/vandrel-bench";
  std::filesystem::path dir = std::filesystem::path(base) / "png-64-10000";
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back(dir / ("small" + std::to_string(i) + ".png"));
  if (std::filesystem::exists(dir)) return paths;
  std::filesystem::path tmp = dir.string() + ".tmp";
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  for (int i = 0; i < kFiles; ++i) {
    std::string path = tmp / std::filesystem::path(paths[i]).filename();
    if (!preview::samples::WritePicture(path, 64, 64, "png", 1000 + i)) std::abort();
  }
  std::filesystem::rename(tmp, dir);
  return paths;
}

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Every file thumbnailed once by as many threads as cores, each taking the next file.
bool ThumbnailAll(const std::vector<std::string>& files, int nice,
                  const std::function<bool(const std::string&, const std::string&)>& make) {
  testing::TempDir out;
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::jthread> threads;
  for (unsigned t = 0; t < Cores(); ++t) {
    threads.emplace_back([&, t] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
      std::string dst = out.Sub("thumb" + std::to_string(t));
      for (size_t i = next++; i < files.size(); i = next++) {
        if (!make(files[i], dst)) ok = false;
      }
    });
  }
  threads.clear();
  return ok;
}

void Run(benchmark::State& state, int nice,
         const std::function<bool(const std::string&, const std::string&)>& make) {
  auto files = SmallPngs();
  for (auto _ : state) {
    if (!ThumbnailAll(files, nice, make)) {
      state.SkipWithError("a thumbnail failed");
      break;
    }
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files.size()), benchmark::Counter::kIsRate);
}

void BM_SmallPngThroughWorkers(benchmark::State& state) {
  Run(state, 0, [](const std::string& src, const std::string& dst) {
    return static_cast<bool>(decoder::Thumbnail("png", src, dst));
  });
  decoder::StopPool();
}

void BM_SmallPngInProcess(benchmark::State& state) {
  Run(state, kWorkerNice, [](const std::string& src, const std::string& dst) {
    return static_cast<bool>(preview::Thumbnail("png", src, dst));
  });
}

}  // namespace
}  // namespace vandrel

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // decoder_bench --make-data: only the inputs, for the import benchmark.
  if (argc == 2 && std::string(argv[1]) == "--make-data") {
    vandrel::SmallPngs();
    return 0;
  }
  // The worker is built beside the program's directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  ::setenv("VANDREL_DECODER", (exe.parent_path().parent_path() / "vandrel-decoder").c_str(), 0);
  vandrel::decoder::PoolOptions options;
  options.max_workers = static_cast<int>(vandrel::Cores());
  vandrel::decoder::ConfigurePool(options);
  benchmark::Initialize(&argc, argv);
  for (auto* b : {benchmark::RegisterBenchmark("BM_SmallPngThroughWorkers",
                                               vandrel::BM_SmallPngThroughWorkers),
                  benchmark::RegisterBenchmark("BM_SmallPngInProcess",
                                               vandrel::BM_SmallPngInProcess)}) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
