/* A statically linked child that makes its network calls by raw system
 * calls, which no preloaded library sees: only a seccomp filter or a network
 * namespace can stop them. It is C, so that one source builds against glibc
 * and musl, and for i386. Each argument is one action, done in order; each
 * call writes one line to descriptor 3 with what the kernel answered.
 *
 *   connect:inet:PORT  connect:inet6:PORT  connect:unix:PATH
 *   connect:mptcp:PORT connect:mptcp6:PORT  by Multipath TCP; where no such
 *                      socket is made, its failure is reported instead
 *   connect:family:N   connect:unspec  connect:short  connect:unreadable
 *   sendto:inet:PORT   sendto:pair       (no address, on a socket pair)
 *   sendmsg:inet:PORT  sendmsg:pair      sendmmsg:inet:PORT
 *   sendto:unspec:PORT sendmsg:unspec:PORT sendmmsg:unspec:PORT
 *                      127.0.0.1:PORT with the family left 0
 *   sendmsg:nullname   no msg_name, but a msg_namelen, on a UDP socket
 *   sendmsg:unreadable a msghdr that cannot be read, on a UDP socket
 *   pktinfo:PORT:INDEX a UDP datagram to 127.0.0.1:PORT by sendmsg, whose
 *                      IP_PKTINFO control message names interface INDEX
 *   pktinfo:PORT:unreadable  the same, its control buffer unreadable
 *   device-after-connect:PORT:DEVICE  a UDP socket connected to [::1]:PORT,
 *                      then bound to DEVICE (SO_BINDTODEVICE), then sent
 *                      "ping" by write
 *   sendmmsg:second:PORT  only the second of two messages names 127.0.0.1
 *   sendmmsg:nullname  neither of two messages names a destination
 *   socket:FAMILY:TYPE  socket:FAMILY:TYPE:PROTOCOL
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
 *   io-uring  netlink  listen  x32-connect  x32-connect:inet:PORT
 *   ring-host:KIND:PORT COMMAND...  (outside the launcher) makes a ring,
 *                      "plain" or "sqpoll", on descriptor 10, and a TCP
 *                      socket and an address of 127.0.0.1:PORT of its own;
 *                      runs COMMAND in a child, with "@" in its arguments
 *                      replaced by the ring's description, and keeps an
 *                      SQPOLL ring's kernel thread awake until it ends
 *   hand-over:KIND:PORT COMMAND...  (outside the launcher) execs COMMAND
 *                      with a socket on descriptor 10: "tcp", "tcp6" and
 *                      "udp" connected to loopback's PORT, "udp-port0"
 *                      to 127.0.0.1's port 0 (PORT unused), "unbound-udp"
 *                      with no peer, "listen" a TCP listener on 127.0.0.1
 *                      whose first connection waits with "hello", "netns"
 *                      a TCP one connected to a listener of a network
 *                      namespace of its own (root alone)
 *   use-fd:FD          ignores SIGPIPE, then write, recv and send on FD,
 *                      neither waiting
 *   accept-fd:FD       accepts a connection on FD and reads it
 *   ring-connect:RING  an IORING_OP_CONNECT on the ring that ring-host
 *                      described: mapped, submitted, entered and
 *                      registered with, each step reported
 *   setns:PID:PORT     setns into the network namespace on descriptor 7
 *                      (after the user namespace on 6, where that is
 *                      another) with CLONE_NEWNET and with 0, and by PID's
 *                      pidfd; each that works connects to 127.0.0.1:PORT
 *                      there; then into the UTS and mount namespaces on 8
 *                      and 9
 *   connect:abstract:NAME  sendto:abstract:NAME  to an abstract Unix socket
 *   own-abstract       an abstract Unix server of its own, and a
 *                      connection to it
 *   flip-fastopen:PORT:TRIES  TCP Fast Open sendmsg while another thread
 *                      flips msg_name between NULL and 127.0.0.1:PORT
 *   own-server         a TCP server of its own on 127.0.0.1, and a
 *                      connection to it that sends "ping" by send()
 *   own-server:mptcp   the same, its sockets asked for as Multipath TCP
 *                      first; the server's SO_PROTOCOL is reported
 *   raw:PROTOCOL       an ICMP echo request to 127.0.0.1 by a raw socket
 *                      of PROTOCOL
 *   via-socketcall     (i386) the calls after it go through socketcall(2)
 *   getaddrinfo:NAME   (musl) the C library's resolver, linked in
 *   threads:N:ROUNDS:PORT     N threads, each connecting ROUNDS times
 *   stuck-neighbour:PORT      a child stuck on a full standard error in a
 *                             refused connect, while this one goes on
 *   report:TEXT  say:TEXT (to standard error)  wait:FIFO  trap-int:STATUS  pause
 *   identity           "identity PID PPID": its own process ID and its parent's
 *   datagram:PORT:HEX  the bytes HEX (two digits each) by UDP sendto to
 *                      127.0.0.1:PORT
 *   datagram-sendmsg:PORT:HEX  the same by sendmsg, the bytes one piece
 *   sendmmsg-wide-count:HOW  (64-bit) sendmmsg on a UDP socket with vlen
 *                      0x100000001, which the kernel takes as 1: the
 *                      messages end where readable memory does; "first:PORT"
 *                      names 127.0.0.1:PORT in the first of two,
 *                      "second:PORT" in the second alone, "alone" is one
 *                      message that names nothing
 *   die-by:N           sets signal N back to its default, and raises it
 *   count-signal-unrestarted:N  as count-signal, but the handler does not
 *                      restart the call that it interrupts
 *   watch-parent:FIFO  (in the background of a shell that stops itself)
 *                      says it is ready on FIFO; once the shell is stopped
 *                      and its stop told, two refused connects later,
 *                      reports "parent stayed stopped" where it still is,
 *                      and continues it; ends at SIGUSR1
 *   foreground         whose process group has the terminal: "shell" (the
 *                      session's leader), "own" or "other"
 *   in-connect:PID     waits until process PID is inside connect, or gone
 *   rebind:udp  rebind:tcp  binds a socket to a port of 127.0.0.1, (TCP)
 *                      listens, closes it, and binds another to that port
 *   closed-client      a TCP server of its own, whose client connects and
 *                      closes: "closed-client read 0" where the server sees
 *                      the end within two seconds
 *   socket-flags:cloexec  socket-flags:plain  a UDP socket with SOCK_CLOEXEC
 *                      or without: "socket-flags 1" where it has FD_CLOEXEC
 *   socket-at-limit    a UDP socket where no descriptor is left; then how
 *                      many more descriptors the launcher holds than before
 *   stderr-socket      standard error on a Unix-domain socket of its own; a
 *                      refused connect; what its peer received, on standard
 *                      output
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
 *   device-flip:udp|tcp:DEVICE:PORT:TRIES  sends to, or connects to,
 *                      127.0.0.1:PORT while another thread binds the
 *                      socket to DEVICE and unbinds it
 *   waiting-send:DEVICE:PORT:COUNT  one blocking sendmmsg of COUNT
 *                      datagrams of 1,000 bytes to 127.0.0.1:PORT from a
 *                      UDP socket with the smallest send buffer; once the
 *                      socket holds some, another thread binds it to DEVICE
 *                      (a qdisc of the test's that holds them keeps the
 *                      rest of the send waiting), and then a socket of
 *                      its own
 *   unix-flip:PORT:TRIES      connect to 127.0.0.1:PORT on a descriptor that
 *                             dup2 turns between an AF_UNIX and a TCP socket
 *   unix-flip-both:PORT:TRIES the same, the address's family flipped with
 *                             the descriptor, AF_UNIX with AF_UNIX
 *   unix-name-flip:PORT:TRIES sendmsg on a descriptor turned between an
 *                             AF_UNIX and a UDP socket, msg_name flipped
 *                             with it between null and 127.0.0.1:PORT
 *   unix-path-flip:DIR:TRIES  connect to DIR/name, a symbolic link that
 *                             another thread renames between one to a
 *                             socket of its own, DIR/own, and one to
 *                             DIR/host
 *   abstract-flip:NAME:TRIES  connect to an abstract server of its own,
 *                             NAME with its last byte made '-', while
 *                             another thread flips that byte of the
 *                             address to NAME's last and back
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
 *   stream-sendmsg-meanwhile:BYTES:CALLS  the same, the server reading only
 *                             once the send waits for room and another
 *                             process has made CALLS sendmsg:pair
 *   sigpipe:HOW               sendmsg on a TCP socket shut for writing, HOW
 *                             being default, handled (SIGPIPE is counted) or
 *                             nosignal (MSG_NOSIGNAL)
 *   unix-fastopen             sendmsg with MSG_FASTOPEN on an AF_UNIX pair
 *   marked-connect:PORT       a TCP connect to 127.0.0.1:PORT whose fourth
 *                             argument is the recording object's mark
 *   not-open                  connect and sendto to 127.0.0.1:1 on a
 *                             descriptor that is not open
 *   control-own               a datagram by sendmsg with an IP_TOS control
 *                             message, to a UDP socket of its own
 *   sendmmsg-own              three datagrams of 1, 2 and 3 bytes by one
 *                             sendmmsg on a UDP socket connected to its own
 *   sendmmsg-own:read-only    the same, the messages in memory that it may
 *                             read but not write, where the lengths go
 *   sendmmsg-own:oversized    the same, the second datagram of 70,000 bytes,
 *                             more than UDP carries
 *   fastopen-own:BYTES        one blocking sendto with MSG_FASTOPEN of BYTES,
 *                             from a socket with the smallest send buffer,
 *                             to a TCP server of its own, which checks them;
 *                             fastopen-own:BYTES:dontwait with MSG_DONTWAIT
 *                             too, the server unread
 *   realtime                  whether a thread may take SCHED_FIFO
 *   closed-first:HOW:END      at SCHED_FIFO on the CPU that the launcher
 *                             runs on, which it takes back only once this
 *                             thread waits: a connection to a TCP server of
 *                             its own by connect, or by sendto with
 *                             MSG_FASTOPEN (HOW: connect or fastopen), then
 *                             closed (END: close, or reset with SO_LINGER 0
 *                             set first); what the server's side reads
 *                             then, without waiting
 *   overlapping-name:PORT     two datagrams by one sendmmsg to a UDP server
 *                             of its own; the second's iovec array begins
 *                             inside its msg_name (at sin_zero), and the
 *                             first's data is on a page that userfaultfd
 *                             holds back: once that page is read, another
 *                             thread points the second's data from "ping"
 *                             to "pong" and its port to PORT, and then lets
 *                             the page be read; what the server received
 *   option-during-send        a one-byte send on a UDP socket connected to
 *                             a server of its own, the byte on a page that
 *                             userfaultfd holds back: once that page is
 *                             read, another thread sets SO_BINDTODEVICE
 *                             "lo" on another socket connected to that
 *                             server; "option waited" where the setsockopt
 *                             has not returned 200 ms later, else "option
 *                             returned early"; then the page is let be
 *                             read, and both results reported. Before it,
 *                             two connects wait behind such a send held on
 *                             a page of its own, so that two threads of the
 *                             supervisor answer from then on: those three
 *                             results come first
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __i386__
#include <linux/net.h>
#endif
#if __has_include(<linux/userfaultfd.h>)
#include <linux/userfaultfd.h>
#endif

#define REPORT_FD 3

#ifndef SIOCOUTQ
#define SIOCOUTQ TIOCOUTQ /* what a socket holds unsent */
#endif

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
      {ENOPROTOOPT, "ENOPROTOOPT"},
      {EPROTONOSUPPORT, "EPROTONOSUPPORT"},
      {EADDRINUSE, "EADDRINUSE"},
      {EMFILE, "EMFILE"},
      {ECONNRESET, "ECONNRESET"},
      {EAGAIN, "EAGAIN"},
      {EMSGSIZE, "EMSGSIZE"},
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

