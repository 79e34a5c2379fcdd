// Thumbnails (128 pixels wide) of a 6000 × 4000 picture in every previewed format, of a PDF's
// first page and of a frame of a 1080p video, each beside Debian's vipsthumbnail making the
// same thumbnail (quality 75) of the same file where it can read it. The inputs are made once,
// from fixed seeds, in $VANDREL_BENCH_DATA (default ~/.cache/vandrel-bench). Each benchmark
// reports the peak resident size of a process making one such thumbnail: this program's, and
// vipsthumbnail's.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "preview/preview.h"
#include "preview/samples.h"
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

// A noisy photo from a fixed seed, so that decoding does the work a real photo needs.
std::string Jpeg() {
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
  return path;
}

// The input of a format, made once: `make` writes it to the path it is given.
std::string Input(const std::string& name,
                  const std::function<util::Status(const std::string&)>& make) {
  std::string path = DataDir() + "/" + name;
  if (std::filesystem::exists(path)) return path;
  std::fprintf(stderr, "making %s\n", path.c_str());
  std::string tmp = path + ".tmp";
  if (auto st = make(tmp); !st) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), st.error().message.c_str());
    std::abort();
  }
  std::filesystem::rename(tmp, path);
  return path;
}

struct Format {
  const char* name;       // benchmark suffix
  const char* extension;  // the object's extension
  std::function<std::string()> input;
  bool vipsthumbnail;  // whether vipsthumbnail reads it
};

std::vector<Format> Formats() {
  auto picture = [](const char* format) {
    return [format] {
      return Input(std::string("photo-6000x4000.") + format, [format](const std::string& p) {
        return preview::samples::WritePicture(p, 6000, 4000, format, 6000);
      });
    };
  };
  return {
      {"jpeg", "jpg", Jpeg, true},
      {"png", "png", picture("png"), true},
      {"webp", "webp", picture("webp"), true},
      {"gif", "gif", picture("gif"), true},
      {"tiff", "tif", picture("tif"), true},
      {"heic", "heic", picture("heic"), true},
      {"avif", "avif", picture("avif"), true},
      {"svg", "svg",
       [] {
         return Input("drawing-6000x4000.svg", [](const std::string& p) {
           return preview::samples::WriteSvg(p, 6000, 4000);
         });
       },
       true},
      {"pdf", "pdf",
       [] {
         // An A4 document of 10 pages whose first holds a 3000 × 2000 photo and text.
         return Input("document-10-pages.pdf", [](const std::string& p) {
           return preview::samples::WritePdf(p, 595, 842, 10, 3000, 2000);
         });
       },
       true},
      {"pdftext", "pdf",
       [] {
         // An A4 document of 10 pages of text, its first with a small picture.
         return Input("document-text-10-pages.pdf", [](const std::string& p) {
           return preview::samples::WritePdf(p, 595, 842, 10, 300, 200);
         });
       },
       true},
      {"video", "mp4",
       [] {
         // Ten seconds of 1080p H.264 at 30 frames a second, a key frame every two seconds.
         return Input("video-1080p-10s.mp4", [](const std::string& p) {
           return preview::samples::WriteVideo(p, "mp4", 1920, 1080, 300, 30);
         });
       },
       false},
  };
}

// Runs a command under GNU time and returns its peak resident size in MiB, or a negative
// number when it failed. Spawned directly, the child's figure would start from this process's
// peak: Linux carries the peak over an exec.
double RunForPeak(const std::vector<std::string>& command) {
  testing::TempDir dir;
  std::string report = dir.Sub("peak");
  std::vector<std::string> words = {"/usr/bin/time", "-f", "%M", "-o", report};
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  std::ifstream in(report);
  double kib = -1;
  in >> kib;
  return kib < 0 ? -1 : kib / 1024;
}

// This program, for runs of --once.
std::string self_path;

// In process, timed; the peak memory comes from one run in a process of its own (this program
// with --once), measured as vipsthumbnail's is: what making the inputs left in this process
// does not count.
void Thumbnail(benchmark::State& state, const Format& format) {
  std::string input = format.input();
  testing::TempDir dir;
  for (auto _ : state) {
    if (!preview::Thumbnail(format.extension, input, dir.Sub("thumb"))) {
      state.SkipWithError("failed");
      break;
    }
  }
  double peak = RunForPeak({self_path, "--once", format.extension, input, dir.Sub("once")});
  if (peak < 0) state.SkipWithError("a run of its own failed");
  state.counters["peak_MiB"] = peak;
}

// Runs vipsthumbnail on the input as a command; the largest peak resident size of its runs.
void Vipsthumbnail(benchmark::State& state, const Format& format) {
  std::string input = format.input();
  testing::TempDir dir;
  std::vector<std::string> command = {"/usr/bin/vipsthumbnail",       input, "--size", "128x", "-o",
                                      dir.Sub("thumb.jpg") + "[Q=75]"};
  double peak = 0;
  for (auto _ : state) {
    double run = RunForPeak(command);
    if (run < 0) {
      state.SkipWithError("vipsthumbnail failed (Debian package libvips-tools)");
      break;
    }
    peak = std::max(peak, run);
  }
  state.counters["peak_MiB"] = peak;
}

}  // namespace
}  // namespace vandrel

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // thumbnail_bench --once EXTENSION INPUT OUTPUT: one thumbnail, for its peak memory.
  if (argc == 5 && std::string(argv[1]) == "--once") {
    return vandrel::preview::Thumbnail(argv[2], argv[3], argv[4]) ? 0 : 1;
  }
  vandrel::self_path = std::filesystem::read_symlink("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  static const auto formats = vandrel::Formats();
  for (const auto& f : formats) {
    auto configure = [](benchmark::internal::Benchmark* b) {
      b->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->Repetitions(10)
          ->ReportAggregatesOnly(true)
          ->UseRealTime();
    };
    configure(benchmark::RegisterBenchmark((std::string("BM_Thumbnail_") + f.name).c_str(),
                                           vandrel::Thumbnail, f));
    if (f.vipsthumbnail) {
      configure(benchmark::RegisterBenchmark((std::string("BM_Vipsthumbnail_") + f.name).c_str(),
                                             vandrel::Vipsthumbnail, f));
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
