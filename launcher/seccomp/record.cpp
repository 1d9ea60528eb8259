/*
 * Turns each refused call into a line of the report, then answers the call. refuse_call gathers
 * the facts from /proc, the socket and the caller's memory while the caller still waits, since
 * they may be gone once it is answered. The finished line goes through a queue to a writer thread,
 * so that a slow report does not hold up refusals; without that thread the refusing one writes it.
 * The queue and the counts live in one global, shared under its lock. start_report comes first,
 * and finish_report last, when no refusal is under way.
 */
#include "record.hpp"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "report.hpp"

namespace zoq::seccomp {
namespace {

// A line that waits for the writer.
struct Line {
  Line *next;
  std::size_t size;
  char bytes[report_line_room];
};

// Lines wait in memory while the report is slow, up to this many; one more
// is counted as lost.
constexpr std::size_t most_waiting = 4096;

// The lock guards the queue, stopping and the counts while refusals and the writer run. The
// descriptor, name, mode and only are read without it, so they must be set before the writer
// starts and stay as they are until it has ended.
struct Report {
  int fd = -1;
  const char *name = "";
  const char *mode = "seccomp";
  bool only = false;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  Line *first = nullptr;
  // Where the next line is linked in: first itself while the queue is empty, else the next field
  // of the newest line. It points into this object, so a copy of the object would append to the
  // original's queue.
  Line **last = &first;
  std::size_t waiting = 0;
  bool writer = false;
  bool stopping = false;
  // What the end of the run says.
  std::size_t refused = 0;
  std::size_t lost = 0;
  int lost_error = 0;  // the last failed write's errno; 0 where a write was short
  std::size_t programs = 0;
  std::uint64_t seen[4096] = {};  // a hash of each program's exe, 0 for none
};
Report report;

// The caller holds the lock.
void count_lost(int error) {
  ++report.lost;
  report.lost_error = error;
}

// One write, the whole line or nothing usable: a line written in part is
// lost too.
void write_line(const Line &line) {
  ssize_t n = -1;
  do n = write(report.fd, line.bytes, line.size);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size)) return;
  // A write of 120 bytes out of 200 sets no errno, so 0 stands for a short one. The lock is taken
  // only now: the callers must not hold it, and others can queue lines during the write.
  int error = n < 0 ? errno : 0;
  pthread_mutex_lock(&report.lock);
  count_lost(error);
  pthread_mutex_unlock(&report.lock);
}

// The writer thread. It unlinks a line under the lock but writes it without, so refusals can queue
// more meanwhile. It ends only when the queue is empty and stopping is set, so lines still queued
// at the end of the run are written first.
void *write_lines(void *) {
  pthread_mutex_lock(&report.lock);
  for (;;) {
    while (report.first == nullptr && !report.stopping)
      pthread_cond_wait(&report.wake, &report.lock);
    Line *line = report.first;
    if (line == nullptr) break;
    report.first = line->next;
    if (report.first == nullptr) report.last = &report.first;
    --report.waiting;
    pthread_mutex_unlock(&report.lock);
    write_line(*line);
    std::free(line);
    pthread_mutex_lock(&report.lock);
  }
  pthread_mutex_unlock(&report.lock);
  return nullptr;
}
pthread_t writer_thread;

// FNV-1a over the bytes. A hash of 0 becomes 1, because 0 marks a free slot in seen.
std::uint64_t hash_of(const char *bytes, std::size_t size) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::size_t i = 0; i < size; ++i)
    hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
  return hash == 0 ? 1 : hash;
}

// Under the lock: a program not seen before counts once.
void count_program(const char *exe, std::size_t size) {
  constexpr std::size_t slots = sizeof report.seen / sizeof report.seen[0];
  std::uint64_t hash = hash_of(exe, size);
  // Linear probing: a hash whose remainder is 4095 tries slot 4095, then 0, then 1. Slots are
  // never emptied, so the first free one proves that the hash is new. Once all 4096 are taken,
  // further programs are not counted.
  for (std::size_t i = 0; i < slots; ++i) {
    std::uint64_t &slot = report.seen[(hash + i) % slots];
    if (slot == hash) return;
    if (slot == 0) {
      slot = hash;
      ++report.programs;
      return;
    }
  }
}

