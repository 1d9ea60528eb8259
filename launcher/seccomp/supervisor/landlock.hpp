// Landlock, a second lock that the kernel holds on COMMAND by itself, where
// it has one: whatever a racing thread rewrites after the supervisor has
// decided, the kernel's own check still stands.
#pragma once

#include <cstddef>

#include "seccomp/owned/unix_peers.hpp"

namespace zoq::seccomp {

struct Locks {
  // No TCP connect of COMMAND's reaches anything (ABI 4); bind stays free.
  bool tcp_connect = false;
  // No UDP connect or send to an address of COMMAND's reaches anything
  // (ABI 10); a send on a socket that the supervisor connected stays free.
  bool udp_send = false;
  // COMMAND reaches only the abstract Unix sockets that its own processes
  // bound (ABI 6).
  bool abstract_unix = false;
  // COMMAND reaches only the socket files that its own processes bound, and
  // those in the folder of each path of allowed_unix (ABI 9).
  bool unix_paths = false;
  const AllowedUnix *allowed_unix = nullptr;
  std::size_t allowed_unix_count = 0;
};

// Restricts the calling thread, and all that it starts, by the locks that
// this kernel has; no_new_privs must be set. A kernel without Landlock, or
// with it disabled, has none, which is no error.
void lock_down(const Locks &locks);

}  // namespace zoq::seccomp