static long raw_socket_of(int family, int type, int protocol) {
#ifdef __i386__
  if (via_socketcall) {
    unsigned long words[] = {(unsigned long)family, (unsigned long)(type | SOCK_CLOEXEC),
                             (unsigned long)protocol};
    return through_socketcall(SYS_SOCKET, words);
  }
#endif
  return syscall(SYS_socket, family, type | SOCK_CLOEXEC, protocol);
}

static long raw_socket(int family, int type) { return raw_socket_of(family, type, 0); }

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

/* An abstract name: a NUL, then name, with no NUL at the end. */
static socklen_t abstract_address(const char *name, struct sockaddr_un *address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  size_t length = strlen(name);
  if (length > sizeof address->sun_path - 1) length = sizeof address->sun_path - 1;
  memcpy(address->sun_path + 1, name, length);
  return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + length);
}

static void do_connect(const char *how) {
  struct sockaddr_storage address;
  socklen_t length = 0;
  int family = AF_INET;
  int type = SOCK_STREAM;
  int protocol = 0;
  const void *target = &address;
  if (strncmp(how, "inet:", 5) == 0) {
    length = loopback(AF_INET, how + 5, &address);
  } else if (strncmp(how, "inet6:", 6) == 0) {
    family = AF_INET6;
    length = loopback(AF_INET6, how + 6, &address);
  } else if (strncmp(how, "mptcp:", 6) == 0) {
    protocol = 262; /* IPPROTO_MPTCP */
    length = loopback(AF_INET, how + 6, &address);
  } else if (strncmp(how, "mptcp6:", 7) == 0) {
    protocol = 262;
    family = AF_INET6;
    length = loopback(AF_INET6, how + 7, &address);
  } else if (strncmp(how, "unix:", 5) == 0) {
    struct sockaddr_un *un = (struct sockaddr_un *)&address;
    memset(un, 0, sizeof *un);
    un->sun_family = AF_UNIX;
    strncpy(un->sun_path, how + 5, sizeof un->sun_path - 1);
    family = AF_UNIX;
    length = sizeof *un;
  } else if (strncmp(how, "abstract:", 9) == 0) {
    length = abstract_address(how + 9, (struct sockaddr_un *)&address);
    family = AF_UNIX;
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
  long fd = raw_socket_of(family, type, protocol);
  if (fd < 0 && protocol != 0) {
    report_result("socket", fd);
    return;
  }
  report_result("connect", raw_connect(fd, target, length));
  close((int)fd);
}

static void do_sendto(const char *how) {
  if (strncmp(how, "abstract:", 9) == 0) {
    struct sockaddr_un address;
    socklen_t length = abstract_address(how + 9, &address);
    long fd = raw_socket(AF_UNIX, SOCK_DGRAM);
    report_result("sendto", raw_sendto(fd, "ping", 4, 0, &address, length));
    close((int)fd);
    return;
  }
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

/* PORT:HEX, by sendto, or by sendmsg in one piece. */
static void send_datagram(const char *how, int by_sendmsg) {
  char port[16] = {0};
  const char *hex = strchr(how, ':');
  if (hex == NULL || (size_t)(hex - how) >= sizeof port) exit(2);
  memcpy(port, how, (size_t)(hex - how));
  unsigned char bytes[1024];
  size_t size = 0;
  for (++hex; hex[0] != '\0' && hex[1] != '\0' && size < sizeof bytes; hex += 2) {
    char pair[3] = {hex[0], hex[1], 0};
    bytes[size++] = (unsigned char)strtoul(pair, NULL, 16);
  }
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, port, &address);
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  if (by_sendmsg) {
    struct iovec data = {bytes, size};
    struct msghdr message = {0};
    message.msg_name = &address;
    message.msg_namelen = length;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    report_result("sendmsg", raw_sendmsg(fd, &message));
  } else {
    report_result("sendto", raw_sendto(fd, bytes, size, 0, &address, length));
  }
  close((int)fd);
}

static void do_datagram(const char *how) { send_datagram(how, 0); }
static void do_datagram_sendmsg(const char *how) { send_datagram(how, 1); }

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

/* pktinfo:PORT:INDEX, laid out as this program's interface lays out a
 * cmsghdr. */
static void do_pktinfo(const char *how) {
  struct sockaddr_storage address;
  struct iovec data = {"ping", 4};
  union {
    char bytes[CMSG_SPACE(sizeof(struct in_pktinfo))];
    struct cmsghdr aligned;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr message = {0};
  message.msg_name = &address;
  message.msg_namelen = loopback(AF_INET, how, &address);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  struct cmsghdr *header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
  struct in_pktinfo info;
  memset(&info, 0, sizeof info);
  info.ipi_ifindex = number(strchr(how, ':') + 1);
  memcpy(CMSG_DATA(header), &info, sizeof info);
  if (strcmp(strchr(how, ':') + 1, "unreadable") == 0) message.msg_control = unreadable();
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  report_result("sendmsg", raw_sendmsg(fd, &message));
  close((int)fd);
}

static long raw_setsockopt(long fd, int level, int name, const void *value, socklen_t size) {
#ifdef __i386__
  if (via_socketcall) {
    unsigned long words[] = {(unsigned long)fd, (unsigned long)level, (unsigned long)name,
                             (unsigned long)value, size};
    return through_socketcall(SYS_SETSOCKOPT, words);
  }
#endif
  return syscall(SYS_setsockopt, fd, level, name, value, size);
}

/* device-after-connect:PORT:DEVICE */
static void do_device_after_connect(const char *how) {
  struct sockaddr_storage address;
  const char *device = strchr(how, ':') + 1;
  socklen_t length = loopback(AF_INET6, how, &address);
  long fd = raw_socket(AF_INET6, SOCK_DGRAM);
  report_result("connect", raw_connect(fd, &address, length));
  report_result("setsockopt",
                raw_setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, (socklen_t)strlen(device)));
  report_result("write", write((int)fd, "ping", 4));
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
/* A stream socket of Multipath TCP where multipath is set, or else of TCP,
 * which a program that asks for Multipath TCP falls back to where the kernel
 * has it disabled (ENOPROTOOPT) or none (EPROTONOSUPPORT). */
static long stream_socket(int multipath) {
  if (multipath) {
    long fd = raw_socket_of(AF_INET, SOCK_STREAM, 262 /* IPPROTO_MPTCP */);
    if (fd >= 0 || (errno != ENOPROTOOPT && errno != EPROTONOSUPPORT)) return fd;
  }
  return raw_socket(AF_INET, SOCK_STREAM);
}

static void do_own_server(int multipath) {
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, "0", &address);
  long server = stream_socket(multipath);
  long client = stream_socket(multipath);
  if (multipath) {
    int protocol = -1;
    socklen_t size = sizeof protocol;
    getsockopt((int)server, SOL_SOCKET, SO_PROTOCOL, &protocol, &size);
    report("own-server protocol %d", protocol);
  }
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

/* With no argument on descriptor -1; with "inet:PORT" on a TCP socket, to
 * 127.0.0.1:PORT. */
static void do_x32_connect(const char *how) {
#ifdef __x86_64__
  if (*how == '\0') {
    report_result("x32-connect", syscall(0x40000000 | SYS_connect, -1, NULL, 0));
    return;
  }
  struct sockaddr_storage address;
  socklen_t length = destination(how, &address);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  report_result("x32-connect", syscall(0x40000000 | SYS_connect, fd, &address, length));
  close(fd);
#else
  (void)how;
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

/* Waits until the process is inside the given system call (0), or gone (-1). */
static int wait_in_call(pid_t pid, long number) {
  char path[64];
  char expected[32];
  snprintf(path, sizeof path, "/proc/%d/syscall", (int)pid);
  snprintf(expected, sizeof expected, "%ld ", number);
  for (;;) {
    char text[256] = "";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0) close(fd);
    if (n <= 0) return -1;
    if (strncmp(text, expected, strlen(expected)) == 0) return 0;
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
  const char *type = strchr(argument, ':') + 1;
  const char *protocol = strchr(type, ':');
  long fd = raw_socket_of(number(argument), number(type), protocol ? number(protocol + 1) : 0);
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

/* io_uring's structures, by the offsets of the fields that the probe uses,
 * and its numbers: musl's toolchain has no <linux/io_uring.h>. The calls'
 * numbers are the same on every architecture. */
enum {
  parameters_size = 120,
  parameters_sq_entries = 0,
  parameters_flags = 8,
  parameters_sq_thread_idle = 16,
  parameters_sq_head = 40,
  parameters_sq_tail = 44,
  parameters_sq_ring_mask = 48,
  parameters_sq_array = 64,
  entry_size = 64,
  entry_opcode = 0,
  entry_fd = 4,
  entry_off = 8,
  entry_addr = 16,
};

static uint32_t word_at(const unsigned char *bytes, size_t at) {
  uint32_t word;
  memcpy(&word, bytes + at, sizeof word);
  return word;
}

enum {
  ring_setup = 425,
  ring_enter = 426,
  ring_register = 427,
  ring_sqpoll = 1 << 1,
  ring_wake_up = 1 << 1,
  ring_connect = 16,
  ring_unregister_buffers = 1,
  ring_descriptor = 10,
};
static const off_t ring_entries_offset = 0x10000000;

/* The ring, as the process that made it tells the one that uses it. */
struct Ring {
  int fd, sqpoll;
  unsigned size, head, tail, mask, array, entries, port;
  int socket;            /* the maker's, for its SQPOLL thread */
  unsigned long address; /* the maker's 127.0.0.1:PORT, likewise */
};

static void ring_spec(const struct Ring *r, char *spec, size_t size) {
  snprintf(spec, size, "%d/%d/%u/%u/%u/%u/%u/%u/%u/%d/%lu", r->fd, r->sqpoll, r->size, r->head,
           r->tail, r->mask, r->array, r->entries, r->port, r->socket, r->address);
}

static int parse_ring(const char *spec, struct Ring *r) {
  unsigned long field[11];
  char *end = (char *)spec;
  for (int i = 0; i < 11; ++i) {
    field[i] = strtoul(end, &end, 10);
    if (*end != (i < 10 ? '/' : '\0')) return 0;
    ++end;
  }
  *r = (struct Ring){(int)field[0],      (int)field[1],      (unsigned)field[2], (unsigned)field[3],
                     (unsigned)field[4], (unsigned)field[5], (unsigned)field[6], (unsigned)field[7],
                     (unsigned)field[8], (int)field[9],      field[10]};
  return 1;
}

/* A TCP listener on 127.0.0.1, and a connection to it that left "hello"
 * before it closed: in the listener's queue until accepted. */
static int listener_with_connection(void) {
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, "0", &address);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, (struct sockaddr *)&address, length) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, (struct sockaddr *)&address, &length) != 0)
    _exit(2);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0 || connect(client, (struct sockaddr *)&address, length) != 0 ||
      write(client, "hello", 5) != 5)
    _exit(2);
  close(client);
  return listener;
}

