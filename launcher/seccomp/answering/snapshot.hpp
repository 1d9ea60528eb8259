// The caller's memory, each byte as it was first read during one
// notification: the decision and the call made from it read the same bytes,
// whatever another thread of the caller writes meanwhile.
#pragma once

#include <sys/types.h>

#include "seccomp/decoding/decode.hpp"

namespace zoq::seccomp {

struct Snapshot;

// Begins the snapshot of a notification: what was read for the last one is
// forgotten.
Memory read_once(pid_t pid);
// Gives the calling thread a live snapshot of its own, for it alone to
// answer with: false where there is no memory for it.
bool own_snapshot();
// Frees it, as the thread ends.
void end_own_snapshot();
Snapshot *live_snapshot();

// A copy of what read_once's memory has read, for a call that outlives its
// notification; null where there is no memory for it. Reads of a copy give
// what it holds, and read afresh what it does not.
Snapshot *keep_snapshot();
Memory memory_of(Snapshot *snapshot);
// Frees a copy; the live snapshot stays.
void drop_snapshot(Snapshot *snapshot);

}  // namespace zoq::seccomp
