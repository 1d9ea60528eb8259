#include "seccomp/owned/loopback.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

// pidfs's ioctl for the network namespace of a pidfd's thread (6.11); its
// argument must be 0.
#ifndef PIDFD_GET_NET_NAMESPACE
#define PIDFD_GET_NET_NAMESPACE _IO(0xFF, 4)
#endif

#include "seccomp/answering/descriptor.hpp"
#include "seccomp/answering/locked.hpp"
#include "seccomp/answering/proc_path.hpp"
#include "seccomp/owned/sock_diag.hpp"
#include "seccomp/owned/table.hpp"

namespace zoq::seccomp {
namespace {

// The kernel's socket states (tcp_states.h): a UDP socket is "established"
// where connected and "closed" where not.
constexpr std::uint32_t tcp_listen = 10;
constexpr std::uint32_t every_state = ~0U;

constexpr std::size_t first_capacity = 64;

// The loopback device's index, the same in every network namespace.
constexpr std::uint32_t loopback_ifindex = 1;

constexpr int protocols[] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_UDPLITE};

std::uint32_t states_of(int protocol) {
  return protocol == IPPROTO_TCP ? 1U << tcp_listen : every_state;
}

// A TCP socket between its bind and its listen holds its port too, and is
// kept: a listen gives it no port, and so does not record it again. The
// kernel dumps such sockets from 6.6 on.
constexpr std::uint32_t tcp_bound_inactive = 13;

std::uint32_t kept_states_of(int protocol) {
  return states_of(protocol) | (protocol == IPPROTO_TCP ? 1U << tcp_bound_inactive : 0);
}

// The socket's address and options, from one message of a dump.
// getsockname's port is 0, in the same place for both families.
bool holds_no_port(int socket) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  return getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
         address.sin6_port == 0;
}

// The question of a dump of each socket of family and protocol in states.
inet_diag_req_v2 each_socket(int family, int protocol, std::uint32_t states) {
  inet_diag_req_v2 question{};
  question.sdiag_family = static_cast<std::uint8_t>(family);
  question.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  question.idiag_states = states;
  return question;
}

Bound bound_of(const nlmsghdr &header, const inet_diag_msg &message) {
  Bound socket;
  socket.family = message.idiag_family;
  socket.port = ntohs(message.id.idiag_sport);
  std::memcpy(socket.address, message.id.idiag_src, sizeof socket.address);
  auto room = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof message));
  for (const auto *attribute = reinterpret_cast<const nlattr *>(&message + 1);
       room >= static_cast<int>(sizeof(nlattr)) && attribute->nla_len >= sizeof(nlattr) &&
       attribute->nla_len <= room;
       room -= NLA_ALIGN(attribute->nla_len),
                  attribute = reinterpret_cast<const nlattr *>(
                      reinterpret_cast<const char *>(attribute) + NLA_ALIGN(attribute->nla_len)))
    if (attribute->nla_type == INET_DIAG_SKV6ONLY && attribute->nla_len > NLA_HDRLEN)
      socket.v6_only = *(reinterpret_cast<const unsigned char *>(attribute) + NLA_HDRLEN) != 0;
  return socket;
}

}  // namespace

OwnLoopback::~OwnLoopback() {
  if (diagnostics_ >= 0) close(diagnostics_);
  std::free(sockets_);
}

template <typename Visit>
bool OwnLoopback::ask(const inet_diag_req_v2 &question, bool dump, Visit visit) {
  const DiagQuestion<inet_diag_req_v2> request(question, dump, ++sequence_);
  auto each = [&visit](const nlmsghdr &header) {
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return;
    const auto &message = *static_cast<const inet_diag_msg *>(NLMSG_DATA(&header));
    visit(message.idiag_inode, bound_of(header, message));
  };
  return ask_diagnostics(diagnostics_, request.header, each);
}

// The kernel's own lookup of the socket that takes a connection from
// endpoint's address to endpoint, whatever the machine's number of sockets:
// its listener, where it has one. The client's port is 0, which no
// connection has.
bool OwnLoopback::listener_of(const Endpoint &endpoint, std::uint32_t &inode) {
  inet_diag_req_v2 question{};
  question.sdiag_family = endpoint.v4 ? AF_INET : AF_INET6;
  question.sdiag_protocol = IPPROTO_TCP;
  question.idiag_states = every_state;
  question.id.idiag_sport = htons(endpoint.port);
  std::memcpy(question.id.idiag_src, endpoint.address, sizeof question.id.idiag_src);
  std::memcpy(question.id.idiag_dst, endpoint.address, sizeof question.id.idiag_dst);
  // The connection arrives on the loopback device: the kernel looks for a
  // listener bound to none or to it, where with no device it would skip
  // those bound to one.
  question.id.idiag_if = loopback_ifindex;
  question.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  inode = 0;
  if (ask(question, false, [&inode](std::uint32_t found, const Bound &) { inode = found; }))
    return true;
  return errno == ENOENT;  // nobody listens there
}

NetworkNamespace NetworkNamespace::of_process(int socket) {
  NetworkNamespace own;
  struct stat status {};
  if (stat("/proc/self/ns/net", &status) == 0) own.inode = status.st_ino;
  socklen_t size = sizeof own.cookie;
  if (getsockopt(socket, SOL_SOCKET, SO_NETNS_COOKIE, &own.cookie, &size) != 0) own.cookie = 0;
  return own;
}

