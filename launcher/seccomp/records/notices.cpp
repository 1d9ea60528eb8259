// The delivery of notices: the library's 131 bytes, written into the
// refused thread's own standard error before its call returns. A write that
// would block is left to one writer thread, which polls every such notice
// at once, so that a process whose standard error blocks holds up nobody
// else; the silent switch of each process is read once.
//
// Descriptors are what bounds this: each notice that waits holds two (a
// copy of the thread's descriptor 2, and its pidfd). The supervisor raises
// its soft limit to the hard one, keeps a reserve for deciding and
// answering, and lets waiting notices hold at most half of the rest. A
// notice beyond that, or one whose descriptors cannot be had (EMFILE,
// ENFILE), waits as its notification's ID and thread ID alone; the writer
// takes its descriptors again, once another notice has let go of its own,
// through a pidfd that the notification's ID, still valid, shows to be that
// thread's. No notice is lost, and no refusal fails with EMFILE.
#include "seccomp/records/notices.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "notice.hpp"
#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/notification.hpp"
#include "seccomp/answering/proc_path.hpp"
#include "seccomp/decoding/decode.hpp"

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

// The descriptors kept for deciding and answering one call, the
// supervisor's own, and what other parts of it hold.
constexpr rlim_t reserved_descriptors = 32;
constexpr std::size_t most_waiting_with_descriptors = 4096;
std::size_t waiting_with_descriptors = 1;

// A notice that could not be written at once; fd and pidfd are -1 while it
// waits without descriptors.
struct Pending {
  Supervision supervision;
  std::uint64_t id;
  pid_t tid;
  int fd;                // a copy of the refused thread's descriptor 2
  int pidfd;             // the refused thread's, to see it die meanwhile
  bool own_description;  // fd is non-blocking, opened by the supervisor
  std::size_t written;
  Pending *next;
};

ssize_t write_once(const Pending &notice) {
  iovec rest{const_cast<char *>(notice_text.bytes + notice.written),
             sizeof notice_text.bytes - notice.written};
  if (notice.own_description) return writev(notice.fd, &rest, 1);
  return pwritev2(notice.fd, &rest, 1, -1, RWF_NOWAIT);
}

