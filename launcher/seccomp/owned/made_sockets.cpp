#include "seccomp/owned/made_sockets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/descriptor.hpp"
#include "seccomp/answering/locked.hpp"
#include "seccomp/answering/notification.hpp"
#include "seccomp/answering/proc_path.hpp"
#include "seccomp/answering/supervision.hpp"
#include "seccomp/decoding/decode.hpp"
#include "seccomp/owned/loopback.hpp"
#include "seccomp/owned/table.hpp"

namespace zoq::seccomp {
namespace {

struct Made {
  ino_t inode;
  int copy;
  bool held;    // by a process of COMMAND, as last looked
  bool placed;  // in the caller: until then, no look finds it there
};

pthread_mutex_t made_lock = PTHREAD_MUTEX_INITIALIZER;
Made *made = nullptr;
std::size_t made_count = 0;
std::size_t made_capacity = 0;
constexpr std::size_t first_capacity = 64;

// How many copies may be held before those of closed sockets are let go
// of: half the descriptors that the supervisor may open, at least 8, as a
// look at what COMMAND holds needs a few of its own.
std::size_t copy_budget() {
  static std::atomic<std::size_t> budget{0};
  std::size_t known = budget.load(std::memory_order_relaxed);
  if (known != 0) return known;
  rlimit limit{};
  known = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur / 2 > 8 ? limit.rlim_cur / 2 : 8;
  budget.store(known, std::memory_order_relaxed);
  return known;
}

Made *find(ino_t inode) {
  for (std::size_t i = 0; i < made_count; ++i)
    if (made[i].inode == inode) return &made[i];
  return nullptr;
}

void drop(Made &entry) {
  close(entry.copy);
  entry = made[--made_count];
}

ino_t inode_of(int socket) {
  struct stat status {};
  return fstat(socket, &status) == 0 ? status.st_ino : 0;
}

// The socket's inode that /proc names descriptor fd of thread tid by
// ("socket:[INODE]"): 0 where it holds another file, -errno where it cannot
// be read.
long long linked_socket(const char *link_path) {
  char target[64] = {};
  ssize_t length = readlink(link_path, target, sizeof target - 1);
  if (length < 0) return -errno;
  constexpr char prefix[] = "socket:[";
  if (std::strncmp(target, prefix, sizeof prefix - 1) != 0) return 0;
  char *end = nullptr;
  unsigned long long inode = std::strtoull(target + sizeof prefix - 1, &end, 10);
  if (end == target + sizeof prefix - 1 || std::strcmp(end, "]") != 0) return 0;
  return static_cast<long long>(inode);
}

// Marks each copy whose socket a descriptor of process pid holds.
void mark_held_by(const char *pid) {
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/fd", pid);
  DIR *descriptors = opendir(path);
  if (descriptors == nullptr) return;
  while (const dirent *entry = readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    char link_path[sizeof path + sizeof entry->d_name];
    std::snprintf(link_path, sizeof link_path, "%s/%s", path, entry->d_name);
    long long inode = linked_socket(link_path);
    if (inode <= 0) continue;
    if (Made *found = find(static_cast<ino_t>(inode))) found->held = true;
  }
  closedir(descriptors);
}

// Marks what the processes that /proc shows hold, but the launcher:
// COMMAND's, wherever their parents left them, and any process that was
// handed one of its sockets. false where /proc cannot be read.
bool mark_held() {
  for (std::size_t i = 0; i < made_count; ++i) made[i].held = false;
  DIR *processes = opendir("/proc");
  if (processes == nullptr) return false;
  char self[16];
  std::snprintf(self, sizeof self, "%d", static_cast<int>(getpid()));
  while (const dirent *process = readdir(processes))
    if (process->d_name[0] >= '1' && process->d_name[0] <= '9' &&
        std::strcmp(process->d_name, self) != 0)
      mark_held_by(process->d_name);
  closedir(processes);
  return true;
}

void prune() {
  if (!mark_held()) return;  // nothing is let go of on a guess
  for (std::size_t i = 0; i < made_count;)
    if (made[i].held || !made[i].placed)
      ++i;
    else
      drop(made[i]);
}

// The launcher's network namespace, which each thread of the supervisor
// comes back to.
std::atomic<ino_t> launchers{0};

ino_t launchers_namespace() {
  ino_t known = launchers.load(std::memory_order_relaxed);
  struct stat status {};
  if (known == 0 && stat("/proc/self/ns/net", &status) == 0) {
    known = status.st_ino;
    launchers.store(known, std::memory_order_relaxed);
  }
  return known;
}

// Network capabilities, which are in the first word of each set.
constexpr std::uint32_t network_bits = (1U << CAP_NET_ADMIN) | (1U << CAP_NET_RAW);

// A socket made as COMMAND would make it: a raw socket takes CAP_NET_RAW
// when it is made, and a netlink socket acts with the capabilities of its
// maker. Capabilities are the calling thread's alone: it lowers its own
// for the moment, unless COMMAND keeps them.
int make_as_command(const Supervision &supervision, const Request &request) {
  auto make = [&request] {
    return ::socket(static_cast<int>(request.family), static_cast<int>(request.type) | SOCK_CLOEXEC,
                    static_cast<int>(request.protocol));
  };
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (supervision.keeps_network_capabilities) return make();
  if (syscall(SYS_capget, &header, held) != 0) return -1;
  if ((held[0].effective & network_bits) == 0) return make();
  __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3] = {held[0], held[1]};
  lowered[0].effective &= ~network_bits;
  if (syscall(SYS_capset, &header, lowered) != 0) return -1;
  int socket = make();
  int error = errno;
  syscall(SYS_capset, &header, held);
  errno = error;
  return socket;
}

// A socket of the network namespace that the caller is in: made there by
// a thread that enters it for the moment, where it may (CAP_SYS_ADMIN, in
// its own user namespace and in the namespace's); -1 with errno else.
int make_in_namespace_of(const Supervision &supervision, Caller &caller, const Request &request) {
  const Descriptor theirs(open(ProcPath(caller.tid(), "ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  const Descriptor ours(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  int socket = -1;
  errno = EPERM;
  if (theirs.get() >= 0 && ours.get() >= 0 && setns(theirs.get(), CLONE_NEWNET) == 0) {
    socket = make_as_command(supervision, request);
    int error = errno;
    // A thread that cannot go back would answer in the wrong namespace.
    if (setns(ours.get(), CLONE_NEWNET) != 0) std::abort();
    errno = error;
  }
  if (socket < 0 && (theirs.get() < 0 || ours.get() < 0)) errno = EPERM;
  return socket;
}

}  // namespace

void make_socket(const Supervision &supervision, Caller &caller, const Request &request) {
  ino_t space = network_namespace_of(caller.pidfd(), caller.tid(), supervision.proc_is_ours);
  if (space == 0) return answer(supervision.listener, caller.id(), 0);
  auto type = static_cast<int>(request.type);
  {
    Locked locked(made_lock);
    if (made_count >= copy_budget()) prune();
  }
  int socket = -1;
  if (space == launchers_namespace())
    socket = make_as_command(supervision, request);
  else if (socket = make_in_namespace_of(supervision, caller, request);
           socket < 0 && errno == EPERM)
    return answer(supervision.listener, caller.id(), 0);  // its own, with no copy
  if (socket < 0) return answer(supervision.listener, caller.id(), errno);
  ino_t inode = inode_of(socket);
  {
    Locked locked(made_lock);
    if (inode == 0 || !room_for_one(made, made_count, made_capacity, first_capacity, prune)) {
      close(socket);
      return answer(supervision.listener, caller.id(), ENOBUFS);
    }
    made[made_count++] = {.inode = inode, .copy = socket, .held = true, .placed = false};
  }
  // The copy is kept before the caller has the socket: another of its
  // threads may use it at once.
  seccomp_notif_addfd placed{};
  placed.id = caller.id();
  placed.flags = SECCOMP_ADDFD_FLAG_SEND;
  placed.srcfd = static_cast<unsigned>(socket);
  placed.newfd_flags = (type & SOCK_CLOEXEC) != 0 ? O_CLOEXEC : 0;
  bool in_caller = ioctl(supervision.listener, SECCOMP_IOCTL_NOTIF_ADDFD, &placed) >= 0;
  int error = errno;
  {
    Locked locked(made_lock);
    if (Made *entry = find(inode); entry != nullptr && in_caller)
      entry->placed = true;
    else if (entry != nullptr)
      drop(*entry);
  }
  if (in_caller) return;
  // EMFILE and the like are the caller's to hear; ENOENT, that it has gone.
  answer(supervision.listener, caller.id(), error);
}

int made_socket_copy(pid_t tid, int fd) {
  long long inode = linked_socket(ProcPath(tid, "fd", fd).c_str());
  if (inode == -ENOENT) return -EBADF;
  if (inode < 0) return -EPERM;
  if (inode == 0) return -ENOTSOCK;
  Locked locked(made_lock);
  Made *found = find(static_cast<ino_t>(inode));
  if (found == nullptr) return -EPERM;
  int copy = fcntl(found->copy, F_DUPFD_CLOEXEC, 0);
  return copy >= 0 ? copy : -errno;
}

void let_go_of_made(int socket) {
  ino_t inode = inode_of(socket);
  Locked locked(made_lock);
  if (Made *found = find(inode)) drop(*found);
}

void let_go_of_closed() {
  Locked locked(made_lock);
  prune();
}

}  // namespace zoq::seccomp
