// Whether what a socket sends to a loopback destination stays on the
// loopback device: the kernel sends it out of another device where the
// socket is bound to one, takes a unicast interface, or holds a source
// route, or where a control message of the send names either.
#pragma once

#include "seccomp/decoding/decode.hpp"
#include "seccomp/decoding/policy.hpp"

namespace zoq::seccomp {

// A call on a network socket whose destinations are let through: allowed
// where all that it sends to a loopback destination stays on loopback;
// else refused, or failed with EFAULT as the kernel would where a control
// buffer cannot be read. The socket's options are asked of socket, the
// supervisor's copy, and only for a loopback destination; type is its
// SO_TYPE, where known.
Decision route_decision(const Memory &memory, const Request &request, int socket, int domain,
                        int type);

// Whether setsockopt of an option that chooses a route (route_options) is
// refused on socket, of family domain: where it is a network socket
// connected to the local host, or a TCP one still connecting, to wherever.
// Elsewhere the route is judged at the connect or send that names a
// destination.
bool route_option_refused(int socket, int domain);

// Held while a call is decided and made, or an option that chooses a route
// is judged and set: answering threads decide and make calls side by side,
// but an option is set only between them, never between the deciding and
// the making of a send or connect, which would then leave by its device.
class RouteGate {
 public:
  enum Holder { call, option };
  explicit RouteGate(Holder holder);
  ~RouteGate();
  RouteGate(const RouteGate &) = delete;
  RouteGate &operator=(const RouteGate &) = delete;
};

}  // namespace zoq::seccomp
