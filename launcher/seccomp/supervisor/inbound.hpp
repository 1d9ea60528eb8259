// What reaches the command's IP sockets from outside the machine: nothing.
// The supervisor puts a classic socket filter on each socket that binds,
// listens or first sends to a destination, on its copy of it (the same open
// file), that takes only what arrived on the loopback device, and what comes
// from the sources that --allow names, and locks it, so that the command can
// neither detach nor replace it.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>

#include "seccomp/decoding/destinations.hpp"

namespace zoq::seccomp {

class Inbound {
 public:
  // allowed: the ranges of --allow, whose sources are taken too, as many
  // as the kernel's limit of a program leaves room for.
  Inbound(const AllowedRange *allowed, std::size_t count);

  // socket, a copy of one of the command's descriptors, is about to bind,
  // listen (listening) or send from a port that it does not hold yet: 0
  // where it is no IP socket, one of another network namespace than the
  // launcher's (the command's own, whose traffic is not the host's), or now
  // holds the locked filter; EACCES where it cannot be made to hold it: a
  // filter that the command locked itself, or a Multipath TCP socket (which
  // takes no filter) that would listen beyond loopback.
  [[nodiscard]] int guard(int socket, bool listening) const;
  // socket is about to send to a destination: as guard, where it is a
  // datagram socket that holds no port yet, which the send gives it on the
  // any address, or a raw one.
  [[nodiscard]] int guard_send(int socket) const;

 private:
  static constexpr std::size_t capacity = 1024;
  struct Program {
    sock_filter code[capacity];
    unsigned short length = 0;
  };
  // A source port is read where a TCP, UDP or UDP-Lite socket's filter
  // finds it; other sockets take only the ranges without a port.
  Program with_ports_;
  Program without_ports_;
  std::uint64_t cookie_ = 0;  // of the launcher's network namespace, or 0
};

}  // namespace zoq::seccomp