// Hands the line to the writer: where none runs, writes it here.
void queue(Line *line, const char *exe, std::size_t exe_size) {
  pthread_mutex_lock(&report.lock);
  ++report.refused;
  count_program(exe, exe_size);
  // Without a writer nothing is ever added to waiting, so there is room and the line is written
  // below, after the lock is released.
  bool room = report.waiting < most_waiting;
  bool writer = report.writer;
  if (room && writer) {
    line->next = nullptr;
    *report.last = line;
    report.last = &line->next;
    ++report.waiting;
    pthread_cond_signal(&report.wake);
  }
  if (!room) count_lost(ENOBUFS);
  pthread_mutex_unlock(&report.lock);
  if (!room || writer) return;
  write_line(*line);
  std::free(line);
}

// What /proc tells of the caller's process, read while its call waits.
struct Process {
  long pid = -1;
  long ppid = -1;
  char exe[PATH_MAX];
  ssize_t exe_size = -1;
  char cwd[PATH_MAX];
  ssize_t cwd_size = -1;
  unsigned char argv[report_argv_most + 1];
  ssize_t argv_size = -1;
};

// readlink adds no NUL, so the target is only valid together with the returned size; -1 means that
// it could not be read.
ssize_t read_link(pid_t tid, const char *what, char (&target)[PATH_MAX]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(tid), what);
  return readlink(path, target, sizeof target);
}

// Up to room bytes of a file of /proc: how many, or -1.
ssize_t read_file(pid_t tid, const char *what, void *buffer, std::size_t room) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(tid), what);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t size = 0;
  ssize_t n = 0;
  // A single read may return less than the file holds, so this goes on to the end of the file or a
  // full buffer. An error after some bytes discards them and gives -1.
  while (size < room && (n = read(fd, static_cast<char *>(buffer) + size, room - size)) > 0)
    size += static_cast<std::size_t>(n);
  close(fd);
  return n < 0 ? -1 : static_cast<ssize_t>(size);
}

// The keys begin with a newline, so that they match only at the start of a line and not inside
// another field's text. strtol skips the tab before the number.
long status_number(const char *status, const char *key) {
  const char *at = std::strstr(status, key);
  return at == nullptr ? -1 : std::strtol(at + std::strlen(key), nullptr, 10);
}

void learn_process(pid_t tid, Process &process) {
  char status[512];
  // One byte is kept back for the NUL that strstr and strtol need.
  ssize_t n = read_file(tid, "status", status, sizeof status - 1);
  if (n > 0) {
    status[n] = '\0';
    process.pid = status_number(status, "\nTgid:");
    process.ppid = status_number(status, "\nPPid:");
  }
  process.exe_size = read_link(tid, "exe", process.exe);
  process.cwd_size = read_link(tid, "cwd", process.cwd);
  process.argv_size = read_file(tid, "cmdline", process.argv, sizeof process.argv);
}

int socket_option(int socket, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  return socket >= 0 && getsockopt(socket, SOL_SOCKET, option, &value, &size) == 0 ? value : -1;
}

// A DNS server's port, which the line reads the question of a send to.
bool to_name_server(const unsigned char *address, std::int64_t length) {
  sa_family_t family = AF_UNSPEC;
  // Both address families keep the port in bytes 2 and 3, in network order, so 53 is 0 then 53.
  // Shorter addresses are turned away before those bytes are read.
  if (length < 4) return false;
  std::memcpy(&family, address, sizeof family);
  return (family == AF_INET || family == AF_INET6) && address[2] == 0 && address[3] == 53;
}

// Room for the texts that the facts point to, so it has to outlive them.
struct Described {
  char destination[destination_room];
  char host[dns_name_room];
};

// The call's part of the line: what it is, on what socket, to where.
void describe_call(const Refusal &refusal, ReportFacts &facts, Described &text) {
  const Request &request = refusal.request;
  facts.call = call_name(request.operation);
  // A socket call has no socket yet, so family and type come from its arguments; for other calls
  // the socket itself is asked.
  facts.family = request.operation == Operation::socket ? static_cast<int>(request.family)
                                                        : socket_option(refusal.socket, SO_DOMAIN);
  facts.type = request.operation == Operation::socket ? static_cast<int>(request.type)
                                                      : socket_option(refusal.socket, SO_TYPE);
  unsigned char address[max_address_size];
  std::int64_t length = first_destination(refusal.memory, request, address);
  std::size_t size = describe_destination(address, length, text.destination);
  if (size > 0) facts.destination = text.destination;
  facts.destination_size = size;
  if (!to_name_server(address, length)) return;
  // Room for the length prefix that DNS has over TCP, the header, the name, and the question's
  // type and class.
  unsigned char payload[2 + 12 + dns_name_room + 4];
  std::size_t read = first_payload(refusal.memory, request, payload, sizeof payload);
  facts.host_size = dns_question(payload, read, facts.type == SOCK_STREAM, text.host);
  if (facts.host_size > 0) facts.host = text.host;
}

