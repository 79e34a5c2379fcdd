#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <magic.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "util/fs.h"

namespace vandrel::util {
namespace {

constexpr size_t kHashBlock = size_t{1} << 20;
// The leading bytes type detection looks at. Every signature the system acts on lies in the
// first few; the detector's own default of several MiB would be read for every picture.
constexpr size_t kTypeBytes = size_t{1} << 20;
struct MagicClose {
  void operator()(magic_set* m) const { magic_close(m); }
};
struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

// libmagic handles are not thread-safe and costly to load, so each thread keeps one.
// Text heuristics are off: only binary signatures count, so plain text is "unrecognised".
magic_t ThreadMagic(Error& err) {
  thread_local std::unique_ptr<magic_set, MagicClose> handle;
  if (handle) return handle.get();
  magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_ENCODING |
                         MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR | MAGIC_NO_CHECK_ELF);
  if (m == nullptr) {
    err = Error("file type detector cannot be created");
    return nullptr;
  }
  size_t bytes = kTypeBytes;
  if (magic_load(m, nullptr) != 0 || magic_setparam(m, MAGIC_PARAM_BYTES_MAX, &bytes) != 0) {
    err = Error(std::string("file type detector cannot load its database: ") + magic_error(m));
    magic_close(m);
    return nullptr;
  }
  handle.reset(m);
  return m;
}

// Whether markup opens with an <svg> element once the XML declaration, processing
// instructions, comments and a document type are passed: icon sets often begin with a comment,
// which the type detector takes for plain text.
bool StartsAsSvg(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (;;) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    text.remove_prefix(start);
    std::string_view end;
    if (text.starts_with("<?")) {
      end = "?>";
    } else if (text.starts_with("<!--")) {
      end = "-->";
    } else if (text.starts_with("<!")) {
      // A document type may hold declarations in brackets, each with its own ">".
      size_t open = text.find('['), close = text.find('>');
      end = open != std::string_view::npos && open < close ? "]>" : ">";
    } else {
      break;
    }
    size_t at = text.find(end, 2);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + end.size());
  }
  if (!text.starts_with("<svg") || text.size() < 5) return false;
  char next = text[4];
  return next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '>' || next == '/';
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

Result<Sha256> Sha256::Start() {
  Sha256 h;
  h.ctx_.reset(EVP_MD_CTX_new());
  if (!h.ctx_ || EVP_DigestInit_ex(h.ctx_.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256: cannot initialise digest");
  }
  return h;
}

Status Sha256::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    return Error("sha256: digest update failed");
  }
  return Ok();
}

Result<std::string> Sha256::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) return Error("sha256: digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Result<std::string> GetFileHash(const std::string& file_path) {
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + file_path);
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* p) { ::close(*p); });
  VANDREL_ASSIGN_OR_RETURN(Sha256 hash, Sha256::Start());
  // Small files need no large block; a large block is never zero-filled.
  struct stat st {};
  size_t block = kHashBlock;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < kHashBlock) {
    block = static_cast<size_t>(st.st_size) + 1;
  }
  auto buf = std::make_unique_for_overwrite<char[]>(block);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + file_path);
    if (n == 0) break;
    VANDREL_TRY(hash.Update({buf.get(), static_cast<size_t>(n)}));
  }
  return hash.Finish();
}

size_t FileTypeBytes() { return kTypeBytes; }

Result<std::string> GetBufferType(std::string_view leading) {
  Error err;
  magic_t m = ThreadMagic(err);
  if (m == nullptr) return err;
  if (leading.empty()) return Error("empty buffer");
  const char* type = magic_buffer(m, leading.data(), std::min(leading.size(), FileTypeBytes()));
  if (type == nullptr) return std::string();
  std::string mime = type;
  std::string_view looked_at = leading.substr(0, std::min(leading.size(), FileTypeBytes()));
  // Text is not looked into by the detector (it says octet-stream), so markup is checked here.
  if ((mime == "application/octet-stream" || mime == "text/plain" || mime == "text/xml" ||
       mime == "text/html") &&
      StartsAsSvg(looked_at)) {
    return std::string("image/svg+xml");
  }
  if (mime == "application/octet-stream" || mime == "text/plain") return std::string();
  return mime;
}

Result<std::string> GetFileType(const std::string& file_path) {
  // A file that cannot be opened is reported like an empty one.
  auto fd = OpenForReading(file_path);
  return GetDescriptorType(fd ? fd->get() : -1);
}

Result<std::string> GetDescriptorType(int fd) {
  Error err;
  if (ThreadMagic(err) == nullptr) return err;
  size_t max_bytes = FileTypeBytes();
  // A read failure leaves the buffer empty, which is reported like an empty file.
  size_t have = 0;
  std::unique_ptr<char[]> buf;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < max_bytes) {
      max_bytes = static_cast<size_t>(st.st_size) + 1;
    }
    buf = std::make_unique_for_overwrite<char[]>(max_bytes);
    have = ReadAt(fd, buf.get(), max_bytes, 0, "file").value_or(0);
  }
  return GetBufferType({buf.get(), have});
}

Result<FileStamp> FileStamp::Of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat " + path);
  return FileStamp{st.st_dev,  st.st_ino, st.st_nlink, static_cast<int64_t>(st.st_size),
                   st.st_mtim, st.st_ctim};
}

bool FileStamp::SameContent(const FileStamp& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

bool FileStamp::Same(const FileStamp& o) const {
  return SameContent(o) && changed.tv_sec == o.changed.tv_sec &&
         changed.tv_nsec == o.changed.tv_nsec;
}

Result<bool> IsEmpty(const std::string& path) {
  std::unique_ptr<DIR, DirClose> dir(::opendir(path.c_str()));
  if (!dir) return ErrnoError("open " + path);
  errno = 0;
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return false;
  }
  if (errno != 0) return ErrnoError("readdirent " + path);
  return true;
}

int64_t GetTimeUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vandrel::util
