// Text extraction through the decoder pool beside the command-line programs that do the same
// work, each with as many processes as cores on the same files: the text of PDFs beside
// pdftotext, OCR of page pictures beside tesseract. The files are made from a fixed seed in
// $VANDREL_BENCH_DATA/text (default ~/.cache/vandrel-bench) once and reused. Prints RESULT lines
// for bench/table.py.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decoder.h"
#include "extract/samples.h"

extern char** environ;

namespace {

using namespace vandrel;
using Clock = std::chrono::steady_clock;

constexpr int kPdfs = 40, kPagesPerPdf = 10, kOcrPages = 8, kRounds = 3;

std::string DataDir() {
  const char* env = std::getenv("VANDREL_BENCH_DATA");
  // An empty variable counts as unset, so the files then go under HOME, or under /tmp when HOME is
  // missing too.
  std::string base = env != nullptr && *env != '\0'
                         ? env
                         : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") +
                               "/.cache/vandrel-bench";
  return base + "/text";
}

// Words of a Zipf-like vocabulary, from a fixed seed.
std::string Words(std::mt19937& rng, int count) {
  // Built on the first call from a generator of its own, so the vocabulary does not depend on how
  // far the caller's rng has advanced. Lengths run from 3 to 10 letters, as r() % 8 gives 0 to 7.
  static const std::vector<std::string> vocabulary = [] {
    std::vector<std::string> v;
    std::mt19937 r(7);
    for (int i = 0; i < 5000; ++i) {
      std::string w;
      int len = 3 + static_cast<int>(r() % 8);
      for (int j = 0; j < len; ++j) w += static_cast<char>('a' + r() % 26);
      v.push_back(w);
    }
    return v;
  }();
  std::string out;
  for (int i = 0; i < count; ++i) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // Raising the vocabulary size to a uniform power makes low ranks far more frequent: with 5000
    // words, u = 0 gives rank 0, u = 0.5 gives 70.7 and so rank 69, and u near 1 gives a rank near
    // 4998. The power is at least 1, so the unsigned subtraction cannot wrap; the min below keeps
    // the index in range even if rounding reaches the top.
    auto rank = static_cast<size_t>(std::pow(vocabulary.size(), u)) - 1;
    if (!out.empty()) out += ' ';
    out += vocabulary[std::min(rank, vocabulary.size() - 1)];
  }
  return out;
}

// Real words for OCR, which reads a language's words better than random letters.
const char* kSentences[] = {
    "The insurance company confirms the damage to the roof after the storm.",
    "Please pay the invoice within thirty days to the account named below.",
    "Die Versicherung bestätigt den Schaden am Dach nach dem Sturm.",
    "Bitte überweisen Sie den Betrag innerhalb von dreißig Tagen.",
    "Meeting notes: budget, schedule and the new office in the north wing.",
};

struct Files {
  std::vector<std::string> pdfs, pages;
};

util::Result<Files> MakeFiles() {
  std::string dir = DataDir();
  std::filesystem::create_directories(dir);
  Files files;
  std::mt19937 rng(42);
  for (int i = 0; i < kPdfs; ++i) {
    std::string path = fmt::format("{}/doc{:02}.pdf", dir, i);
    std::vector<std::string> pages;
    // The words are drawn even when the PDF already exists. Skipping them would shift the shared
    // rng, and a single missing file would be remade with different text than in a full run.
    for (int p = 0; p < kPagesPerPdf; ++p) pages.push_back(Words(rng, 450));
    if (!std::filesystem::exists(path)) VANDREL_TRY(extract::samples::WriteTextPdf(path, pages));
    files.pdfs.push_back(path);
  }
  for (int i = 0; i < kOcrPages; ++i) {
    std::string path = fmt::format("{}/page{:02}.png", dir, i);
    std::vector<std::string> lines;
    // Each page starts one sentence later and wraps around: page 0 takes sentences 0, 1, 2, 3, 4,
    // 0 and page 7 takes 2, 3, 4, 0, 1, 2. Pages 5 to 7 therefore repeat the texts of pages 0 to
    // 2.
    for (int l = 0; l < 6; ++l) lines.push_back(kSentences[(i + l) % std::size(kSentences)]);
    if (!std::filesystem::exists(path))
      VANDREL_TRY(extract::samples::WriteTextPicture(path, lines));
    files.pages.push_back(path);
  }
  return files;
}

