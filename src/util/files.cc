#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <magic.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "util/fs.h"

namespace vandrel::util {
namespace {

constexpr size_t kHashBlock = size_t{1} << 20;

struct EvpCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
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
  if (magic_load(m, nullptr) != 0) {
    err = Error(std::string("file type detector cannot load its database: ") + magic_error(m));
    magic_close(m);
    return nullptr;
  }
  handle.reset(m);
  return m;
}

}  // namespace

Result<std::string> GetFileHash(const std::string& file_path) {
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + file_path);
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* p) { ::close(*p); });
  std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256: cannot initialise digest");
  }
  // Small files need no large block; a large block is never zero-filled.
  struct stat st {};
  size_t block = kHashBlock;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < kHashBlock) {
    block = static_cast<size_t>(st.st_size) + 1;
  }
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(block);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + file_path);
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
      return Error("sha256: digest update failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Error("sha256: digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Result<std::string> GetFileType(const std::string& file_path) {
  Error err;
  magic_t m = ThreadMagic(err);
  if (m == nullptr) return err;
  size_t max_bytes = 1 << 20;
  (void)magic_getparam(m, MAGIC_PARAM_BYTES_MAX, &max_bytes);

  // A read failure leaves the buffer empty, which is reported like an empty file.
  size_t have = 0;
  std::unique_ptr<char[]> buf;
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < max_bytes) {
      max_bytes = static_cast<size_t>(st.st_size) + 1;
    }
    buf = std::make_unique_for_overwrite<char[]>(max_bytes);
    while (have < max_bytes) {
      ssize_t n = ::read(fd, buf.get() + have, max_bytes - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  if (have == 0) return Error("empty buffer");
  const char* type = magic_buffer(m, buf.get(), have);
  if (type == nullptr) return std::string();
  std::string mime = type;
  if (mime == "application/octet-stream" || mime == "text/plain") return std::string();
  return mime;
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
