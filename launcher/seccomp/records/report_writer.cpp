#include "seccomp/records/report_writer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "report_environment.hpp"
#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/notification.hpp"
#include "seccomp/owned/socket_option.hpp"
#include "seccomp/records/append_lines.hpp"
#include "seccomp/records/caller_process.hpp"
#include "seccomp/records/notices.hpp"
#include "seccomp/records/report_line.hpp"

namespace zoq::seccomp {
namespace {

// The lines that wait for the writer, one after the other: the answering
// threads fill one batch while the writer writes the other. Both are made
// at the report's start.
struct Batch {
  char bytes[std::size_t{256} * 1024];
  std::size_t size = 0;
};

// A writer that has written waits this long for more before it sleeps until
// it is woken: a build's refusals come in bursts, whose lines it then
// writes a batch at a time, woken once.
constexpr long linger_nanoseconds = 2000000;

// Once COMMAND has ended, a report that is not read (a FIFO or pipe whose
// reader is stopped, or never reads) holds the launcher up for a second at
// most, and its closing lines on standard error for a second more.
constexpr int finishing_seconds = 1;

struct Report {
  int fd = -1;
  bool whole_batches = false;  // a regular file, which appends each write whole
  const char *name = "";
  const char *mode = "seccomp";
  bool only = false;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  Batch *batches = nullptr;  // two, zeroed
  Batch *filling = nullptr;
  pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
  bool writer = false;
  bool idle = false;  // the writer waits until it is woken
  bool stopping = false;
  bool writer_ended = false;
  // Lines handed to the writer, and those of them written or lost since.
  std::size_t queued = 0;
  std::atomic<std::size_t> settled = 0;
  // What the end of the run says.
  std::size_t refused = 0;
  std::size_t lost = 0;
  int lost_error = 0;   // the last failed write's errno; 0 where a write was short
  bool unread = false;  // the last lines were lost as nobody read them
  std::size_t programs = 0;
};
Report report;
// A hash of each program's exe, 0 for none.
std::uint64_t seen_programs[4096];

void count_lost(std::size_t lines, int error) {
  report.lost += lines;
  report.lost_error = error;
}

// One write, or to a regular file whole lines alone: the lines that it does
// not hold whole are lost.
void write_whole(const char *bytes, std::size_t size) {
  ssize_t n = -1;
  if (report.whole_batches)
    n = static_cast<ssize_t>(append_lines(report.fd, bytes, size));
  else
    do n = write(report.fd, bytes, size);
    while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(size)) return;
  int error = n < 0 || report.whole_batches ? errno : 0;
  std::size_t written = n < 0 ? 0 : static_cast<std::size_t>(n);
  // The line that the write ended in, and every one after it.
  std::size_t lost = static_cast<std::size_t>(std::count(bytes + written, bytes + size, '\n'));
  pthread_mutex_lock(&report.lock);
  count_lost(lost, error);
  pthread_mutex_unlock(&report.lock);
}

// A batch in one write to a regular file; else a line a write, which a pipe
// takes whole up to PIPE_BUF, whoever else writes to it.
void write_batch(const Batch &batch) {
  if (report.whole_batches) return write_whole(batch.bytes, batch.size);
  for (std::size_t at = 0; at < batch.size;) {
    const char *end =
        static_cast<const char *>(std::memchr(batch.bytes + at, '\n', batch.size - at));
    std::size_t size = static_cast<std::size_t>(end - batch.bytes) + 1 - at;
    write_whole(batch.bytes + at, size);
    ++report.settled;
    at += size;
  }
}

// Under the lock: waits a while for more lines, which come without waking
// the writer, and then until it is woken.
void wait_for_lines() {
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += linger_nanoseconds;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  pthread_cond_timedwait(&report.wake, &report.lock, &until);
  if (report.filling->size > 0 || report.stopping) return;
  report.idle = true;
  while (report.filling->size == 0 && !report.stopping)
    pthread_cond_wait(&report.wake, &report.lock);
  report.idle = false;
}

// Writes the lines as they come, all that waited at each turn.
void *write_lines(void *) {
  pthread_mutex_lock(&report.lock);
  for (;;) {
    if (report.filling->size == 0 && report.stopping) break;
    if (report.filling->size == 0) wait_for_lines();
    Batch *full = report.filling;
    report.filling = full == &report.batches[0] ? &report.batches[1] : &report.batches[0];
    pthread_mutex_unlock(&report.lock);
    write_batch(*full);
    full->size = 0;
    pthread_mutex_lock(&report.lock);
  }
  report.writer_ended = true;
  pthread_cond_signal(&report.ended);
  pthread_mutex_unlock(&report.lock);
  return nullptr;
}
pthread_t writer_thread;

std::uint64_t hash_of(const char *bytes, std::size_t size) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::size_t i = 0; i < size; ++i)
    hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
  return hash == 0 ? 1 : hash;
}

