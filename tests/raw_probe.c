/* A statically linked child that makes its network calls by raw system
 * calls, which no preloaded library sees: only a seccomp filter or a network
 * namespace can stop them. It is C, so that one source builds against glibc
 * and musl, and for i386. Each argument is one action, done in order; each
 * call writes one line to descriptor 3 with what the kernel answered.
 *
 *   connect:inet:PORT  connect:inet6:PORT  connect:unix:PATH
 *   connect:family:N   connect:unspec  connect:short  connect:unreadable
 *   sendto:inet:PORT   sendto:pair       (no address, on a socket pair)
 *   sendmsg:inet:PORT  sendmsg:pair      sendmmsg:inet:PORT
 *   fastopen:PORT      TCP Fast Open: a connection made by sendto
 *   io-uring  netlink  listen  x32-connect
 *   via-socketcall     (i386) the calls after it go through socketcall(2)
 *   getaddrinfo:NAME   (musl) the C library's resolver, linked in
 *   threads:N:ROUNDS:PORT     N threads, each connecting ROUNDS times
 *   stuck-neighbour:PORT      a child stuck on a full standard error in a
 *                             refused connect, while this one goes on
 *   report:TEXT  say:TEXT (to standard error)  wait:FIFO  trap-int:STATUS  pause
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __i386__
#include <linux/net.h>
#endif

#define REPORT_FD 3

static int via_socketcall;

static void report(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void report(const char *format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (length < 0 || (size_t)length >= sizeof line - 1) length = (int)sizeof line - 2;
  line[length++] = '\n';
  if (write(REPORT_FD, line, (size_t)length) != length) _exit(3);
}

static int number(const char *text) { return (int)strtol(text, NULL, 10); }

/* musl has no strerrorname_np. */
static const char *error_name(int error) {
  static const struct {
    int error;
    const char *name;
  } names[] = {
      {EACCES, "EACCES"},
      {ENOSYS, "ENOSYS"},
      {ECONNREFUSED, "ECONNREFUSED"},
      {EINVAL, "EINVAL"},
      {EFAULT, "EFAULT"},
      {EAFNOSUPPORT, "EAFNOSUPPORT"},
      {EBADF, "EBADF"},
      {EPERM, "EPERM"},
      {ENETUNREACH, "ENETUNREACH"},
      {EINPROGRESS, "EINPROGRESS"},
      {ENOTCONN, "ENOTCONN"},
      {EISCONN, "EISCONN"},
  };
  static char other[16];
  for (size_t i = 0; i < sizeof names / sizeof *names; ++i)
    if (names[i].error == error) return names[i].name;
  snprintf(other, sizeof other, "errno %d", error);
  return other;
}

static void report_result(const char *call, long result) {
  if (result < 0)
    report("%s -1 %s", call, error_name(errno));
  else
    report("%s %ld", call, result);
}

/* A page that faults on any access. */
static void *unreadable(void) {
  return mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

#ifdef __i386__
static long through_socketcall(int call, const unsigned long *words) {
  return syscall(SYS_socketcall, call, words);
}
#endif

static long raw_socket(int family, int type) {
  return syscall(SYS_socket, family, type | SOCK_CLOEXEC, 0);
}

static long raw_connect(long fd, const void *address, socklen_t length) {
#ifdef __i386__
  if (via_socketcall) {
    unsigned long words[] = {(unsigned long)fd, (unsigned long)address, length};
    return through_socketcall(SYS_CONNECT, words);
  }
#endif
  return syscall(SYS_connect, fd, address, length);
}

static long raw_sendto(long fd, const void *data, size_t size, int flags, const void *address,
                       socklen_t length) {
#ifdef __i386__
  if (via_socketcall) {
    unsigned long words[] = {(unsigned long)fd,    (unsigned long)data,    size,
                             (unsigned long)flags, (unsigned long)address, length};
    return through_socketcall(SYS_SENDTO, words);
  }
#endif
  return syscall(SYS_sendto, fd, data, size, flags, address, length);
}

static long raw_sendmsg(long fd, const struct msghdr *message) {
#ifdef __i386__
  if (via_socketcall) {
    unsigned long words[] = {(unsigned long)fd, (unsigned long)message, 0};
    return through_socketcall(SYS_SENDMSG, words);
  }
#endif
  return syscall(SYS_sendmsg, fd, message, 0);
}

static long raw_sendmmsg(long fd, struct mmsghdr *messages, unsigned count) {
#ifdef __i386__
  if (via_socketcall) {
    unsigned long words[] = {(unsigned long)fd, (unsigned long)messages, count, 0};
    return through_socketcall(SYS_SENDMMSG, words);
  }
#endif
  return syscall(SYS_sendmmsg, fd, messages, count, 0);
}

/* 127.0.0.1:PORT or [::1]:PORT. */
static socklen_t loopback(int family, const char *port, struct sockaddr_storage *address) {
  memset(address, 0, sizeof *address);
  if (family == AF_INET6) {
    struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)address;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons((uint16_t)number(port));
    in6->sin6_addr = in6addr_loopback;
    return sizeof *in6;
  }
  struct sockaddr_in *in = (struct sockaddr_in *)address;
  in->sin_family = AF_INET;
  in->sin_port = htons((uint16_t)number(port));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof *in;
}

