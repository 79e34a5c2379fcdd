// Decoding of stored files in sandboxed worker processes: thumbnails and renderings come from
// `vandrel-decoder` workers, so no decoding library is loaded into the server. A worker that
// crashes, runs out of memory or time costs its job alone; the pool replaces it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "decoder/protocol.h"
#include "util/result.h"

namespace vandrel::decoder {

// Width of every thumbnail in pixels.
inline constexpr int kThumbnailWidth = 128;

// Whether a file with this extension (any case, without the dot) is looked at for a thumbnail;
// the worker's content check decides the rest. The previews' own list (pictures, PDF, videos)
// and the documents' (every format of HasTextExtension without ocr_pictures).
bool HasThumbnailExtension(std::string_view extension);
// Of those, the pictures', videos' and PDFs' (previewed from the file's own look); a document's
// thumbnail is made after its text is read, off an import's path.
bool HasPreviewExtension(std::string_view extension);

// An encoded picture and its MIME type ("image/jpeg" or "image/png").
struct Rendering {
  std::string data;
  std::string mime;
};

struct PoolOptions {
  // The worker executable; "" takes FindWorker's.
  std::string worker;
  // Workers at once; 0 takes as many as there are cores.
  int max_workers = 0;
  // Each worker's address space; 0 takes 1 GiB, or a quarter of the memory where that is less.
  uint64_t memory_bytes = 0;
  // Each worker's processor time over its life; a worker past half of it is replaced.
  int cpu_seconds = 120;
  // Wall-clock time of one job before its worker is killed.
  std::chrono::milliseconds job_time{60'000};
  // How long a new worker may take to start its libraries and confine itself.
  std::chrono::milliseconds start_time{30'000};
  // How long Stop waits for jobs in progress.
  std::chrono::milliseconds stop_grace{2'000};
  // Workers take the kinds only tests send.
  bool test_jobs = false;
  // With test_jobs: workers leave out a wall of their sandbox, so tests see the others hold.
  bool without_landlock = false;
  bool without_namespaces = false;
};

// The longest failure reason taken from a worker, in bytes.
inline constexpr size_t kMaxReasonBytes = 300;

// The most bytes a worker's reply to the job may hold: the result's bound (a thumbnail's, a
// rendering's of the side asked for, the text's max_bytes) and room for the fields and a message.
uint64_t MaxReplyBytes(const Job& job);

// Checks a worker's reply against the job it answers, as any input from outside: a result larger
// than asked for, a picture that is not PNG or JPEG by its bytes, a text that is not UTF-8 fail
// ("worker sent a reply that does not fit its job: …"). What passes is made safe to use: a
// picture's type is taken from its bytes, a text's is fixed, and a failure's message becomes one
// line of at most kMaxReasonBytes.
util::Status CheckReply(const Job& job, Reply& reply);

// The worker beside the running program, else in its ../lib/vandrel/ (as installed); the
// environment's VANDREL_DECODER names it for test programs that are built elsewhere.
util::Result<std::string> FindWorker();
util::Result<std::string> FindWorkerFrom(const std::string& exec_dir);

// Worker processes shared by every thread: started when a job finds none idle (up to the
// maximum), reused, and replaced after a death. Safe to use from several threads at once.
class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one job on the file open at input_fd. The decoder's own failure is a reply (status
  // kFailed or kRefused, its message in data); the worker's is an error that says why: "worker
  // killed by signal 11 (…)", "worker ran out of time (60 s)", "worker ran out of processor
  // time", "worker broke its sandbox", "worker exited with code N". A worker that cannot start,
  // cannot be sent the job, or is killed by Stop fails with the code kTransient.
  util::Result<Reply> Run(const Job& job, int input_fd);

  // Waits up to the stop grace for the jobs in progress, then kills every worker; their jobs
  // fail. Later jobs start new workers.
  void Stop();

  // For tests: the process ids of workers busy with a job, and of every live worker; the walls
  // of the last worker that started.
  std::vector<pid_t> BusyWorkers();
  int LiveWorkers();
  Confinement Walls();

  const PoolOptions& options() const { return options_; }

 private:
  struct Process;
  struct SpawnRequest;

  util::Result<std::unique_ptr<Process>> Acquire();
  // Logs once, at the first job, what the workers' confinement leaves open on this system.
  void WarnOfMissingWalls(uint8_t walls);
  void Release(std::unique_ptr<Process> process, bool keep);
  util::Result<std::unique_ptr<Process>> Spawn();
  void SpawnLoop(std::stop_token stop);

  PoolOptions options_;
  std::string worker_error_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Process>> idle_;
  std::vector<pid_t> busy_;
  int live_ = 0;
  uint64_t stops_ = 0;  // how many times Stop killed jobs in progress
  uint8_t walls_ = 0;   // the last started worker's
  std::once_flag warned_;

  // Workers are started from this one thread: the parent-death signal follows the thread that
  // started a process, and the threads asking for jobs come and go.
  std::mutex spawn_mu_;
  std::condition_variable_any spawn_cv_;
  std::vector<SpawnRequest*> spawn_requests_;
  std::jthread spawner_;
};

// The process's pool, made at first use with the options of the last ConfigurePool (else the
// defaults). Stopped by StopPool at a store switch and at quit.
void ConfigurePool(const PoolOptions& options);
Pool& ProcessPool();
void StopPool();

// The error with the code kTransient: not the content's fault, and the same work may pass later.
util::Error Transient(util::Error error);

// Every failure of a worker (not of the decoder in it) begins so: "worker killed by signal 11
// (Segmentation fault)", "worker ran out of time (60 s)", "worker did not start: …".
inline constexpr std::string_view kWorkerFailurePrefix = "worker ";

// Whether the failure is a worker's rather than the decoder's own message about the file.
bool IsWorkerFailure(const util::Error& error);

// Writes the thumbnail of src to dst (replaced whole, not waiting for the disk) when its
// extension and content are previewed; otherwise writes nothing and succeeds. The work is done
// by a worker; a failure carries the worker's reason, with the code kTooLarge for a picture
// beyond what may be decoded and kTransient where the content is not at fault (a file that
// cannot be read or written, a worker that cannot start or was stopped with the pool). The
// decoder's own failure is logged here, naming the file; a worker's (IsWorkerFailure) is left to
// the caller, which knows the object.
util::Status Thumbnail(const std::string& extension, const std::string& src,
                       const std::string& dst);

// The picture in src fitted into max_side × max_side, from a worker.
util::Result<Rendering> Render(const std::string& src, int max_side);

// What the content search asks of a file's text.
struct TextOptions {
  // Pictures are read by OCR too (PDF pages without a text layer always are).
  bool ocr_pictures = false;
  // Tesseract's languages, joined by '+'.
  std::string languages = "eng+deu";
  // Text kept per file; the rest is not indexed.
  size_t max_bytes = size_t{1} << 20;
};

// The text of a file, in UTF-8.
struct Text {
  std::string text;
  bool truncated = false;  // the file held more than max_bytes, or pages were skipped
  bool ocr = false;        // some of it was read by OCR
  // Runs of pages whose text could not be read (too large to draw for OCR, no OCR language
  // data), in page order; the reasons name no file. Each is for the caller to log under the
  // object's id.
  std::vector<SkippedPages> skipped;
  // Of a document with pages: where each page after the first begins, in bytes of text.
  std::vector<uint32_t> pages;
};

// Whether a file with this extension (any case, without the dot) is looked at for its text;
// pictures only with ocr_pictures. The extractors' own list.
bool HasTextExtension(std::string_view extension, bool ocr_pictures);

// The text of src from a worker; nullopt when its extension and content are no format that
// holds text (a picture without ocr_pictures, a .pdf that is no PDF). The content's own failure
// ("cannot read the text of 'SRC': the PDF is protected by a password", a worker's crash or
// time-out) is an error without a code; kTransient where the content is not at fault.
util::Result<std::optional<Text>> ExtractText(const std::string& extension, const std::string& src,
                                              const TextOptions& options);

}  // namespace vandrel::decoder
