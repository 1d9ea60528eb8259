// The delivery of notices: the library's 131 bytes, written into the
// refused process's own standard error before its call returns.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "decode.hpp"
#include "notice.hpp"
#include "supervision.hpp"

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

struct Notice {
  int listener;
  std::uint64_t id;
  int fd;  // a copy of the refused process's descriptor 2
};

bool write_all(int fd, const void *data, std::size_t size) {
  const auto *bytes = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One write, which a pipe keeps whole (write_all goes on only where a
// terminal or a signal cut it short). The copy is closed before the call
// returns, so that a pipe that the process closes next is closed.
void deliver(const Notice &notice) {
  write_all(notice.fd, notice_text.bytes, sizeof notice_text.bytes);
  close(notice.fd);
  answer(notice.listener, notice.id, EACCES);
}

void *deliver_and_free(void *notice) {
  deliver(*static_cast<Notice *>(notice));
  std::free(notice);
  return nullptr;
}

// Each notice is written by a thread of its own, so that a process whose
// standard error blocks holds up nobody else.
void deliver_apart(const Notice &notice) {
  auto *copy = static_cast<Notice *>(std::malloc(sizeof notice));
  pthread_attr_t attributes;
  bool started = false;
  if (copy != nullptr && pthread_attr_init(&attributes) == 0) {
    *copy = notice;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
#ifndef ZOQ_SANITIZED
    pthread_attr_setstacksize(&attributes, std::size_t{64} * 1024);
#endif
    pthread_t thread;
    started = pthread_create(&thread, &attributes, deliver_and_free, copy) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    std::free(copy);
    deliver(notice);
  }
}

// The environment that the process started with, as the kernel keeps it.
bool silenced_by_environment(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  SilentSwitchScan scan;
  char buffer[4096];
  ssize_t n = 0;
  while (!scan.found() && (n = read(fd, buffer, sizeof buffer)) > 0)
    scan.feed(buffer, static_cast<std::size_t>(n));
  close(fd);
  return scan.found();
}

}  // namespace

// Where /proc is another PID namespace's, its files are another process's:
// nothing is read there, and only -q silences.
void refuse(const Supervision &supervision, Caller &caller) {
  bool silent =
      supervision.silent || (supervision.proc_is_ours && silenced_by_environment(caller.tid()));
  int fd = silent ? -1 : caller.take(STDERR_FILENO);
  if (fd < 0)
    answer(supervision.listener, caller.id(), EACCES);
  else
    deliver_apart({supervision.listener, caller.id(), fd});
}

}  // namespace zoq::seccomp
