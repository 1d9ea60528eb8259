// What COMMAND is handed of the descriptors that the launcher inherited: no
// io_uring instance, and no IP socket that goes where the mode refuses by a
// call that no filter sees.
#pragma once

#include "seccomp/supervisor/supervisor.hpp"

namespace zoq::seccomp {

// Closes each inherited io_uring instance, with a warning (none where
// silent): its requests reach the network in the kernel.
void close_inherited_rings(const SupervisorRules &rules, const char *mode);

// Each inherited IP socket of the launcher's network namespace whose sends
// need no call that the filter sees (write, send without an address) and
// go where the mode refuses, is named in a warning (none where silent) and
// replaced, on its number, by a socket that is shut down; under
// --report-only it is named, and kept.
void replace_inherited_sockets(const SupervisorRules &rules, const char *mode);

}  // namespace zoq::seccomp
