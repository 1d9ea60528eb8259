#include "seccomp/answering/caller_paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "seccomp/answering/proc_path.hpp"
#include "seccomp/decoding/policy.hpp"

namespace zoq::seccomp {
namespace {

constexpr long proc_super_magic = 0x9fa0;
constexpr int most_links = 40;  // the kernel's, for one lookup
bool failed(int error) {
  errno = error;
  return false;
}

bool identity_of(int fd, FileId &file) {
  struct statx status {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &status) != 0) return false;
  file = {makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, 0, 0};
  if ((status.stx_mask & STATX_MNT_ID) != 0) file.mount = status.stx_mnt_id;
  return true;
}

int open_of_caller(pid_t tid, const char *what) {
  return ::open(ProcPath(tid, what).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int open_within(int at, const char *path, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = resolve;
  long fd = -1;
  // EAGAIN: a rename meanwhile may have moved the path out of its root.
  for (int tries = 0; tries < 8; ++tries) {
    fd = syscall(SYS_openat2, at, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return static_cast<int>(fd);
}

bool digits(const char *&text) {
  const char *begin = text;
  while (*text >= '0' && *text <= '9') ++text;
  return text != begin;
}

// procfs's "self" and "thread-self" name whoever reads them: the
// supervisor reads its own process, where the kernel gives the caller its.
bool caller_self(const char *target, pid_t tid, char *out, std::size_t size) {
  const char *p = target;
  if (!digits(p)) return false;
  if (*p == '\0') return std::snprintf(out, size, "%d", static_cast<int>(tid)) > 0;
  if (std::strncmp(p, "/task/", 6) != 0) return false;
  p += 6;
  if (!digits(p) || *p != '\0') return false;
  return std::snprintf(out, size, "%d/task/%d", static_cast<int>(tid), static_cast<int>(tid)) > 0;
}

// A path walked one name at a time, as the kernel walks it for the caller,
// where openat2 would not go: through procfs's links, which the supervisor
// would read as its own, and through the links of a process to its files.
class Walk {
 public:
  Walk(pid_t tid, int root) : tid_(tid), root_(root) { identity_of(root, root_file_); }

  // The descriptor of what path reaches from start, or -1.
  int run(int start, const char *path) {
    if (std::strlen(path) >= sizeof rest_[0]) return fail(ENAMETOOLONG);
    std::strcpy(rest_[0], path);
    const char *rest = rest_[0];
    at_ = fcntl(*rest == '/' ? root_ : start, F_DUPFD_CLOEXEC, 0);
    while (at_ >= 0) {
      while (*rest == '/') ++rest;
      if (*rest == '\0') return at_;
      std::size_t length = std::strcspn(rest, "/");
      char name[NAME_MAX + 1];
      if (length > NAME_MAX) return fail(ENAMETOOLONG);
      std::memcpy(name, rest, length);
      name[length] = '\0';
      rest += length;
      if (!step(name, rest)) return fail(errno);
    }
    return -1;
  }

 private:
  int fail(int error) {
    if (at_ >= 0) close(at_);
    at_ = -1;
    errno = error;
    return -1;
  }

  void move_to(int fd) {
    close(at_);
    at_ = fd;
  }

  [[nodiscard]] bool at_root() const {
    FileId here;
    return identity_of(at_, here) && same(here, root_file_);
  }

  bool step(const char *name, const char *&rest) {
    if (std::strcmp(name, ".") == 0 || (std::strcmp(name, "..") == 0 && at_root())) return true;
    int next = openat(at_, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (next < 0 || fstat(next, &status) != 0) return false;
    if (!S_ISLNK(status.st_mode)) {
      move_to(next);
      return true;
    }
    char target[PATH_MAX];
    ssize_t size = readlinkat(next, "", target, sizeof target - 1);
    close(next);
    if (size < 0) return false;
    if (++links_ > most_links) return failed(ELOOP);
    target[size] = '\0';
    struct statfs where {};
    if (fstatfs(at_, &where) == 0 && where.f_type == proc_super_magic) {
      char self[64];
      if (caller_self(target, tid_, self, sizeof self)) return splice(self, rest);
      // A link of a process to one of its files: the kernel follows it as
      // the caller would.
      if (target[0] == '/' || std::strchr(target, ':') != nullptr) {
        int followed = openat(at_, name, O_PATH | O_CLOEXEC);
        if (followed < 0) return false;
        move_to(followed);
        return true;
      }
    }
    return splice(target, rest);
  }

  // What is left to walk becomes the link's target, then the rest.
  bool splice(const char *target, const char *&rest) {
    char *into = rest_[1 - current_];
    int size = std::snprintf(into, sizeof rest_[0], "%s/%s", target, rest);
    if (size < 0 || static_cast<std::size_t>(size) >= sizeof rest_[0]) return failed(ENAMETOOLONG);
    current_ = 1 - current_;
    rest = into;
    if (target[0] == '/') {
      int root = fcntl(root_, F_DUPFD_CLOEXEC, 0);
      if (root < 0) return false;
      move_to(root);
    }
    return true;
  }

  pid_t tid_;
  int root_;
  FileId root_file_;
  int at_ = -1;
  int links_ = 0;
  int current_ = 0;
  char rest_[2][2 * PATH_MAX] = {};
};

// A line of mountinfo: "ID PARENT MAJOR:MINOR ROOT ...", MAJOR:MINOR the
// filesystem's own device.
bool mount_line(const char *line, std::uint64_t &id, dev_t &device) {
  char *end = nullptr;
  id = std::strtoull(line, &end, 10);
  std::strtoull(end, &end, 10);
  auto major_number = static_cast<unsigned>(std::strtoul(end, &end, 10));
  if (*end != ':') return false;
  auto minor_number = static_cast<unsigned>(std::strtoul(end + 1, &end, 10));
  device = makedev(major_number, minor_number);
  return *end == ' ';
}

// Where the path leads to nothing, the kernel's connect fails by itself;
// any other failure (no descriptor left, say) leaves it unresolved.
bool leads_nowhere(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

}  // namespace

void find_filesystem(pid_t tid, FileId &file) {
  std::FILE *mounts =
      file.mount == 0 ? nullptr : std::fopen(ProcPath(tid, "mountinfo").c_str(), "re");
  if (mounts == nullptr) return;
  char line[4096];
  bool line_start = true;
  while (std::fgets(line, sizeof line, mounts) != nullptr) {
    std::uint64_t id = 0;
    dev_t device = 0;
    bool whole = std::strchr(line, '\n') != nullptr;
    if (line_start && mount_line(line, id, device) && id == file.mount) {
      file.filesystem = device;
      break;
    }
    line_start = whole;
  }
  std::fclose(mounts);
}

Resolution resolve_as_caller(pid_t tid, const unsigned char *path, std::size_t size, FileId &file,
                             Descriptor &reached) {
  char text[unix_path_room + 1];
  if (size == 0 || size >= sizeof text) return Resolution::none;
  std::memcpy(text, path, size);
  text[size] = '\0';
  const Descriptor root(open_of_caller(tid, "root"));
  if (root.get() < 0)
    return errno == ENOENT || errno == ESRCH ? Resolution::none : Resolution::unknown;
  bool absolute = text[0] == '/';
  const Descriptor cwd(absolute ? -1 : open_of_caller(tid, "cwd"));
  int start = absolute ? root.get() : cwd.get();
  int found =
      start < 0 ? -1 : open_within(start, text, absolute ? RESOLVE_IN_ROOT : RESOLVE_BENEATH);
  // Out of the working directory, or through a link that the kernel would
  // follow only for its process.
  if (found < 0 && errno == EXDEV) found = Walk(tid, root.get()).run(start, text);
  Resolution result = found >= 0             ? Resolution::found
                      : leads_nowhere(errno) ? Resolution::none
                                             : Resolution::unknown;
  reached.reset(found);
  if (found >= 0 && !identity_of(found, file)) result = Resolution::unknown;
  return result;
}

}  // namespace zoq::seccomp
