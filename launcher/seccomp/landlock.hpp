// Landlock, a second lock that the kernel holds on COMMAND by itself, where
// it has one: whatever a racing thread rewrites after the supervisor has
// decided, the kernel's own check still stands.
#pragma once

namespace zoq::seccomp {

struct Locks {
  // No TCP connect of COMMAND's reaches anything (ABI 4); bind stays free.
  bool tcp_connect = false;
  // COMMAND reaches only the abstract Unix sockets that its own processes
  // bound (ABI 6).
  bool abstract_unix = false;
};

// Restricts the calling thread, and all that it starts, by the locks that
// this kernel has; no_new_privs must be set. A kernel without Landlock, or
// with it disabled, has none, which is no error.
void lock_down(Locks locks);

}  // namespace zoq::seccomp