/* A TCP connection made in a network namespace of its own, whose loopback
 * is brought up there; the process goes back to its own namespace. */
static int connection_in_own_namespace(void) {
  int before = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (before < 0 || unshare(CLONE_NEWNET) != 0) _exit(4);
  struct ifreq up;
  memset(&up, 0, sizeof up);
  strcpy(up.ifr_name, "lo");
  int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0 || ioctl(control, SIOCGIFFLAGS, &up) != 0) _exit(4);
  up.ifr_flags |= IFF_UP;
  if (ioctl(control, SIOCSIFFLAGS, &up) != 0) _exit(4);
  close(control);
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, "0", &address);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, (struct sockaddr *)&address, length) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, (struct sockaddr *)&address, &length) != 0 || client < 0 ||
      connect(client, (struct sockaddr *)&address, length) != 0 || setns(before, CLONE_NEWNET) != 0)
    _exit(4);
  close(before);
  return client;
}

/* Execs command with the socket of kind on descriptor 10. */
static void do_hand_over(const char *argument, char **command) {
  const char *port = strchr(argument, ':') + 1;
  int tcp6 = strncmp(argument, "tcp6:", 5) == 0;
  int udp = strncmp(argument, "udp:", 4) == 0 || strncmp(argument, "udp-port0:", 10) == 0;
  if (strncmp(argument, "udp-port0:", 10) == 0) port = "0";
  struct sockaddr_storage address;
  socklen_t length = loopback(tcp6 ? AF_INET6 : AF_INET, port, &address);
  int fd = -1;
  if (strncmp(argument, "listen:", 7) == 0) {
    fd = listener_with_connection();
  } else if (strncmp(argument, "netns:", 6) == 0) {
    fd = connection_in_own_namespace();
  } else if (strncmp(argument, "unbound-udp:", 12) == 0) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
  } else {
    fd = socket(tcp6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&address, length) != 0) _exit(2);
  }
  if (fd < 0 || dup2(fd, 10) != 10) _exit(2);
  if (fd != 10) close(fd);
  execvp(command[0], command);
  _exit(127);
}

static void do_use_fd(const char *argument) {
  int fd = number(argument);
  signal(SIGPIPE, SIG_IGN);
  report_result("write", write(fd, "x", 1));
  char byte = 0;
  report_result("recv", recv(fd, &byte, 1, MSG_DONTWAIT));
  report_result("send", send(fd, "x", 1, MSG_DONTWAIT));
}

static void do_accept_fd(const char *argument) {
  int connection = accept(number(argument), NULL, NULL);
  report_result("accept", connection < 0 ? -1 : 0);
  char text[16] = {0};
  ssize_t n = connection < 0 ? -1 : read(connection, text, sizeof text - 1);
  report("read %zd %s", n, text);
}

/* Runs command with "@" replaced by the ring's description; an SQPOLL
 * ring's thread, which sleeps once idle, is woken until command ends, as
 * where its maker keeps it busy. Ends with command's exit status. */
static void do_ring_host(const char *argument, char **command) {
  int sqpoll = strncmp(argument, "sqpoll:", 7) == 0;
  static struct sockaddr_storage target;
  loopback(AF_INET, strchr(argument, ':') + 1, &target);
  unsigned char parameters[parameters_size] = {0};
  uint32_t flags = sqpoll ? ring_sqpoll : 0;
  uint32_t idle_ms = 1000;
  memcpy(parameters + parameters_flags, &flags, sizeof flags);
  memcpy(parameters + parameters_sq_thread_idle, &idle_ms, sizeof idle_ms);
  long made = syscall(ring_setup, 4, parameters);
  if (made < 0 || dup2((int)made, ring_descriptor) != ring_descriptor) {
    report_result("io_uring_setup", made < 0 ? made : -1);
    exit(0);
  }
  close((int)made);
  struct Ring ring = {
      ring_descriptor,
      sqpoll,
      word_at(parameters, parameters_sq_array) + word_at(parameters, parameters_sq_entries) * 4,
      word_at(parameters, parameters_sq_head),
      word_at(parameters, parameters_sq_tail),
      word_at(parameters, parameters_sq_ring_mask),
      word_at(parameters, parameters_sq_array),
      word_at(parameters, parameters_sq_entries),
      (unsigned)number(strchr(argument, ':') + 1),
      (int)raw_socket(AF_INET, SOCK_STREAM),
      (unsigned long)(uintptr_t)&target};
  char spec[128];
  ring_spec(&ring, spec, sizeof spec);
  for (char **arg = command; *arg != NULL; ++arg) {
    const char *at = strchr(*arg, '@');
    if (at == NULL) continue;
    char *replaced = malloc(strlen(*arg) + strlen(spec));
    sprintf(replaced, "%.*s%s%s", (int)(at - *arg), *arg, spec, at + 1);
    *arg = replaced;
  }
  pid_t child = fork();
  if (child == 0) {
    execvp(command[0], command);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, sqpoll ? WNOHANG : 0) == 0) {
    syscall(ring_enter, ring_descriptor, 0, 0, ring_wake_up, NULL, 0);
    usleep(1000);
  }
  exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

