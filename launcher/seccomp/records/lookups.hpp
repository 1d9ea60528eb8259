// One name lookup, one notice: what each process's lookups were told.
#pragma once

#include "seccomp/answering/caller.hpp"

namespace zoq::seccomp {

struct Memory;
struct Request;

// Whether the call asks a name server for what the caller's process, since
// its exec, has already been refused with a notice: one lookup, one notice.
bool lookup_noticed_already(const Supervision &supervision, Caller &caller, const Memory &memory,
                            const Request &request, int domain);
// The process of process_pidfd runs another program (-1: some process,
// not known which).
void forget_lookups(int process_pidfd);

}  // namespace zoq::seccomp