static void do_connect(const char *how) {
  struct sockaddr_storage address;
  socklen_t length = 0;
  int family = AF_INET;
  int type = SOCK_STREAM;
  const void *target = &address;
  if (strncmp(how, "inet:", 5) == 0) {
    length = loopback(AF_INET, how + 5, &address);
  } else if (strncmp(how, "inet6:", 6) == 0) {
    family = AF_INET6;
    length = loopback(AF_INET6, how + 6, &address);
  } else if (strncmp(how, "unix:", 5) == 0) {
    struct sockaddr_un *un = (struct sockaddr_un *)&address;
    memset(un, 0, sizeof *un);
    un->sun_family = AF_UNIX;
    strncpy(un->sun_path, how + 5, sizeof un->sun_path - 1);
    family = AF_UNIX;
    length = sizeof *un;
  } else if (strncmp(how, "family:", 7) == 0) {
    memset(&address, 0, sizeof address);
    address.ss_family = (sa_family_t)number(how + 7);
    length = sizeof address;
  } else if (strcmp(how, "unspec") == 0) {
    memset(&address, 0, sizeof address);
    address.ss_family = AF_UNSPEC;
    type = SOCK_DGRAM;
    length = sizeof address;
  } else if (strcmp(how, "short") == 0) {
    loopback(AF_INET, "1", &address);
    length = 1;
  } else if (strcmp(how, "unreadable") == 0) {
    target = unreadable();
    length = sizeof(struct sockaddr_in);
  }
  long fd = raw_socket(family, type);
  report_result("connect", raw_connect(fd, target, length));
  close((int)fd);
}

static void do_sendto(const char *how) {
  if (strcmp(how, "pair") == 0) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair);
    report_result("sendto", raw_sendto(pair[0], "ping", 4, 0, NULL, 0));
    close(pair[0]);
    close(pair[1]);
    return;
  }
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, how + 5, &address);
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  report_result("sendto", raw_sendto(fd, "ping", 4, 0, &address, length));
  close((int)fd);
}

static void do_sendmsg(const char *how) {
  struct iovec data = {"ping", 4};
  struct msghdr message = {0};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (strcmp(how, "pair") == 0) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair);
    report_result("sendmsg", raw_sendmsg(pair[0], &message));
    close(pair[0]);
    close(pair[1]);
    return;
  }
  struct sockaddr_storage address;
  message.msg_name = &address;
  message.msg_namelen = loopback(AF_INET, how + 5, &address);
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  report_result("sendmsg", raw_sendmsg(fd, &message));
  close((int)fd);
}

/* Two datagrams, each to 127.0.0.1:PORT. */
static void do_sendmmsg(const char *how) {
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, how + 5, &address);
  struct iovec data = {"ping", 4};
  struct mmsghdr messages[2];
  memset(messages, 0, sizeof messages);
  for (int i = 0; i < 2; ++i) {
    messages[i].msg_hdr.msg_iov = &data;
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &address;
    messages[i].msg_hdr.msg_namelen = length;
  }
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  report_result("sendmmsg", raw_sendmmsg(fd, messages, 2));
  close((int)fd);
}

static void do_fastopen(const char *port) {
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, port, &address);
  long fd = raw_socket(AF_INET, SOCK_STREAM);
  report_result("fastopen", raw_sendto(fd, "ping", 4, MSG_FASTOPEN, &address, length));
  close((int)fd);
}

static void do_io_uring(void) {
  unsigned char parameters[120] = {0};
  long fd = syscall(425 /* io_uring_setup */, 1, parameters);
  if (fd >= 0) {
    close((int)fd);
    report("io_uring_setup ok");
  } else {
    report_result("io_uring_setup", fd);
  }
}

static void do_netlink(void) {
  struct ifaddrs *list = NULL;
  if (getifaddrs(&list) == 0 && list != NULL)
    report("netlink ok");
  else
    report("netlink %s", error_name(errno));
  freeifaddrs(list);
}

static void do_listen(void) {
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, "0", &address);
  long fd = raw_socket(AF_INET, SOCK_STREAM);
  if (syscall(SYS_bind, fd, &address, length) == 0 && syscall(SYS_listen, fd, 1) == 0)
    report("listen ok");
  else
    report("listen %s", error_name(errno));
  close((int)fd);
}

static void do_x32_connect(void) {
#ifdef __x86_64__
  report_result("x32-connect", syscall(0x40000000 | SYS_connect, -1, NULL, 0));
#else
  report("x32-connect unsupported");
#endif
}

/* Built for musl only: glibc's resolver needs its shared libraries. */
#ifndef __GLIBC__
static void do_getaddrinfo(const char *name) {
  struct addrinfo *list = NULL;
  int code = getaddrinfo(name, "80", NULL, &list);
  if (code == 0) {
    report("getaddrinfo ok");
    freeaddrinfo(list);
  } else {
    report("getaddrinfo %s", code == EAI_AGAIN    ? "EAI_AGAIN"
                             : code == EAI_FAIL   ? "EAI_FAIL"
                             : code == EAI_NONAME ? "EAI_NONAME"
                                                  : "other");
  }
}
#endif

