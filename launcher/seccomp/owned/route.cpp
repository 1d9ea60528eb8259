#include "seccomp/owned/route.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "seccomp/decoding/destinations.hpp"
#include "seccomp/owned/socket_option.hpp"

namespace zoq::seccomp {
namespace {

// In every network namespace.
constexpr int loopback_interface = 1;

// The kernel's MSG_PROBE, which the C library does not name: a send that
// finds its route and sends nothing.
constexpr int probe_only = 0x10;

bool names_other_interface(int index) { return index != 0 && index != loopback_interface; }

// A socket that does not give an option back cannot be given it either
// (Multipath TCP takes neither IP options nor a routing header): it has
// none. Any other failure counts as an option that leads elsewhere.
bool failed_with_option_set() { return errno != EOPNOTSUPP && errno != ENOPROTOOPT; }

// The device that the socket is bound to, 0 for none, -1 for one that
// cannot be told: by SO_BINDTOIFINDEX (5.7) or, before it, by the device's
// name, which is "lo" for loopback unless the namespace's root renames it.
int bound_interface(int socket) {
  int index = 0;
  socklen_t size = sizeof index;
  if (getsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &size) == 0) return index;
  char name[IFNAMSIZ] = {};
  size = sizeof name;
  if (getsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name, &size) != 0) return -1;
  if (name[0] == '\0') return 0;
  return std::strcmp(name, "lo") == 0 ? loopback_interface : -1;
}

// The interface of an IPv6 datagram socket's sticky IPV6_PKTINFO, which no
// getsockopt gives back, comes before a control message's, and the kernel
// fails a control message that names another with EINVAL. So a probe, which
// finds the route and sends nothing, to endpoint (::1) with a control
// message naming loopback tells whether the sticky one names another. Like
// the send that it goes before, it gives an unbound socket its port. The
// kernel fails a send to port 0 before it reads the control message, and the
// port does not choose the interface, so that probe goes to port 9.
bool sticky_interface_elsewhere(int socket, const Endpoint &endpoint) {
  constexpr std::uint16_t discard_port = 9;
  sockaddr_in6 destination{};
  destination.sin6_family = AF_INET6;
  destination.sin6_port = htons(endpoint.port != 0 ? endpoint.port : discard_port);
  std::memcpy(&destination.sin6_addr, endpoint.address, sizeof destination.sin6_addr);
  in6_pktinfo loopback_information{};
  loopback_information.ipi6_ifindex = loopback_interface;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof loopback_information)] = {};
  // An ICMPv6 echo request's header, which a ping socket's send needs.
  unsigned char echo[8] = {128};
  iovec data{echo, sizeof echo};
  msghdr probe{};
  probe.msg_iov = &data;
  probe.msg_iovlen = 1;
  probe.msg_name = &destination;
  probe.msg_namelen = sizeof destination;
  probe.msg_control = control;
  probe.msg_controllen = sizeof control;
  cmsghdr *header = CMSG_FIRSTHDR(&probe);
  header->cmsg_level = IPPROTO_IPV6;
  header->cmsg_type = IPV6_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof loopback_information);
  std::memcpy(CMSG_DATA(header), &loopback_information, sizeof loopback_information);
  return sendmsg(socket, &probe, probe_only | MSG_DONTWAIT | MSG_NOSIGNAL) < 0;
}

// IP_OPTIONS gives what was set, source route included, 40 bytes at most.
bool ip_source_route(int socket) {
  unsigned char options[40];
  socklen_t size = sizeof options;
  if (getsockopt(socket, IPPROTO_IP, IP_OPTIONS, options, &size) != 0)
    return failed_with_option_set();
  return sets_source_route(options, size);
}

// IPV6_RTHDR gives as much of the header as fits, none where none is set.
bool routing_header(int socket) {
  unsigned char header[8];
  socklen_t size = sizeof header;
  if (getsockopt(socket, IPPROTO_IPV6, IPV6_RTHDR, header, &size) != 0)
    return failed_with_option_set();
  return size != 0;
}

// IP_UNICAST_IF and IPV6_UNICAST_IF, in network order.
bool unicast_elsewhere(int socket, bool v4) {
  std::uint32_t index = 0;
  socklen_t size = sizeof index;
  int level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
  int name = v4 ? IP_UNICAST_IF : IPV6_UNICAST_IF;
  if (getsockopt(socket, level, name, &index, &size) != 0) return failed_with_option_set();
  return names_other_interface(static_cast<int>(ntohl(index)));
}

// The any addresses are sent to the local host too (:: to ::1).
bool to_local_host(const Endpoint &endpoint) { return loopback(endpoint) || any_address(endpoint); }