// hardware_concurrency may return 0 when the number is unknown; at least one thread is needed for
// any work to run.
int Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs work(i) for every i on `threads` threads; false when any failed.
bool Parallel(size_t count, int threads, const std::function<bool(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic increment hands each index to exactly one thread, so a slow file holds up only
      // its own thread. A failure is recorded but does not stop the remaining indexes.
      for (size_t i; (i = next++) < count;) {
        if (!work(i)) ok = false;
      }
    });
  }
  // The threads use next, ok and work by reference, so they must end before this function returns.
  for (auto& t : pool) t.join();
  return ok;
}

// Takes the words by value because args points into their buffers, which must stay unmoved until
// the spawn returns.
bool Run(std::vector<std::string> words) {
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both programs are told to write their text to standard output, where it would mix with the
  // RESULT lines.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait; it is then repeated so that the child is still reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The median of kRounds wall-clock runs, in milliseconds; negative when a run failed.
double Median(const std::function<bool()>& round) {
  std::vector<double> ms;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    // One failed round ends the measurement, and -1 cannot be mistaken for a duration.
    if (!round()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void Result(const std::string& name, double median, const std::string& reference,
            double reference_median) {
  // Doubled braces are fmt's escape for literal ones. The names go in unescaped, so they must hold
  // no quotes or backslashes.
  fmt::print(
      "RESULT {{\"name\": \"{}\", \"median\": {:.1f}, \"unit\": \"ms\", \"reference\": \"{}\", "
      "\"reference_median\": {:.1f}, \"better\": \"lower\"}}\n",
      name, median, reference, reference_median);
  // Piped output is buffered in full; flushing hands over each result before the next long
  // measurement.
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto files = MakeFiles();
  if (!files) {
    fmt::print(stderr, "cannot make the files: {}\n", files.error().message);
    return 1;
  }
  int cores = Cores();
  // Tesseract's program gets the worker's setting: one thread each, a process per core.
  ::setenv("OMP_THREAD_LIMIT", "1", 1);

  decoder::PoolOptions options;
  options.max_workers = cores;
  decoder::Pool pool(options);
  auto extract = [&](const std::string& path, const char* ext, bool ocr) {
    // The descriptor stays open until pool.Run has returned, and is closed before the reply is
    // judged, so no path leaks it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    decoder::Job job(decoder::JobKind::kText, 0, ext, path);
    job.ocr_pictures = ocr;
    job.languages = "eng+deu";
    auto reply = pool.Run(job, fd);
    ::close(fd);
    // An empty text counts as a failure too, since every input holds words.
    if (!reply || reply->status != decoder::ReplyStatus::kDone || reply->data.empty()) {
      fmt::print(stderr, "{}: {}\n", path, reply ? reply->data : reply.error().message);
      return false;
    }
    return true;
  };
  const auto& pdfs = files->pdfs;
  const auto& pages = files->pages;

  // The workers are started (and OCR's language data loaded) before the clock runs, as a
  // running server has them.
  Parallel(static_cast<size_t>(cores), cores,
           [&](size_t i) { return extract(pages[i % pages.size()], "png", true); });

  double pool_pdf = Median([&] {
    return Parallel(pdfs.size(), cores, [&](size_t i) { return extract(pdfs[i], "pdf", false); });
  });
  // Every file costs a new process here, so the reference time includes program start, which the
  // pool's workers have already paid.
  double pdftotext = Median([&] {
    return Parallel(pdfs.size(), cores, [&](size_t i) {
      return Run({"pdftotext", "-q", pdfs[i], "-"});
    });
  });
  Result(fmt::format("text of {} PDFs of {} pages, pool of {} workers", kPdfs, kPagesPerPdf, cores),
         pool_pdf, fmt::format("pdftotext, {} processes", cores), pdftotext);

  double pool_ocr = Median([&] {
    return Parallel(pages.size(), cores, [&](size_t i) { return extract(pages[i], "png", true); });
  });
  double tesseract = Median([&] {
    return Parallel(pages.size(), cores, [&](size_t i) {
      return Run({"tesseract", pages[i], "-", "-l", "eng+deu", "--dpi", "300"});
    });
  });
  Result(fmt::format("OCR of {} page pictures (eng+deu), pool of {} workers", kOcrPages, cores),
         pool_ocr, fmt::format("tesseract, {} processes", cores), tesseract);
  // Checked only after both results are printed, so a failed measurement appears as -1.0 and the
  // other figures are kept.
  if (pool_pdf < 0 || pdftotext < 0 || pool_ocr < 0 || tesseract < 0) return 1;
  return 0;
}