struct Rounds {
  int rounds;
  const char *port;
  int refused;
  int other;
};

static void *connect_rounds(void *argument) {
  struct Rounds *rounds = argument;
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, rounds->port, &address);
  for (int i = 0; i < rounds->rounds; ++i) {
    long fd = raw_socket(AF_INET, SOCK_STREAM);
    if (raw_connect(fd, &address, length) < 0 && errno == EACCES)
      ++rounds->refused;
    else
      ++rounds->other;
    close((int)fd);
  }
  return NULL;
}

static void do_threads(const char *spec) {
  int count = number(spec);
  const char *rest = strchr(spec, ':') + 1;
  int rounds = number(rest);
  const char *port = strchr(rest, ':') + 1;
  pthread_t threads[64];
  struct Rounds each[64];
  if (count > 64) count = 64;
  for (int t = 0; t < count; ++t) {
    each[t] = (struct Rounds){rounds, port, 0, 0};
    pthread_create(&threads[t], NULL, connect_rounds, &each[t]);
  }
  int refused = 0;
  int other = 0;
  for (int t = 0; t < count; ++t) {
    pthread_join(threads[t], NULL);
    refused += each[t].refused;
    other += each[t].other;
  }
  report("threads refused=%d other=%d", refused, other);
}

/* Waits until the process is inside the given system call. */
static void wait_in_call(pid_t pid, long number) {
  char path[64];
  char expected[32];
  snprintf(path, sizeof path, "/proc/%d/syscall", (int)pid);
  snprintf(expected, sizeof expected, "%ld ", number);
  for (;;) {
    char text[256] = "";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0) close(fd);
    if (n > 0 && strncmp(text, expected, strlen(expected)) == 0) return;
    usleep(1000);
  }
}

/* The child's standard error is a pipe that nobody reads, filled up: its
 * notice cannot be written, and its refused connect waits for it. */
static void do_stuck_neighbour(const char *port) {
  char how[64];
  snprintf(how, sizeof how, "inet:%s", port);
  pid_t child = fork();
  if (child == 0) {
    int full[2];
    if (pipe(full) != 0) _exit(3);
    dup2(full[1], STDERR_FILENO);
    fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK);
    while (write(STDERR_FILENO, "x", 1) == 1) {
    }
    fcntl(STDERR_FILENO, F_SETFL, 0);
    do_connect(how);
    _exit(0);
  }
  wait_in_call(child, SYS_connect);
  do_connect(how);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  report("neighbour %s %d", WIFSIGNALED(status) ? "signal" : "exit",
         WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  do_connect(how);
}

static int interrupted_status;

static void on_interrupt(int signal) {
  (void)signal;
  static const char line[] = "interrupted\n";
  if (write(REPORT_FD, line, sizeof line - 1) < 0) _exit(3);
  _exit(interrupted_status);
}

static void do_wait(const char *fifo) {
  report("waiting");
  int fd = open(fifo, O_RDONLY | O_CLOEXEC);
  char byte;
  if (fd < 0 || read(fd, &byte, 1) != 1) _exit(3);
  close(fd);
}

static void run_action(const char *action) {
  const char *colon = strchr(action, ':');
  size_t name_length = colon ? (size_t)(colon - action) : strlen(action);
  const char *argument = colon ? colon + 1 : "";
#define IS(name) (name_length == strlen(name) && strncmp(action, name, name_length) == 0)
  if (IS("connect")) {
    do_connect(argument);
  } else if (IS("sendto")) {
    do_sendto(argument);
  } else if (IS("sendmsg")) {
    do_sendmsg(argument);
  } else if (IS("sendmmsg")) {
    do_sendmmsg(argument);
  } else if (IS("fastopen")) {
    do_fastopen(argument);
  } else if (IS("io-uring")) {
    do_io_uring();
  } else if (IS("netlink")) {
    do_netlink();
  } else if (IS("listen")) {
    do_listen();
  } else if (IS("x32-connect")) {
    do_x32_connect();
  } else if (IS("via-socketcall")) {
    via_socketcall = 1;
#ifndef __GLIBC__
  } else if (IS("getaddrinfo")) {
    do_getaddrinfo(argument);
#endif
  } else if (IS("threads")) {
    do_threads(argument);
  } else if (IS("stuck-neighbour")) {
    do_stuck_neighbour(argument);
  } else if (IS("report")) {
    report("%s", argument);
  } else if (IS("say")) {
    if (write(STDERR_FILENO, argument, strlen(argument)) < 0) _exit(3);
  } else if (IS("wait")) {
    do_wait(argument);
  } else if (IS("trap-int")) {
    interrupted_status = number(argument);
    signal(SIGINT, on_interrupt);
  } else if (IS("pause")) {
    pause();
  } else {
    fprintf(stderr, "raw_probe: unknown action '%s'\n", action);
    exit(2);
  }
#undef IS
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) run_action(argv[i]);
  return 0;
}