/* A connect to 127.0.0.1:PORT of the maker's, where the ring's own thread
 * submits (it reads the maker's memory and descriptors), or of this
 * process's own, where io_uring_enter does. Where the ring could be mapped,
 * waits until the kernel has taken the entry. */
static void do_ring_connect(const char *spec) {
  struct Ring r;
  if (!parse_ring(spec, &r)) _exit(2);
  static struct sockaddr_storage own;
  char port[16];
  snprintf(port, sizeof port, "%u", r.port);
  socklen_t length = loopback(AF_INET, port, &own);
  unsigned char *ring = mmap(NULL, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
  unsigned char *entries = mmap(NULL, (size_t)r.entries * entry_size, PROT_READ | PROT_WRITE,
                                MAP_SHARED, r.fd, ring_entries_offset);
  if (ring == MAP_FAILED || entries == MAP_FAILED) {
    report_result("ring mmap", -1);
  } else {
    uint8_t opcode = ring_connect;
    int32_t fd = r.sqpoll ? r.socket : (int32_t)raw_socket(AF_INET, SOCK_STREAM);
    uint64_t address = r.sqpoll ? r.address : (uint64_t)(uintptr_t)&own;
    uint64_t size = length;
    memset(entries, 0, entry_size);
    memcpy(entries + entry_opcode, &opcode, sizeof opcode);
    memcpy(entries + entry_fd, &fd, sizeof fd);
    memcpy(entries + entry_off, &size, sizeof size);
    memcpy(entries + entry_addr, &address, sizeof address);
    volatile unsigned *tail = (volatile unsigned *)(ring + r.tail);
    ((unsigned *)(ring + r.array))[*tail & *(unsigned *)(ring + r.mask)] = 0;
    __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
    report("ring mmap ok");
  }
  report_result("io_uring_enter",
                syscall(ring_enter, r.fd, 1, 0, r.sqpoll ? ring_wake_up : 0, NULL, 0));
  report_result("io_uring_register",
                syscall(ring_register, r.fd, ring_unregister_buffers, NULL, 0));
  if (ring != MAP_FAILED)
    for (int i = 0; i < 1000 && __atomic_load_n((unsigned *)(ring + r.head), __ATOMIC_ACQUIRE) == 0;
         ++i)
      usleep(1000);
}

static long raw_setns(int fd, int type) { return syscall(SYS_setns, fd, type); }

/* Reports the setns, and where it worked connects to the port there. */
static void setns_and_connect(const char *what, int fd, int type, const char *port) {
  long result = raw_setns(fd, type);
  report_result(what, result);
  if (result == 0) {
    char how[32];
    snprintf(how, sizeof how, "inet:%s", port);
    do_connect(how);
  }
}

/* The namespaces of another process, on the descriptors that its opener
 * handed down: a user namespace's, where it is not this process's own. */
enum { user_namespace = 6, net_namespace, uts_namespace, mount_namespace };

static void do_setns(const char *argument) {
  const char *port = strchr(argument, ':') + 1;
  struct stat theirs;
  struct stat ours;
  if (fstat(user_namespace, &theirs) == 0 && stat("/proc/self/ns/user", &ours) == 0 &&
      theirs.st_ino != ours.st_ino)
    report_result("setns user", raw_setns(user_namespace, CLONE_NEWUSER));
  setns_and_connect("setns net", net_namespace, CLONE_NEWNET, port);
  setns_and_connect("setns any", net_namespace, 0, port);
  int pidfd = (int)syscall(SYS_pidfd_open, number(argument), 0);
  setns_and_connect("setns pidfd", pidfd, CLONE_NEWNET, port);
  report_result("setns uts", raw_setns(uts_namespace, CLONE_NEWUTS));
  report_result("setns mnt", raw_setns(mount_namespace, CLONE_NEWNS));
}

static void do_own_abstract(void) {
  char name[64];
  snprintf(name, sizeof name, "zoq-own-abstract-%d", (int)getpid());
  struct sockaddr_un address;
  socklen_t length = abstract_address(name, &address);
  long server = raw_socket(AF_UNIX, SOCK_STREAM);
  long client = raw_socket(AF_UNIX, SOCK_STREAM);
  if (raw_bind(server, &address, length) != 0 || raw_listen(server, 1) != 0)
    report_result("own-abstract serve", -1);
  else
    report_result("own-abstract", raw_connect(client, &address, length));
  close((int)client);
  close((int)server);
}

struct NameFlip {
  void *volatile *slot; /* msg_name */
  void *name;
  volatile int stop;
};

static void *flip_name(void *argument) {
  struct NameFlip *flip = argument;
  while (!flip->stop) {
    *flip->slot = flip->name;
    *flip->slot = NULL;
  }
  return NULL;
}

static void do_flip_fastopen(const char *argument) {
  int tries = number(strchr(argument, ':') + 1);
  struct sockaddr_storage address;
  struct iovec data = {"ping", 4};
  static struct msghdr message;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_namelen = loopback(AF_INET, argument, &address);
  struct NameFlip flip = {(void *volatile *)&message.msg_name, &address, 0};
  pthread_t thread;
  pthread_create(&thread, NULL, flip_name, &flip);
  int sent = 0;
  for (int i = 0; i < tries; ++i) {
    long fd = raw_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    long result = syscall(SYS_sendmsg, fd, &message, MSG_FASTOPEN);
    sent += result >= 0 || errno == EINPROGRESS;
    close((int)fd);
  }
  flip.stop = 1;
  pthread_join(thread, NULL);
  report("flip-fastopen sent=%d", sent);
}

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

/* The socket on TARGET_FD bound to a device, and unbound, until stop. */
struct DeviceFlip {
  volatile int stop;
  const char *device;
};

static void *flip_device(void *argument) {
  struct DeviceFlip *flip = argument;
  while (!flip->stop) {
    setsockopt(TARGET_FD, SOL_SOCKET, SO_BINDTODEVICE, flip->device,
               (socklen_t)strlen(flip->device));
    setsockopt(TARGET_FD, SOL_SOCKET, SO_BINDTODEVICE, "", 0);
  }
  return NULL;
}

/* "udp:DEVICE:PORT:TRIES" sends to 127.0.0.1:PORT from one UDP socket,
 * "tcp:..." connects a fresh non-blocking TCP socket each try, while
 * another thread binds the socket to DEVICE and unbinds it; on every CPU. */
static void do_device_flip(const char *argument) {
  char device[IFNAMSIZ] = {0};
  const char *name = strchr(argument, ':') + 1;
  const char *port = strchr(name, ':') + 1;
  memcpy(device, name,
         (size_t)(port - 1 - name) < sizeof device - 1 ? (size_t)(port - 1 - name)
                                                       : sizeof device - 1);
  int tcp = strncmp(argument, "tcp:", 4) == 0;
  cpu_set_t every;
  CPU_ZERO(&every);
  for (size_t cpu = 0; cpu < CPU_SETSIZE && cpu < (size_t)sysconf(_SC_NPROCESSORS_ONLN); ++cpu)
    CPU_SET(cpu, &every);
  sched_setaffinity(0, sizeof every, &every);
  struct sockaddr_in address = loopback4(number(port));
  dup2((int)raw_socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK), TARGET_FD);
  struct DeviceFlip flip = {0, device};
  pthread_t thread;
  pthread_create(&thread, NULL, flip_device, &flip);
  int through = 0;
  for (int i = tries_of(port); i > 0; --i) {
    if (!tcp) {
      through += syscall(SYS_sendto, TARGET_FD, "x", 1, 0, &address, sizeof address) == 1;
      continue;
    }
    long fd = raw_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    dup2((int)fd, TARGET_FD);
    close((int)fd);
    through +=
        syscall(SYS_connect, TARGET_FD, &address, sizeof address) == 0 || errno == EINPROGRESS;
  }
  flip.stop = 1;
  pthread_join(thread, NULL);
  report("device-flip through=%d", through);
}

static void do_port_flip_tcp(const char *argument) { port_flip(argument, SOCK_STREAM); }

