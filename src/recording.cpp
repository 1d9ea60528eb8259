// Preloaded ahead of the library by zoq-nonetwork --report (or in its place
// under --report-only), this object writes a line of the report for each
// call of the library's six entry points, and then hands the call on to
// the next definition of its name: the library's, which refuses it, or the
// C library's. What the caller sees is what the next definition does.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "report_environment.hpp"
#include "seccomp/owned/socket_option.hpp"
#include "seccomp/records/append_lines.hpp"
#include "seccomp/records/report_line.hpp"

#define ZOQ_EXPORT [[gnu::visibility("default")]]

namespace {

using zoq::seccomp::ReportFacts;

// Copies what a pointer of the caller's holds, where it can be read: a
// pointer is the caller's word, never trusted. How many bytes were read,
// a piece up to the first page's end and the rest after it, so that what
// lies before an unreadable page is read. Where a container's profile
// refuses process_vm_readv, through a pipe, whose write faults whole as the
// caller's own read would.
std::size_t read_caller(pid_t self, const void *from, void *to, std::size_t size) {
  constexpr std::uintptr_t page = 4096;
  if (from == nullptr) return 0;
  auto start = reinterpret_cast<std::uintptr_t>(from);
  std::size_t first = std::min<std::size_t>(size, page - start % page);
  iovec local{to, size};
  auto *bytes = static_cast<char *>(const_cast<void *>(from));
  iovec pieces[2] = {{bytes, first}, {bytes + first, size - first}};
  ssize_t n = process_vm_readv(self, &local, 1, pieces, size > first ? 2 : 1, 0);
  if (n >= 0 || (errno != EPERM && errno != ENOSYS)) return n < 0 ? 0 : static_cast<std::size_t>(n);
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return 0;
  ssize_t written = write(pipe_ends[1], pieces[0].iov_base, pieces[0].iov_len);
  if (written == static_cast<ssize_t>(first) && size > first) {
    ssize_t more = write(pipe_ends[1], pieces[1].iov_base, pieces[1].iov_len);
    written += more < 0 ? 0 : more;
  }
  n = written > 0 ? read(pipe_ends[0], to, static_cast<std::size_t>(written)) : 0;
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// A C string of the caller's, up to room bytes: its length, or -1 where
// none can be read.
long read_caller_string(pid_t self, const char *from, char *to, std::size_t room) {
  std::size_t read = read_caller(self, from, to, room);
  if (read == 0) return -1;
  const void *nul = std::memchr(to, '\0', read);
  return nul == nullptr ? static_cast<long>(read) : static_cast<const char *>(nul) - to;
}

// The process's arguments, as many bytes as the line reads, and whether more
// than NULs follow them (a program that retitled itself in place leaves
// its old room NUL): -1 where /proc cannot tell.
ssize_t read_arguments(unsigned char *argv, std::size_t room, bool &cut) {
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t size = 0;
  ssize_t n = 0;
  while (size < room && (n = read(fd, argv + size, room - size)) > 0)
    size += static_cast<std::size_t>(n);
  cut = false;
  unsigned char rest[4096];
  while (!cut && size == room && (n = read(fd, rest, sizeof rest)) > 0)
    cut = std::any_of(rest, rest + n, [](unsigned char byte) { return byte != 0; });
  close(fd);
  return n < 0 ? -1 : static_cast<ssize_t>(size);
}

// The line goes to the report by its path, opened anew for each line, so
// that no descriptor of the program's is taken or kept, and appended as
// every writer of the report appends; without a path, to standard error.
// Opened for reading too where it may be, for the end of its last line. A
// reader that does not read is waited for a second.
void write_line(const char *line, std::size_t size) {
  const char *path = std::getenv(zoq::report_variable);
  if (path == nullptr || path[0] == '\0') {
    // What standard error does not take is lost, as a notice would be.
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line, size);
    return;
  }
  constexpr int flags = O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path, O_RDWR | flags);
  if (fd < 0 && errno == EACCES) fd = open(path, O_WRONLY | flags);
  if (fd < 0) return;
  if (zoq::seccomp::append_lines(fd, line, size) == 0 && errno == EAGAIN) {
    pollfd room{fd, POLLOUT, 0};
    if (poll(&room, 1, 1000) > 0) zoq::seccomp::append_lines(fd, line, size);
  }
  close(fd);
}

