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
 *   sendto:unspec:PORT sendmsg:unspec:PORT sendmmsg:unspec:PORT
 *                      127.0.0.1:PORT with the family left 0
 *   sendmsg:nullname   no msg_name, but a msg_namelen, on a UDP socket
 *   sendmsg:unreadable a msghdr that cannot be read, on a UDP socket
 *   sendmmsg:second:PORT  only the second of two messages names 127.0.0.1
 *   sendmmsg:nullname  neither of two messages names a destination
 *   socket:FAMILY:TYPE
 *   flip:PORT:TRIES    TCP connects while another thread flips the
 *                      address's family between AF_UNIX and AF_INET
 *   flip-unspec:PORT:TRIES  the same between AF_UNSPEC and AF_INET
 *   fds                which standard streams are open
 *   thread-stderr:FILE a thread with a descriptor table of its own, its
 *                      descriptor 2 on FILE, connects
 *   leader-exits       the main thread exits; another connects
 *   exec-silenced:ACTION    execs this program to do ACTION, with the
 *                      silent switch added to its environment
 *   exec-unsilenced:ACTION  the same, with the switch taken out
 *   thread-exec-silenced:ACTION  thread-exec-unsilenced:ACTION
 *                      the same, by a thread that is not the first
 *   rename-variable:FROM:TO  renames a variable of the environment it
 *                      started with in place, to a name of the same length
 *   pid-reused         two children under one PID: the first execs with the
 *                      silent switch and connects, the second connects
 *   children-switching:COUNT  COUNT children one after the other, each
 *                      refused once; those whose number is not a multiple
 *                      of 3 rename the silent switch away first
 *   count-signal:N     each signal N is reported as it comes
 *   exit-on-signal:N   signal N ends the process with status 0
 *   interrupted-refusal  a child refused while its notice cannot be
 *                      written gets a handled signal meanwhile
 *   notice-before-return a child refused while its notice cannot be
 *                      written: what it says after the call comes after it
 *   dies-while-waiting a child refused while its notice waits for a writer
 *                      thread is killed: its standard error is let go, and
 *                      nothing written into it (the first action: the
 *                      launcher's first writer thread is this notice's)
 *   fastopen:PORT      TCP Fast Open: a connection made by sendto
 *   io-uring  netlink  listen  x32-connect
 *   own-server         a TCP server of its own on 127.0.0.1, and a
 *                      connection to it that sends "ping" by send()
 *   raw:PROTOCOL       an ICMP echo request to 127.0.0.1 by a raw socket
 *                      of PROTOCOL
 *   via-socketcall     (i386) the calls after it go through socketcall(2)
 *   getaddrinfo:NAME   (musl) the C library's resolver, linked in
 *   threads:N:ROUNDS:PORT     N threads, each connecting ROUNDS times
 *   stuck-neighbour:PORT      a child stuck on a full standard error in a
 *                             refused connect, while this one goes on
 *   report:TEXT  say:TEXT (to standard error)  wait:FIFO  trap-int:STATUS  pause
 *
 * Races against the supervisor, where one thread makes a call over and over
 * while another rewrites what it names, in memory or in the descriptor
 * table; whether the calls reached PORT, PORT's own log tells:
 *   name-flip:PORT:TRIES      sendmsg on a UDP socket, msg_name flipped
 *                             between null and 127.0.0.1:PORT
 *   port-flip-tcp:PORT:TRIES  connect to a listener of its own on 127.0.0.1,
 *                             the port flipped to PORT and back
 *   port-flip-udp:PORT:TRIES  sendto a UDP socket of its own, the same
 *   port-flip-sendmsg:PORT:TRIES  the same by sendmsg's msg_name
 *   unix-flip:PORT:TRIES      connect to 127.0.0.1:PORT on a descriptor that
 *                             dup2 turns between an AF_UNIX and a TCP socket
 *   unix-flip-both:PORT:TRIES the same, the address's family flipped with
 *                             the descriptor, AF_UNIX with AF_UNIX
 *   unix-name-flip:PORT:TRIES sendmsg on a descriptor turned between an
 *                             AF_UNIX and a UDP socket, msg_name flipped
 *                             with it between null and 127.0.0.1:PORT
 *   socketcall-flip:PORT:TRIES (i386) connect by socketcall, whose words in
 *                             memory are flipped between a connect of an
 *                             AF_UNIX socket and one of a TCP socket to PORT
 *   full-backlog:PORT         a blocking connect to a listener of its own
 *                             whose backlog is full, while a child is
 *                             refused at PORT; the child then accepts
 *   killed-while-waiting:PORT a child killed in a connect that waits for a
 *                             full backlog; then a refused connect at PORT,
 *                             and the launcher's descriptors, before and after
 *   stream-sendmsg:BYTES      one blocking sendmsg of BYTES in three pieces
 *                             to a TCP server of its own, which checks them
 *   sigpipe:HOW               sendmsg on a TCP socket shut for writing, HOW
 *                             being default, handled (SIGPIPE is counted) or
 *                             nosignal (MSG_NOSIGNAL)
 *   unix-fastopen             sendmsg with MSG_FASTOPEN on an AF_UNIX pair
 *   control-own               a datagram by sendmsg with an IP_TOS control
 *                             message, to a UDP socket of its own
 *   sendmmsg-own              three datagrams of 1, 2 and 3 bytes by one
 *                             sendmmsg on a UDP socket connected to its own
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __i386__
#include <linux/net.h>
#endif

#define REPORT_FD 3

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434 /* the same number on every architecture */
#endif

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
      {EDESTADDRREQ, "EDESTADDRREQ"},
      {EINTR, "EINTR"},
      {EPIPE, "EPIPE"},
      {ETIMEDOUT, "ETIMEDOUT"},
      {EOPNOTSUPP, "EOPNOTSUPP"},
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
#ifdef __i386__
  if (via_socketcall) {
    unsigned long words[] = {(unsigned long)family, (unsigned long)(type | SOCK_CLOEXEC), 0};
    return through_socketcall(SYS_SOCKET, words);
  }