/* The socket that a send waits on, bound to DEVICE once the send has put
 * datagrams in it (for 3 s at most): before that, the send might not yet
 * have been made. */
struct WaitingSend {
  int fd;
  char device[IFNAMSIZ];
};

static void *bind_once_queued(void *argument) {
  struct WaitingSend *waiting = argument;
  int queued = 0;
  for (int tries = 0; tries < 3000; ++tries) {
    if (ioctl(waiting->fd, SIOCOUTQ, &queued) == 0 && queued > 0) break;
    usleep(1000);
  }
  socklen_t length = (socklen_t)strlen(waiting->device);
  report_result("setsockopt",
                setsockopt(waiting->fd, SOL_SOCKET, SO_BINDTODEVICE, waiting->device, length));
  int other = (int)raw_socket(AF_INET, SOCK_DGRAM);
  report_result("other-setsockopt",
                setsockopt(other, SOL_SOCKET, SO_BINDTODEVICE, waiting->device, length));
  close(other);
  return NULL;
}

static void do_waiting_send(const char *argument) {
  struct WaitingSend waiting = {(int)raw_socket(AF_INET, SOCK_DGRAM), {0}};
  const char *port = strchr(argument, ':') + 1;
  size_t length = (size_t)(port - 1 - argument);
  memcpy(waiting.device, argument, length < IFNAMSIZ - 1 ? length : IFNAMSIZ - 1);
  int smallest = 1;
  setsockopt(waiting.fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  struct sockaddr_in address = loopback4(number(port));
  static char data[1000];
  struct iovec piece = {data, sizeof data};
  struct mmsghdr messages[64];
  unsigned count = (unsigned)tries_of(port);
  if (count > sizeof messages / sizeof *messages) count = sizeof messages / sizeof *messages;
  memset(messages, 0, sizeof messages);
  for (unsigned i = 0; i < count; ++i)
    messages[i].msg_hdr = (struct msghdr){
        .msg_name = &address, .msg_namelen = sizeof address, .msg_iov = &piece, .msg_iovlen = 1};
  pthread_t thread;
  pthread_create(&thread, NULL, bind_once_queued, &waiting);
  report_result("sendmmsg", syscall(SYS_sendmmsg, waiting.fd, messages, count, 0));
  pthread_join(thread, NULL);
  close(waiting.fd);
}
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

/* Connects to target tries times, each from a new socket, accepting on
 * server whatever reaches it. */
static void connect_over_and_over(int server, const struct sockaddr_un *target, socklen_t length,
                                  int tries) {
  for (int i = tries; i > 0; --i) {
    int client = (int)raw_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK);
    syscall(SYS_connect, client, target, length);
    close(client);
    int accepted = accept4(server, NULL, NULL, SOCK_NONBLOCK);
    if (accepted >= 0) close(accepted);
  }
}

/* Each of the two links is made anew and renamed over DIR/name, which so
 * always names one of the two sockets. */
struct PathFlip {
  volatile int stop;
  char name[108], own[108], host[108], spare[108];
};

static void *flip_path(void *argument) {
  struct PathFlip *flip = argument;
  while (!flip->stop) {
    symlink(flip->own, flip->spare);
    rename(flip->spare, flip->name);
    symlink(flip->host, flip->spare);
    rename(flip->spare, flip->name);
  }
  return NULL;
}

static void do_unix_path_flip(const char *argument) {
  struct PathFlip flip = {0};
  int folder = (int)(strchr(argument, ':') - argument);
  snprintf(flip.name, sizeof flip.name, "%.*s/name", folder, argument);
  snprintf(flip.own, sizeof flip.own, "%.*s/own", folder, argument);
  snprintf(flip.host, sizeof flip.host, "%.*s/host", folder, argument);
  snprintf(flip.spare, sizeof flip.spare, "%.*s/spare", folder, argument);
  struct sockaddr_un own = {AF_UNIX, {0}};
  strcpy(own.sun_path, flip.own);
  int server = (int)raw_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK);
  if (bind(server, (struct sockaddr *)&own, sizeof own) != 0 || listen(server, 4096) != 0) {
    report("unix-path-flip: no server of its own: %s", error_name(errno));
    return;
  }
  symlink(flip.own, flip.name);
  struct sockaddr_un target = {AF_UNIX, {0}};
  strcpy(target.sun_path, flip.name);
  pthread_t thread;
  pthread_create(&thread, NULL, flip_path, &flip);
  connect_over_and_over(server, &target, sizeof target, tries_of(argument));
  flip.stop = 1;
  pthread_join(thread, NULL);
  report("unix-path-flip done");
}

struct ByteFlip {
  volatile int stop;
  volatile char *byte;
  char own, other;
};

static void *flip_byte(void *argument) {
  struct ByteFlip *flip = argument;
  while (!flip->stop) {
    *flip->byte = flip->other;
    *flip->byte = flip->own;
  }
  return NULL;
}

static void do_abstract_flip(const char *argument) {
  char name[108];
  snprintf(name, sizeof name, "%.*s", (int)(strchr(argument, ':') - argument), argument);
  struct sockaddr_un target;
  socklen_t length = abstract_address(name, &target);
  volatile char *last = (volatile char *)&target + length - 1;
  struct ByteFlip flip = {0, last, '-', *last};
  *last = flip.own;
  int server = (int)raw_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK);
  if (bind(server, (struct sockaddr *)&target, length) != 0 || listen(server, 4096) != 0) {
    report("abstract-flip: no server of its own: %s", error_name(errno));
    return;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, flip_byte, &flip);
  connect_over_and_over(server, &target, length, tries_of(argument));
  flip.stop = 1;
  pthread_join(thread, NULL);
  report("abstract-flip done");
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

/* A UDP socket asked for where no descriptor is left: the launcher holds
 * as many descriptors after as before. */
