// What --seccomp lets a process do with sockets, as pure functions of what
// the call names: the filter decides socket() by the same rules, and the
// supervisor everything that needs the caller's memory or its socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "seccomp/decoding/destinations.hpp"

namespace zoq::seccomp {

// Sockets of these families reach only this machine's processes and its
// kernel, whatever address a call names.
constexpr bool local_family(std::uint64_t family) {
  return family == AF_UNIX || family == AF_NETLINK;
}

// Every destination of a socket of these families goes through a call that
// names it or through a connect, which the supervisor sees.
constexpr bool network_family(std::uint64_t family) {
  return family == AF_INET || family == AF_INET6;
}

// The obsolete form of a packet socket: socket(AF_INET, SOCK_PACKET, ...).
constexpr std::uint32_t socket_type_mask = 0xf;

// socket(family, type, ...) is allowed where every destination of the socket
// is seen: not a packet socket, which sends with write() to whatever its
// frames name, nor one of the many other families whose sends nobody here
// decodes. The kernel takes both as int.
constexpr bool socket_allowed(std::uint64_t family, std::uint64_t type) {
  auto f = static_cast<std::uint32_t>(family);
  auto t = static_cast<std::uint32_t>(type);
  return local_family(f) ||
         (network_family(f) && !(f == AF_INET && (t & socket_type_mask) == SOCK_PACKET));
}

// Multipath TCP: no Landlock right covers its connects, so such a socket is
// never made. socket() fails as where the kernel's net.mptcp.enabled is 0,
// without the notice: a program that asks for it falls back to TCP. The
// kernel takes the type with these flags alone besides it, and fails any
// other bits itself.
constexpr std::uint32_t mptcp_protocol = 262;  // IPPROTO_MPTCP
constexpr std::uint32_t socket_flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
constexpr bool multipath_tcp(std::uint64_t family, std::uint64_t type, std::uint64_t protocol) {
  return network_family(static_cast<std::uint32_t>(family)) &&
         (static_cast<std::uint32_t>(type) & ~socket_flags) == SOCK_STREAM &&
         static_cast<std::uint32_t>(protocol) == mptcp_protocol;
}

// The socket options that choose the device or the route that a socket's
// packets leave by, by level: under --own-loopback a socket already
// connected to the local host may not take one (route.hpp). The filter
// decides setsockopt by these, its level and name being ints in registers.
// IPV6_2292PKTOPTIONS sets sticky options from control messages, a routing
// header among them where the kernel has Mobile IPv6; IPV6_2292PKTINFO and
// IPV6_2292RTHDR only ask for what is received, on the kernels we know.
struct RouteOptions {
  std::uint32_t level;
  std::uint32_t names[6];
  std::size_t count;
};
constexpr RouteOptions route_options[] = {
    {SOL_SOCKET, {SO_BINDTODEVICE, SO_BINDTOIFINDEX}, 2},
    {IPPROTO_IP, {IP_OPTIONS, IP_UNICAST_IF}, 2},
    {IPPROTO_IPV6,
     {IPV6_UNICAST_IF, IPV6_PKTINFO, IPV6_RTHDR, IPV6_2292PKTINFO, IPV6_2292RTHDR,
      IPV6_2292PKTOPTIONS},
     6},
};

constexpr bool chooses_route(std::uint64_t level, std::uint64_t name) {
  for (const RouteOptions &options : route_options)
    for (std::size_t i = 0; i < options.count; ++i)
      if (options.level == static_cast<std::uint32_t>(level) &&
          options.names[i] == static_cast<std::uint32_t>(name))
        return true;
  return false;
}

// What the supervisor does with a call on a socket, once it knows the
// socket's family.
enum class Action {
  allow,    // the kernel goes on with the call
  refuse,   // EACCES, with the notice
  fail,     // the error the kernel would give, without the call reaching it
  perform,  // the supervisor makes the call itself, on its copy of the socket
  // ECONNREFUSED, without the notice: a name-service daemon's socket, as
  // where the daemon does not run
  refuse_silently,
};

struct Decision {
  Action action;
  int error = 0;  // for fail
};

// connect on a socket of family domain to the length bytes of address that
// the supervisor copied (readable: it could copy them). A Unix-domain
// socket's destination is the supervisor's to decide by the file or name
// it reaches (unix_peers.hpp), not by its bytes. A network socket reaches a network only through an
// address of a network family, which is refused whatever it names; AF_UNSPEC dissolves an
// association, and any other address fails in the kernel without reaching anything, so the
// supervisor makes those calls itself, from its own copy of the address,
// which no other thread of the caller can rewrite.
Decision connect_decision(std::uint64_t domain, bool readable, const unsigned char *address,
                          std::int64_t length);

// A send that names a destination, on a socket of family domain.
Decision send_decision(std::uint64_t domain);

// The bytes of sun_path.
constexpr std::size_t unix_path_room = 108;

// What a Unix-domain address names, as the kernel reads it: nothing (it
// fails the call, or an AF_UNSPEC dissolves an association), a path of
// size bytes, or an abstract name of size bytes from its leading NUL on.
struct UnixName {
  enum class Kind { none, path, abstract };
  Kind kind = Kind::none;
  const unsigned char *bytes = nullptr;
  std::size_t size = 0;
};
// Inline, for the report's lines, which the recording object makes too.
inline UnixName unix_name(const unsigned char *address, std::int64_t length) {
  constexpr std::int64_t path_offset = sizeof(sa_family_t);
  constexpr std::int64_t most = path_offset + unix_path_room;
  sa_family_t family = AF_UNSPEC;
  if (length <= path_offset || length > most) return {};
  std::memcpy(&family, address, sizeof family);
  if (family != AF_UNIX) return {};
  const unsigned char *name = address + path_offset;
  auto room = static_cast<std::size_t>(length - path_offset);
  if (name[0] == 0) return {UnixName::Kind::abstract, name, room};
  return {UnixName::Kind::path, name, strnlen(reinterpret_cast<const char *>(name), room)};
}

// Where --own-loopback lets a call on a network socket go, besides the
// kernel's own errors: to what --allow names, to loopback where the
// command's own socket holds the port, and nowhere else.
enum class Reach { refused, allowed, loopback };
Reach reach(const Endpoint &endpoint, const AllowedRange *allowed, std::size_t count);

// The most a kernel copies of a socket address (sockaddr_storage).
constexpr std::size_t max_address_size = 128;

}  // namespace zoq::seccomp
