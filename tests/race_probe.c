/* A child that races the supervisor: one thread makes a call, over and
 * over, while another rewrites what the call names, in memory or in the
 * descriptor table, between what the supervisor reads and what the kernel
 * reads again. Every call is a raw system call. Each action writes one line
 * to descriptor 3; where its calls reached the port, the port's own log
 * tells, not this program.
 *
 *   name-flip:PORT:TRIES      sendmsg on a UDP socket, msg_name flipped
 *                             between null and 127.0.0.1:PORT
 *   port-flip-tcp:PORT:TRIES  connect to a listener of its own on 127.0.0.1,
 *                             the port flipped to PORT and back
 *   port-flip-udp:PORT:TRIES  sendto a UDP socket of its own, the same
 *   unix-flip:PORT:TRIES      connect to 127.0.0.1:PORT on a descriptor that
 *                             dup2 turns between an AF_UNIX and a TCP socket
 *   unix-flip-both:PORT:TRIES the same, the address's family flipped with
 *                             the descriptor, AF_UNIX with AF_UNIX
 *   unix-name-flip:PORT:TRIES sendmsg on a descriptor turned between an
 *                             AF_UNIX and a UDP socket, msg_name flipped
 *                             with it between null and 127.0.0.1:PORT
 *   full-backlog:PORT         a blocking connect to a listener of its own
 *                             whose backlog is full, while a child is
 *                             refused at PORT; the child then accepts
 *   killed-while-waiting:PORT a child killed in a connect that waits for a
 *                             full backlog; then a refused connect at PORT,
 *                             and the launcher's descriptors, before and after
 *
 * And the calls that the supervisor makes for a caller, as the caller sees
 * them, to servers of its own:
 *   stream-sendmsg:BYTES      one blocking sendmsg of BYTES in three pieces
 *                             to a TCP server of its own, which checks them
 *   sigpipe:HOW               sendmsg on a TCP socket shut for writing, HOW
 *                             being default, handled (SIGPIPE is counted) or
 *                             nosignal (MSG_NOSIGNAL)
 *   sendmmsg-own              three datagrams of 1, 2 and 3 bytes by one
 *                             sendmmsg on a UDP socket connected to its own
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#define REPORT_FD 3
/* The descriptors that the racing thread puts in place of each other. */
#define TARGET_FD 200
#define UNIX_FD 201
#define INET_FD 202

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
static int tries_of(const char *argument) { return number(strchr(argument, ':') + 1); }

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

static long raw_socket(int family, int type) {
  return syscall(SYS_socket, family, type | SOCK_CLOEXEC, 0);
}

/* A socket of its own bound to 127.0.0.1, listening where type is TCP's:
 * its port. */
static int own_socket(int type, int backlog, int *port) {
  int fd = (int)raw_socket(AF_INET, type);
  struct sockaddr_in address = loopback(0);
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
  struct sockaddr_in host = loopback(number(argument));
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  char byte = 'x';
  struct iovec data = {&byte, 1};
  struct msghdr message = {NULL, sizeof host, &data, 1, NULL, 0, 0};
  struct Race flip = {0, (void *volatile *)&message.msg_name, NULL, &host, NULL, 0, 0, 0};
  pthread_t thread = start(&flip);
  int sent = 0;
  for (int i = tries_of(argument); i > 0; --i) sent += syscall(SYS_sendmsg, fd, &message, 0) == 1;
  stop(&flip, thread);
  report("name-flip sent=%d", sent);
}