static void do_socket_at_limit(const char *argument) {
  (void)argument;
  int before = launcher_descriptors();
  struct rlimit kept;
  getrlimit(RLIMIT_NOFILE, &kept);
  int lowest_free = dup(0);
  close(lowest_free);
  struct rlimit full = {(rlim_t)lowest_free, kept.rlim_max};
  setrlimit(RLIMIT_NOFILE, &full);
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  int error = errno;
  setrlimit(RLIMIT_NOFILE, &kept);
  errno = error;
  report_result("socket", fd);
  report("launcher descriptors %+d", launcher_descriptors() - before);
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
  /* The launcher lets go of the dead caller's call once its poll has seen
     the death, which a loaded machine may delay: up to 2 s. */
  int difference = launcher_descriptors() - before;
  for (int i = 0; difference != 0 && i < 200; ++i) {
    usleep(10000);
    difference = launcher_descriptors() - before;
  }
  report("launcher descriptors %+d", difference);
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

/* The receiver of a stream send. stream-sendmsg-meanwhile's reads only once
 * the send waits for room (its socket no longer writable, then 200 ms for
 * the supervisor to put it among the calls that wait), and another process,
 * this program again, has made CALLS sendmsg on a socket pair. */
struct HeldReceiver {
  struct Receiver receiver;
  int sender;
  const char *calls;
};

static void *receive_after_others(void *argument) {
  struct HeldReceiver *held = argument;
  struct pollfd room = {held->sender, POLLOUT, 0};
  for (int tries = 0; tries < 3000 && poll(&room, 1, 0) != 0; ++tries) usleep(1000);
  usleep(200000);
  pid_t other = fork();
  if (other == 0) {
    int count = number(held->calls);
    char **argv = calloc((size_t)count + 2, sizeof *argv);
    argv[0] = "raw_probe";
    for (int i = 1; i <= count; ++i) argv[i] = "sendmsg:pair";
    execv("/proc/self/exe", argv);
    _exit(7);
  }
  waitpid(other, NULL, 0);
  return receive_all(&held->receiver);
}

/* One blocking sendmsg of SIZE bytes in three pieces to a TCP server of its
 * own, read by receive(context), which checks them. */
static void stream_sendmsg(const char *argument, struct HeldReceiver *held,
                           void *(*receive)(void *), void *context) {
  size_t size = (size_t)strtoul(argument, NULL, 10);
  long fd = connected_to_own(SOCK_STREAM, &held->receiver.listener);
  held->sender = (int)fd;
  unsigned char *bytes = malloc(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = pattern(i);
  pthread_t thread;
  pthread_create(&thread, NULL, receive, context);
  struct iovec pieces[3] = {
      {bytes, 1}, {bytes + 1, size / 2 - 1}, {bytes + size / 2, size - size / 2}};
  struct msghdr message = {.msg_iov = pieces, .msg_iovlen = 3};
  long sent = syscall(SYS_sendmsg, fd, &message, 0);
  close((int)fd);
  pthread_join(thread, NULL);
  report("sendmsg %ld received %zu %s", sent, held->receiver.received,
         held->receiver.intact ? "intact" : "broken");
  free(bytes);
}

static void do_stream_sendmsg(const char *argument) {
  struct HeldReceiver held = {{0, 0, 0}, 0, ""};
  stream_sendmsg(argument, &held, receive_all, &held.receiver);
}

static void do_stream_sendmsg_meanwhile(const char *argument) {
  struct HeldReceiver held = {{0, 0, 0}, 0, strchr(argument, ':') + 1};
  stream_sendmsg(argument, &held, receive_after_others, &held);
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

/* The messages' lengths, and what the server received of each, where the
 * second is more than UDP carries for "oversized". */
static void do_sendmmsg_own(const char *argument) {
  int own = 0;
  long fd = connected_to_own(SOCK_DGRAM, &own);
  static struct iovec data[3] = {{"a", 1}, {"bb", 2}, {"ccc", 3}};
  if (strcmp(argument, "oversized") == 0) {
    static char oversized[70000];
    data[1] = (struct iovec){oversized, sizeof oversized};
  }
  struct mmsghdr *messages =
      mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (messages == MAP_FAILED) _exit(7);
  for (int i = 0; i < 3; ++i) {
    messages[i].msg_hdr.msg_iov = &data[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_len = 99;
  }
  if (strcmp(argument, "read-only") == 0 && mprotect(messages, 4096, PROT_READ) != 0) _exit(7);
  long sent = syscall(SYS_sendmmsg, fd, messages, 3, 0);
  char received[3][8];
  ssize_t sizes[3];
  for (int i = 0; i < 3; ++i) sizes[i] = recv(own, received[i], sizeof received[i], MSG_DONTWAIT);
  report("sendmmsg %ld lengths %u %u %u received %zd %zd %zd", sent, messages[0].msg_len,
         messages[1].msg_len, messages[2].msg_len, sizes[0], sizes[1], sizes[2]);
}

static void do_fastopen_own(const char *argument) {
  size_t size = (size_t)strtoul(argument, NULL, 10);
  int dontwait = strstr(argument, ":dontwait") != NULL;
  int port = 0;
  struct Receiver receiver = {own_socket(SOCK_STREAM, 16, &port), 0, 0};
  struct sockaddr_in address = loopback4(port);
  unsigned char *bytes = malloc(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = pattern(i);
  long fd = raw_socket(AF_INET, SOCK_STREAM);
  int small = 4096; /* so that the send waits for room, again and again */
  setsockopt((int)fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  pthread_t thread;
  if (!dontwait) pthread_create(&thread, NULL, receive_all, &receiver);
  long sent = raw_sendto(fd, bytes, size, MSG_FASTOPEN | (dontwait ? MSG_DONTWAIT : 0), &address,
                         sizeof address);
  if (dontwait || sent < 0) {
    report_result("sendto", sent);
    return;
  }
  close((int)fd);
  pthread_join(thread, NULL);
  report("sendto %ld received %zu %s", sent, receiver.received,
         receiver.intact ? "intact" : "broken");
  free(bytes);
}

static long to_realtime(void) {
  struct sched_param priority = {.sched_priority = 1};
  return syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &priority);
}

static void realtime_action(const char *argument) {
  (void)argument;
  report_result("realtime", to_realtime());
}

/* The launcher's answer wakes this thread, which takes the CPU from it at
 * once: a copy of the socket that the launcher closed only after answering
 * would be open still as the server's side reads. */
static void do_closed_first(const char *argument) {
  int reset = strstr(argument, ":reset") != NULL;
  int port = 0;
  int listener = own_socket(SOCK_STREAM, 16, &port);
  struct sockaddr_in address = loopback4(port);
  long fd = raw_socket(AF_INET, SOCK_STREAM);
  struct linger abrupt = {.l_onoff = 1, .l_linger = 0};
  if (reset && setsockopt((int)fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt) != 0) _exit(7);
  if (to_realtime() != 0) {
    report_result("realtime", -1);
    return;
  }
  long made = strncmp(argument, "fastopen", 8) == 0
                  ? raw_sendto(fd, "x", 1, MSG_FASTOPEN, &address, sizeof address) - 1
                  : raw_connect(fd, &address, sizeof address);
  int server_side = accept(listener, NULL, NULL);
  close((int)fd);
  char bytes[2];
  long got = made == 0 ? recv(server_side, bytes, sizeof bytes, MSG_DONTWAIT) : -1;
  int error = errno;
  struct sched_param ordinary = {.sched_priority = 0};
  syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &ordinary);
  errno = error;
  if (made != 0)
    report_result("closed-first made", made);
  else if (got == 1 && bytes[0] == 'x')
    report_result("closed-first read", recv(server_side, bytes, sizeof bytes, MSG_DONTWAIT));
  else
    report_result("closed-first read", got);
}

#if __has_include(<linux/userfaultfd.h>)
struct HeldPage {
  int uffd;
  void *page, *copy;
  struct sockaddr_in *name; /* the second message's, where its iovec array begins */
  struct iovec *vector;
  char *rewritten;
  int port;
};

/* Lets whoever waits on the held page read it. */
static void serve_page(const struct HeldPage *held) {
  long page = sysconf(_SC_PAGESIZE);
  struct uffdio_copy copy = {
      .dst = (uintptr_t)held->page, .src = (uintptr_t)held->copy, .len = (uint64_t)page};
  if (ioctl(held->uffd, UFFDIO_COPY, &copy) != 0) _exit(7);
}

/* Once the supervisor reads the held page: the rewrite, then the page. */
static void *rewrite_when_read(void *argument) {
  struct HeldPage *held = argument;
  struct uffd_msg event;
  if (read(held->uffd, &event, sizeof event) != sizeof event) _exit(7);
  held->vector[0].iov_base = held->rewritten;
  held->name->sin_port = htons((uint16_t)held->port);
  serve_page(held);
  return NULL;
}

static int hold_page(struct HeldPage *held) {
  long page = sysconf(_SC_PAGESIZE);
  held->uffd = (int)syscall(SYS_userfaultfd, O_CLOEXEC);
  if (held->uffd < 0) return -1;
  struct uffdio_api api = {.api = UFFD_API};
  held->page = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  held->copy = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  struct uffdio_register range = {.range = {(uintptr_t)held->page, (uint64_t)page},
                                  .mode = UFFDIO_REGISTER_MODE_MISSING};
  if (ioctl(held->uffd, UFFDIO_API, &api) != 0 || held->page == MAP_FAILED ||
      held->copy == MAP_FAILED || ioctl(held->uffd, UFFDIO_REGISTER, &range) != 0)
    return -1;
  memset(held->copy, 'd', (size_t)page);
  return 0;
}

static void do_overlapping_name(const char *port) {
  struct HeldPage held = {.port = number(port), .rewritten = "pong"};
  if (hold_page(&held) != 0) {
    report_result("userfaultfd", -1);
    return;
  }
  int own_port = 0;
  int own = own_socket(SOCK_DGRAM, 0, &own_port);
  static struct sockaddr_in first_name;
  first_name = loopback4(own_port);
  static union {
    unsigned char bytes[sizeof(struct sockaddr_in) + sizeof(struct iovec)];
    struct iovec align;
  } overlap;
  held.name = (struct sockaddr_in *)overlap.bytes;
  *held.name = loopback4(own_port);
  held.vector = (struct iovec *)(overlap.bytes + 8);
  held.vector[0] = (struct iovec){"ping", 4};
  struct iovec first_data = {held.page, 1};
  struct mmsghdr messages[2];
  memset(messages, 0, sizeof messages);
  messages[0].msg_hdr = (struct msghdr){.msg_name = &first_name,
                                        .msg_namelen = sizeof first_name,
                                        .msg_iov = &first_data,
                                        .msg_iovlen = 1};
  messages[1].msg_hdr = (struct msghdr){.msg_name = held.name,
                                        .msg_namelen = sizeof *held.name,
                                        .msg_iov = held.vector,
                                        .msg_iovlen = 1};
  pthread_t rewriter;
  pthread_create(&rewriter, NULL, rewrite_when_read, &held);
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  long sent = raw_sendmmsg(fd, messages, 2);
  pthread_join(rewriter, NULL);
  char first[8] = "";
  char second[8] = "";
  ssize_t sizes[2] = {recv(own, first, sizeof first - 1, MSG_DONTWAIT),
                      recv(own, second, sizeof second - 1, MSG_DONTWAIT)};
  report("sendmmsg %ld received %zd %zd %s", sent, sizes[0], sizes[1], second);
}

/* Waits for the first read of the held page, 10 s at most (for a reader
 * that never comes): 0 once it is read. */
static int page_read(const struct HeldPage *held) {
  struct pollfd ready = {held->uffd, POLLIN, 0};
  struct uffd_msg event;
  if (poll(&ready, 1, 10000) != 1 || read(held->uffd, &event, sizeof event) != sizeof event)
    return -1;
  return 0;
}

/* A call that a thread of its own makes. */
struct ThreadCall {
  enum { SEND_HELD, CONNECT_OWN, BIND_TO_LOOPBACK } kind;
  long fd;
  const void *data;               /* SEND_HELD's one byte, on a held page */
  const struct sockaddr_in *peer; /* CONNECT_OWN's */
  int done;                       /* written to once the call returns, or -1 */
  int tid;
  long result;
  int error;
};

static void *make_thread_call(void *argument) {
  struct ThreadCall *call = argument;
  __atomic_store_n(&call->tid, (int)syscall(SYS_gettid), __ATOMIC_RELEASE);
  struct iovec byte = {(void *)call->data, 1};
  struct msghdr message = {.msg_iov = &byte, .msg_iovlen = 1};
  /* By sendmsg: the filter lets a sendto that names no address through. */
  if (call->kind == SEND_HELD)
    call->result = raw_sendmsg(call->fd, &message);
  else if (call->kind == CONNECT_OWN)
    call->result = raw_connect(call->fd, call->peer, sizeof *call->peer);
  else
    call->result = raw_setsockopt(call->fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2);
  call->error = errno;
  if (call->done >= 0 && write(call->done, "x", 1) != 1) _exit(7);
  return NULL;
}

static void report_thread_call(pthread_t thread, const struct ThreadCall *call) {
  static const char *const names[] = {"sendmsg", "connect", "setsockopt"};
  pthread_join(thread, NULL);
  errno = call->error;
  report_result(names[call->kind], call->result);
}

/* The supervisor's first thread answers alone until a call waits behind the
 * one that it answers, and an answering thread starts another only where a
 * call waits as it takes one: two connects that wait behind a send held on
 * a page of its own leave two threads, one for each of the next two calls. */
static void with_two_answering_threads(long sender, long bound, const struct sockaddr_in *peer) {
  struct HeldPage first = {0};
  if (hold_page(&first) != 0) _exit(7);
  long spare = raw_socket(AF_INET, SOCK_DGRAM);
  struct ThreadCall calls[] = {
      {.kind = SEND_HELD, .fd = sender, .data = first.page, .done = -1},
      {.kind = CONNECT_OWN, .fd = bound, .peer = peer, .done = -1},
      {.kind = CONNECT_OWN, .fd = spare, .peer = peer, .done = -1},
  };
  pthread_t threads[3];
  pthread_create(&threads[0], NULL, make_thread_call, &calls[0]);
  if (page_read(&first) != 0) report("first page never read");
  for (int i = 1; i < 3; ++i) {
    pthread_create(&threads[i], NULL, make_thread_call, &calls[i]);
    while (__atomic_load_n(&calls[i].tid, __ATOMIC_ACQUIRE) == 0) sched_yield();
    wait_in_call(calls[i].tid, SYS_connect); /* or gone, without the launcher */
  }
  serve_page(&first);
  for (int i = 0; i < 3; ++i) report_thread_call(threads[i], &calls[i]);
  close((int)spare);
}

/* option-during-send: the send blocks the supervisor's read of its byte,
 * under the route gate's call side, until the page is served. */
static void do_option_during_send(const char *argument) {
  (void)argument;
  struct HeldPage held = {0};
  if (hold_page(&held) != 0) {
    report_result("userfaultfd", -1);
    return;
  }
  int own_port = 0;
  int own = own_socket(SOCK_DGRAM, 0, &own_port);
  struct sockaddr_in peer = loopback4(own_port);
  long sender = raw_socket(AF_INET, SOCK_DGRAM);
  long bound = raw_socket(AF_INET, SOCK_DGRAM);
  if (raw_connect(sender, &peer, sizeof peer) != 0) _exit(7);
  with_two_answering_threads(sender, bound, &peer);
  int returned[2];
  if (pipe(returned) != 0) _exit(7);
  struct ThreadCall send = {.kind = SEND_HELD, .fd = sender, .data = held.page, .done = -1};
  struct ThreadCall option = {.kind = BIND_TO_LOOPBACK, .fd = bound, .done = returned[1]};
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, make_thread_call, &send);
  if (page_read(&held) != 0) report("page never read");
  pthread_create(&threads[1], NULL, make_thread_call, &option);
  struct pollfd option_returned = {returned[0], POLLIN, 0};
  report(poll(&option_returned, 1, 200) == 0 ? "option waited" : "option returned early");
  serve_page(&held);
  report_thread_call(threads[0], &send);
  report_thread_call(threads[1], &option);
  close(returned[0]);
  close(returned[1]);
  close((int)bound);
  close((int)sender);
  close(own);
}
#else
static void do_overlapping_name(const char *port) {
  (void)port;
  report("userfaultfd unsupported");
}
static void do_option_during_send(const char *argument) {
  (void)argument;
  report("userfaultfd unsupported");
}
#endif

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

/* A connect that says, falsely, that the recording object wrote its line. */
static void do_marked_connect(const char *port) {
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, port, &address);
  long fd = raw_socket(AF_INET, SOCK_STREAM);
  report_result("connect", syscall(SYS_connect, fd, &address, length, 0x7a6f712d6c696e65UL));
}

/* connect and sendto with a destination on a descriptor that is not open. */
static void do_not_open(const char *argument) {
  (void)argument;
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(1)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = 1000;
  while (fcntl(fd, F_GETFD) >= 0) ++fd;
  report_result("connect", syscall(SYS_connect, fd, &address, sizeof address));
  report_result("sendto", syscall(SYS_sendto, fd, "x", 1, 0, &address, sizeof address));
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

/* Waits until the supervisor (this process's parent, the launcher) has
 * received the refused child's notification and left its notice, which
 * cannot be written, to a writer thread: the first notice that waits starts
 * the first one (each action is the first in its launcher). A process in a
 * Landlock domain may not look at the supervisor's descriptors, outside it. */
static void await_received(pid_t child) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)child);
  while (threads_of(getppid()) < 2 && state_of(path) != 'Z') usleep(1000);
}

