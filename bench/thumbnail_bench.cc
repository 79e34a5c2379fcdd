// The preview of a 6000 × 4000 JPEG photo: time per preview; run under /usr/bin/time -v for the
// peak memory.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include "testing/testing.h"
#include "util/thumbnail.h"

namespace vandrel {
namespace {

// A noisy picture, so that decoding does the work a real photo needs.
void MakePhoto(const std::string& path) {
  VipsImage *noise = nullptr, *bytes = nullptr;
  if (vips_gaussnoise(&noise, 6000, 4000, "mean", 128.0, "sigma", 40.0, nullptr) != 0 ||
      vips_cast_uchar(noise, &bytes, nullptr) != 0) {
    std::abort();
  }
  VipsImage* bands[3] = {bytes, bytes, bytes};
  VipsImage* rgb = nullptr;
  if (vips_bandjoin(bands, &rgb, 3, nullptr) != 0 ||
      vips_jpegsave(rgb, path.c_str(), "Q", 90, nullptr) != 0) {
    std::abort();
  }
  g_object_unref(rgb);
  g_object_unref(bytes);
  g_object_unref(noise);
}

void BM_Thumbnail6000x4000Jpeg(benchmark::State& state) {
  testing::TempDir dir;
  std::string photo = dir.Sub("photo.jpg");
  MakePhoto(photo);
  for (auto _ : state) {
    if (!util::Thumbnail("jpg", photo, dir.Sub("thumb.jpg"))) state.SkipWithError("failed");
  }
}
BENCHMARK(BM_Thumbnail6000x4000Jpeg)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace vandrel

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
