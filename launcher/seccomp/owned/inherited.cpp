#include "seccomp/owned/inherited.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "seccomp/decoding/destinations.hpp"
#include "seccomp/decoding/policy.hpp"
#include "seccomp/owned/loopback.hpp"
#include "seccomp/owned/socket_option.hpp"
#include "seccomp/owned/table.hpp"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace zoq::seccomp {
namespace {

// Visits each open descriptor, as /proc/self/fd lists it, with that
// listing's descriptor and the descriptor's name in it, or, without /proc,
// each number below the soft limit (up to a bound) that is open, with -1.
template <typename Visit>
void each_descriptor(Visit visit) {
  if (DIR *descriptors = opendir("/proc/self/fd")) {
    const int own = dirfd(descriptors);
    while (const dirent *entry = readdir(descriptors)) {
      char *end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd != own)
        visit(static_cast<int>(fd), own, entry->d_name);
    }
    closedir(descriptors);
    return;
  }
  constexpr rlim_t most = 1 << 16;
  rlimit limit{};
  rlim_t count =
      getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < most ? limit.rlim_cur : most;
  for (rlim_t fd = 0; fd < count; ++fd)
    if (fcntl(static_cast<int>(fd), F_GETFD) >= 0) visit(static_cast<int>(fd), -1, "");
}

bool is_socket(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// What /proc names the descriptor as, read where the listing lies.
bool is_ring(int listing, const char *name) {
  char target[32] = {};
  return listing >= 0 && readlinkat(listing, name, target, sizeof target - 1) >= 0 &&
         std::strcmp(target, "anon_inode:[io_uring]") == 0;
}

constexpr std::size_t first_capacity = 16;

// The kernel's TCP states (tcp_states.h).
constexpr int tcp_syn_sent = 2;
constexpr int tcp_syn_received = 3;

// An inherited IP socket, and where what it sends without an address goes.
struct Inherited {
  int fd = -1;
  int type = 0;
  int protocol = 0;
  bool sends_unseen = false;  // to a peer, by calls that the filter does not see
  bool peer_known = false;
  Endpoint peer;
};

// A stream socket sends to its peer once connected, or once its connection
// is made; listening, it sends nothing itself. A datagram or raw one sends
// without an address only where it is connected; getpeername does not name
// a peer of port 0, which a raw socket's is, but the kernel keeps the route
// of every connected one, whose MTU it then tells.
void find_peer(Inherited &socket, int domain) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket.fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
    socket.sends_unseen = true;
    sockaddr_storage own{};
    socklen_t own_length = sizeof own;
    Endpoint source;
    socket.peer_known =
        endpoint_of(reinterpret_cast<const unsigned char *>(&peer), length,
                    static_cast<std::uint64_t>(domain), socket.peer) &&
        getsockname(socket.fd, reinterpret_cast<sockaddr *>(&own), &own_length) == 0 &&
        endpoint_of(reinterpret_cast<const unsigned char *>(&own), own_length,
                    static_cast<std::uint64_t>(domain), source);
    if (socket.peer_known) socket.peer = kernel_destination(socket.peer, source);
    return;
  }
  if (socket.type == SOCK_STREAM) {
    tcp_info info{};
    socklen_t size = sizeof info;
    socket.sends_unseen = getsockopt(socket.fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                          (info.tcpi_state == tcp_syn_sent || info.tcpi_state == tcp_syn_received);
    return;
  }
  socket.sends_unseen = domain == AF_INET ? socket_option(socket.fd, IP_MTU, IPPROTO_IP) > 0
                                          : socket_option(socket.fd, IPV6_MTU, IPPROTO_IPV6) > 0;
}

// Under --own-loopback a peer that --allow names may be reached; one on
// loopback is a host service's, COMMAND having none yet.
bool refused(const Inherited &socket, const SupervisorRules &rules) {
  if (!socket.sends_unseen) return false;
  if (!rules.own_loopback || !socket.peer_known) return true;
  return reach(socket.peer, rules.allowed, rules.allowed_count) != Reach::allowed;
}

const char *kind_of(const Inherited &socket) {
  if (socket.type == SOCK_RAW) return "a raw";
  switch (socket.protocol) {
    case IPPROTO_TCP:
      return "a TCP";
    case IPPROTO_MPTCP:
      return "a Multipath TCP";
    case IPPROTO_UDP:
      return "a UDP";
    case IPPROTO_UDPLITE:
      return "a UDP-Lite";
    case IPPROTO_ICMP:
      return "an ICMP";
    case IPPROTO_ICMPV6:
      return "an ICMPv6";
    default:
      return "an IP";
  }
}

