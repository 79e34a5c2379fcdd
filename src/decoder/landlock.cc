// The worker's view of the file system through Landlock: reading beneath the folders its
// libraries need and its own /proc entries, nothing else, and no signals to any process outside
// its domain. Written against the kernel's interface directly: Debian's headers know ABI 2 at most,
// and the later fields only grow the structure.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "decoder/walls.h"
#include "util/fs.h"

namespace vandrel::decoder {
namespace {

// Rights and scopes of later ABIs, absent from older headers.
constexpr uint64_t kTruncate = 1ull << 14;                                          // ABI 3
constexpr uint64_t kIoctlDev = 1ull << 15;                                          // ABI 5
constexpr uint64_t kNetBindTcp = 1ull << 0, kNetConnectTcp = 1ull << 1;             // ABI 4
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0, kScopeSignal = 1ull << 1;  // ABI 6

constexpr uint64_t kFsRightsAbi1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// The ruleset's attributes as the newest kernels take them; older ones read a prefix of it.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

}  // namespace

int LandlockAbi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

util::Status EnterLandlock(int abi, const std::vector<std::string>& readable) {
  RulesetAttr attr;
  size_t attr_size = sizeof(uint64_t);
  attr.handled_access_fs = kFsRightsAbi1;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) attr.handled_access_fs |= kTruncate;
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    attr_size = 2 * sizeof(uint64_t);
  }
  if (abi >= 5) attr.handled_access_fs |= kIoctlDev;
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    attr_size = sizeof(RulesetAttr);
  }
  util::Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0)));
  if (!ruleset) return util::ErrnoError("landlock ruleset");
  for (const std::string& path : readable) {
    util::Fd beneath(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!beneath) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // not on this system
      return util::ErrnoError(fmt::format("landlock rule for {}", path));
    }
    landlock_path_beneath_attr rule{};
    rule.parent_fd = beneath.get();
    // A file takes only the rights of files: READ_DIR on it is refused.
    rule.allowed_access = kRead;
    if (struct stat st{}; ::fstat(beneath.get(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
    }
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) !=
        0) {
      return util::ErrnoError(fmt::format("landlock rule for {}", path));
    }
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return util::ErrnoError("landlock restrict");
  }
  return util::Ok();
}

}  // namespace vandrel::decoder
