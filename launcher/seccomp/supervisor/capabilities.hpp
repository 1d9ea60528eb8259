// COMMAND runs without the capabilities that reach a network with no socket
// that the filter sees: CAP_NET_ADMIN makes a tun device, and a write()
// into it sends a packet; CAP_NET_RAW makes packet and raw sockets.
#pragma once

namespace zoq::seccomp {

// What the kernel refused to drop, and why; error 0 where nothing was.
struct CapabilityDrop {
  int error = 0;
  const char *what = "";
};

// Takes CAP_NET_ADMIN and CAP_NET_RAW out of the calling thread's bounding
// and ambient sets and its effective, permitted and inheritable ones.
// no_new_privs, which the filter sets, keeps an exec from giving them back.
CapabilityDrop drop_network_capabilities();

}  // namespace zoq::seccomp