// The facts point into process and text on this stack, so the line is made before returning. Where
// no memory can be had for it, the call still counts as refused and its line as lost, though its
// program is not counted.
void record(const Supervision &supervision, Caller &caller, const Refusal &refusal) {
  ReportFacts facts;
  clock_gettime(CLOCK_REALTIME, &facts.time);
  facts.mode = report.mode;
  facts.decision = report.only ? "would-refuse" : refusal.silently ? "refused-silently" : "refused";
  facts.tid = caller.tid();
  Process process;
  // Another PID namespace's /proc tells of other processes.
  if (supervision.proc_is_ours) learn_process(caller.tid(), process);
  facts.pid = process.pid;
  facts.ppid = process.ppid;
  if (process.exe_size >= 0) facts.exe = process.exe;
  facts.exe_size = static_cast<std::size_t>(process.exe_size < 0 ? 0 : process.exe_size);
  if (process.cwd_size >= 0) facts.cwd = process.cwd;
  facts.cwd_size = static_cast<std::size_t>(process.cwd_size < 0 ? 0 : process.cwd_size);
  if (process.argv_size >= 0) facts.argv = process.argv;
  facts.argv_size = static_cast<std::size_t>(process.argv_size < 0 ? 0 : process.argv_size);
  // The buffer is one byte larger than report_argv_most, so filling it shows that the arguments
  // exceed that limit.
  facts.argv_truncated = facts.argv_size == sizeof process.argv;
  Described text;
  describe_call(refusal, facts, text);
  auto *line = static_cast<Line *>(std::malloc(sizeof(Line)));
  if (line == nullptr) {
    pthread_mutex_lock(&report.lock);
    ++report.refused;
    count_lost(ENOMEM);
    return (void)pthread_mutex_unlock(&report.lock);
  }
  line->size = make_report_line(facts, line->bytes);
  queue(line, facts.exe == nullptr ? "" : facts.exe, facts.exe_size);
}

}  // namespace

// The fields are set before the thread is created, so the writer sees them without the lock. Where
// the thread cannot be had, writer stays false and refusing threads write their own lines.
void start_report(int fd, const char *name, bool only, const char *mode) {
  report.fd = fd;
  report.name = name;
  report.only = only;
  report.mode = mode;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
#ifndef ZOQ_SANITIZED
  pthread_attr_setstacksize(&attributes, std::size_t{64} * 1024);
#endif
  report.writer = pthread_create(&writer_thread, &attributes, write_lines, nullptr) == 0;
  pthread_attr_destroy(&attributes);
}

// The recording comes before the answer, after which the caller runs on and its memory and /proc
// entries may change. With no report open, only has no effect.
void refuse_call(const Supervision &supervision, Caller &caller, const Refusal &refusal) {
  if (report.fd >= 0) record(supervision, caller, refusal);
  if (report.fd >= 0 && report.only) return answer(supervision.listener, caller.id(), 0);
  if (refusal.silently) return answer(supervision.listener, caller.id(), ECONNREFUSED);
  refuse(supervision, caller);
}

// Joining the writer first lets it empty the queue, which makes the counts final and readable
// without the lock. quiet drops the summary, but not the message about lost lines. The descriptor
// ends as -1, so a second call does nothing.
void finish_report(bool quiet) {
  if (report.fd < 0) return;
  pthread_mutex_lock(&report.lock);
  report.stopping = true;
  pthread_cond_signal(&report.wake);
  pthread_mutex_unlock(&report.lock);
  if (report.writer) pthread_join(writer_thread, nullptr);
  report.writer = false;
  const char *calls = report.refused == 1 ? "call" : "calls";
  const char *programs = report.programs == 1 ? "program" : "programs";
  if (!quiet && report.refused > 0)
    std::fprintf(stderr, "zoq-nonetwork: %zu network %s %s, from %zu %s; see %s\n", report.refused,
                 calls, report.only ? "would have been refused" : "refused", report.programs,
                 programs, report.name);
  if (report.lost > 0)
    std::fprintf(stderr,
                 "zoq-nonetwork: --report: %zu of %zu lines could not be written to %s: %s\n",
                 report.lost, report.refused, report.name,
                 report.lost_error == 0 ? "the write was short" : std::strerror(report.lost_error));
  close(report.fd);
  report.fd = -1;
}

}  // namespace zoq::seccomp
