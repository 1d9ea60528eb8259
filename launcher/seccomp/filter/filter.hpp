// The seccomp filter that --seccomp puts on COMMAND: the network calls of
// every architecture that a kernel of ours runs go to the supervisor,
// sockets of other families than local and IP ones are refused, Multipath
// TCP ones fail as where the kernel has it disabled, io_uring is refused
// (by the supervisor, where it writes a report, as are x32's network calls),
// under --own-loopback setns into a network namespace and setsockopt of an
// option that chooses a route go to the supervisor too, and every other call
// is allowed on its architecture and number alone, which lets the kernel's
// action cache skip the filter for it.
#pragma once

#include <linux/filter.h>

#include <cstddef>

namespace zoq::seccomp {

struct Filter {
  sock_filter code[320];  // the largest filter, even with every jump a long one
  unsigned short length = 0;
};

// What goes to the supervisor besides the network calls.
struct Watched {
  // execve and execveat: the supervisor forgets there what it knew of the
  // caller's environment.
  bool exec = false;
  // bind and listen: the supervisor puts the inbound filter on the socket
  // (inbound.hpp) and, under --own-loopback, records the sockets that hold
  // the command's own loopback ports.
  bool binds = false;
  // setns into a network namespace, which the supervisor refuses: its
  // loopback is someone else's.
  bool namespaces = false;
  // setsockopt of an option that chooses a device or a route
  // (route_options), which the supervisor refuses on a socket connected to
  // the local host.
  bool route_options = false;
  // Every socket(), which the supervisor then makes itself, where it may
  // not take copies of the caller's descriptors (made_sockets.hpp).
  bool sockets = false;
  // What the filter otherwise refuses by itself, io_uring (ENOSYS) and x32's
  // network calls (EACCES): the supervisor fails them as the filter would,
  // and writes their lines in the report.
  bool outright_refusals = false;
};

// The filter, within room instructions: length 0 where it does not fit, or
// is not whole, which no options here make. A conditional jump that would
// go further than reach instructions (255 at most, as far as one goes)
// goes on through an unconditional one.
Filter build_filter(Watched watched = {},
                    std::size_t room = sizeof(Filter::code) / sizeof(sock_filter),
                    unsigned reach = 255);

// Sets no_new_privs, which an unprivileged filter needs, and puts the filter
// on the calling thread. Returns the listener of its notifications, or
// -errno: -EBUSY where an earlier filter of this process has a listener,
// -EOVERFLOW where the filter could not be built.
int install_filter(Watched watched = {});

}  // namespace zoq::seccomp