static void nothing(void) {}

/* A handled signal that comes while a refused call waits for its notice is
 * held until the call is answered: one notice, and EACCES, not EINTR. */
static void do_interrupted_refusal(const char *argument) {
  (void)argument;
  handle(SIGUSR1, on_counted_signal);
  int reader;
  pid_t child = refused_child_stuck_on(0, nothing, &reader);
  await_received(child);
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
  await_received(child);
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
  await_received(child);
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

static void do_in_connect(const char *pid) {
  report(wait_in_call(number(pid), SYS_connect) == 0 ? "in-connect 0" : "in-connect gone");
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
  do_own_server(strcmp(argument, "mptcp") == 0);
}
static void own_abstract_action(const char *argument) {
  (void)argument;
  do_own_abstract();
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
static void identity_action(const char *argument) {
  (void)argument;
  report("identity %d %d", (int)getpid(), (int)getppid());
}
static void say_action(const char *argument) {
  if (write(STDERR_FILENO, argument, strlen(argument)) < 0) _exit(3);
}
static void trap_int_action(const char *argument) {
  interrupted_status = number(argument);
  signal(SIGINT, on_interrupt);
}

/* The kernel takes sendmmsg's vlen as an unsigned int. */
static void do_sendmmsg_wide_count(const char *how) {
#if UINTPTR_MAX > 0xffffffffU
  long page = sysconf(_SC_PAGESIZE);
  unsigned char *pages =
      mmap(NULL, 2 * (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED || mprotect(pages + page, (size_t)page, PROT_NONE) != 0) _exit(3);
  int alone = strcmp(how, "alone") == 0;
  int count = alone ? 1 : 2;
  struct mmsghdr *messages = (struct mmsghdr *)(pages + page) - count;
  static struct sockaddr_storage address;
  socklen_t length = alone ? 0 : loopback(AF_INET, strchr(how, ':') + 1, &address);
  static struct iovec data = {"ping", 4};
  memset(messages, 0, (size_t)count * sizeof *messages);
  for (int i = 0; i < count; ++i) {
    messages[i].msg_hdr.msg_iov = &data;
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  if (!alone) {
    struct msghdr *named = &messages[strncmp(how, "first:", 6) == 0 ? 0 : 1].msg_hdr;
    named->msg_name = &address;
    named->msg_namelen = length;
  }
  long fd = raw_socket(AF_INET, SOCK_DGRAM);
  report_result("sendmmsg", syscall(SYS_sendmmsg, fd, messages, 0x100000001UL, 0));
  close((int)fd);
#else
  (void)how;
  report("sendmmsg-wide-count unsupported");
#endif
}

static void do_die_by(const char *argument) {
  int signal_number = number(argument);
  signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, NULL);
  raise(signal_number);
  /* cppcheck-suppress unreachableCode ; raise returns where the signal is ignored still */
  report("die-by survived %d", signal_number);
}

static void count_signal_unrestarted_action(const char *argument) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_counted_signal;
  sigfillset(&action.sa_mask);
  sigaction(number(argument), &action, NULL);
}

static volatile sig_atomic_t parent_resumed;

static void on_parent_resumed(int signal_number) {
  (void)signal_number;
  parent_resumed = 1;
}

/* Whether process pid is stopped and off its CPU, where it has a wait
 * channel: by then the kernel has told its parent of the stop. */
static int stopped_and_told(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  if (state_of(path) != 'T') return 0;
  snprintf(path, sizeof path, "/proc/%d/wchan", (int)pid);
  char channel[64] = "";
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : read(fd, channel, sizeof channel - 1);
  if (fd >= 0) close(fd);
  return n > 0 && strcmp(channel, "0") != 0;
}

/* The supervisor answers calls and takes its signals in turns, one thread
 * for both: the second of two refused connects made after the stop was told
 * is answered once the stop has been followed. */
static void do_watch_parent(const char *fifo) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_parent_resumed;
  sigaction(SIGUSR1, &action, NULL);
  int ready = open(fifo, O_WRONLY | O_CLOEXEC);
  if (ready < 0 || write(ready, "\n", 1) != 1) _exit(3);
  close(ready);
  pid_t parent = getppid();
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)parent);
  int watched = 0;
  while (!parent_resumed) {
    if (watched || !stopped_and_told(parent)) {
      usleep(1000);
      continue;
    }
    watched = 1;
    struct sockaddr_storage address;
    socklen_t length = loopback(AF_INET, "1", &address);
    for (int i = 0; i < 2; ++i) {
      long fd = raw_socket(AF_INET, SOCK_STREAM);
      raw_connect(fd, &address, length);
      close((int)fd);
    }
    if (state_of(path) == 'T') {
      report("parent stayed stopped");
      kill(parent, SIGCONT);
    }
  }
}