// Writes what is left of the notice without blocking; false where the rest
// must wait, with errno EAGAIN, or cannot be written this way.
bool write_now(Pending &notice) {
  while (notice.written < sizeof notice_text.bytes) {
    ssize_t n = write_once(notice);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    notice.written += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_blocking(Pending &notice) {
  while (notice.written < sizeof notice_text.bytes) {
    ssize_t n = write(notice.fd, notice_text.bytes + notice.written,
                      sizeof notice_text.bytes - notice.written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    notice.written += static_cast<std::size_t>(n);
  }
  return true;
}

// A FIFO takes no RWF_NOWAIT: the writer opens it anew, non-blocking, for
// itself alone, which leaves the caller's open file as it was.
bool open_own_description(Pending &notice) {
  struct stat status {};
  if (fstat(notice.fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", notice.fd);
  int own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return false;
  close(notice.fd);
  notice.fd = own;
  notice.own_description = true;
  return true;
}

// Whether the notice is out, or can never be. What takes no RWF_NOWAIT and
// cannot be opened anew (a terminal) is written as it is, once it polls
// writable.
bool written(Pending &notice) {
  if (write_now(notice)) return true;
  if (errno != EOPNOTSUPP || notice.own_description) return errno != EAGAIN;
  if (open_own_description(notice)) return written(notice);
  write_blocking(notice);
  return true;
}

void close_descriptors(Pending &notice) {
  if (notice.fd >= 0) close(notice.fd);
  if (notice.pidfd >= 0) close(notice.pidfd);
  notice.fd = notice.pidfd = -1;
}

// The call returns once its notice is out, or can never be.
void finish(Pending &notice) {
  close_descriptors(notice);
  answer(notice.supervision.listener, notice.id, EACCES);
}

// The notices left to the writer, and how many of them hold descriptors.
pthread_mutex_t writer_lock = PTHREAD_MUTEX_INITIALIZER;
Pending *incoming = nullptr;
std::size_t holding = 0;
int wake_writer = -1;  // an eventfd, once the writer runs

// Takes the descriptors of a notice that waited without them: 0, or -errno.
int take_again(Pending &notice) {
  seccomp_notif call{};
  call.id = notice.id;
  call.pid = static_cast<__u32>(notice.tid);
  Caller caller(notice.supervision, call);
  notice.fd = caller.take_standard_error();
  if (notice.fd < 0) return std::exchange(notice.fd, -1);
  notice.pidfd = caller.release_pidfd();
  return 0;
}

void let_go(Pending &notice) {
  finish(notice);
  pthread_mutex_lock(&writer_lock);
  --holding;
  pthread_mutex_unlock(&writer_lock);
}

// Descriptors were short after all: the notice waits again without them,
// and is tried again shortly. Where no other notice holds any, none will be
// let go of for it: the call is answered without its notice.
bool retry_soon = false;

void give_back(Pending *notice) {
  pthread_mutex_lock(&writer_lock);
  bool hopeless = holding == 1;
  if (!hopeless) {
    --holding;
    notice->next = incoming;
    incoming = notice;
    retry_soon = true;
  }
  pthread_mutex_unlock(&writer_lock);
  if (!hopeless) return;
  let_go(*notice);
  std::free(notice);
}

// Moves what came in to the writer's own list: each notice that holds
// descriptors, and those that wait without, as far as descriptors allow.
std::size_t take_incoming(Pending *waiting, std::size_t count) {
  Pending *again = nullptr;
  pthread_mutex_lock(&writer_lock);
  for (Pending **link = &incoming; *link != nullptr;) {
    Pending *notice = *link;
    if (notice->fd < 0 && holding >= waiting_with_descriptors) {
      link = &notice->next;
      continue;
    }
    *link = notice->next;
    if (notice->fd < 0) {
      ++holding;
      notice->next = again;
      again = notice;
    } else {
      waiting[count++] = *notice;
      std::free(notice);
    }
  }
  pthread_mutex_unlock(&writer_lock);
  for (Pending *notice = again; notice != nullptr;) {
    Pending *next = notice->next;
    int error = take_again(*notice);
    if (error == -EMFILE || error == -ENFILE) {
      give_back(notice);
    } else {
      // Where the thread has gone, or its descriptor 2, it is answered as
      // refuse answers.
      if (error == 0)
        waiting[count++] = *notice;
      else
        let_go(*notice);
      std::free(notice);
    }
    notice = next;
  }
  return count;
}

Pending *waiting = nullptr;
pollfd *polled = nullptr;

void *write_waiting_notices(void *) {
  std::size_t count = 0;
  for (;;) {
    retry_soon = false;
    count = take_incoming(waiting, count);
    polled[0] = {wake_writer, POLLIN, 0};
    for (std::size_t i = 0; i < count; ++i) {
      polled[2 * i + 1] = {waiting[i].fd, POLLOUT, 0};
      polled[2 * i + 2] = {waiting[i].pidfd, POLLIN, 0};
    }
    if (poll(polled, 2 * count + 1, retry_soon ? 100 : -1) < 0 && errno != EINTR) continue;
    std::uint64_t woken = 0;
    if (polled[0].revents != 0 && read(wake_writer, &woken, sizeof woken) < 0) continue;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      Pending &notice = waiting[i];
      bool done = polled[2 * i + 2].revents != 0 ||  // dead: nobody waits for the answer
                  (polled[2 * i + 1].revents != 0 && written(notice));
      if (done)
        let_go(notice);
      else
        waiting[kept++] = notice;
    }
    count = kept;
  }
  return nullptr;
}

bool stop_writer() {
  if (wake_writer >= 0) close(wake_writer);
  wake_writer = -1;
  std::free(waiting);
  std::free(polled);
  waiting = nullptr;
  polled = nullptr;
  return false;
}

// Half of what the reserve leaves.
std::size_t share_of_descriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= reserved_descriptors + 2) return 1;
  return std::min<std::size_t>((limit.rlim_cur - reserved_descriptors) / 2,
                               most_waiting_with_descriptors);
}

bool start_writer() {
  waiting_with_descriptors = share_of_descriptors();
  waiting = static_cast<Pending *>(std::calloc(waiting_with_descriptors, sizeof(Pending)));
  polled = static_cast<pollfd *>(std::calloc(2 * waiting_with_descriptors + 1, sizeof *polled));
  wake_writer = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  pthread_attr_t attributes;
  if (waiting == nullptr || polled == nullptr || wake_writer < 0 ||
      pthread_attr_init(&attributes) != 0)
    return stop_writer();
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
#ifndef ZOQ_SANITIZED
  pthread_attr_setstacksize(&attributes, std::size_t{64} * 1024);
#endif
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, write_waiting_notices, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  return started || stop_writer();
}

// Where no writer can be had, the answering thread waits itself.
void deliver_here(Pending &notice) {
  if (notice.fd < 0 && take_again(notice) != 0) return finish(notice);
  for (;;) {
    pollfd watched[] = {{notice.fd, POLLOUT, 0}, {notice.pidfd, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
    if (watched[1].revents != 0 || written(notice)) break;
  }
  finish(notice);
}

void leave_to_writer(Pending notice) {
  auto *copy = static_cast<Pending *>(std::malloc(sizeof notice));
  pthread_mutex_lock(&writer_lock);
  if (copy == nullptr || (wake_writer < 0 && !start_writer())) {
    pthread_mutex_unlock(&writer_lock);
    std::free(copy);
    return deliver_here(notice);
  }
  if (notice.fd >= 0 && holding >= waiting_with_descriptors) close_descriptors(notice);
  if (notice.fd >= 0) ++holding;
  *copy = notice;
  Pending **last = &incoming;
  while (*last != nullptr) last = &(*last)->next;
  *last = copy;
  pthread_mutex_unlock(&writer_lock);
  std::uint64_t one = 1;
  if (write(wake_writer, &one, sizeof one) < 0) {
    // the counter is full: the writer is woken already
  }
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

bool silenced_by_environment(pid_t tid) {
  int fd = open(ProcPath(tid, "environ").c_str(), O_RDONLY | O_CLOEXEC);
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
  std::uint64_t thread = pidfs_inode(caller.pidfd());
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

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Where /proc is another PID namespace's, its files are another process's:
// nothing is read there, and only -q silences.
void refuse(const Supervision &supervision, Caller &caller) {
  bool silent = supervision.silent || (supervision.proc_is_ours && silenced_by_environment(caller));
  if (silent) return answer(supervision.listener, caller.id(), EACCES);
  Pending notice{supervision, caller.id(), caller.tid(), caller.take_standard_error(), -1,
                 false,       0,           nullptr};
  if (notice.fd == -EMFILE || notice.fd == -ENFILE) {
    notice.fd = -1;
    return leave_to_writer(notice);
  }
  if (notice.fd < 0) return answer(supervision.listener, caller.id(), EACCES);
  if (write_now(notice)) return finish(notice);
  // A regular file takes its write at once, with or without RWF_NOWAIT.
  struct stat status {};
  if (errno == EOPNOTSUPP && fstat(notice.fd, &status) == 0 && S_ISREG(status.st_mode)) {
    write_blocking(notice);
    return finish(notice);
  }
  if (errno == EOPNOTSUPP && open_own_description(notice) && write_now(notice))
    return finish(notice);
  notice.pidfd = caller.release_pidfd();
  leave_to_writer(notice);
}

// After an exec, a thread's environment is the new program's. A thread that
// is not its process's first takes over the first one's identity in exec:
// then nothing is known any more.
void forget_environment(Caller &caller, bool first_thread) {
  std::uint64_t thread = pidfs_inode(caller.pidfd());
  pthread_mutex_lock(&remembered_lock);
  if (!first_thread)
    std::fill(std::begin(remembered), std::end(remembered), Remembered{0, false});
  else if (thread != 0 && remembered[thread % remembered_count].thread == thread)
    remembered[thread % remembered_count] = {0, false};
  pthread_mutex_unlock(&remembered_lock);
}

}  // namespace zoq::seccomp