void warn(const Inherited &socket, const SupervisorRules &rules, const char *mode) {
  char peer[INET6_ADDRSTRLEN + 16] = "";
  const char *where = "still connecting";
  if (socket.peer_known) {
    char address[INET6_ADDRSTRLEN] = "";
    inet_ntop(socket.peer.v4 ? AF_INET : AF_INET6, socket.peer.address, address, sizeof address);
    std::snprintf(peer, sizeof peer, socket.peer.v4 ? "connected to %s:%u" : "connected to [%s]:%u",
                  address, static_cast<unsigned>(socket.peer.port));
    where = peer;
  } else if (socket.type != SOCK_STREAM) {
    where = "connected to an address that the kernel does not name";
  }
  std::fprintf(stderr, "zoq-nonetwork: warning: %s: descriptor %d is %s socket %s, which %s: %s\n",
               mode, socket.fd, kind_of(socket), where,
               rules.report_only ? "this mode would refuse" : "this mode refuses",
               rules.report_only ? "kept, as --report-only refuses nothing"
                                 : "replaced by a socket that is shut down");
}

// A socket of a local family, of the same kind, shut down both ways with
// its peer gone: a write or send fails with EPIPE (and SIGPIPE), as on a
// connection that its peer closed, and a read or recv finds its end; a
// program that asks what it holds still finds a socket.
void replace(int fd, int type) {
  int pair[2];
  if (socketpair(AF_UNIX, (type == SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0,
                 pair) != 0) {
    close(fd);  // nothing may go out of it, whatever else COMMAND finds there
    return;
  }
  close(pair[1]);
  shutdown(pair[0], SHUT_RDWR);
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(pair[0], F_SETFL, flags & O_NONBLOCK);
  if (dup2(pair[0], fd) != fd) close(fd);
  close(pair[0]);
}

}  // namespace

InheritedSockets::~InheritedSockets() { std::free(fds); }

// A ring's requests reach the network in the kernel, with no system call
// that a filter sees, and one made with IORING_SETUP_SQPOLL needs not even
// io_uring_enter: a ring made before the launcher ran must not reach
// COMMAND. A socket is no ring: only the others' names are read.
void close_inherited_rings(const SupervisorRules &rules, const char *mode,
                           InheritedSockets &sockets) {
  each_descriptor([&](int fd, int listing, const char *name) {
    if (is_socket(fd)) {
      if (sockets.whole &&
          room_for_one(sockets.fds, sockets.count, sockets.capacity, first_capacity, [] {}))
        sockets.fds[sockets.count++] = fd;
      else
        sockets.whole = false;
      return;
    }
    if (!is_ring(listing, name)) return;
    close(fd);
    if (!rules.silent)
      std::fprintf(stderr,
                   "zoq-nonetwork: warning: %s: descriptor %d is an io_uring instance, whose "
                   "requests no filter sees: closed\n",
                   mode, fd);
  });
}

// A socket of another network namespace reaches no service of the host's.
// Standard error, if refused, is replaced last: the warnings go there.
void replace_inherited_sockets(const SupervisorRules &rules, const char *mode,
                               const InheritedSockets &sockets) {
  if (sockets.whole && sockets.count == 0) return;
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const NetworkNamespace launchers = NetworkNamespace::of_process(probe);
  if (probe >= 0) close(probe);
  int standard_error_type = -1;  // refused: its SO_TYPE
  auto check = [&](int fd) {
    const int domain = socket_option(fd, SO_DOMAIN);
    if (!network_family(static_cast<std::uint64_t>(domain)) || !launchers.holds(fd)) return;
    Inherited socket;
    socket.fd = fd;
    socket.type = socket_option(fd, SO_TYPE);
    socket.protocol = socket_option(fd, SO_PROTOCOL);
    find_peer(socket, domain);
    if (!refused(socket, rules)) return;
    if (!rules.silent) warn(socket, rules, mode);
    if (rules.report_only) return;
    if (fd == STDERR_FILENO)
      standard_error_type = socket.type;
    else
      replace(fd, socket.type);
  };
  if (sockets.whole)
    std::for_each(sockets.fds, sockets.fds + sockets.count, check);
  else
    each_descriptor([&](int fd, int, const char *) {
      if (is_socket(fd)) check(fd);
    });
  if (standard_error_type >= 0) replace(STDERR_FILENO, standard_error_type);
}

}  // namespace zoq::seccomp