// What the call is about, besides the process.
struct Call {
  const char *name;
  int socket = -1;
  const sockaddr *address = nullptr;
  socklen_t address_size = 0;
  const char *host = nullptr;
  const void *host_address = nullptr;  // gethostbyaddr's
  socklen_t host_address_size = 0;
  int host_address_family = AF_UNSPEC;
};

// The process's program, as /proc tells it.
struct Program {
  pid_t pid = 0;
  ssize_t exe_size = -1;
  char exe[PATH_MAX];
  ssize_t argv_size = -1;
  bool argv_cut = false;
  unsigned char argv[zoq::seccomp::report_argv_most + 1];
};

// The program is read once a process, as the supervisor reads it once a
// thread until it execs: a fork has its own pid, and an exec loads this
// object anew. A thread that finds the copy taken by another (or by
// itself, in a signal handler) reads its own, and never waits.
Program known_program;
int known_program_taken;

void learn_program(pid_t pid, Program &program) {
  bool taken = __atomic_exchange_n(&known_program_taken, 1, __ATOMIC_ACQUIRE) == 0;
  if (taken && known_program.pid == pid) {
    program = known_program;
    __atomic_store_n(&known_program_taken, 0, __ATOMIC_RELEASE);
    return;
  }
  program.pid = pid;
  program.exe_size = readlink("/proc/self/exe", program.exe, sizeof program.exe);
  program.argv_size = read_arguments(program.argv, sizeof program.argv, program.argv_cut);
  if (!taken) return;
  known_program = program;
  __atomic_store_n(&known_program_taken, 0, __ATOMIC_RELEASE);
}

struct Text {
  Program program;
  char cwd[PATH_MAX];
  unsigned char address[sizeof(sockaddr_storage)];
  char destination[zoq::seccomp::destination_room];
  char host[zoq::seccomp::dns_name_room];
};

void describe_destination(const Call &call, ReportFacts &facts, Text &text) {
  std::size_t size = 0;
  if (call.address != nullptr && call.address_size > 0) {
    std::size_t read = read_caller(static_cast<pid_t>(facts.pid), call.address, text.address,
                                   std::min<std::size_t>(call.address_size, sizeof text.address));
    size = zoq::seccomp::describe_destination(text.address, static_cast<std::int64_t>(read),
                                              text.destination);
  } else if (call.host_address != nullptr) {
    // gethostbyaddr's address has no port.
    std::size_t want = call.host_address_family == AF_INET6 ? 16 : 4;
    bool known = call.host_address_family == AF_INET || call.host_address_family == AF_INET6;
    if (known && call.host_address_size >= want &&
        read_caller(static_cast<pid_t>(facts.pid), call.host_address, text.address, want) == want &&
        inet_ntop(call.host_address_family, text.address, text.destination,
                  sizeof text.destination) != nullptr)
      size = std::strlen(text.destination);
  }
  if (size > 0) facts.destination = text.destination;
  facts.destination_size = size;
}

void record(const Call &call) {
  int saved = errno;
  ReportFacts facts;
  Text text;
  clock_gettime(CLOCK_REALTIME, &facts.time);
  facts.mode = "library";
  facts.decision = std::getenv(zoq::report_only_variable) != nullptr ? "would-refuse" : "refused";
  facts.rule = std::getenv(zoq::rule_variable);
  facts.pid = getpid();
  facts.tid = gettid();
  facts.ppid = getppid();
  Program &program = text.program;
  learn_program(static_cast<pid_t>(facts.pid), program);
  if (program.exe_size >= 0) facts.exe = program.exe;
  facts.exe_size = program.exe_size < 0 ? 0 : static_cast<std::size_t>(program.exe_size);
  if (program.argv_size >= 0) facts.argv = program.argv;
  facts.argv_size = program.argv_size < 0 ? 0 : static_cast<std::size_t>(program.argv_size);
  facts.argv_truncated = program.argv_cut;
  ssize_t cwd = readlink("/proc/self/cwd", text.cwd, sizeof text.cwd);
  if (cwd >= 0) facts.cwd = text.cwd;
  facts.cwd_size = cwd < 0 ? 0 : static_cast<std::size_t>(cwd);
  facts.call = call.name;
  facts.family = zoq::seccomp::socket_option(call.socket, SO_DOMAIN);
  facts.type = zoq::seccomp::socket_option(call.socket, SO_TYPE);
  describe_destination(call, facts, text);
  long host = call.host == nullptr ? -1
                                   : read_caller_string(static_cast<pid_t>(facts.pid), call.host,
                                                        text.host, sizeof text.host);
  if (host >= 0) facts.host = text.host;
  facts.host_size = host < 0 ? 0 : static_cast<std::size_t>(host);
  char line[zoq::seccomp::report_line_room];
  write_line(line, zoq::seccomp::make_report_line(facts, line));
  errno = saved;
}