bool NetworkNamespace::holds(int socket) const {
  std::uint64_t theirs = 0;
  socklen_t size = sizeof theirs;
  if (cookie != 0 && getsockopt(socket, SOL_SOCKET, SO_NETNS_COOKIE, &theirs, &size) == 0)
    return theirs == cookie;
  const Descriptor space(ioctl(socket, SIOCGSKNS));
  if (space.get() < 0) return true;  // one of the launcher's, or one that is not for the command
  struct stat status {};
  return fstat(space.get(), &status) != 0 || status.st_ino == inode;
}

int OwnLoopback::open() {
  struct stat status {};
  if (stat("/proc/self/ns/net", &status) != 0) return errno;
  diagnostics_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diagnostics_ < 0) return errno;
  launchers_ = NetworkNamespace::of_process(diagnostics_);
  // A dump, not a lookup: a lookup's ENOENT, which says that nobody listens,
  // is also what a kernel without TCP diagnostics answers. A dump of no
  // state at all, which reads none of the machine's sockets: such a kernel
  // answers it with an error too.
  errno = EPROTO;
  if (ask(each_socket(AF_INET, IPPROTO_TCP, 0), true, [](std::uint32_t, const Bound &) {}))
    return 0;
  return errno;
}

bool OwnLoopback::in_launchers_namespace(int socket) const { return launchers_.holds(socket); }

// The kernel gives a socket's namespace only to a process with CAP_NET_ADMIN
// there, which an unprivileged launcher has in the namespaces of the user
// namespaces that its own user made, and not in its own.
bool OwnLoopback::in_namespace_of_its_own(int socket, ino_t thread_namespace) const {
  const Descriptor space(ioctl(socket, SIOCGSKNS));
  if (space.get() < 0) return false;
  struct stat status {};
  return fstat(space.get(), &status) == 0 && status.st_ino != launchers_.inode &&
         status.st_ino == thread_namespace;
}

ino_t network_namespace_of(int pidfd, pid_t tid, bool proc_is_ours) {
  struct stat status {};
  const Descriptor space(pidfd < 0 ? -1 : ioctl(pidfd, PIDFD_GET_NET_NAMESPACE, 0));
  if (space.get() >= 0) return fstat(space.get(), &status) == 0 ? status.st_ino : 0;
  if (pidfd < 0 || errno != ENOTTY || !proc_is_ours) return 0;
  return stat(ProcPath(tid, "ns/net").c_str(), &status) == 0 ? status.st_ino : 0;
}

OwnLoopback::Socket *OwnLoopback::find(std::uint32_t inode) {
  Socket *end = sockets_ + count_;
  Socket *found =
      std::find_if(sockets_, end, [inode](const Socket &socket) { return socket.inode == inode; });
  return found == end ? nullptr : found;
}

void OwnLoopback::record(int socket, int protocol) {
  struct stat status {};
  if (fstat(socket, &status) != 0) return;
  auto inode = static_cast<std::uint32_t>(status.st_ino);
  int shared = 0;
  socklen_t size = sizeof shared;
  if (getsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &shared, &size) != 0) shared = 0;
  Locked locked(lock_);
  if (Socket *known = find(inode); known != nullptr) {
    known->generation = generation_;
    known->shared_port = shared != 0;
    return;
  }
  if (!holds_no_port(socket)) return;
  // Without room, the port will not count as the command's.
  if (!room_for_one(sockets_, count_, capacity_, first_capacity, [this] { prune(); })) return;
  sockets_[count_++] = {inode, generation_, protocol, shared != 0, false};
}

// Forgets the sockets that hold no port any more. One that was recorded
// since the last pruning may be about to: its bind is the kernel's to make.
void OwnLoopback::prune() {
  if (count_ == 0) return;
  auto mark = [this](std::uint32_t inode, const Bound &) {
    if (Socket *known = find(inode); known != nullptr) known->seen = true;
  };
  bool whole = true;
  Socket *end = sockets_ + count_;
  for (int protocol : protocols) {
    if (std::none_of(sockets_, end, [protocol](const Socket &s) { return s.protocol == protocol; }))
      continue;  // a kernel without UDP-Lite need not answer for it
    for (int family : {AF_INET, AF_INET6})
      whole = ask(each_socket(family, protocol, kept_states_of(protocol)), true, mark) && whole;
  }
  if (whole)
    end = std::remove_if(sockets_, end, [this](const Socket &socket) {
      return !socket.seen && socket.generation != generation_;
    });
  count_ = static_cast<std::size_t>(end - sockets_);
  std::for_each(sockets_, end, [](Socket &socket) { socket.seen = false; });
  ++generation_;
}

bool OwnLoopback::own_or_unheld(int protocol, const Endpoint &endpoint) {
  Locked locked(lock_);
  // Where the port is not shared (SO_REUSEPORT), the one listener that the
  // kernel finds is the one that every connection reaches.
  std::uint32_t listener = 0;
  if (protocol == IPPROTO_TCP && listener_of(endpoint, listener)) {
    const Socket *known = listener == 0 ? nullptr : find(listener);
    if (listener == 0 || (known != nullptr && !known->shared_port)) return true;
    if (known == nullptr) return false;
  }
  bool own = true;
  auto judge = [&](std::uint32_t inode, const Bound &socket) {
    if (receives(socket, endpoint) && find(inode) == nullptr) own = false;
  };
  bool whole = ask(each_socket(AF_INET6, protocol, states_of(protocol)), true, judge);
  if (endpoint.v4)
    whole = ask(each_socket(AF_INET, protocol, states_of(protocol)), true, judge) && whole;
  return whole && own;
}

}  // namespace zoq::seccomp
