// The pidfd of the thread that made the last call, kept for its next call:
// a thread that calls again and again costs one pidfd, not one a call.
//
// A thread's pidfd names its thread ID's kernel object, which no other
// thread ever has: the ID goes to no other thread while that object has a
// thread, and once it has none, every call through the pidfd fails with
// ESRCH. So a pidfd kept for a thread ID is the caller's, of a
// notification of that ID, exactly where a call through it still reaches a
// thread; where it fails with ESRCH, the pidfd is of a thread that has
// gone, and the caller's is opened afresh.
//
// One pidfd is kept at most, for all answering threads: the supervisor's
// descriptors do not grow with the threads that the command starts.
#pragma once

#include <sys/types.h>

namespace zoq::seccomp {

// The kept pidfd where it was kept for tid, handed over to be kept again or
// closed by the caller; else -1. Nobody else uses it meanwhile.
int take_kept_pidfd(pid_t tid);

// Keeps pidfd, a pidfd of the thread tid (PIDFD_THREAD), for the next
// call; the one kept before is closed.
void keep_pidfd(pid_t tid, int pidfd);

}  // namespace zoq::seccomp