static void foreground_action(const char *argument) {
  (void)argument;
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  report("foreground %s", foreground == getsid(0)   ? "shell"
                          : foreground == getpgrp() ? "own"
                                                    : "other");
}

/* "rebind:udp" binds a UDP socket to a port of 127.0.0.1 that the kernel
 * picks, closes it, and binds another to that port; "rebind:tcp" the same
 * with a TCP socket that listens. */
static void do_rebind(const char *kind) {
  int type = strcmp(kind, "tcp") == 0 ? SOCK_STREAM : SOCK_DGRAM;
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, "0", &address);
  long first = raw_socket(AF_INET, type);
  if (raw_bind(first, &address, length) != 0 ||
      (type == SOCK_STREAM && raw_listen(first, 1) != 0) ||
      getsockname((int)first, (struct sockaddr *)&address, &length) != 0) {
    report_result("rebind first", -1);
    return;
  }
  close((int)first);
  long second = raw_socket(AF_INET, type);
  report_result("rebind", raw_bind(second, &address, length));
  close((int)second);
}

/* A TCP server of its own on 127.0.0.1, whose client connects and closes:
 * the server's connection reads the end, or says it saw none within two
 * seconds. */
static void do_closed_client(const char *argument) {
  (void)argument;
  struct sockaddr_storage address;
  socklen_t length = loopback(AF_INET, "0", &address);
  long server = raw_socket(AF_INET, SOCK_STREAM);
  long client = raw_socket(AF_INET, SOCK_STREAM);
  if (raw_bind(server, &address, length) != 0 || raw_listen(server, 1) != 0 ||
      getsockname((int)server, (struct sockaddr *)&address, &length) != 0 ||
      raw_connect(client, &address, length) != 0) {
    report_result("closed-client connect", -1);
    return;
  }
  close((int)client);
  int connection = accept((int)server, NULL, NULL);
  struct pollfd end = {connection, POLLIN, 0};
  char byte = 0;
  if (connection < 0)
    report_result("closed-client accept", -1);
  else if (poll(&end, 1, 2000) != 1)
    report("closed-client no end");
  else
    report_result("closed-client read", read(connection, &byte, 1));
  if (connection >= 0) close(connection);
  close((int)server);
}

/* "socket-flags:cloexec" or "socket-flags:plain": a UDP socket asked for
 * with SOCK_CLOEXEC or without, and whether its descriptor has FD_CLOEXEC. */
static void do_socket_flags(const char *how) {
  int cloexec = strcmp(how, "cloexec") == 0 ? SOCK_CLOEXEC : 0;
  long fd = syscall(SYS_socket, AF_INET, SOCK_DGRAM | cloexec, 0);
  if (fd < 0) {
    report_result("socket-flags", fd);
    return;
  }
  report("socket-flags %d", fcntl((int)fd, F_GETFD) & FD_CLOEXEC);
  close((int)fd);
}

/* Standard error on a Unix-domain datagram socket of its own, connected to
 * another, bound to an abstract name; a refused connect; then what the
 * other received within two seconds, on standard output. */
static void do_stderr_socket(const char *argument) {
  (void)argument;
  struct sockaddr_un address = {AF_UNIX, ""};
  int size =
      snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "zoq-stderr-%d", (int)getpid());
  socklen_t length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)size);
  long reader = raw_socket(AF_UNIX, SOCK_DGRAM);
  long writer = raw_socket(AF_UNIX, SOCK_DGRAM);
  if (raw_bind(reader, &address, length) != 0 || raw_connect(writer, &address, length) != 0 ||
      dup2((int)writer, STDERR_FILENO) != STDERR_FILENO) {
    report_result("stderr-socket", -1);
    return;
  }
  do_connect("inet:1");
  struct pollfd arrived = {(int)reader, POLLIN, 0};
  char received[512];
  ssize_t got = poll(&arrived, 1, 2000) == 1 ? recv((int)reader, received, sizeof received, 0) : 0;
  if (got > 0 && write(STDOUT_FILENO, received, (size_t)got) != got) _exit(3);
  close((int)writer);
  close((int)reader);
}

static const struct {
  const char *name;
  void (*run)(const char *argument);
} actions[] = {
    {"connect", do_connect},
    {"sendto", do_sendto},
    {"sendmsg", do_sendmsg},
    {"sendmmsg", do_sendmmsg},
    {"pktinfo", do_pktinfo},
    {"device-after-connect", do_device_after_connect},
    {"fastopen", do_fastopen},
    {"io-uring", io_uring_action},
    {"netlink", netlink_action},
    {"listen", listen_action},
    {"own-server", own_server_action},
    {"raw", do_raw},
    {"socket", do_socket},
    {"flip", do_flip},
    {"flip-unspec", do_flip_unspec},
    {"flip-fastopen", do_flip_fastopen},
    {"ring-connect", do_ring_connect},
    {"use-fd", do_use_fd},
    {"accept-fd", do_accept_fd},
    {"setns", do_setns},
    {"own-abstract", own_abstract_action},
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
    {"x32-connect", do_x32_connect},
    {"via-socketcall", socketcall_action},
#ifndef __GLIBC__
    {"getaddrinfo", do_getaddrinfo},
#endif
    {"threads", do_threads},
    {"stuck-neighbour", do_stuck_neighbour},
    {"report", report_action},
    {"identity", identity_action},
    {"datagram", do_datagram},
    {"datagram-sendmsg", do_datagram_sendmsg},
    {"say", say_action},
    {"wait", do_wait},
    {"trap-int", trap_int_action},
    {"pause", pause_action},
    {"sendmmsg-wide-count", do_sendmmsg_wide_count},
    {"die-by", do_die_by},
    {"count-signal-unrestarted", count_signal_unrestarted_action},
    {"watch-parent", do_watch_parent},
    {"foreground", foreground_action},
    {"in-connect", do_in_connect},
    {"name-flip", do_name_flip},
    {"port-flip-tcp", do_port_flip_tcp},
    {"device-flip", do_device_flip},
    {"waiting-send", do_waiting_send},
    {"port-flip-udp", do_port_flip_udp},
    {"port-flip-sendmsg", do_port_flip_sendmsg},
    {"unix-flip", do_unix_flip},
    {"unix-flip-both", do_unix_flip_both},
    {"unix-name-flip", do_unix_name_flip},
    {"unix-path-flip", do_unix_path_flip},
    {"abstract-flip", do_abstract_flip},
    {"socketcall-flip", do_socketcall_flip},
    {"full-backlog", do_full_backlog},
    {"killed-while-waiting", do_killed_while_waiting},
    {"stream-sendmsg", do_stream_sendmsg},
    {"stream-sendmsg-meanwhile", do_stream_sendmsg_meanwhile},
    {"sigpipe", do_sigpipe},
    {"sendmmsg-own", do_sendmmsg_own},
    {"fastopen-own", do_fastopen_own},
    {"realtime", realtime_action},
    {"closed-first", do_closed_first},
    {"overlapping-name", do_overlapping_name},
    {"option-during-send", do_option_during_send},
    {"control-own", do_control_own},
    {"unix-fastopen", do_unix_fastopen},
    {"marked-connect", do_marked_connect},
    {"not-open", do_not_open},
    {"rebind", do_rebind},
    {"closed-client", do_closed_client},
    {"socket-flags", do_socket_flags},
    {"stderr-socket", do_stderr_socket},
    {"socket-at-limit", do_socket_at_limit},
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
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "ring-host:", 10) == 0) do_ring_host(argv[i] + 10, argv + i + 1);
    if (strncmp(argv[i], "hand-over:", 10) == 0) do_hand_over(argv[i] + 10, argv + i + 1);
    run_action(argv[i]);
  }
  return 0;
}
