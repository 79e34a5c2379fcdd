// The preview of a 6000 × 4000 JPEG photo, beside Debian's vipsthumbnail making the same preview
// (128 pixels wide, quality 75) of the same file. The photo is made once, deterministically, in
// $VANDREL_BENCH_DATA (default ~/.cache/vandrel-bench). Each benchmark reports the peak resident
// size while it ran: its own process's, and vipsthumbnail's.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "preview/preview.h"
#include "testing/testing.h"

namespace vandrel {
namespace {

std::string DataDir() {
  const char* env = std::getenv("VANDREL_BENCH_DATA");
  std::string dir = env != nullptr && *env != '\0'
                        ? env
                        : std::string(std::getenv("HOME")) + "/.cache/vandrel-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

// A noisy picture from a fixed seed, so that decoding does the work a real photo needs.
std::string Photo() {
  std::string path = DataDir() + "/photo-6000x4000.jpg";
  if (std::filesystem::exists(path)) return path;
  VipsImage *noise = nullptr, *bytes = nullptr;
  if (vips_gaussnoise(&noise, 6000, 4000, "mean", 128.0, "sigma", 40.0, "seed", 6000, nullptr) !=
          0 ||
      vips_cast_uchar(noise, &bytes, nullptr) != 0) {
    std::abort();
  }
  VipsImage* bands[3] = {bytes, bytes, bytes};
  VipsImage* rgb = nullptr;
  std::string tmp = path + ".tmp.jpg";
  if (vips_bandjoin(bands, &rgb, 3, nullptr) != 0 ||
      vips_jpegsave(rgb, tmp.c_str(), "Q", 90, nullptr) != 0) {
    std::abort();
  }
  g_object_unref(rgb);
  g_object_unref(bytes);
  g_object_unref(noise);
  std::filesystem::rename(tmp, path);
  malloc_trim(0);  // the peak the benchmarks report starts from a process without the picture
  return path;
}

// The peak resident size starts again from the current one (Linux's clear_refs).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double PeakMiB(int who) {
  if (who == RUSAGE_SELF) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
    }
  }
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

void BM_Thumbnail6000x4000Jpeg(benchmark::State& state) {
  std::string photo = Photo();
  testing::TempDir dir;
  ResetPeak();
  for (auto _ : state) {
    if (!preview::Thumbnail("jpg", photo, dir.Sub("thumb.jpg"))) state.SkipWithError("failed");
  }
  state.counters["peak_MiB"] = PeakMiB(RUSAGE_SELF);
}

void BM_VipsthumbnailCommand(benchmark::State& state) {
  std::string photo = Photo();
  testing::TempDir dir;
  std::string cmd =
      "vipsthumbnail '" + photo + "' --size 128x -o '" + dir.Sub("thumb.jpg") + "[Q=75]'";
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
      state.SkipWithError("vipsthumbnail failed (Debian package libvips-tools)");
      break;
    }
  }
  state.counters["peak_MiB"] = PeakMiB(RUSAGE_CHILDREN);
}

BENCHMARK(BM_Thumbnail6000x4000Jpeg)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_VipsthumbnailCommand)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace
}  // namespace vandrel

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
