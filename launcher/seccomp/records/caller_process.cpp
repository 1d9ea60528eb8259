/*
 * Reads a refused caller's program and working directory from /proc, and remembers the program for
 * each thread, so that a repeated refusal need not read it again. The memory is a small table
 * indexed by the thread's pidfs inode and guarded by one lock. learn_process looks there first and
 * stores what it had to read; forget_process must be called on exec, or the old program would be
 * reported for the new one.
 */
#include "seccomp/records/caller_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/proc_path.hpp"

namespace zoq::seccomp {
namespace {

// The programs of the threads refused lately, by their pidfs identity.
struct Known {
  std::uint64_t thread = 0;  // none
  Program program;
};
// Each thread has one possible slot, its inode modulo 64. Inodes 130 and 194 both fall on slot 2,
// so the later one replaces the earlier, which is then read afresh.
constexpr std::size_t known_count = 64;
// Room made at the report's start, zeroed (no thread); none without it.
Known *known = nullptr;
pthread_mutex_t known_lock = PTHREAD_MUTEX_INITIALIZER;

ssize_t read_link(pid_t tid, const char *what, char (&target)[PATH_MAX]) {
  return readlink(ProcPath(tid, what).c_str(), target, sizeof target);
}

// Up to room bytes of a file of /proc: how many, or -1.
ssize_t read_file(pid_t tid, const char *what, void *buffer, std::size_t room) {
  int fd = open(ProcPath(tid, what).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t size = 0;
  ssize_t n = 0;
  while (size < room && (n = read(fd, static_cast<char *>(buffer) + size, room - size)) > 0)
    size += static_cast<std::size_t>(n);
  close(fd);
  return n < 0 ? -1 : static_cast<ssize_t>(size);
}

// Whether a byte other than NUL follows the first bytes of a file of /proc.
bool more_than_nuls(pid_t tid, const char *what, std::size_t offset) {
  int fd = open(ProcPath(tid, what).c_str(), O_RDONLY | O_CLOEXEC);
  // What cannot be checked counts as more, so arguments are reported as cut rather than wrongly as
  // complete.
  if (fd < 0) return true;
  unsigned char buffer[4096];
  bool found = false;
  ssize_t n = 0;
  while (!found && (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset))) > 0) {
    found = std::any_of(buffer, buffer + n, [](unsigned char byte) { return byte != 0; });
    offset += static_cast<std::size_t>(n);
  }
  close(fd);
  return found || n < 0;
}

void read_program(pid_t tid, Program &program) {
  ThreadStatus status = thread_status(tid);
  program.pid = status.tgid;
  program.ppid = status.ppid;
  program.exe_size = read_link(tid, "exe", program.exe);
  program.argv_size = read_file(tid, "cmdline", program.argv, sizeof program.argv);
  // The file is read a second time only when the buffer is full.
  program.argv_cut = program.argv_size == sizeof program.argv &&
                     more_than_nuls(tid, "cmdline", sizeof program.argv);
}

// Copies only the bytes in use; a size of -1, from a failed read, is kept but copies none.
void copy_program(Program &to, const Program &from) {
  to.pid = from.pid;
  to.ppid = from.ppid;
  to.exe_size = from.exe_size;
  to.argv_size = from.argv_size;
  to.argv_cut = from.argv_cut;
  if (from.exe_size > 0) std::memcpy(to.exe, from.exe, static_cast<std::size_t>(from.exe_size));
  if (from.argv_size > 0) std::memcpy(to.argv, from.argv, static_cast<std::size_t>(from.argv_size));
}

}  // namespace

// Has to run before other threads look at known, since the pointer is read without the lock.
bool keep_known_programs() {
  void *room = mmap(nullptr, known_count * sizeof(Known), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  known = static_cast<Known *>(room);
  return true;
}

void learn_process(Caller &caller, Process &process) {
  std::uint64_t thread = known == nullptr ? 0 : pidfs_inode(caller.pidfd());
  pthread_mutex_lock(&known_lock);
  bool seen = thread != 0 && known[thread % known_count].thread == thread;
  if (seen) copy_program(process.program, known[thread % known_count].program);
  pthread_mutex_unlock(&known_lock);
  // /proc is read without the lock, so one slow read does not hold up other refusals.
  if (!seen) {
    read_program(caller.tid(), process.program);
    if (known != nullptr) {
      Known &slot = known[thread % known_count];
      pthread_mutex_lock(&known_lock);
      slot.thread = thread;
      copy_program(slot.program, process.program);
      pthread_mutex_unlock(&known_lock);
    }
  }
  // Never remembered: a process can change its directory without an exec.
  process.cwd_size = read_link(caller.tid(), "cwd", process.cwd);
}

// A thread other than the first takes over the first one's identity in exec, so its own inode does
// not lead to the stale entry, and the whole table is emptied.
void forget_process(Caller &caller, bool first_thread) {
  if (known == nullptr) return;
  std::uint64_t thread = pidfs_inode(caller.pidfd());
  pthread_mutex_lock(&known_lock);
  for (std::size_t i = 0; i < known_count; ++i)
    if (!first_thread || (thread != 0 && known[i].thread == thread)) known[i].thread = 0;
  pthread_mutex_unlock(&known_lock);
}

}  // namespace zoq::seccomp
