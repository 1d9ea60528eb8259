// What the supervisor's parts share: the listener, the caller of one
// notification, and the ways to answer it.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "destinations.hpp"

namespace zoq::seccomp {

struct Memory;
struct Request;

// Room for a notification, which newer kernels may make larger than these
// headers know: the set-up checks that the kernel's fits.
constexpr std::size_t notification_room = 512;

class Inbound;
class OwnLoopback;
class UnixPeers;

struct Supervision {
  int listener;
  bool silent;        // -q: no notice for anyone
  bool proc_is_ours;  // /proc shows this PID namespace's processes
  // --own-loopback: what the command owns on loopback, and the ranges of
  // --allow; null where the mode is plain --seccomp.
  OwnLoopback *own_loopback = nullptr;
  const AllowedRange *allowed = nullptr;
  std::size_t allowed_count = 0;
  // --own-loopback: the Unix-domain sockets that the command bound, and
  // what --allow unix: names; null under plain --seccomp.
  UnixPeers *unix_peers = nullptr;
  // An eventfd that wakes the poll of the calls that wait for their
  // sockets, once an answering thread has added one; -1 where that poll's
  // thread answers itself.
  int waiting_added = -1;
  // The filter that the command's IP sockets take before they can receive
  // (inbound.hpp); null where nothing is put on them.
  const Inbound *inbound = nullptr;
  // The supervisor makes COMMAND's sockets itself, and finds its copies of
  // them by their inodes (made_sockets.hpp), where it may not take copies.
  bool makes_sockets = false;
  // --keep-network-capabilities: the sockets that it makes may take them.
  bool keeps_network_capabilities = false;
  // --rule: the build rule's name in each line of the report, or null.
  const char *rule = nullptr;
};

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

// Lets the call go on (error 0), or fails it with error.
void answer(int listener, std::uint64_t id, int error);
// Answers the call with its result, as made by the supervisor.
void answer_with(int listener, std::uint64_t id, long result, int error);

// Receives one notification and answers it, where the poll of the
// listener says that one waits.
void answer_one(const Supervision &supervision);
// Decides one notification's call, and answers it.
void answer_call(const Supervision &supervision, const seccomp_notif &call);

// Fails the call with EACCES, after the notice on the caller's standard
// error unless it is silenced, however many notices wait meanwhile.
void refuse(const Supervision &supervision, Caller &caller);

// The supervisor's soft limit of descriptors becomes its hard one, of which
// the notices that wait take a share, and deciding keeps a reserve.
void raise_descriptor_limit();

// Whether the call asks a name server for what the caller's process, since
// its exec, has already been refused with a notice: one lookup, one notice.
bool lookup_noticed_already(const Supervision &supervision, Caller &caller, const Memory &memory,
                            const Request &request, int domain);
// The process of process_pidfd runs another program (-1: some process,
// not known which).
void forget_lookups(int process_pidfd);

// The thread group of thread tid, from /proc, or -1.
pid_t thread_group_of(pid_t tid);
// The pidfs inode of a pidfd, which no other process or thread ever gets,
// or 0 where pidfds have no inodes of their own.
std::uint64_t pidfs_inode(int pidfd);

// The caller execs: what was known of its environment is not its any more.
// first_thread: the caller is its process's first thread.
void forget_environment(Caller &caller, bool first_thread);

}  // namespace zoq::seccomp
