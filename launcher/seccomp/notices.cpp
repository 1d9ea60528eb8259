// The delivery of notices: the library's 131 bytes, written into the
// refused thread's own standard error before its call returns. A write that
// would block is left to threads kept for it, so that a process whose
// standard error blocks holds up nobody else; the silent switch of each
// process is read once.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>

#include "decode.hpp"
#include "notice.hpp"
#include "supervision.hpp"

// pidfs, whose inodes are never reused (6.9).
#ifndef PID_FS_MAGIC
#define PID_FS_MAGIC 0x50494446
#endif

namespace zoq::seccomp {
namespace {

struct NoticeText {
  char bytes[sizeof notice_line1 + sizeof notice_line2 + sizeof notice_line3 - 3];
};

constexpr NoticeText make_notice_text() {
  NoticeText text{};
  std::size_t n = 0;
  for (const char *line : {notice_line1, notice_line2, notice_line3})
    for (const char *c = line; *c != '\0'; ++c) text.bytes[n++] = *c;
  return text;
}

constexpr NoticeText notice_text = make_notice_text();

// A notice that could not be written at once.
struct Pending {
  int listener;
  std::uint64_t id;
  int fd;     // a copy of the refused thread's descriptor 2
  int pidfd;  // the refused thread's, to see it die meanwhile
  std::size_t written;
  Pending *next;
};

// Writes what is left of the notice without blocking; false where the rest
// must wait, with errno EAGAIN, or cannot be written this way.
bool write_now(int fd, std::size_t &written) {
  while (written < sizeof notice_text.bytes) {
    iovec rest{const_cast<char *>(notice_text.bytes + written), sizeof notice_text.bytes - written};
    ssize_t n = pwritev2(fd, &rest, 1, -1, RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_blocking(int fd, std::size_t &written) {
  while (written < sizeof notice_text.bytes) {
    ssize_t n = write(fd, notice_text.bytes + written, sizeof notice_text.bytes - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The call returns once its notice is out, or can never be.
void finish(const Pending &notice) {
  close(notice.fd);
  if (notice.pidfd >= 0) close(notice.pidfd);
  answer(notice.listener, notice.id, EACCES);
}

// Waits until the descriptor takes more, or the refused thread has gone,
// which is asked first each time. A descriptor that knows no RWF_NOWAIT
// (a terminal) is written as it is.
void deliver_waiting(Pending &notice) {
  for (;;) {
    pollfd watched[] = {{notice.fd, POLLOUT, 0}, {notice.pidfd, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
    if (watched[1].revents != 0) break;  // dead: nobody waits for the answer
    if (write_now(notice.fd, notice.written)) break;
    if (errno == EOPNOTSUPP) {
      write_blocking(notice.fd, notice.written);
      break;
    }
    if (errno != EAGAIN) break;
  }
  finish(notice);
}

// The writers that wait, kept once started.
pthread_mutex_t writers_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work = PTHREAD_COND_INITIALIZER;
Pending *queue = nullptr;
unsigned idle_writers = 0;

void *write_waiting_notices(void *) {
  pthread_mutex_lock(&writers_lock);
  for (;;) {
    while (queue == nullptr) {
      ++idle_writers;
      pthread_cond_wait(&work, &writers_lock);
      --idle_writers;
    }
    Pending *notice = queue;
    queue = notice->next;
    pthread_mutex_unlock(&writers_lock);
    deliver_waiting(*notice);
    std::free(notice);
    pthread_mutex_lock(&writers_lock);
  }
  return nullptr;
}

bool start_writer() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
#ifndef ZOQ_SANITIZED
  pthread_attr_setstacksize(&attributes, std::size_t{64} * 1024);
#endif
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, write_waiting_notices, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

// Where no thread can be had for it, the answering thread waits itself.
void leave_to_writers(Pending notice) {
  auto *copy = static_cast<Pending *>(std::malloc(sizeof notice));
  pthread_mutex_lock(&writers_lock);
  if (copy == nullptr || (idle_writers == 0 && !start_writer())) {
    pthread_mutex_unlock(&writers_lock);
    std::free(copy);
    return deliver_waiting(notice);
  }
  *copy = notice;
  Pending **last = &queue;
  while (*last != nullptr) last = &(*last)->next;
  *last = copy;
  pthread_cond_signal(&work);
  pthread_mutex_unlock(&writers_lock);
}

// Each process's silent switch, read from the environment it started
// with, by the pidfs inode of its thread, which no other thread ever gets;
// an exec forgets it.
struct Remembered {
  std::uint64_t thread;  // 0: none
  bool silent;
};
constexpr std::size_t remembered_count = 4096;
Remembered remembered[remembered_count];
pthread_mutex_t remembered_lock = PTHREAD_MUTEX_INITIALIZER;

// The pidfs inode of a pidfd, or 0 where pidfds have no inodes of their own.
std::uint64_t identity(int pidfd) {
  struct statfs filesystem {};
  struct stat status {};
  if (pidfd < 0 || fstatfs(pidfd, &filesystem) != 0 || filesystem.f_type != PID_FS_MAGIC ||
      fstat(pidfd, &status) != 0)
    return 0;
  return status.st_ino;
}

bool silenced_by_environment(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  SilentSwitchScan scan;
  char buffer[16384];
  ssize_t n = 0;
  while (!scan.found() && (n = read(fd, buffer, sizeof buffer)) > 0)
    scan.feed(buffer, static_cast<std::size_t>(n));
  close(fd);
  return scan.found();
}

bool silenced_by_environment(Caller &caller) {
  std::uint64_t thread = identity(caller.pidfd());
  Remembered &slot = remembered[thread % remembered_count];
  if (thread != 0) {
    pthread_mutex_lock(&remembered_lock);
    Remembered known = slot;
    pthread_mutex_unlock(&remembered_lock);
    if (known.thread == thread) return known.silent;
  }
  bool silent = silenced_by_environment(caller.tid());
  if (thread != 0) {
    pthread_mutex_lock(&remembered_lock);
    slot = {thread, silent};
    pthread_mutex_unlock(&remembered_lock);
  }
  return silent;
}

}  // namespace

// Where /proc is another PID namespace's, its files are another process's:
// nothing is read there, and only -q silences.
void refuse(const Supervision &supervision, Caller &caller) {
  bool silent = supervision.silent || (supervision.proc_is_ours && silenced_by_environment(caller));
  int fd = silent ? -1 : caller.take(STDERR_FILENO);
  if (fd < 0) return answer(supervision.listener, caller.id(), EACCES);
  Pending notice{supervision.listener, caller.id(), fd, -1, 0, nullptr};
  if (write_now(fd, notice.written)) return finish(notice);
  // A regular file takes its write at once, with or without RWF_NOWAIT.
  struct stat status {};
  if (errno == EOPNOTSUPP && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    write_blocking(fd, notice.written);
    return finish(notice);
  }
  notice.pidfd = caller.release_pidfd();
  leave_to_writers(notice);
}

// After an exec, a thread's environment is the new program's. A thread that
// is not its process's first takes over the first one's identity in exec:
// then nothing is known any more.
void forget_environment(Caller &caller, bool first_thread) {
  std::uint64_t thread = identity(caller.pidfd());
  pthread_mutex_lock(&remembered_lock);
  if (!first_thread)
    std::fill(std::begin(remembered), std::end(remembered), Remembered{0, false});
  else if (thread != 0 && remembered[thread % remembered_count].thread == thread)
    remembered[thread % remembered_count] = {0, false};
  pthread_mutex_unlock(&remembered_lock);
}

}  // namespace zoq::seccomp
