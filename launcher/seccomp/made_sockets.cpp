#include "made_sockets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decode.hpp"
#include "locked.hpp"
#include "loopback.hpp"
#include "supervision.hpp"
#include "table.hpp"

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
  unsigned long long inode = 0;
  int end = 0;
  if (std::sscanf(target, "socket:[%llu]%n", &inode, &end) != 1 || end != length) return 0;
  return static_cast<long long>(inode);
}

// Marks each copy whose socket a descriptor of process pid holds.
void mark_held_by(const char *pid) {
  char path[64];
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

// Calls visit with each child of process pid, from /proc's list of each
// of its threads' children; false where the kernel keeps no such list.
template <typename Visit>
bool each_child(const char *pid, Visit visit) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/task", pid);
  DIR *threads = opendir(path);
  if (threads == nullptr) return false;
  bool listed = false;
  while (const dirent *thread = readdir(threads)) {
    if (thread->d_name[0] == '.') continue;
    char children_path[sizeof path + sizeof thread->d_name + 16];
    std::snprintf(children_path, sizeof children_path, "%s/%s/children", path, thread->d_name);
    std::FILE *children = std::fopen(children_path, "re");
    if (children == nullptr) continue;
    listed = true;
    char child[16];
    while (std::fscanf(children, "%15s", child) == 1) visit(child);
    std::fclose(children);
  }
  closedir(threads);
  return listed;
}

// Processes by the number that /proc names them by, to visit in turn.
struct Processes {
  char (*pids)[16] = nullptr;
  std::size_t count = 0;
  std::size_t room = 0;
  bool complete = true;  // no process was left out for want of memory

  ~Processes() { std::free(pids); }
  void add(const char *pid) {
    if (count == room) {
      std::size_t larger = room == 0 ? 64 : 2 * room;
      auto *grown = static_cast<char(*)[16]>(std::realloc(pids, larger * sizeof *pids));
      if (grown == nullptr) {
        complete = false;
        return;
      }
      pids = grown;
      room = larger;
    }
    std::snprintf(pids[count++], sizeof *pids, "%s", pid);
  }
};

// Marks what COMMAND's processes hold: the launcher's descendants. An
// orphan that another process reaps is not among them, and loses the
// copies of what it alone holds: its calls that need one are refused.
bool mark_held() {
  for (std::size_t i = 0; i < made_count; ++i) made[i].held = false;
  Processes processes;
  char self[16];
  std::snprintf(self, sizeof self, "%d", static_cast<int>(getpid()));
  if (!each_child(self, [&](const char *child) { processes.add(child); })) return false;
  for (std::size_t i = 0; i < processes.count; ++i) {
    char pid[16];
    std::memcpy(pid, processes.pids[i], sizeof pid);
    mark_held_by(pid);
    each_child(pid, [&](const char *child) { processes.add(child); });
  }
  return processes.complete;
}

void prune() {
  if (!mark_held()) return;  // nothing is let go of on a guess
  for (std::size_t i = 0; i < made_count;)
    if (made[i].held || !made[i].placed)
      ++i;
    else
      drop(made[i]);
}

// The launcher's network namespace; a thread of the supervisor never leaves it.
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

}  // namespace

void make_socket(const Supervision &supervision, Caller &caller, const Request &request) {
  ino_t space = network_namespace_of(caller.pidfd(), caller.tid(), supervision.proc_is_ours);
  if (space == 0 || space != launchers_namespace())
    return answer(supervision.listener, caller.id(), 0);
  auto type = static_cast<int>(request.type);
  {
    Locked locked(made_lock);
    if (made_count >= copy_budget()) prune();
  }
  int socket = ::socket(static_cast<int>(request.family), type | SOCK_CLOEXEC,
                        static_cast<int>(request.protocol));
  if (socket < 0) return answer(supervision.listener, caller.id(), errno);
  ino_t inode = inode_of(socket);
  {
    Locked locked(made_lock);
    if (inode == 0 || !room_for_one(made, made_count, made_capacity, first_capacity, [] {})) {
      close(socket);
      return answer(supervision.listener, caller.id(), ENOBUFS);
    }
    made[made_count++] = {inode, socket, true, false};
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
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(tid), fd);
  long long inode = linked_socket(path);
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
