// What COMMAND is handed of the descriptors that the launcher inherited: no
// io_uring instance, and no IP socket that goes where the mode refuses by a
// call that no filter sees.
#pragma once

#include <cstddef>

#include "seccomp/supervisor/supervisor.hpp"

namespace zoq::seccomp {

// The inherited sockets, by number, as the one reading of the descriptors
// found them; whole is false where the list could not be had, and then
// replace_inherited_sockets looks at every descriptor again.
struct InheritedSockets {
  InheritedSockets() = default;
  ~InheritedSockets();
  InheritedSockets(const InheritedSockets &) = delete;
  InheritedSockets &operator=(const InheritedSockets &) = delete;

  int *fds = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;
  bool whole = true;
};

// Closes each inherited io_uring instance, with a warning (none where
// silent): its requests reach the network in the kernel. Lists the
// inherited sockets in sockets as it goes.
void close_inherited_rings(const SupervisorRules &rules, const char *mode,
                           InheritedSockets &sockets);

// Each inherited IP socket of the launcher's network namespace whose sends
// need no call that the filter sees (write, send without an address) and
// go where the mode refuses, is named in a warning (none where silent) and
// replaced, on its number, by a socket that is shut down; under
// --report-only it is named, and kept. sockets: as close_inherited_rings
// listed them.
void replace_inherited_sockets(const SupervisorRules &rules, const char *mode,
                               const InheritedSockets &sockets);

}  // namespace zoq::seccomp
