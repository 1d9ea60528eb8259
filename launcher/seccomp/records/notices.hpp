// The notices that refused callers get on their standard error.
#pragma once

#include "seccomp/answering/caller.hpp"

namespace zoq::seccomp {

// Fails the call with EACCES, after the notice on the caller's standard
// error unless it is silenced, however many notices wait meanwhile.
void refuse(const Supervision &supervision, Caller &caller);

// The supervisor's soft limit of descriptors becomes its hard one, of which
// the notices that wait take a share, and deciding keeps a reserve.
void raise_descriptor_limit();

// The caller execs: what was known of its environment is not its any more.
// first_thread: the caller is its process's first thread.
void forget_environment(Caller &caller, bool first_thread);

}  // namespace zoq::seccomp