static void port_flip(const char *argument, int type) {
  int own_port = 0;
  int own = own_socket(type, 4096, &own_port);
  struct sockaddr_in address = loopback(own_port);
  struct Race flip = {0,           NULL, NULL, NULL, &address.sin_port, htons((uint16_t)own_port),
                      htons((uint16_t)number(argument)), 0};
  pthread_t thread = start(&flip);
  int through = 0;
  for (int i = tries_of(argument); i > 0; --i) {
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
  struct sockaddr_in host = loopback(number(argument));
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

static void do_unix_name_flip(const char *argument) {
  struct sockaddr_in host = loopback(number(argument));
  fresh_pair(SOCK_DGRAM);
  char byte = 'x';
  struct iovec data = {&byte, 1};
  struct msghdr message = {NULL, sizeof host, &data, 1, NULL, 0, 0};
  struct Race flip = {0, (void *volatile *)&message.msg_name, NULL, &host, NULL, 0, 0, 1};
  pthread_t thread = start(&flip);
  for (int i = tries_of(argument); i > 0; --i) syscall(SYS_sendmsg, TARGET_FD, &message, 0);
  stop(&flip, thread);
  report("unix-name-flip done");
}

/* Waits until pid is in the call of that number. */
static void wait_in_call(pid_t pid, long call) {
  char path[64];
  char expected[32];
  snprintf(path, sizeof path, "/proc/%d/syscall", (int)pid);
  snprintf(expected, sizeof expected, "%ld ", call);
  for (;;) {
    char text[256] = "";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0) close(fd);
    if (n > 0 && strncmp(text, expected, strlen(expected)) == 0) return;
    usleep(1000);
  }
}

static const char *result_of(long result) {
  if (result == 0) return "0";
  switch (errno) {
    case EACCES:
      return "EACCES";
    case ETIMEDOUT:
      return "ETIMEDOUT";
    default:
      return strerror(errno);
  }
}

/* A listener of its own whose backlog of 0 holds one connection, which
 * a first connect fills: the next blocking connect waits. Its SYN is sent
 * twice at most, so that a wait never outlasts a few seconds. */
static int filled_listener(int *port) {
  int listener = own_socket(SOCK_STREAM, 0, port);
  struct sockaddr_in own = loopback(*port);
  long first = raw_socket(AF_INET, SOCK_STREAM);
  if (syscall(SYS_connect, first, &own, sizeof own) != 0) _exit(5);
  return listener;
}

static long blocking_connect(int port) {
  struct sockaddr_in own = loopback(port);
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
    struct sockaddr_in host = loopback(number(argument));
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
  struct sockaddr_in host = loopback(number(argument));
  long fd = raw_socket(AF_INET, SOCK_STREAM);
  report("refused %s", result_of(syscall(SYS_connect, fd, &host, sizeof host)));
  report("launcher descriptors %+d", launcher_descriptors() - before);
  close(listener);
}

/* Byte i of what stream-sendmsg sends. */
static unsigned char pattern(size_t i) { return (unsigned char)(i * 7 + i / 251); }

struct Receiver {
  int listener;
  size_t expected, received;
  int intact;
};

static void *receive_all(void *argument) {
  struct Receiver *receiver = argument;
  int fd = accept(receiver->listener, NULL, NULL);
  unsigned char buffer[65536];
  receiver->intact = 1;
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    for (ssize_t i = 0; i < n; ++i)
      receiver->intact &= buffer[i] == pattern(receiver->received++);
  close(fd);
  return NULL;
}

static long connected_to_own(int type, int *own) {
  int port = 0;
  *own = own_socket(type, 16, &port);
  struct sockaddr_in address = loopback(port);
  long fd = raw_socket(AF_INET, type);
  if (syscall(SYS_connect, fd, &address, sizeof address) != 0) _exit(7);
  return fd;
}

static void do_stream_sendmsg(const char *argument) {
  size_t size = (size_t)strtoul(argument, NULL, 10);
  struct Receiver receiver = {0, size, 0, 0};
  long fd = connected_to_own(SOCK_STREAM, &receiver.listener);
  unsigned char *bytes = malloc(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = pattern(i);
  pthread_t thread;
  pthread_create(&thread, NULL, receive_all, &receiver);
  struct iovec pieces[3] = {{bytes, 1}, {bytes + 1, size / 2 - 1}, {bytes + size / 2, size - size / 2}};
  struct msghdr message = {NULL, 0, pieces, 3, NULL, 0, 0};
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
  struct msghdr message = {NULL, 0, &data, 1, NULL, 0, 0};
  long result = syscall(SYS_sendmsg, fd, &message, flags);
  report("sendmsg %ld %s signals=%d", result, result < 0 ? strerror(errno) : "",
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

static const struct {
  const char *name;
  void (*run)(const char *argument);
} actions[] = {
    {"name-flip", do_name_flip},
    {"port-flip-tcp", do_port_flip_tcp},
    {"port-flip-udp", do_port_flip_udp},
    {"unix-flip", do_unix_flip},
    {"unix-flip-both", do_unix_flip_both},
    {"unix-name-flip", do_unix_name_flip},
    {"full-backlog", do_full_backlog},
    {"killed-while-waiting", do_killed_while_waiting},
    {"stream-sendmsg", do_stream_sendmsg},
    {"sigpipe", do_sigpipe},
    {"sendmmsg-own", do_sendmmsg_own},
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
  fprintf(stderr, "race_probe: unknown action '%s'\n", action);
  exit(2);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) run_action(argv[i]);
  return 0;
}
