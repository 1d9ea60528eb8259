// The caller of one notification: its pidfd, kept between its calls, and
// the copies of its descriptors that a decision starts from.
#include "seccomp/answering/caller.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "seccomp/answering/kept_pidfd.hpp"
#include "seccomp/answering/proc_path.hpp"
#include "seccomp/owned/made_sockets.hpp"

// pidfs, whose inodes are never reused (6.9).
#ifndef PID_FS_MAGIC
#define PID_FS_MAGIC 0x50494446
#endif

// A pidfd of one thread rather than of its thread group (6.9).
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace zoq::seccomp {

std::uint64_t pidfs_inode(int pidfd) {
  struct statfs filesystem {};
  struct stat status {};
  if (pidfd < 0 || fstatfs(pidfd, &filesystem) != 0 || filesystem.f_type != PID_FS_MAGIC ||
      fstat(pidfd, &status) != 0)
    return 0;
  return status.st_ino;
}

namespace {

long status_number(const char *status, const char *key) {
  const char *at = std::strstr(status, key);
  return at == nullptr ? -1 : std::strtol(at + std::strlen(key), nullptr, 10);
}

}  // namespace

// Both come within the first lines, after the name, which the kernel
// writes with its newlines escaped.
ThreadStatus thread_status(pid_t tid) {
  ThreadStatus numbers;
  std::FILE *file = std::fopen(ProcPath(tid, "status").c_str(), "re");
  if (file == nullptr) return numbers;
  char status[512];
  std::size_t size = std::fread(status, 1, sizeof status - 1, file);
  std::fclose(file);
  status[size] = '\0';
  numbers.tgid = status_number(status, "\nTgid:");
  numbers.ppid = status_number(status, "\nPPid:");
  return numbers;
}

pid_t thread_group_of(pid_t tid) { return static_cast<pid_t>(thread_status(tid).tgid); }

Caller::~Caller() {
  if (pidfd_ < 0) return;
  if (thread_pidfd_)
    keep_pidfd(tid(), pidfd_);
  else
    close(pidfd_);
}

void Caller::take_kept() {
  pidfd_ = take_kept_pidfd(tid());
  thread_pidfd_ = unproven_ = pidfd_ >= 0;
}

void Caller::drop_kept() {
  close(pidfd_);
  pidfd_ = -1;
  thread_pidfd_ = unproven_ = false;
}

void Caller::open_pidfd() {
  pid_t thread = tid();
  int fd = static_cast<int>(syscall(SYS_pidfd_open, thread, PIDFD_THREAD));
  thread_pidfd_ = fd >= 0;
  // Before 6.9 a pidfd is of a thread group; its leader's descriptors are
  // those of a thread that shares them.
  if (fd < 0 && errno == EINVAL && supervision_.proc_is_ours)
    fd = static_cast<int>(syscall(SYS_pidfd_open, thread_group_of(thread), 0));
  // Once the call is known to wait still, the pidfd is the caller's: its
  // thread ID cannot have gone to another.
  std::uint64_t cookie = call_.id;
  if (fd >= 0 && ioctl(supervision_.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &cookie) != 0) {
    close(fd);
    fd = -1;
    errno = ESRCH;
  }
  if (fd < 0) pidfd_error_ = errno;
  pidfd_ = fd;
}

// A kept pidfd is the caller's where a call through it still reaches a
// thread (kept_pidfd.hpp): signal 0 asks that alone.
int Caller::pidfd() {
  if (pidfd_ < 0 && pidfd_error_ == 0) take_kept();
  if (unproven_ && syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) != 0) drop_kept();
  unproven_ = false;
  if (pidfd_ < 0 && pidfd_error_ == 0) open_pidfd();
  return pidfd_;
}

int Caller::release_pidfd() {
  int fd = pidfd();
  pidfd_ = -1;
  pidfd_error_ = EBADF;
  return fd;
}

namespace {

int copy_descriptor(int pidfd, std::uint64_t fd) {
  int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(fd), 0));
  return copy >= 0 ? copy : -errno;
}

}  // namespace

int Caller::take(std::uint64_t fd) {
  if (fd > INT_MAX) return -EBADF;
  if (supervision_.makes_sockets) return made_socket_copy(tid(), static_cast<int>(fd));
  if (pidfd_ < 0 && pidfd_error_ == 0) take_kept();
  // Only a pidfd whose thread has gone fails with ESRCH.
  if (unproven_) {
    int copy = copy_descriptor(pidfd_, fd);
    if (copy != -ESRCH) {
      unproven_ = false;
      return copy;
    }
    drop_kept();
  }
  int caller = pidfd();
  return caller < 0 ? -pidfd_error_ : copy_descriptor(caller, fd);
}

namespace {

// Whether thread tid's descriptor fd was opened to append, by /proc's
// fdinfo (its flags in octal).
bool appends(pid_t tid, int fd) {
  std::FILE *info = std::fopen(ProcPath(tid, "fdinfo", fd).c_str(), "re");
  if (info == nullptr) return false;
  char line[128];
  unsigned long flags = 0;
  bool known = false;
  while (!known && std::fgets(line, sizeof line, info) != nullptr) {
    known = std::strncmp(line, "flags:", 6) == 0;
    if (known) flags = std::strtoul(line + 6, nullptr, 8);
  }
  std::fclose(info);
  return known && (flags & O_APPEND) != 0;
}

}  // namespace

// Where no copy of a descriptor can be taken, the notice goes through the
// supervisor's own standard error where the caller's is the same file,
// which it mostly is, as inherited, and shares its offset; or through the
// supervisor's copy of a socket that it made. Another file is opened anew,
// not to block, and written at its end: but not a regular file written at
// its own offset, whose next write would go over the notice, which then
// goes to the supervisor's standard error instead; nor a socket that is
// not the caller's own, which gets nothing, as a closed one.
int Caller::take_standard_error() {
  if (!supervision_.makes_sockets) return take(STDERR_FILENO);
  const ProcPath path(tid(), "fd", STDERR_FILENO);
  struct stat theirs {};
  struct stat ours {};
  if (stat(path.c_str(), &theirs) != 0) return errno == ENOENT ? -EBADF : -errno;
  bool own = fstat(STDERR_FILENO, &ours) == 0 && ours.st_dev == theirs.st_dev &&
             ours.st_ino == theirs.st_ino;
  if (S_ISSOCK(theirs.st_mode) && !own) return take(STDERR_FILENO);
  int opened = -1;
  if (!own && (!S_ISREG(theirs.st_mode) || appends(tid(), STDERR_FILENO)))
    opened = open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0 && (own || errno != ENXIO)) opened = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  return opened >= 0 ? opened : -errno;
}

}  // namespace zoq::seccomp
