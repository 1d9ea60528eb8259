// The process that made the call of one notification, and what is known of
// threads and their pidfds.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstdint>

#include "seccomp/answering/supervision.hpp"

namespace zoq::seccomp {

// The process that made the call of one notification: the thread, with a
// pidfd that is known to be that thread's, and copies of its descriptors.
class Caller {
 public:
  Caller(const Supervision &supervision, const seccomp_notif &call)
      : supervision_(supervision), call_(call) {}
  ~Caller();
  Caller(const Caller &) = delete;
  Caller &operator=(const Caller &) = delete;

  [[nodiscard]] pid_t tid() const { return static_cast<pid_t>(call_.pid); }
  [[nodiscard]] std::uint64_t id() const { return call_.id; }
  // A copy of the caller's socket fd, or -errno: -EPERM where the
  // supervisor can have none.
  int take(std::uint64_t fd);
  // A descriptor to write a notice to the caller's standard error with, or
  // -errno.
  int take_standard_error();
  // The thread's pidfd, or -1 where none can be had; release_pidfd hands it
  // over, to be closed by whoever takes it.
  int pidfd();
  int release_pidfd();

 private:
  void take_kept();
  void drop_kept();
  void open_pidfd();

  const Supervision &supervision_;
  const seccomp_notif &call_;
  int pidfd_ = -1;
  int pidfd_error_ = 0;        // why there is none, once tried
  bool thread_pidfd_ = false;  // of the thread alone: kept for its next call
  bool unproven_ = false;      // kept from an earlier call, and not yet used
};

// What /proc/TID/status tells of thread tid: its thread group and its
// process's parent, each -1 where it cannot be read.
struct ThreadStatus {
  long tgid = -1;
  long ppid = -1;
};
ThreadStatus thread_status(pid_t tid);
// The thread group of thread tid, from /proc, or -1.
pid_t thread_group_of(pid_t tid);
// The pidfs inode of a pidfd, which no other process or thread ever gets,
// or 0 where pidfds have no inodes of their own.
std::uint64_t pidfs_inode(int pidfd);

}  // namespace zoq::seccomp