// Under the lock: a program not seen before counts once.
void count_program(const char *exe, std::size_t size) {
  constexpr std::size_t slots = sizeof seen_programs / sizeof seen_programs[0];
  std::uint64_t hash = hash_of(exe, size);
  for (std::size_t i = 0; i < slots; ++i) {
    std::uint64_t &slot = seen_programs[(hash + i) % slots];
    if (slot == hash) return;
    if (slot == 0) {
      slot = hash;
      ++report.programs;
      return;
    }
  }
}

// Hands the line to the writer: where none runs, writes it here. A line
// for which the batch has no room is lost.
void queue(const char *line, std::size_t size, const char *exe, std::size_t exe_size) {
  pthread_mutex_lock(&report.lock);
  ++report.refused;
  count_program(exe, exe_size);
  bool room = report.writer && report.filling->size + size <= sizeof report.filling->bytes;
  if (room) {
    Batch &batch = *report.filling;
    std::memcpy(batch.bytes + batch.size, line, size);
    batch.size += size;
    ++report.queued;
    if (report.idle) pthread_cond_signal(&report.wake);
  } else if (report.writer) {
    count_lost(1, ENOBUFS);
  }
  bool writer = report.writer;
  pthread_mutex_unlock(&report.lock);
  if (!writer) write_whole(line, size);
}

// The call's part of its line, from the caller's memory.
void describe(const Refusal &refusal, ReportFacts &facts, CallText &text) {
  const Request &request = refusal.request;
  const bool socket_call = request.operation == Operation::socket;
  unsigned char address[max_address_size];
  std::int64_t length = first_destination(refusal.memory, request, address);
  auto read_payload = [](const void *context, unsigned char *buffer, std::size_t room) {
    const auto &called = *static_cast<const Refusal *>(context);
    return first_payload(called.memory, called.request, buffer, room);
  };
  describe_call(
      {
          .operation = request.operation,
          .family = socket_call ? static_cast<int>(request.family)
                                : socket_option(refusal.socket, SO_DOMAIN),
          .type =
              socket_call ? static_cast<int>(request.type) : socket_option(refusal.socket, SO_TYPE),
          .address = address,
          .address_length = length,
          .read_payload = read_payload,
          .context = &refusal,
      },
      facts, text);
}

void record(const Supervision &supervision, Caller &caller, const Refusal &refusal) {
  ReportFacts facts;
  clock_gettime(CLOCK_REALTIME, &facts.time);
  facts.mode = report.mode;
  facts.decision = report.only && refusal.error == 0 ? "would-refuse"
                   : refusal.silently                ? "refused-silently"
                                                     : "refused";
  facts.rule = supervision.rule;
  facts.tid = caller.tid();
  Process process{};
  // Another PID namespace's /proc tells of other processes.
  if (supervision.proc_is_ours) learn_process(caller, process);
  const Program &program = process.program;
  facts.pid = program.pid;
  facts.ppid = program.ppid;
  if (program.exe_size >= 0) facts.exe = program.exe;
  facts.exe_size = static_cast<std::size_t>(program.exe_size < 0 ? 0 : program.exe_size);
  if (process.cwd_size >= 0) facts.cwd = process.cwd;
  facts.cwd_size = static_cast<std::size_t>(process.cwd_size < 0 ? 0 : process.cwd_size);
  if (program.argv_size >= 0) facts.argv = program.argv;
  facts.argv_size = static_cast<std::size_t>(program.argv_size < 0 ? 0 : program.argv_size);
  facts.argv_truncated = program.argv_cut;
  CallText text;
  describe(refusal, facts, text);
  char line[report_line_room];
  std::size_t size = make_report_line(facts, line);
  queue(line, size, facts.exe == nullptr ? "" : facts.exe, facts.exe_size);
}