// The address that the socket is connected to; false where it is connected
// to none.
bool peer_of(int socket, std::uint64_t domain, Endpoint &endpoint) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &size) == 0 &&
         endpoint_of(reinterpret_cast<const unsigned char *>(&peer), size, domain, endpoint);
}

// A TCP connect still in progress has no peer to tell yet, and its SYN is
// sent again by whatever device the socket then has.
bool connecting(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size > 0 &&
         info.tcpi_state == TCP_SYN_SENT;
}

// A call's destinations, judged one by one; the socket's options are asked
// once for each family of destination.
struct Route {
  const Memory &memory;
  Abi abi;
  int socket;
  std::uint64_t domain;
  int type;  // SO_TYPE, or 0 until asked
  enum Known : char { unasked, stays, leaves };
  Known options[2] = {unasked, unasked};  // for IPv4 destinations, and IPv6 ones
  Decision decision{Action::allow};
  bool decided = false;  // before the last message

  // The kernel routes a TCP connection by its socket's device and source
  // route alone: it takes no unicast interface, and ignores control messages.
  bool stream() {
    if (type == 0) type = socket_option(socket, SO_TYPE);
    return type == SOCK_STREAM;
  }

  bool decide(Decision last) {
    decision = last;
    decided = true;
    return false;
  }

  // An IPv4 destination, mapped ones included, goes by the IPv4 options.
  bool options_stay(const Endpoint &endpoint) {
    bool v4 = endpoint.v4;
    Known &known = options[v4 ? 0 : 1];
    if (known == unasked) {
      int bound = bound_interface(socket);
      bool elsewhere =
          bound < 0 || names_other_interface(bound) ||
          (v4 ? ip_source_route(socket) : routing_header(socket)) ||
          (!stream() && unicast_elsewhere(socket, v4)) ||
          (!v4 && bound == 0 && !stream() && sticky_interface_elsewhere(socket, endpoint));
      known = elsewhere ? leaves : stays;
    }
    return known == stays;
  }

  bool endpoint_stays(const Endpoint &endpoint) {
    return !to_local_host(endpoint) || options_stay(endpoint);
  }
};

// A message goes where it names, or else to the socket's peer.
bool message_stays(void *context, const Message &message) {
  auto &route = *static_cast<Route *>(context);
  Endpoint endpoint;
  if (message.address != nullptr) {
    if (!endpoint_of(message.address, message.address_length, route.domain, endpoint)) return true;
  } else if (!peer_of(route.socket, route.domain, endpoint)) {
    return true;  // the kernel sends it nowhere
  }
  if (!route.endpoint_stays(endpoint)) return route.decide({Action::refuse});
  if (!to_local_host(endpoint) || route.stream()) return true;
  switch (read_control_route(route.memory, route.abi, message.control)) {
    case ControlRoute::unchanged:
      return true;
    case ControlRoute::rejected:  // the kernel sends neither it nor those after it
      return route.decide({Action::allow});
    case ControlRoute::elsewhere:
      return route.decide({Action::refuse});
    case ControlRoute::unreadable:
      return route.decide({Action::fail, EFAULT});
  }
  return route.decide({Action::refuse});
}

}  // namespace

Decision route_decision(const Memory &memory, const Request &request, int socket, int domain,
                        int type) {
  Route route{memory, request.abi, socket, static_cast<std::uint64_t>(domain), type > 0 ? type : 0};
  if (request.operation == Operation::connect || request.operation == Operation::sendto) {
    Endpoint endpoint;
    bool stays = !endpoint_of(request.address, request.address_length, route.domain, endpoint) ||
                 route.endpoint_stays(endpoint);
    return stays ? Decision{Action::allow} : Decision{Action::refuse};
  }
  // A message that cannot be read again is refused, as each_destination's.
  if (!each_message(memory, request, message_stays, &route) && !route.decided)
    return {Action::refuse};
  return route.decision;
}

// The connect's route check has passed with the options that the socket had
// then; a send without a destination is let through on the connect's word,
// and write() is not even seen. So an option set after the connect would
// take what follows out of another device unjudged, where the same option
// set before it is judged by the connect.
bool route_option_refused(int socket, int domain) {
  if (!network_family(static_cast<std::uint64_t>(domain))) return false;
  Endpoint endpoint;
  if (!peer_of(socket, static_cast<std::uint64_t>(domain), endpoint)) return connecting(socket);
  return to_local_host(endpoint);
}

namespace {
// Writers first: a stream of calls never keeps an option waiting.
pthread_rwlock_t route_gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
}  // namespace

RouteGate::RouteGate(Holder holder) {
  if (holder == option)
    pthread_rwlock_wrlock(&route_gate);
  else
    pthread_rwlock_rdlock(&route_gate);
}

RouteGate::~RouteGate() { pthread_rwlock_unlock(&route_gate); }

}  // namespace zoq::seccomp