#endif
  return syscall(SYS_socket, family, type | SOCK_CLOEXEC, 0);
}

/* connect and bind: a socket, an address and its length. */
static long raw_with_address(long number, int operation, long fd, const void *address,
                             socklen_t length) {
#ifdef __i386__
  if (via_socketcall) {
    unsigned long words[] = {(unsigned long)fd, (unsigned long)address, length};
    return through_socketcall(operation, words);
  }
#endif
  (void)operation;
  return syscall(number, fd, address, length);
}

static long raw_connect(long fd, const void *address, socklen_t length) {
  return raw_with_address(SYS_connect, 3 /* SYS_CONNECT */, fd, address, length);
}

static long raw_bind(long fd, const void *address, socklen_t length) {
  return raw_with_address(SYS_bind, 2 /* SYS_BIND */, fd, address, length);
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

static long raw_listen(long fd, int backlog) {
#ifdef __i386__
  if (via_socketcall) {
    unsigned long words[] = {(unsigned long)fd, (unsigned long)backlog};
    return through_socketcall(SYS_LISTEN, words);
  }
#endif
  return syscall(SYS_listen, fd, backlog);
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

/* The address of how, "inet:PORT" or "unspec:PORT": 127.0.0.1:PORT, its
 * family left 0 for unspec, as a sockaddr_in that was zeroed and never
 * given one. */
static socklen_t destination(const char *how, struct sockaddr_storage *address) {
  int unspec = strncmp(how, "unspec:", 7) == 0;
  socklen_t length = loopback(AF_INET, strchr(how, ':') + 1, address);
  if (unspec) address->ss_family = AF_UNSPEC;
  return length;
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
  socklen_t length = destination(how, &address);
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
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  if (strcmp(how, "nullname") == 0 || strcmp(how, "unreadable") == 0) {
    message.msg_namelen = sizeof(struct sockaddr_in);
    report_result("sendmsg", raw_sendmsg(fd, how[0] == 'n' ? &message : unreadable()));
    close((int)fd);
    return;
  }
  struct sockaddr_storage address;
  message.msg_name = &address;
  message.msg_namelen = destination(how, &address);
  report_result("sendmsg", raw_sendmsg(fd, &message));
  close((int)fd);
}

/* Two datagrams, each to 127.0.0.1:PORT. */
/* Two datagrams: "inet:PORT" and "unspec:PORT" name the destination in
 * both, "second:PORT" in the second alone, "nullname" in neither. */
static void do_sendmmsg(const char *how) {
  struct sockaddr_storage address;
  int second = strncmp(how, "second:", 7) == 0;
  int none = strcmp(how, "nullname") == 0;
  socklen_t length = none ? 0 : loopback(AF_INET, strchr(how, ':') + 1, &address);
  if (!none && !second) length = destination(how, &address);
  struct iovec data = {"ping", 4};
  struct mmsghdr messages[2];
  memset(messages, 0, sizeof messages);
  for (int i = 0; i < 2; ++i) {
    messages[i].msg_hdr.msg_iov = &data;
    messages[i].msg_hdr.msg_iovlen = 1;
    if (none || (second && i == 0)) continue;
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

/* Each step reports its own failure; "own-server 0" once the server has
 * read the client's "ping". */
static void do_own_server(void) {
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, "0", &address);
  long server = raw_socket(AF_INET, SOCK_STREAM);
  long client = raw_socket(AF_INET, SOCK_STREAM);
  char received[4] = {0};
  int connection = -1;
  if (raw_bind(server, &address, length) != 0 || raw_listen(server, 1) != 0 ||
      getsockname((int)server, (struct sockaddr *)&address, &length) != 0)
    report_result("own-server serve", -1);
  else if (raw_connect(client, &address, length) != 0)
    report_result("own-server connect", -1);
  else if (raw_sendto(client, "ping", 4, 0, NULL, 0) != 4)
    report_result("own-server send", -1);
  else if ((connection = accept((int)server, NULL, NULL)) < 0 ||
           read(connection, received, sizeof received) != 4 || memcmp(received, "ping", 4) != 0)
    report("own-server garbled");
  else
    report("own-server 0");
  if (connection >= 0) close(connection);
  close((int)client);
  close((int)server);
}

/* An echo request is the same bytes whatever the raw socket's protocol. */
static void do_raw(const char *protocol) {
  static const unsigned char echo_request[8] = {8, 0, 0xf7, 0xff, 0, 0, 0, 0};
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, "0", &address);
  long fd = syscall(SYS_socket, AF_INET, SOCK_RAW | SOCK_CLOEXEC, number(protocol));
  if (fd < 0) {
    report_result("raw socket", fd);
    return;
  }
  report_result("raw", raw_sendto(fd, echo_request, sizeof echo_request, 0, &address, length));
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

static void do_threads(const char *argument) {
  int count = number(argument);
  const char *rest = strchr(argument, ':') + 1;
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

static void do_socket(const char *argument) {
  long fd = raw_socket(number(argument), number(strchr(argument, ':') + 1));
  if (fd >= 0) {
    close((int)fd);
    report("socket ok");
  } else {
    report_result("socket", fd);
  }
}

struct Flip {
  volatile sa_family_t *family;
  sa_family_t other; /* what the family is flipped to, from AF_INET */
  volatile int stop;
};

static void *flip_family(void *argument) {
  struct Flip *flip = argument;
  while (!flip->stop) {
    *flip->family = flip->other;
    *flip->family = AF_INET;
  }
  return NULL;
}

static void flip_between(sa_family_t family, const char *argument) {
  int tries = number(strchr(argument, ':') + 1);
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, argument, &address);
  struct Flip flip = {&address.ss_family, family, 0};
  pthread_t thread;
  pthread_create(&thread, NULL, flip_family, &flip);
  int connected = 0;
  int refused = 0;
  int other = 0;
  for (int i = 0; i < tries; ++i) {
    // Non-blocking: a connection that got through never waits for the
    // listener's backlog.
    long fd = raw_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    long result = raw_connect(fd, &address, length);
    if (result == 0 || errno == EINPROGRESS)
      ++connected;
    else if (errno == EACCES)
      ++refused;
    else
      ++other;
    close((int)fd);
  }
  flip.stop = 1;
  pthread_join(thread, NULL);
  report("flip connected=%d refused=%d other=%d", connected, refused, other);
}

static void do_flip(const char *argument) { flip_between(AF_UNIX, argument); }
static void do_flip_unspec(const char *argument) { flip_between(AF_UNSPEC, argument); }

/* The descriptors that the racing thread puts in place of each other. */
#define TARGET_FD 200
#define UNIX_FD 201
#define INET_FD 202

static int tries_of(const char *argument) { return number(strchr(argument, ':') + 1); }

static struct sockaddr_in loopback4(int port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

/* A socket of its own bound to 127.0.0.1, listening where type is TCP's:
 * its port. */
static int own_socket(int type, int backlog, int *port) {
  int fd = (int)raw_socket(AF_INET, type);
  struct sockaddr_in address = loopback4(0);
  socklen_t size = sizeof address;
  if (syscall(SYS_bind, fd, &address, sizeof address) != 0 ||
      (type == SOCK_STREAM && syscall(SYS_listen, fd, backlog) != 0) ||
      getsockname(fd, (struct sockaddr *)&address, &size) != 0)
    _exit(4);
  *port = ntohs(address.sin_port);
  return fd;
}

/* What the racing thread flips, until stop. */
struct Race {
  volatile int stop;
  void *volatile *pointer; /* between first and second */
  void *first, *second;
  volatile unsigned short *word; /* between two values */
  unsigned short one, other;
  int swap; /* TARGET_FD between UNIX_FD and INET_FD */
};

static void *race(void *argument) {
  struct Race *race = argument;
  while (!race->stop) {
    if (race->swap) dup2(UNIX_FD, TARGET_FD);
    if (race->pointer) *race->pointer = race->first;
    if (race->word) *race->word = race->one;
    if (race->swap) dup2(INET_FD, TARGET_FD);
    if (race->pointer) *race->pointer = race->second;
    if (race->word) *race->word = race->other;
  }
  return NULL;
}

static pthread_t start(struct Race *flip) {
  pthread_t thread;
  pthread_create(&thread, NULL, race, flip);
  return thread;
}

static void stop(struct Race *flip, pthread_t thread) {
  flip->stop = 1;
  pthread_join(thread, NULL);
}

static void do_name_flip(const char *argument) {
  struct sockaddr_in host = loopback4(number(argument));
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  char byte = 'x';
  struct iovec data = {&byte, 1};
  struct msghdr message = {.msg_namelen = sizeof host, .msg_iov = &data, .msg_iovlen = 1};
  struct Race flip = {0, (void *volatile *)&message.msg_name, NULL, &host, NULL, 0, 0, 0};
  pthread_t thread = start(&flip);
  int sent = 0;
  for (int i = tries_of(argument); i > 0; --i) sent += syscall(SYS_sendmsg, fd, &message, 0) == 1;
  stop(&flip, thread);
  report("name-flip sent=%d", sent);
}

/* sendto's address, or sendmsg's msg_name, where type is SOCK_SEQPACKET:
 * a UDP socket either way. */
static void port_flip(const char *argument, int type) {
  int by_message = type == SOCK_SEQPACKET;
  if (by_message) type = SOCK_DGRAM;
  int own_port = 0;
  int own = own_socket(type, 4096, &own_port);
  struct sockaddr_in address = loopback4(own_port);
  struct Race flip = {0,
                      NULL,
                      NULL,
                      NULL,
                      &address.sin_port,
                      htons((uint16_t)own_port),
                      htons((uint16_t)number(argument)),
                      0};
  pthread_t thread = start(&flip);
  int through = 0;
  for (int i = tries_of(argument); i > 0; --i) {
    struct iovec data = {"x", 1};
    struct msghdr message = {
        .msg_name = &address, .msg_namelen = sizeof address, .msg_iov = &data, .msg_iovlen = 1};
    if (by_message) {
      through += syscall(SYS_sendmsg, own, &message, 0) == 1;
      continue;
    }
    if (type == SOCK_DGRAM) {
      through += syscall(SYS_sendto, own, "x", 1, 0, &address, sizeof address) == 1;
      continue;
    }
    /* Non-blocking: a connection never waits for a backlog. */
    long fd = raw_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    through += syscall(SYS_connect, fd, &address, sizeof address) == 0 || errno == EINPROGRESS;
    close((int)fd);
  }
  stop(&flip, thread);
  close(own);
  report("port-flip through=%d", through);
}

static void do_port_flip_tcp(const char *argument) { port_flip(argument, SOCK_STREAM); }
static void do_port_flip_udp(const char *argument) { port_flip(argument, SOCK_DGRAM); }
static void do_port_flip_sendmsg(const char *argument) { port_flip(argument, SOCK_SEQPACKET); }

/* A fresh pair under UNIX_FD and INET_FD, of type. */
static void fresh_pair(int type) {
  long unix_socket = raw_socket(AF_UNIX, type | SOCK_NONBLOCK);
  long inet_socket = raw_socket(AF_INET, type | SOCK_NONBLOCK);
  dup2((int)unix_socket, UNIX_FD);
  dup2((int)inet_socket, INET_FD);
  close((int)unix_socket);
  close((int)inet_socket);
}

/* The address is 127.0.0.1:PORT as a sockaddr_in, or with its family
 * flipped too, the same bytes as an AF_UNIX path that names nothing. */
static void unix_flip(const char *argument, int both) {
  struct sockaddr_in host = loopback4(number(argument));
  fresh_pair(SOCK_STREAM);
  dup2(INET_FD, TARGET_FD);
  struct Race flip = {0, NULL, NULL, NULL, NULL, AF_UNIX, AF_INET, 1};
  if (both) flip.word = &host.sin_family;
  pthread_t thread = start(&flip);
  int other = 0;
  for (int i = tries_of(argument); i > 0; --i) {
    long result = syscall(SYS_connect, TARGET_FD, &host, sizeof host);
    other += result == 0 || (errno != EACCES && errno != EINVAL && errno != ENOENT &&
                             errno != EINPROGRESS && errno != EAFNOSUPPORT);
    fresh_pair(SOCK_STREAM);
  }
  stop(&flip, thread);
  report("unix-flip other=%d", other);
}

static void do_unix_flip(const char *argument) { unix_flip(argument, 0); }
static void do_unix_flip_both(const char *argument) { unix_flip(argument, 1); }

#ifdef __i386__
/* socketcall's words, in memory, flipped from another thread between a
 * connect of an AF_UNIX socket to a path that names nothing and one of a
 * TCP socket to 127.0.0.1:PORT. */
struct Words {
  volatile unsigned long *words;
  void *host, *path;
  volatile int stop;
};

static void *flip_words(void *argument) {
  struct Words *flip = argument;
  while (!flip->stop) {
    flip->words[0] = UNIX_FD;
    flip->words[1] = (unsigned long)flip->path;
    flip->words[0] = INET_FD;
    flip->words[1] = (unsigned long)flip->host;
  }
  return NULL;
}

static void do_socketcall_flip(const char *argument) {
  struct sockaddr_in host = loopback4(number(argument));
  struct sockaddr_un path = {AF_UNIX, "nothing-here"};
  fresh_pair(SOCK_STREAM);
  volatile unsigned long words[3] = {UNIX_FD, (unsigned long)&path, sizeof host};
  struct Words flip = {words, &host, &path, 0};
  pthread_t thread;
  pthread_create(&thread, NULL, flip_words, &flip);
  for (int i = tries_of(argument); i > 0; --i) {
    syscall(SYS_socketcall, 3 /* SYS_CONNECT */, words);
    fresh_pair(SOCK_STREAM);
  }
  flip.stop = 1;
  pthread_join(thread, NULL);
  report("socketcall-flip done");
}
#else
static void do_socketcall_flip(const char *argument) {
  (void)argument;
  report("socketcall-flip: no socketcall here");
}
#endif

static void do_unix_name_flip(const char *argument) {
  struct sockaddr_in host = loopback4(number(argument));
  fresh_pair(SOCK_DGRAM);
  char byte = 'x';
  struct iovec data = {&byte, 1};
  struct msghdr message = {.msg_namelen = sizeof host, .msg_iov = &data, .msg_iovlen = 1};
  struct Race flip = {0, (void *volatile *)&message.msg_name, NULL, &host, NULL, 0, 0, 1};
  pthread_t thread = start(&flip);
  for (int i = tries_of(argument); i > 0; --i) syscall(SYS_sendmsg, TARGET_FD, &message, 0);
  stop(&flip, thread);
  report("unix-name-flip done");
}

static const char *result_of(long result) { return result == 0 ? "0" : error_name(errno); }

/* A listener of its own whose backlog of 0 holds one connection, which
 * a first connect fills: the next blocking connect waits. Its SYN is sent
 * twice at most, so that a wait never outlasts a few seconds. */
static int filled_listener(int *port) {
  int listener = own_socket(SOCK_STREAM, 0, port);
  struct sockaddr_in own = loopback4(*port);
  long first = raw_socket(AF_INET, SOCK_STREAM);
  if (syscall(SYS_connect, first, &own, sizeof own) != 0) _exit(5);
  return listener;
}

static long blocking_connect(int port) {
  struct sockaddr_in own = loopback4(port);
  long fd = raw_socket(AF_INET, SOCK_STREAM);
  int count = 1;
  setsockopt((int)fd, IPPROTO_TCP, TCP_SYNCNT, &count, sizeof count);
  return syscall(SYS_connect, fd, &own, sizeof own);
}

static void do_full_backlog(const char *argument) {
  int port = 0;
  int listener = filled_listener(&port);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    wait_in_call(parent, SYS_connect);
    struct sockaddr_in host = loopback4(number(argument));
    long fd = raw_socket(AF_INET, SOCK_STREAM);
    report("neighbour %s", result_of(syscall(SYS_connect, fd, &host, sizeof host)));
    close(accept(listener, NULL, NULL));
    _exit(0);
  }
  long result = blocking_connect(port);
  report("connect %s", result_of(result));
  waitpid(child, NULL, 0);
}

/* The descriptors of the launcher, this process's parent: the fewest of
 * several looks, since it closes a caller's pidfd only after its answer. */
static int launcher_descriptors(void) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", (int)getppid());
  int fewest = -1;
  for (int look = 0; look < 20; ++look) {
    DIR *directory = opendir(path);
    if (directory == NULL) return -1;
    int count = 0;
    while (readdir(directory) != NULL) ++count;
    closedir(directory);
    if (fewest < 0 || count < fewest) fewest = count;
    usleep(1000);
  }
  return fewest;
}

static void do_killed_while_waiting(const char *argument) {
  int port = 0;
  int listener = filled_listener(&port);
  int before = launcher_descriptors();
  pid_t child = fork();
  if (child == 0) _exit(blocking_connect(port) == 0 ? 0 : 6);
  wait_in_call(child, SYS_connect);
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  struct sockaddr_in host = loopback4(number(argument));
  long fd = raw_socket(AF_INET, SOCK_STREAM);
  report("refused %s", result_of(syscall(SYS_connect, fd, &host, sizeof host)));
  report("launcher descriptors %+d", launcher_descriptors() - before);
  close(listener);
}

/* Byte i of what stream-sendmsg sends. */
static unsigned char pattern(size_t i) { return (unsigned char)(i * 7 + i / 251); }

struct Receiver {
  int listener;
  size_t received;
  int intact;
};

static void *receive_all(void *argument) {
  struct Receiver *receiver = argument;
  int fd = accept(receiver->listener, NULL, NULL);
  unsigned char buffer[65536];
  receiver->intact = 1;
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    for (ssize_t i = 0; i < n; ++i) receiver->intact &= buffer[i] == pattern(receiver->received++);
  close(fd);
  return NULL;
}

static long connected_to_own(int type, int *own) {
  int port = 0;
  *own = own_socket(type, 16, &port);
  struct sockaddr_in address = loopback4(port);
  long fd = raw_socket(AF_INET, type);
  if (syscall(SYS_connect, fd, &address, sizeof address) != 0) _exit(7);
  return fd;
}

static void do_stream_sendmsg(const char *argument) {
  size_t size = (size_t)strtoul(argument, NULL, 10);
  struct Receiver receiver = {0, 0, 0};
  long fd = connected_to_own(SOCK_STREAM, &receiver.listener);
  unsigned char *bytes = malloc(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = pattern(i);
  pthread_t thread;
  pthread_create(&thread, NULL, receive_all, &receiver);
  struct iovec pieces[3] = {
      {bytes, 1}, {bytes + 1, size / 2 - 1}, {bytes + size / 2, size - size / 2}};
  struct msghdr message = {.msg_iov = pieces, .msg_iovlen = 3};
  long sent = syscall(SYS_sendmsg, fd, &message, 0);
  close((int)fd);
  pthread_join(thread, NULL);
  report("sendmsg %ld received %zu %s", sent, receiver.received,
         receiver.intact ? "intact" : "broken");
  free(bytes);
}

static volatile sig_atomic_t pipe_signals;
static void on_pipe_signal(int signal) {
  (void)signal;
  ++pipe_signals;
}

static void do_sigpipe(const char *how) {
  int own = 0;
  long fd = connected_to_own(SOCK_STREAM, &own);
  shutdown((int)fd, SHUT_WR);
  if (strcmp(how, "handled") == 0) signal(SIGPIPE, on_pipe_signal);
  int flags = strcmp(how, "nosignal") == 0 ? MSG_NOSIGNAL : 0;
  struct iovec data = {"x", 1};
  struct msghdr message = {.msg_iov = &data, .msg_iovlen = 1};
  long result = syscall(SYS_sendmsg, fd, &message, flags);
  report("sendmsg %ld %s signals=%d", result, result < 0 ? error_name(errno) : "",
         (int)pipe_signals);
}

static void do_sendmmsg_own(const char *argument) {
  (void)argument;
  int own = 0;
  long fd = connected_to_own(SOCK_DGRAM, &own);
  struct iovec data[3] = {{"a", 1}, {"bb", 2}, {"ccc", 3}};
  struct mmsghdr messages[3];
  memset(messages, 0, sizeof messages);
  for (int i = 0; i < 3; ++i) {
    messages[i].msg_hdr.msg_iov = &data[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_len = 99;
  }
  long sent = syscall(SYS_sendmmsg, fd, messages, 3, 0);
  char received[3][8];
  ssize_t sizes[3];
  for (int i = 0; i < 3; ++i) sizes[i] = recv(own, received[i], sizeof received[i], MSG_DONTWAIT);
  report("sendmmsg %ld lengths %u %u %u received %zd %zd %zd", sent, messages[0].msg_len,
         messages[1].msg_len, messages[2].msg_len, sizes[0], sizes[1], sizes[2]);
}

/* A datagram whose IP_TOS control message sets 0x20, on a UDP socket
 * connected to its own, which reports the TOS that it received. */
static void do_control_own(const char *argument) {
  (void)argument;
  int own = 0;
  long fd = connected_to_own(SOCK_DGRAM, &own);
  int on = 1;
  setsockopt(own, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  int tos = 0x20;
  union {
    char bytes[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct iovec data = {"x", 1};
  struct msghdr message = {.msg_iov = &data,
                           .msg_iovlen = 1,
                           .msg_control = control.bytes,
                           .msg_controllen = sizeof control.bytes};
  struct cmsghdr *header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_TOS;
  header->cmsg_len = CMSG_LEN(sizeof tos);
  memcpy(CMSG_DATA(header), &tos, sizeof tos);
  long sent = syscall(SYS_sendmsg, fd, &message, 0);
  char byte = 0;
  union {
    char bytes[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } received;
  struct iovec into = {&byte, 1};
  struct msghdr reply = {.msg_iov = &into,
                         .msg_iovlen = 1,
                         .msg_control = received.bytes,
                         .msg_controllen = sizeof received.bytes};
  int got = -1;
  if (recvmsg(own, &reply, MSG_DONTWAIT) == 1)
    for (struct cmsghdr *each = CMSG_FIRSTHDR(&reply); each; each = CMSG_NXTHDR(&reply, each))
      if (each->cmsg_level == IPPROTO_IP && each->cmsg_type == IP_TOS)
        got = *(unsigned char *)CMSG_DATA(each);
  report("sendmsg %ld tos %d", sent, got);
}

/* sendmsg with MSG_FASTOPEN on an AF_UNIX socket pair. */
static void do_unix_fastopen(const char *argument) {
  (void)argument;
  int pair[2];
  socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair);
  struct iovec data = {"x", 1};
  struct msghdr message = {.msg_iov = &data, .msg_iovlen = 1};
  report_result("sendmsg", syscall(SYS_sendmsg, pair[0], &message, MSG_FASTOPEN));
}

static const char *open_or_closed(int fd) { return fcntl(fd, F_GETFD) < 0 ? "closed" : "open"; }

static void do_fds(void) {
  report("fds 0:%s 1:%s 2:%s", open_or_closed(0), open_or_closed(1), open_or_closed(2));
}

static void *connect_with_own_stderr(void *file) {
  if (unshare(CLONE_FILES) != 0) {
    report("unshare -1 %s", error_name(errno));
    return NULL;
  }
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || dup2(fd, STDERR_FILENO) != STDERR_FILENO) _exit(3);
  close(fd);
  do_connect("inet:1");
  return NULL;
}

static void do_thread_stderr(const char *file) {
  pthread_t thread;
  pthread_create(&thread, NULL, connect_with_own_stderr, (void *)file);
  pthread_join(thread, NULL);
}

/* The state letter of a thread, from /proc/self/task/TID/stat or
 * /proc/PID/stat: 'R', 'S', 'D', 'Z', ..., or 0. */
static char state_of(const char *path) {
  char text[512] = "";
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
  if (fd >= 0) close(fd);
  const char *end = n > 0 ? strrchr(text, ')') : NULL;
  if (end == NULL || end[1] != ' ') return '\0';
  return end[2];
}

static void *connect_once_the_leader_is_gone(void *argument) {
  (void)argument;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)getpid());
  while (state_of(path) != 'Z') usleep(1000);
  do_connect("inet:1");
  exit(0);
}

static void do_leader_exits(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, connect_once_the_leader_is_gone, NULL);
  pthread_exit(NULL);
}

/* Execs this program again, in the same process, to do one action, with or
 * without the silent switch. */
static void exec_with_switch(const char *action, int silent) {
  static const char name[] = "ZOQ_SILENT_NO_NETWORK=";
  char *env[256];
  size_t n = 0;
  for (char **e = environ; *e != NULL && n < 254; ++e)
    if (strncmp(*e, name, sizeof name - 1) != 0) env[n++] = *e;
  if (silent) env[n++] = (char *)name;
  env[n] = NULL;
  char *argv[] = {(char *)"raw_probe", (char *)action, NULL};
  execve("/proc/self/exe", argv, env);
  _exit(3);
}

static void exec_silenced_action(const char *action) { exec_with_switch(action, 1); }
static void exec_unsilenced_action(const char *action) { exec_with_switch(action, 0); }

/* The same execs, made by a thread that is not the process's first: the
 * kernel gives it the first thread's identity. */
struct ThreadExec {
  const char *action;
  int silent;
};

static void *exec_from_thread(void *argument) {
  const struct ThreadExec *exec = argument;
  exec_with_switch(exec->action, exec->silent);
  return NULL;
}

static void thread_exec(const char *action, int silent) {
  struct ThreadExec exec = {action, silent};
  pthread_t thread;
  if (pthread_create(&thread, NULL, exec_from_thread, &exec) != 0) _exit(3);
  pthread_join(thread, NULL); /* the exec ends this thread first */
  _exit(3);
}

static void thread_exec_silenced_action(const char *action) { thread_exec(action, 1); }
static void thread_exec_unsilenced_action(const char *action) { thread_exec(action, 0); }

/* Renames, in the environment this process started with, the variable FROM
 * to TO, a name of the same length, in place: what /proc/PID/environ shows
 * changes, as where a program writes its title over its environment. */
static void do_rename_variable(const char *argument) {
  const char *colon = strchr(argument, ':');
  size_t length = colon == NULL ? 0 : (size_t)(colon - argument);
  if (length == 0 || strlen(colon + 1) != length) _exit(3);
  for (char **e = environ; *e != NULL; ++e)
    if (strncmp(*e, argument, length) == 0 && (*e)[length] == '=') {
      memcpy(*e, colon + 1, length);
      return;
    }
  report("rename-variable: no %.*s", (int)length, argument);
}

/* clone3's arguments, as far as set_tid (Linux 5.5), spelt out here: musl
 * has no header for them. */
struct CloneArguments {
  /* cppcheck-suppress unusedStructMember ; the kernel reads them, as zeros */
  unsigned long long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls,
      set_tid, set_tid_size;
};

/* A child with the PID given, where the kernel lets this process choose
 * it; -1 elsewhere. */
static pid_t child_with_pid(pid_t pid) {
  unsigned long long wanted = (unsigned long long)pid;
  struct CloneArguments arguments;
  memset(&arguments, 0, sizeof arguments);
  arguments.exit_signal = SIGCHLD;
  arguments.set_tid = (unsigned long long)(uintptr_t)&wanted;
  arguments.set_tid_size = 1;
  return (pid_t)syscall(435 /* clone3, the same number everywhere */, &arguments, sizeof arguments);
}

/* Two children, one after the other, under the same PID: the first execs
 * this program with the silent switch and connects, the second, forked
 * from this process, which has no switch, connects. */
static void do_pid_reused(const char *argument) {
  (void)argument;
  pid_t pid = getpid() + 1000;
  for (int child = 0; child < 2; ++child) {
    pid_t got = child_with_pid(pid);
    if (got < 0) {
      report("pid-reused unsupported");
      return;
    }
    if (got == 0) {
      if (child == 0) exec_with_switch("connect:inet:1", 1);
      do_connect("inet:1");
      _exit(0);
    }
    waitpid(got, NULL, 0);
  }
  report("pid-reused twice");
}

/* COUNT children, one after the other, each refused once: those whose
 * number divides by 3 keep the silent switch that this process started
 * with, the others rename it away first. */
static void do_children_switching(const char *count) {
  int children = number(count);
  int refused = 0;
  for (int i = 0; i < children; ++i) {
    pid_t child = fork();
    if (child == 0) {
      if (i % 3 != 0) do_rename_variable("ZOQ_SILENT_NO_NETWORK:XOQ_SILENT_NO_NETWORK");
      struct sockaddr_storage address;
      socklen_t length = loopback(AF_INET, "1", &address);
      long fd = raw_socket(AF_INET, SOCK_STREAM);
      _exit(raw_connect(fd, &address, length) < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    refused += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  report("children refused=%d", refused);
}

static void on_counted_signal(int signal) {
  char line[32];
  int length = snprintf(line, sizeof line, "got %d\n", signal);
  if (write(REPORT_FD, line, (size_t)length) < 0) _exit(3);
}

static void on_exit_signal(int signal) {
  (void)signal;
  _exit(0);
}

static void handle(int signal, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);  // one at a time: the next waits for this one's end
  sigaction(signal, &action, NULL);
}

/* Fills descriptor 2, a pipe, up to room bytes before the end of its last
 * page: a write of up to room bytes fits, a larger one, which a pipe keeps
 * whole, waits until the pipe is read. */
static void fill_stderr(int room) {
  int size = fcntl(STDERR_FILENO, F_GETPIPE_SZ);
  char filler[4096];
  memset(filler, 'x', sizeof filler);
  for (int left = size - room; left > 0;) {
    ssize_t n =
        write(STDERR_FILENO, filler, left < (int)sizeof filler ? (size_t)left : sizeof filler);
    if (n <= 0) _exit(3);
    left -= (int)n;
  }
}

/* Whether the supervisor (this process's parent, the launcher) holds a
 * copy of the pipe whose reading end is reader: it takes one of the
 * refused process's descriptor 2 to write the notice into, and lets it go
 * once the notice is written. */
static int supervisor_holds(int reader) {
  struct stat pipe_status;
  if (fstat(reader, &pipe_status) != 0) return 0;
  char expected[64];
  snprintf(expected, sizeof expected, "pipe:[%lu]", (unsigned long)pipe_status.st_ino);
  char descriptors[64];
  snprintf(descriptors, sizeof descriptors, "/proc/%d/fd", (int)getppid());
  DIR *directory = opendir(descriptors);
  if (directory == NULL) return 0;
  int holds = 0;
  for (struct dirent *entry; !holds && (entry = readdir(directory)) != NULL;) {
    char path[384];
    char target[64] = "";
    snprintf(path, sizeof path, "%s/%.255s", descriptors, entry->d_name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    holds = n > 0 && strcmp(target, expected) == 0;
  }
  closedir(directory);
  return holds;
}

static int threads_of(pid_t pid) {
  char tasks[64];
  snprintf(tasks, sizeof tasks, "/proc/%d/task", (int)pid);
  DIR *directory = opendir(tasks);
  int count = 0;
  for (struct dirent *entry; directory != NULL && (entry = readdir(directory)) != NULL;)
    count += entry->d_name[0] != '.';
  if (directory != NULL) closedir(directory);
  return count;
}

/* The child, refused, whose notice cannot be written until this process
 * reads its standard error: once the supervisor waits in that write, run
 * is done, then everything is read. */
static pid_t refused_child_stuck_on(int room, void (*after)(void), int *reader) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) _exit(3);
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    fill_stderr(room);
    do_connect("inet:1");
    after();
    _exit(0);
  }
  close(pipe_fds[1]);
  *reader = pipe_fds[0];
  return child;
}

/* What the child's standard error holds by the time the child has ended:
 * its refused call returned after its notice was written. Reads on until
 * then, but no further, whoever else holds the pipe. */
static size_t read_until_exit(int reader, pid_t child, char *bytes, size_t size) {
  int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
  size_t length = 0;
  for (int ended = 0; !ended;) {
    struct pollfd watched[] = {{reader, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;
    ended = watched[1].revents != 0;
    if (ended) fcntl(reader, F_SETFL, O_NONBLOCK);
    ssize_t n;
    while (length < size && (watched[0].revents != 0 || ended) &&
           (n = read(reader, bytes + length, size - length)) > 0) {
      length += (size_t)n;
      if (!ended) break;
    }
  }
  close(pidfd);
  waitpid(child, NULL, 0);
  return length;
}

/* How many times the notice's first line is in bytes. */
static int notices_in(const char *bytes, size_t length) {
  static const char line[] = "Don't use network from ZOQ build rules!";
  int count = 0;
  for (size_t i = 0; i + sizeof line - 1 <= length; ++i)
    if (memcmp(bytes + i, line, sizeof line - 1) == 0) ++count;
  return count;
}

static void nothing(void) {}

/* A handled signal that comes while a refused call waits for its notice is
 * held until the call is answered: one notice, and EACCES, not EINTR. */
static void do_interrupted_refusal(const char *argument) {
  (void)argument;
  handle(SIGUSR1, on_counted_signal);
  int reader;
  pid_t child = refused_child_stuck_on(0, nothing, &reader);
  while (!supervisor_holds(reader)) usleep(1000);
  kill(child, SIGUSR1);
  static char bytes[1 << 20];
  size_t length = read_until_exit(reader, child, bytes, sizeof bytes);
  close(reader);
  report("notices %d", notices_in(bytes, length));
}

/* A refused child dies while its notice waits: the supervisor lets go of
 * its standard error, whose reader here is alive still. */
static void do_dies_while_waiting(const char *argument) {
  (void)argument;
  int reader;
  pid_t child = refused_child_stuck_on(0, nothing, &reader);
  // The first notice that waits starts the supervisor's first writer thread.
  while (!supervisor_holds(reader) || threads_of(getppid()) < 2) usleep(1000);
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  // Read what the pipe holds, until its last writer has gone: the filler,
  // and no notice, since nobody waits for it.
  static char bytes[1 << 20];
  size_t length = 0;
  ssize_t n;
  while (length < sizeof bytes && (n = read(reader, bytes + length, sizeof bytes - length)) > 0)
    length += (size_t)n;
  close(reader);
  report("released, notices %d", notices_in(bytes, length));
}

static void say_after(void) {
  if (write(STDERR_FILENO, "after", 5) != 5) _exit(3);
}

/* The notice is written before the refused call returns: what the process
 * writes next, which would fit where the notice does not, comes after it. */
static void do_notice_before_return(const char *argument) {
  (void)argument;
  int reader;
  pid_t child = refused_child_stuck_on(100, say_after, &reader);
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)child);
  while (!supervisor_holds(reader) && state_of(path) != 'Z') usleep(1000);
  static char bytes[1 << 20];
  size_t length = read_until_exit(reader, child, bytes, sizeof bytes);
  close(reader);
  const char *tail = length >= 5 ? bytes + length - 5 : "";
  report("notices %d, then %s", notices_in(bytes, length),
         strncmp(tail, "after", 5) == 0 ? "after" : "other");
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

/* Actions that take no argument, and the few done in place, as actions of
 * the table's form. */
static void io_uring_action(const char *argument) {
  (void)argument;
  do_io_uring();
}
static void netlink_action(const char *argument) {
  (void)argument;
  do_netlink();
}
static void listen_action(const char *argument) {
  (void)argument;
  do_listen();
}
static void fds_action(const char *argument) {
  (void)argument;
  do_fds();
}
static void leader_exits_action(const char *argument) {
  (void)argument;
  do_leader_exits();
}
static void own_server_action(const char *argument) {
  (void)argument;
  do_own_server();
}
static void x32_connect_action(const char *argument) {
  (void)argument;
  do_x32_connect();
}
static void socketcall_action(const char *argument) {
  (void)argument;
  via_socketcall = 1;
}
static void pause_action(const char *argument) {
  (void)argument;
  pause();
}
static void count_signal_action(const char *argument) {
  handle(number(argument), on_counted_signal);
}
static void exit_on_signal_action(const char *argument) {
  handle(number(argument), on_exit_signal);
}
static void report_action(const char *argument) { report("%s", argument); }
static void say_action(const char *argument) {
  if (write(STDERR_FILENO, argument, strlen(argument)) < 0) _exit(3);
}
static void trap_int_action(const char *argument) {
  interrupted_status = number(argument);
  signal(SIGINT, on_interrupt);
}

static const struct {
  const char *name;
  void (*run)(const char *argument);
} actions[] = {
    {"connect", do_connect},
    {"sendto", do_sendto},
    {"sendmsg", do_sendmsg},
    {"sendmmsg", do_sendmmsg},
    {"fastopen", do_fastopen},
    {"io-uring", io_uring_action},
    {"netlink", netlink_action},
    {"listen", listen_action},
    {"own-server", own_server_action},
    {"raw", do_raw},
    {"socket", do_socket},
    {"flip", do_flip},
    {"flip-unspec", do_flip_unspec},
    {"fds", fds_action},
    {"thread-stderr", do_thread_stderr},
    {"leader-exits", leader_exits_action},
    {"exec-silenced", exec_silenced_action},
    {"exec-unsilenced", exec_unsilenced_action},
    {"thread-exec-silenced", thread_exec_silenced_action},
    {"thread-exec-unsilenced", thread_exec_unsilenced_action},
    {"rename-variable", do_rename_variable},
    {"pid-reused", do_pid_reused},
    {"children-switching", do_children_switching},
    {"count-signal", count_signal_action},
    {"exit-on-signal", exit_on_signal_action},
    {"interrupted-refusal", do_interrupted_refusal},
    {"notice-before-return", do_notice_before_return},
    {"dies-while-waiting", do_dies_while_waiting},
    {"x32-connect", x32_connect_action},
    {"via-socketcall", socketcall_action},
#ifndef __GLIBC__
    {"getaddrinfo", do_getaddrinfo},
#endif
    {"threads", do_threads},
    {"stuck-neighbour", do_stuck_neighbour},
    {"report", report_action},
    {"say", say_action},
    {"wait", do_wait},
    {"trap-int", trap_int_action},
    {"pause", pause_action},
    {"name-flip", do_name_flip},
    {"port-flip-tcp", do_port_flip_tcp},
    {"port-flip-udp", do_port_flip_udp},
    {"port-flip-sendmsg", do_port_flip_sendmsg},
    {"unix-flip", do_unix_flip},
    {"unix-flip-both", do_unix_flip_both},
    {"unix-name-flip", do_unix_name_flip},
    {"socketcall-flip", do_socketcall_flip},
    {"full-backlog", do_full_backlog},
    {"killed-while-waiting", do_killed_while_waiting},
    {"stream-sendmsg", do_stream_sendmsg},
    {"sigpipe", do_sigpipe},
    {"sendmmsg-own", do_sendmmsg_own},
    {"control-own", do_control_own},
    {"unix-fastopen", do_unix_fastopen},
};

static void run_action(const char *action) {
  const char *colon = strchr(action, ':');
  size_t name_length = colon ? (size_t)(colon - action) : strlen(action);
  for (size_t i = 0; i < sizeof actions / sizeof *actions; ++i)
    if (strlen(actions[i].name) == name_length &&
        strncmp(action, actions[i].name, name_length) == 0) {
      actions[i].run(colon ? colon + 1 : "");
      return;
    }
  fprintf(stderr, "raw_probe: unknown action '%s'\n", action);
  exit(2);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) run_action(argv[i]);
  return 0;
}
