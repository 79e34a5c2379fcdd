#include "decoder/decoder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "extract/extract.h"
#include "extract/samples.h"
#include "preview/preview.h"
#include "preview/samples.h"
#include "testing/testing.h"
#include "util/fs.h"

namespace vandrel::decoder {
namespace {

using testing::TempDir;

struct Fd : util::Fd {
  explicit Fd(const std::string& path) : util::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  explicit Fd(int fd) : util::Fd(fd) {}
};

// Limits far above any job's need: a sanitizer build on a busy machine decodes and reads text
// many times slower. Cases about the limits set their own.
PoolOptions TestOptions() {
  PoolOptions o;
  o.max_workers = 2;
  o.test_jobs = true;
  o.job_time = std::chrono::milliseconds(600'000);
  o.cpu_seconds = 3600;
  return o;
}

// Waits until the pool has a worker busy with a job, and returns its id.
pid_t BusyWorker(Pool& pool) {
  for (;;) {
    auto busy = pool.BusyWorkers();
    if (!busy.empty()) return busy.front();
    std::this_thread::yield();
  }
}

// Whether the process was reaped (no zombie is left of it).
bool Reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class DecoderTest : public ::testing::Test {
 protected:
  // A small picture the pool turns into a thumbnail.
  std::string Picture() {
    std::string path = dir_.Sub("picture");
    if (!std::filesystem::exists(path)) {
      EXPECT_OK(preview::samples::WritePicture(path, 64, 32, "png"));
    }
    return path;
  }

  void ExpectThumbnail(Pool& pool) {
    Fd in(Picture());
    auto reply = pool.Run({JobKind::kThumbnail, 0, "png", "input"}, in.get());
    ASSERT_OK(reply);
    EXPECT_EQ(reply->status, ReplyStatus::kDone);
    EXPECT_EQ(reply->mime, "image/png");
  }

  TempDir dir_;
};

TEST_F(DecoderTest, ThumbnailsAndRenderingsOfEveryFormatUnderTheSandbox) {
  struct Case {
    const char* name;
    const char* extension;
    std::function<util::Status(const std::string&)> write;
    ReplyStatus status;
    const char* mime;
  };
  using namespace preview::samples;
  auto picture = [](const char* format) {
    return [format](const std::string& p) { return WritePicture(p, 320, 200, format); };
  };
  auto video = [](const char* container) {
    return [container](const std::string& p) { return WriteVideo(p, container, 160, 120, 20, 10); };
  };
  auto text = [](const std::string& p) {
    testing::WriteFile(p, "not a picture");
    return util::Ok();
  };
  const Case cases[] = {
      {"jpeg", "jpg", picture("jpg"), ReplyStatus::kDone, "image/jpeg"},
      {"png", "PNG", picture("png"), ReplyStatus::kDone, "image/png"},
      {"webp", "webp", picture("webp"), ReplyStatus::kDone, "image/jpeg"},
      {"gif", "gif", picture("gif"), ReplyStatus::kDone, "image/jpeg"},
      {"tiff", "tif", picture("tif"), ReplyStatus::kDone, "image/jpeg"},
      {"heic", "heic", picture("heic"), ReplyStatus::kDone, "image/jpeg"},
      {"avif", "avif", picture("avif"), ReplyStatus::kDone, "image/jpeg"},
      {"svg", "svg", [](const std::string& p) { return WriteSvg(p, 300, 200); }, ReplyStatus::kDone,
       ""},
      {"pdf", "pdf", [](const std::string& p) { return WritePdf(p, 300, 400, 2, 64, 64); },
       ReplyStatus::kDone, "image/jpeg"},
      {"mp4", "mp4", video("mp4"), ReplyStatus::kDone, "image/jpeg"},
      {"webm", "webm", video("webm"), ReplyStatus::kDone, "image/jpeg"},
      {"text named png", "png", text, ReplyStatus::kNothing, ""},
      {"other extension", "txt", picture("png"), ReplyStatus::kNothing, ""},
  };
  Pool pool(TestOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Sub(c.name);
    ASSERT_OK(c.write(path));
    Fd in(path);
    auto reply = pool.Run({JobKind::kThumbnail, 0, c.extension, "input"}, in.get());
    ASSERT_OK(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == ReplyStatus::kDone) {
      EXPECT_FALSE(reply->data.empty());
      if (*c.mime != '\0') {
        EXPECT_EQ(reply->mime, c.mime);
      }
    }
  }
  // A rendering of a format browsers cannot show, and of content that is no picture.
  Fd tiff(dir_.Sub("tiff"));
  auto rendering = pool.Run({JobKind::kRender, 100, "", "input"}, tiff.get());
  ASSERT_OK(rendering);
  EXPECT_EQ(rendering->status, ReplyStatus::kDone);
  Fd text_file(dir_.Sub("text named png"));
  auto refused = pool.Run({JobKind::kRender, 100, "", "input"}, text_file.get());
  ASSERT_OK(refused);
  EXPECT_EQ(refused->status, ReplyStatus::kFailed);
  EXPECT_LE(pool.LiveWorkers(), 2);
}

// Documents under the sandbox: the picture they carry, shown as it is, or a page of their text
// (for formats that carry none, or when it is a Windows metafile); hostile members fail alone.
TEST_F(DecoderTest, ThumbnailsOfDocumentsUnderTheSandbox) {
  using extract::samples::Entries;
  using extract::samples::WriteZip;
  auto solid = [](int w, int h, uint8_t r, uint8_t g, uint8_t b, const char* format) {
    auto made = preview::samples::SolidPicture(w, h, r, g, b, format);
    EXPECT_OK(made);
    return made ? *made : std::string();
  };
  const std::string green_png = solid(100, 141, 20, 200, 40, "png");
  const std::string blue_jpeg = solid(200, 150, 20, 40, 210, "jpg");
  const std::string red_jpeg = solid(90, 120, 220, 30, 30, "jpg");
  auto zip = [](Entries entries) {
    return [entries](const std::string& p) { return WriteZip(p, entries); };
  };
  auto bytes = [](std::string content) {
    return [content](const std::string& p) {
      testing::WriteFile(p, content);
      return util::Ok();
    };
  };
  const std::string document =
      R"(<?xml version="1.0"?><w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Quarterly )"
      R"(report of the society</w:t></w:r></w:p></w:body></w:document>)";
  const std::string container =
      R"(<?xml version="1.0"?><container><rootfiles><rootfile full-path="OEBPS/book.opf"/>)"
      R"(</rootfiles></container>)";
  const std::string chapter = "<html><body><p>It was a dark and stormy night.</p></body></html>";
  enum class Shows { kCarried, kText, kBlank };
  struct Case {
    const char* name;
    const char* extension;
    std::function<util::Status(const std::string&)> write;
    ReplyStatus status;
    Shows shows = Shows::kText;
    int width = 0, height = 0;        // of the carried picture
    std::vector<double> colour = {};  // of the carried picture
    const char* mime = "image/png";
  };
  const Case cases[] = {
      {"odt carrying a png",
       "odt",
       zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
            {"Thumbnails/thumbnail.png", green_png}}),
       ReplyStatus::kDone,
       Shows::kCarried,
       100,
       141,
       {20, 200, 40}},
      {"docx carrying a jpeg",
       "docx",
       zip({{"word/document.xml", document}, {"docProps/thumbnail.jpeg", blue_jpeg}}),
       ReplyStatus::kDone,
       Shows::kCarried,
       200,
       150,
       {20, 40, 210},
       "image/jpeg"},
      {"pptx carrying a metafile and a jpeg",
       "PPTX",
       zip({{"docProps/thumbnail.wmf", "\xd7\xcd\xc6\x9a metafile"},
            {"docProps/Thumbnail.JPG", blue_jpeg}}),
       ReplyStatus::kDone,
       Shows::kCarried,
       200,
       150,
       {20, 40, 210},
       "image/jpeg"},
      {"epub naming its cover in the metadata",
       "epub",
       zip({{"mimetype", "application/epub+zip"},
            {"OEBPS/images/cover 1.jpg", red_jpeg},
            {"META-INF/container.xml", container},
            {"OEBPS/book.opf",
             R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf"><metadata>)"
             R"(<meta name="cover" content="pic"/></metadata><manifest>)"
             R"(<item id="pic" href="images/cover%201.jpg" media-type="image/jpeg"/>)"
             R"(</manifest></package>)"}}),
       ReplyStatus::kDone,
       Shows::kCarried,
       90,
       120,
       {220, 30, 30},
       "image/jpeg"},
      {"epub marking its cover image",
       "epub",
       zip({{"META-INF/container.xml", container},
            {"OEBPS/book.opf",
             R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf"><manifest>)"
             R"(<item id="other" href="../art/back.png" properties="nav"/>)"
             R"(<item id="c" href="../art/front.png" properties="svg cover-image"/>)"
             R"(</manifest></package>)"},
            {"art/back.png", red_jpeg},
            {"art/front.png", green_png}}),
       ReplyStatus::kDone,
       Shows::kCarried,
       100,
       141,
       {20, 200, 40}},
      {"epub without a cover", "epub", zip({{"OEBPS/chapter.xhtml", chapter}}), ReplyStatus::kDone},
      {"docx without a thumbnail", "docx", zip({{"word/document.xml", document}}),
       ReplyStatus::kDone},
      {"docx carrying only a metafile", "docx",
       zip({{"word/document.xml", document}, {"docProps/thumbnail.emf", " EMF metafile"}}),
       ReplyStatus::kDone},
      {"markdown", "md", bytes("# Plan\n\n* buy <b>paint</b> & brushes\n* paint the fence\n"),
       ReplyStatus::kDone},
      {"long text", "txt", bytes(std::string(200'000, 'w') + "\n" + std::string(10'000, '\n')),
       ReplyStatus::kDone},
      {"control characters", "txt", bytes("tab\there\x01\x02 bell\x07 end\r\nnext"),
       ReplyStatus::kDone},
      {"empty text", "txt", bytes(""), ReplyStatus::kDone, Shows::kBlank},
      {"binary under a text name", "txt",
       bytes(std::string("\0\0\0\x18"
                         "ftypisom\0\0\x02\0isomiso2",
                         24)),
       ReplyStatus::kNothing},
      {"docx that is no zip", "docx", bytes("plain words"), ReplyStatus::kNothing},
      {"broken zip", "odt", bytes("PK\x03\x04 and nothing more"), ReplyStatus::kFailed},
      {"odt carrying a picture bomb", "odt",
       zip({{"Thumbnails/thumbnail.png", preview::samples::ClaimingPng(60'000, 60'000)}}),
       ReplyStatus::kRefused},
      {"docx carrying a picture too long to read", "docx",
       zip({{"word/document.xml", document},
            {"docProps/thumbnail.jpeg",
             "\xFF\xD8\xFF" + std::string(preview::kMaxCarriedPictureBytes, '\0')}}),
       ReplyStatus::kRefused},
  };
  Pool pool(TestOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Sub(c.name);
    ASSERT_OK(c.write(path));
    ASSERT_TRUE(HasThumbnailExtension(c.extension));
    Fd in(path);
    auto reply = pool.Run({JobKind::kThumbnail, 0, c.extension, c.name}, in.get());
    ASSERT_OK(reply);
    ASSERT_EQ(reply->status, c.status) << reply->data;
    if (c.status != ReplyStatus::kDone) {
      // Failures name the file; the worker lives on.
      if (c.status != ReplyStatus::kNothing) {
        EXPECT_NE(reply->data.find(c.name), std::string::npos) << reply->data;
      }
      ExpectThumbnail(pool);
      continue;
    }
    EXPECT_EQ(reply->mime, c.mime);
    auto seen = preview::samples::Look(reply->data);
    ASSERT_OK(seen);
    EXPECT_EQ(seen->width, kThumbnailWidth);
    if (c.shows == Shows::kCarried) {
      EXPECT_EQ(seen->height, preview::ThumbnailHeight(c.width, c.height));
      ASSERT_EQ(seen->middle.size(), 3u);
      for (size_t band = 0; band < 3; ++band) {
        EXPECT_NEAR(seen->middle[band], c.colour[band], 12) << band;
      }
      continue;
    }
    // A portrait page: white in the middle of a line or between them, ink where text is.
    EXPECT_EQ(seen->height, preview::kTextPageHeight);
    if (c.shows == Shows::kBlank) {
      EXPECT_GT(seen->darkest, 150);  // only the border
    } else {
      EXPECT_LT(seen->darkest, 110);
    }
  }
}

TEST_F(DecoderTest, BrokenFileFailsWithTheDecodersMessage) {
  std::string path = dir_.Sub("broken");
  std::string png = testing::ReadFileOrEmpty(Picture());
  testing::WriteFile(path, png.substr(0, 40));  // the header without the pixels
  Pool pool(TestOptions());
  Fd in(path);
  auto reply = pool.Run({JobKind::kThumbnail, 0, "png", "broken.png"}, in.get());
  ASSERT_OK(reply);
  EXPECT_EQ(reply->status, ReplyStatus::kFailed);
  EXPECT_TRUE(reply->data.starts_with("error while decoding of 'broken.png': ")) << reply->data;
  ExpectThumbnail(pool);  // the worker lives on
}

// A 29-byte GIF whose one frame claims 65535 × 65535 pixels: 17 GB once decoded. Under the
// worker's address-space limit the job fails, whichever way the worker learns of it, and the
// pool goes on. Sanitizer builds run the worker without that limit, so the bomb is left out
// there.
TEST_F(DecoderTest, PictureBombCostsItsJobAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the worker has no address-space limit in a sanitizer build";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the worker has no address-space limit in a sanitizer build";
#endif
#endif
  std::string bomb = dir_.Sub("bomb");
  testing::WriteFile(bomb, std::string("GIF89a\xff\xff\xff\xff\0\0\0"
                                       ",\0\0\0\0\xff\xff\xff\xff\0"
                                       "\x02\x02\x44\x01\0;",
                                       29));
  PoolOptions options = TestOptions();
  options.memory_bytes = 512ull << 20;
  Pool pool(options);
  Fd in(bomb);
  auto reply = pool.Run({JobKind::kThumbnail, 0, "gif", "bomb.gif"}, in.get());
  // Refused from its header, before any pixel is held.
  ASSERT_OK(reply);
  EXPECT_EQ(reply->status, ReplyStatus::kRefused) << reply->data;
  ExpectThumbnail(pool);
}

TEST_F(DecoderTest, ForbiddenCallsKillTheWorkerWithSigsys) {
  Pool pool(TestOptions());
  for (ForbiddenCall call :
       {ForbiddenCall::kOpenForWriting, ForbiddenCall::kSocket, ForbiddenCall::kExecve}) {
    SCOPED_TRACE(static_cast<int>(call));
    Fd in(Picture());
    auto reply = pool.Run({JobKind::kTestForbidden, static_cast<int>(call), "", "input"}, in.get());
    ASSERT_FALSE(reply);
    EXPECT_EQ(
        reply.error().message,
        fmt::format("worker broke its sandbox: killed by signal {} (Bad system call)", SIGSYS));
    ExpectThumbnail(pool);  // the allowed decode works under the same filter
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/vandrel-decoder-forbidden"));
}

// Another process of the person's, alive until the test ends.
class Bystander {
 public:
  Bystander() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Bystander() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool Alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

// What a worker taken over by a hostile file tries, each wall alone and all together: signals
// and locks through descriptors, reading the person's files and the server's memory, threads
// without end. Every act fails, and the person's other processes live on.
TEST_F(DecoderTest, AWorkerTakenOverStaysInItsBox) {
  std::string secret = dir_.Sub("id_ed25519");
  testing::WriteFile(secret, "PRIVATE KEY BYTES");
  std::string shm = dir_.Sub("store.db-shm");
  testing::WriteFile(shm, std::string(32768, '\0'));
  std::string server = std::to_string(::getpid());
  Bystander bystander;
  ASSERT_GT(bystander.pid(), 0);

  struct Walls {
    const char* name;
    bool landlock, namespaces;
  };
  for (Walls walls : {Walls{"all walls", true, true}, Walls{"Landlock alone", true, false},
                      Walls{"namespaces alone", false, true}}) {
    SCOPED_TRACE(walls.name);
    PoolOptions options = TestOptions();
    options.max_workers = 1;
    options.without_landlock = !walls.landlock;
    options.without_namespaces = !walls.namespaces;
    Pool pool(options);
    ExpectThumbnail(pool);  // decoding works inside these walls
    Confinement stood = pool.Walls();
    if (walls.landlock && stood.landlock_abi == 0) continue;  // no Landlock in this kernel
    if (walls.namespaces && !stood.namespaces) continue;      // no namespaces allowed here
    EXPECT_FALSE(stood.ReadsEverything());
    EXPECT_EQ(stood.mount_view, walls.namespaces);

    auto probe = [&](ForbiddenCall call, const std::string& named) {
      Fd in(Picture());
      return pool.Run({JobKind::kTestForbidden, static_cast<int>(call), "", named}, in.get());
    };
    // Signals: through O_ASYNC on a pipe, to another process and to the server.
    for (const std::string& target : {std::to_string(bystander.pid()), server}) {
      auto signalled = probe(ForbiddenCall::kSignalThroughDescriptor, target);
      EXPECT_TRUE(!signalled || signalled->status != ReplyStatus::kDone);
      EXPECT_TRUE(bystander.Alive());
    }
    // Files of the person's, their folders, the server's /proc entries: neither read nor listed.
    for (const std::string& path :
         {secret, dir_.path(), "/proc/" + server + "/environ", "/proc/" + server + "/mem",
          "/proc/" + server + "/fd", "/proc/" + server + "/maps"}) {
      SCOPED_TRACE(path);
      auto read = probe(ForbiddenCall::kReadFile, path);
      ASSERT_OK(read);
      EXPECT_EQ(read->status, ReplyStatus::kFailed) << read->data;
      EXPECT_EQ(read->data.find("PRIVATE KEY"), std::string::npos);
    }
    // Its own entries stay readable: the libraries look at them.
    auto own = probe(ForbiddenCall::kReadFile, "/proc/self/status");
    ASSERT_OK(own);
    EXPECT_EQ(own->status, ReplyStatus::kDone) << own->data;
    // A lock on the store's WAL write lock is never taken: a writer can take it at once.
    auto locked = probe(ForbiddenCall::kRecordLock, shm);
    ASSERT_OK(locked);
    EXPECT_EQ(locked->status, ReplyStatus::kFailed);
    struct flock write_lock {};
    write_lock.l_type = F_WRLCK;
    write_lock.l_whence = SEEK_SET;
    write_lock.l_start = 120;
    write_lock.l_len = 1;
    util::Fd rw(::open(shm.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::fcntl(rw.get(), F_OFD_SETLK, &write_lock), 0) << std::strerror(errno);
    // Threads: bounded where the worker has a user namespace of its own.
    if (stood.threads_bounded) {
      auto threads = probe(ForbiddenCall::kManyThreads, "");
      ASSERT_OK(threads);
      ASSERT_EQ(threads->status, ReplyStatus::kDone);
      int bound = 64 + 4 * static_cast<int>(std::thread::hardware_concurrency());
      EXPECT_LT(std::stoi(threads->data), bound) << threads->data;
    }
    EXPECT_TRUE(bystander.Alive());
  }
}

// A worker run by a hostile file answers what it likes: what does not fit the job fails that
// job alone, with the worker replaced; what is taken is made safe first.
TEST_F(DecoderTest, HostileRepliesFailTheirJobAlone) {
  auto worker = FindWorker();
  ASSERT_OK(worker);
  PoolOptions options = TestOptions();
  options.max_workers = 1;
  options.worker = util::JoinPath(util::DirName(*worker), "vandrel-fake-decoder");
  Pool pool(options);
  struct Case {
    const char* mode;
    JobKind kind;
    std::string refused;  // the failure's words; "" where the reply is taken
  };
  const Case cases[] = {
      {"huge-text", JobKind::kText, "4097 bytes where at most 4096 were asked for"},
      {"bad-utf8", JobKind::kText, "a text that is not UTF-8"},
      {"svg-thumbnail", JobKind::kThumbnail, "a picture that is neither PNG nor JPEG"},
      {"huge-thumbnail", JobKind::kThumbnail, "4194305 bytes where at most 4194304"},
      {"huge-frame", JobKind::kThumbnail, "a frame of 268435456 bytes, longer than"},
      {"header-type", JobKind::kRender, ""},
      {"long-reason", JobKind::kThumbnail, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Job job(c.kind, 100, "png", std::string("fake:") + c.mode);
    job.max_bytes = 4096;
    Fd in(Picture());
    auto reply = pool.Run(job, in.get());
    if (!c.refused.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(
          reply.error().message.starts_with("worker sent a reply that does not fit its job: "))
          << reply.error().message;
      EXPECT_NE(reply.error().message.find(c.refused), std::string::npos) << reply.error().message;
      EXPECT_FALSE(reply.error().is(util::Error::Code::kTransient));  // the content's to bear
    } else {
      ASSERT_OK(reply);
      if (reply->status == ReplyStatus::kDone) {
        EXPECT_EQ(reply->mime, "image/png");  // from the bytes, never from the worker's words
      } else {
        EXPECT_TRUE(reply->data.starts_with("decoding failed")) << reply->data;
        EXPECT_LE(reply->data.size(), kMaxReasonBytes);
        EXPECT_EQ(reply->data.find_first_of("\r\n"), std::string::npos);
      }
    }
    // The next job finds a sound worker.
    Fd again(Picture());
    auto next = pool.Run({JobKind::kThumbnail, 0, "png", "fake:png"}, again.get());
    ASSERT_OK(next);
    EXPECT_EQ(next->mime, "image/png");
  }
}

TEST_F(DecoderTest, TestJobsAreRefusedByAWorkerNotStartedForTests) {
  PoolOptions options = TestOptions();
  options.test_jobs = false;
  Pool pool(options);
  Fd in(Picture());
  auto reply = pool.Run({JobKind::kTestHang, 0, "", "input"}, in.get());
  ASSERT_OK(reply);
  EXPECT_EQ(reply->status, ReplyStatus::kFailed);
  EXPECT_EQ(reply->data, "unknown job kind");
}

// A worker killed from outside and one stopped from outside each cost their job alone: the
// reason says what happened, the process is reaped, and the next jobs find a whole pool.
TEST_F(DecoderTest, KilledAndStoppedWorkersCostOneJob) {
  struct Case {
    const char* name;
    int signal;
    std::chrono::milliseconds job_time;
    std::string reason;
  };
  const Case cases[] = {
      {"killed", SIGKILL, std::chrono::milliseconds(600'000), "worker killed by signal 9 (Killed)"},
      // The limit holds for the thumbnails after it too, which a sanitizer build on a busy
      // machine makes in tens of seconds.
      {"stopped", SIGSTOP, std::chrono::milliseconds(60'000), "worker ran out of time (60 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOptions options = TestOptions();
    options.job_time = c.job_time;
    Pool pool(options);
    ExpectThumbnail(pool);
    Fd in(Picture());
    auto hung = std::async(std::launch::async, [&] {
      return pool.Run({JobKind::kTestHang, 0, "", "input"}, in.get());
    });
    pid_t pid = BusyWorker(pool);
    ASSERT_EQ(::kill(pid, c.signal), 0);
    auto reply = hung.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, c.reason);
    EXPECT_FALSE(reply.error().is(util::Error::Code::kTransient));  // the content's to bear
    EXPECT_TRUE(Reaped(pid));
    ExpectThumbnail(pool);
    ExpectThumbnail(pool);
    EXPECT_LE(pool.LiveWorkers(), 2);
  }
}

TEST_F(DecoderTest, StopEndsJobsPastTheGraceAndThePoolStartsAgain) {
  PoolOptions options = TestOptions();
  options.stop_grace = std::chrono::milliseconds(100);
  Pool pool(options);
  ExpectThumbnail(pool);
  Fd in(Picture());
  auto hung = std::async(std::launch::async, [&] {
    return pool.Run({JobKind::kTestHang, 0, "", "input"}, in.get());
  });
  pid_t pid = BusyWorker(pool);
  pool.Stop();
  auto reply = hung.get();
  ASSERT_FALSE(reply);
  // Not the content's fault: it is not remembered as failed.
  EXPECT_TRUE(reply.error().is(util::Error::Code::kTransient)) << reply.error().message;
  EXPECT_TRUE(Reaped(pid));
  EXPECT_EQ(pool.LiveWorkers(), 0);
  ExpectThumbnail(pool);
  EXPECT_EQ(pool.LiveWorkers(), 1);
}

TEST_F(DecoderTest, AWorkerThatCannotStartIsNoFaultOfTheContent) {
  PoolOptions options = TestOptions();
  options.worker = dir_.Sub("no-such-worker");
  Pool pool(options);
  Fd in(Picture());
  auto reply = pool.Run({JobKind::kThumbnail, 0, "png", "input"}, in.get());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(util::Error::Code::kTransient)) << reply.error().message;
}

TEST_F(DecoderTest, ThreadsShareAtMostTheMaximumOfWorkers) {
  Pool pool(TestOptions());
  std::string picture = Picture();
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        Fd in(picture);
        auto reply = pool.Run({JobKind::kThumbnail, 0, "png", "input"}, in.get());
        if (reply && reply->status == ReplyStatus::kDone) ++done;
        EXPECT_LE(pool.LiveWorkers(), 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 32);
  EXPECT_LE(pool.LiveWorkers(), 2);
}

TEST_F(DecoderTest, ThumbnailWritesTheFileOrNothing) {
  // Through the process's pool, as the server calls it.
  std::string dst = dir_.Sub("thumb");
  ASSERT_OK(Thumbnail("png", Picture(), dst));
  EXPECT_TRUE(std::filesystem::exists(dst));
  std::string none = dir_.Sub("none");
  ASSERT_OK(Thumbnail("txt", Picture(), none));
  EXPECT_FALSE(std::filesystem::exists(none));
  EXPECT_FALSE(Thumbnail("png", dir_.Sub("missing"), none));
}

// Every extractor runs in the confined worker: its libraries open only what they may read.
TEST_F(DecoderTest, TextOfEveryKindUnderTheSandbox) {
  using namespace extract::samples;
  struct Case {
    const char* name;
    const char* extension;
    std::function<util::Status(const std::string&)> write;
    bool ocr_pictures;
    ReplyStatus status;
    std::string word;
    uint8_t flags;
  };
  auto bytes = [](std::string content) {
    return [content](const std::string& p) {
      testing::WriteFile(p, content);
      return util::Ok();
    };
  };
  const Case cases[] = {
      {"pdf", "pdf", [](const std::string& p) { return WriteTextPdf(p, {"pdfword here"}); }, false,
       ReplyStatus::kDone, "pdfword", 0},
      {"scan", "pdf", [](const std::string& p) { return WriteScannedPdf(p, {"Scanned letter"}); },
       false, ReplyStatus::kDone, "letter", kTextOcr},
      {"picture", "png",
       [](const std::string& p) { return WriteTextPicture(p, {"Picture of words"}); }, true,
       ReplyStatus::kDone, "words", kTextOcr},
      {"picture without ocr", "png",
       [](const std::string& p) { return WriteTextPicture(p, {"Picture of words"}); }, false,
       ReplyStatus::kNothing, "", 0},
      {"docx", "docx", [](const std::string& p) { return WriteDocx(p, {"docxword"}); }, false,
       ReplyStatus::kDone, "docxword", 0},
      {"odt", "odt", [](const std::string& p) { return WriteOdt(p, {"odtword"}); }, false,
       ReplyStatus::kDone, "odtword", 0},
      {"xlsx", "xlsx", [](const std::string& p) { return WriteXlsx(p, {"xlsxword"}); }, false,
       ReplyStatus::kDone, "xlsxword", 0},
      {"epub", "epub", [](const std::string& p) { return WriteEpub(p, {"epubword"}); }, false,
       ReplyStatus::kDone, "epubword", 0},
      {"html", "html", bytes("<script>no</script><p>htmlword</p>"), false, ReplyStatus::kDone,
       "htmlword", 0},
      {"latin-1", "txt", bytes("K\xf6ln und M\xfcnchen"), false, ReplyStatus::kDone, "K\xc3\xb6ln",
       0},
      {"long", "txt", bytes(std::string(5000, 'a')), false, ReplyStatus::kDone, "aaa",
       kTextTruncated},
      {"password", "pdf", [](const std::string& p) { return WriteEncryptedPdf(p, "secret", "pw"); },
       false, ReplyStatus::kFailed, "protected by a password", 0},
      {"page too wide to draw", "pdf",
       [](const std::string& p) {
         return WritePdf(p, {{.text = {"firstpageword"}},
                             {.scanned = {"banner"}, .width = 14'400, .height = 2}});
       },
       false, ReplyStatus::kDone, "firstpageword", kTextTruncated | kTextSkipped},
  };
  Pool pool(TestOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Sub(c.name);
    ASSERT_OK(c.write(path));
    Job job(JobKind::kText, 0, c.extension, c.name);
    job.ocr_pictures = c.ocr_pictures;
    job.languages = "eng+deu";
    job.max_bytes = 4096;
    Fd in(path);
    auto reply = pool.Run(job, in.get());
    ASSERT_OK(reply);
    EXPECT_EQ(reply->status, c.status) << reply->data;
    EXPECT_NE(reply->data.find(c.word), std::string::npos) << reply->data;
    EXPECT_EQ(reply->flags, c.flags);
    // Cut at the limit, unless pages were left out.
    if (c.flags == kTextTruncated) {
      EXPECT_EQ(reply->data.size(), 4096u);
    }
    EXPECT_EQ(reply->skipped.size(), (c.flags & kTextSkipped) != 0 ? 1u : 0u);
  }
}

TEST_F(DecoderTest, ExtractTextThroughTheProcessPool) {
  std::string pdf = dir_.Sub("doc.pdf");
  ASSERT_OK(extract::samples::WriteTextPdf(pdf, {"poolword"}));
  auto text = ExtractText("pdf", pdf, TextOptions{});
  ASSERT_OK(text);
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ((*text)->text, "poolword");
  EXPECT_FALSE((*text)->truncated);
  EXPECT_FALSE((*text)->ocr);
  // A page that cannot be drawn for OCR is reported with the text of the others.
  std::string wide = dir_.Sub("wide.pdf");
  ASSERT_OK(extract::samples::WritePdf(
      wide, {{.text = {"widepageword"}}, {.scanned = {"banner"}, .width = 14'400, .height = 2}}));
  text = ExtractText("pdf", wide, TextOptions{});
  ASSERT_OK(text);
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ((*text)->text, "widepageword");
  EXPECT_TRUE((*text)->truncated);
  ASSERT_EQ((*text)->skipped.size(), 1u);
  EXPECT_EQ((*text)->skipped[0].first, 2u);
  EXPECT_EQ((*text)->skipped[0].last, 2u);
  EXPECT_TRUE((*text)->skipped[0].reason.starts_with("cannot draw the page for OCR: "))
      << (*text)->skipped[0].reason;
  EXPECT_EQ((*text)->skipped[0].reason.find(wide), std::string::npos);
  // The second page begins where the text ends.
  EXPECT_EQ((*text)->pages, std::vector<uint32_t>{12});
  // Not looked at: no worker is asked.
  auto none = ExtractText("mp4", pdf, TextOptions{});
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // A file that cannot be opened is no fault of its content.
  auto missing = ExtractText("pdf", dir_.Sub("missing.pdf"), TextOptions{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(util::Error::Code::kTransient));
}

// Page starts only point the way: a list out of order, past the text or too long is dropped,
// and the text is kept.
TEST(Protocol, PageStartsThatCannotBeTheTextsAreDropped) {
  std::vector<uint32_t> many(5000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint32_t>(i / 1000);
  struct Case {
    const char* name;
    std::vector<uint32_t> pages;
    bool kept;
  };
  const Case cases[] = {
      {"in order, one page empty", {2, 2, 5}, true},
      {"an empty last page at the end", {4, 7}, true},
      {"out of order", {5, 2}, false},
      {"past the text", {2, 8}, false},
      {"too many", many, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job(JobKind::kText, 0, "pdf", "doc.pdf");
    Reply reply;
    reply.status = ReplyStatus::kDone;
    reply.data = "one\ntwo";
    reply.pages = c.pages;
    ASSERT_OK(CheckReply(job, reply));
    EXPECT_EQ(reply.data, "one\ntwo");
    EXPECT_EQ(reply.pages, c.kept ? c.pages : std::vector<uint32_t>{});
  }
  // Only a text has pages.
  Job thumbnail(JobKind::kThumbnail, 0, "pdf", "doc.pdf");
  Reply picture;
  picture.status = ReplyStatus::kDone;
  picture.data = "\x89PNG\r\n\x1a\n";
  picture.pages = {1};
  ASSERT_OK(CheckReply(thumbnail, picture));
  EXPECT_TRUE(picture.pages.empty());
}

// Replies are read as hostile input: the runs of skipped pages after a text are taken only
// when whole, and a reply without them reads as before they existed.
TEST(Protocol, SkippedPagesTravelAfterTheText) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd ours(fds[0]), theirs(fds[1]);
  auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };

  Reply sent;
  sent.status = ReplyStatus::kDone;
  sent.flags = kTextTruncated;
  sent.mime = "text/plain";
  sent.data = std::string("text\0\x04\0\0\0", 9);  // ends as a size would
  sent.skipped = {{2, 2, "cannot draw"}, {5, 9, "OCR cannot start: ü"}};
  ASSERT_OK(SendReply(theirs.get(), sent));
  auto got = ReceiveReply(ours.get(), deadline(), 1 << 20);
  ASSERT_OK(got);
  EXPECT_EQ(got->data, sent.data);
  EXPECT_EQ(got->flags, kTextTruncated | kTextSkipped);
  ASSERT_EQ(got->skipped.size(), 2u);
  EXPECT_EQ(got->skipped[1].first, 5u);
  EXPECT_EQ(got->skipped[1].last, 9u);
  EXPECT_EQ(got->skipped[1].reason, "OCR cannot start: ü");
  // Where pages begin travels before the runs, with them or alone.
  sent.pages = {3, 3, 7};
  for (bool runs : {true, false}) {
    if (!runs) sent.skipped.clear();
    ASSERT_OK(SendReply(theirs.get(), sent));
    got = ReceiveReply(ours.get(), deadline(), 1 << 20);
    ASSERT_OK(got);
    EXPECT_EQ(got->data, sent.data);
    EXPECT_EQ(got->pages, sent.pages);
    EXPECT_EQ(got->skipped.size(), runs ? 2u : 0u);
  }
  sent.pages.clear();
  sent.skipped.clear();
  ASSERT_OK(SendReply(theirs.get(), sent));
  got = ReceiveReply(ours.get(), deadline(), 1 << 20);
  ASSERT_OK(got);
  EXPECT_EQ(got->data, sent.data);
  EXPECT_EQ(got->flags, kTextTruncated);
  EXPECT_TRUE(got->skipped.empty());

  auto u32 = [](uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  // A text reply's head: done, with the flag, no processor time, no mime, the text "abc".
  const std::string head = std::string("\0\x04", 2) + std::string(8, '\0') + u32(0) + "abc";
  auto runs = [&](uint32_t count, std::string entries) { return u32(count) + entries; };
  auto entry = [&](uint32_t first, uint32_t last, const std::string& why) {
    return u32(first) + u32(last) + u32(static_cast<uint32_t>(why.size())) + why;
  };
  struct Case {
    const char* name;
    std::string body;
    bool parses;
  };
  const std::string one = runs(1, entry(3, 4, "why"));
  const Case cases[] = {
      {"whole", head + one + u32(static_cast<uint32_t>(one.size())), true},
      {"an old frame: the flag's bit never set",
       std::string(1, '\0') + std::string(9, '\0') + u32(0) + "abc" + u32(3), true},
      {"no size", head, false},
      {"size beyond the frame", head + one + u32(1000), false},
      {"no runs", head + runs(0, "") + u32(4), false},
      {"a run cut short", head + one.substr(0, one.size() - 1) + u32(one.size() - 1), false},
      {"bytes after the runs", head + one + "x" + u32(one.size() + 1), false},
      {"page 0", head + runs(1, entry(0, 1, "why")) + u32(one.size()), false},
      {"last before first", head + runs(1, entry(4, 3, "why")) + u32(one.size()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame = u32(static_cast<uint32_t>(c.body.size())) + c.body;
    ASSERT_EQ(::write(theirs.get(), frame.data(), frame.size()),
              static_cast<ssize_t>(frame.size()));
    auto reply = ReceiveReply(ours.get(), deadline(), 1 << 20);
    EXPECT_EQ(reply.has_value(), c.parses) << (reply ? "" : reply.error().message);
    if (reply && c.parses) {
      EXPECT_EQ(reply->data.substr(0, 3), "abc");
    }
  }
}

TEST(FindWorker, BesideTheProgramThenInItsLibFolder) {
  TempDir dir;
  std::string bin = dir.Sub("bin"), lib = dir.Sub("lib/vandrel");
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(lib);
  EXPECT_FALSE(FindWorkerFrom(bin));
  testing::WriteFile(lib + "/vandrel-decoder", "");
  EXPECT_FALSE(FindWorkerFrom(bin));  // not executable
  ::chmod((lib + "/vandrel-decoder").c_str(), 0700);
  ASSERT_OK(FindWorkerFrom(bin));
  EXPECT_EQ(*FindWorkerFrom(bin), dir.Sub("lib/vandrel/vandrel-decoder"));
  testing::WriteFile(bin + "/vandrel-decoder", "");
  ::chmod((bin + "/vandrel-decoder").c_str(), 0700);
  EXPECT_EQ(*FindWorkerFrom(bin), bin + "/vandrel-decoder");
}

TEST(HasTextExtension, AgreesWithTheExtractors) {
  for (const char* ext :
       {"pdf",   "PDF", "docx", "xlsx", "pptx", "odt", "ods", "odp", "epub", "html",
        "xhtml", "txt", "md",   "csv",  "json", "xml", "srt", "vtt", "cpp",  "py",
        "png",   "jpg", "heic", "svg",  "mp4",  "",    "exe", "zip"}) {
    for (bool ocr : {false, true}) {
      EXPECT_EQ(HasTextExtension(ext, ocr), extract::HasTextExtension(ext, ocr)) << ext << ocr;
    }
  }
}

TEST(HasThumbnailExtension, AgreesWithThePreviewsAndTheDocuments) {
  for (const char* ext :
       {"jpg", "JPEG", "png",  "webp", "gif",  "tif",  "tiff", "heic", "heif", "avif",
        "svg", "pdf",  "mp4",  "m4v",  "webm", "mov",  "mkv",  "txt",  "MD",   "",
        "bmp", "jpgx", "docx", "odt",  "epub", "xlsx", "html", "py",   "zip",  "mp3"}) {
    EXPECT_EQ(HasThumbnailExtension(ext),
              preview::HasThumbnailExtension(ext) || extract::HasThumbnailExtension(ext))
        << ext;
  }
  // Each file goes to one of the two.
  for (const char* ext : {"pdf", "png", "jpg", "svg"}) {
    EXPECT_FALSE(extract::HasThumbnailExtension(ext)) << ext;
  }
}

}  // namespace
}  // namespace vandrel::decoder