// A line on standard error, which may be a pipe that nobody reads: given up
// at until.
void say(const timespec &until, const char *line) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long left = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1000000;
  pollfd standard_error{STDERR_FILENO, POLLOUT, 0};
  if (poll(&standard_error, 1, static_cast<int>(std::max(left, 0L))) == 1)
    while (write(STDERR_FILENO, line, std::strlen(line)) < 0 && errno == EINTR) {
    }
}

}  // namespace

void start_report(int fd, const char *name, bool only, const char *mode) {
  struct stat status {};
  report.fd = fd;
  report.whole_batches = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  report.name = name;
  report.only = only;
  report.mode = mode;
  keep_known_programs();
  // Without room for the batches, as without a writer, each line is written
  // where it is made.
  void *room =
      mmap(nullptr, 2 * sizeof(Batch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return;
  report.batches = static_cast<Batch *>(room);
  report.filling = &report.batches[0];
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
#ifndef ZOQ_SANITIZED
  pthread_attr_setstacksize(&attributes, std::size_t{64} * 1024);
#endif
  report.writer = pthread_create(&writer_thread, &attributes, write_lines, nullptr) == 0;
  pthread_attr_destroy(&attributes);
}

// A connect of the C library's under --report-only whose line the recording
// object wrote.
bool recorded_already(const Request &request) {
  return report.only && request.operation == Operation::connect && !request.x32 &&
         request.abi == Abi::wide && request.arguments[3] == recorded_connect_mark;
}

void refuse_call(const Supervision &supervision, Caller &caller, const Refusal &refusal) {
  if (report.fd >= 0 && !recorded_already(refusal.request)) record(supervision, caller, refusal);
  // Closed before the answer, as every copy is: once its call returns, the
  // caller's socket is its own alone.
  if (refusal.socket >= 0) close(refusal.socket);
  if (refusal.error != 0) return answer(supervision.listener, caller.id(), refusal.error);
  if (report.fd >= 0 && report.only) return answer(supervision.listener, caller.id(), 0);
  if (refusal.silently) return answer(supervision.listener, caller.id(), ECONNREFUSED);
  if (refusal.noticed) return answer(supervision.listener, caller.id(), EACCES);
  refuse(supervision, caller);
}

void finish_report(bool quiet) {
  if (report.fd < 0) return;
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += finishing_seconds;
  pthread_mutex_lock(&report.lock);
  report.stopping = true;
  pthread_cond_signal(&report.wake);
  // A regular file takes every write; a write into anything else may wait
  // for ever, and the writer is left in it.
  int waited = 0;
  while (report.writer && !report.writer_ended && waited == 0)
    waited = report.whole_batches ? pthread_cond_wait(&report.ended, &report.lock)
                                  : pthread_cond_timedwait(&report.ended, &report.lock, &until);
  const bool left_writing = report.writer && !report.writer_ended;
  if (left_writing) {
    count_lost(report.queued - report.settled, 0);
    report.unread = true;
  }
  const std::size_t lost = report.lost;
  const bool unread = report.unread;
  const int lost_error = report.lost_error;
  pthread_mutex_unlock(&report.lock);
  if (report.writer && !left_writing) pthread_join(writer_thread, nullptr);
  until.tv_sec += finishing_seconds;
  const char *calls = report.refused == 1 ? "call" : "calls";
  const char *programs = report.programs == 1 ? "program" : "programs";
  char line[PATH_MAX + 256];
  if (!quiet && report.refused > 0) {
    std::snprintf(line, sizeof line, "zoq-nonetwork: %zu network %s %s, from %zu %s; see %s\n",
                  report.refused, calls, report.only ? "would have been refused" : "refused",
                  report.programs, programs, report.name);
    say(until, line);
  }
  if (lost > 0) {
    std::snprintf(line, sizeof line,
                  "zoq-nonetwork: --report: %zu of %zu lines could not be written to %s: %s\n",
                  lost, report.refused, report.name,
                  unread            ? "nothing read them within a second of the command's end"
                  : lost_error == 0 ? "the write was short"
                                    : std::strerror(lost_error));
    say(until, line);
  }
  if (left_writing) return;
  report.writer = false;
  close(report.fd);
  report.fd = -1;
}

}  // namespace zoq::seccomp