// The next definition of name after this object's, found once.
template <typename Function>
Function next(Function &slot, const char *name) {
  Function found = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
  if (found == nullptr) {
    found = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    __atomic_store_n(&slot, found, __ATOMIC_RELEASE);
  }
  return found;
}

using Connect = int (*)(int, const sockaddr *, socklen_t);
using ByName = hostent *(*)(const char *);
using ByAddress = hostent *(*)(const void *, socklen_t, int);
using AddressInfo = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
using NameInfo = int (*)(const sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int);
using FreeAddressInfo = void (*)(addrinfo *);
Connect next_connect;
ByName next_gethostbyname;
ByAddress next_gethostbyaddr;
AddressInfo next_getaddrinfo;
NameInfo next_getnameinfo;
FreeAddressInfo next_freeaddrinfo;
int next_connect_is_the_c_librarys;  // 0 until known, then 1 or -1

// Under --report-only, where the next connect is the C library's own, it is
// made here, marked as recorded, so that a supervisor does not record it
// again; another preload's connect is left to do what it does.
bool marks_connect(Connect next) {
  if (std::getenv(zoq::report_only_variable) == nullptr) return false;
  int known = __atomic_load_n(&next_connect_is_the_c_librarys, __ATOMIC_RELAXED);
  if (known == 0) {
    Dl_info found{};
    const char *file = dladdr(reinterpret_cast<void *>(next), &found) != 0 ? found.dli_fname : "";
    const char *base = std::strrchr(file, '/');
    known = std::strcmp(base == nullptr ? file : base + 1, "libc.so.6") == 0 ? 1 : -1;
    __atomic_store_n(&next_connect_is_the_c_librarys, known, __ATOMIC_RELAXED);
  }
  return known > 0;
}

}  // namespace

// Where no next definition exists, each fails as the library does. The C
// library's headers give the parameters reserved names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

ZOQ_EXPORT int connect(int socket, const struct sockaddr *address, socklen_t size) {
  record({.name = "connect", .socket = socket, .address = address, .address_size = size});
  Connect call = next(next_connect, "connect");
  if (call == nullptr) {
    errno = EACCES;
    return -1;
  }
  if (marks_connect(call))
    return static_cast<int>(
        syscall(SYS_connect, socket, address, size, zoq::recorded_connect_mark));
  return call(socket, address, size);
}

ZOQ_EXPORT struct hostent *gethostbyname(const char *name) {
  record({.name = "gethostbyname", .host = name});
  ByName call = next(next_gethostbyname, "gethostbyname");
  return call == nullptr ? nullptr : call(name);
}

ZOQ_EXPORT struct hostent *gethostbyaddr(const void *address, socklen_t size, int family) {
  record({.name = "gethostbyaddr",
          .host_address = address,
          .host_address_size = size,
          .host_address_family = family});
  ByAddress call = next(next_gethostbyaddr, "gethostbyaddr");
  return call == nullptr ? nullptr : call(address, size, family);
}

ZOQ_EXPORT int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **result) {
  record({.name = "getaddrinfo", .host = node});
  AddressInfo call = next(next_getaddrinfo, "getaddrinfo");
  return call == nullptr ? EAI_FAIL : call(node, service, hints, result);
}

ZOQ_EXPORT int getnameinfo(const struct sockaddr *address, socklen_t size, char *host,
                           socklen_t host_size, char *service, socklen_t service_size, int flags) {
  record({.name = "getnameinfo", .address = address, .address_size = size});
  NameInfo call = next(next_getnameinfo, "getnameinfo");
  return call == nullptr ? EAI_FAIL
                         : call(address, size, host, host_size, service, service_size, flags);
}

ZOQ_EXPORT void freeaddrinfo(struct addrinfo *list) noexcept {
  record({.name = "freeaddrinfo"});
  if (FreeAddressInfo call = next(next_freeaddrinfo, "freeaddrinfo"); call != nullptr) call(list);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
