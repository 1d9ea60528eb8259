// The calls on IP sockets that the supervisor makes itself, on its copy of
// the caller's socket (the same open file), from the bytes that it decided
// on: once decided, nothing that another thread of the caller rewrites, in
// its memory or its descriptor table, changes where the call goes. A call
// that must wait for its socket waits among the answering thread's polled
// descriptors, so that nobody else waits for it.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/supervision.hpp"
#include "seccomp/decoding/decode.hpp"

namespace zoq::seccomp {

// Makes the call of request on socket, which it takes over, from memory,
// read_once's, and answers it:
// at once, or once the socket is ready, where the caller's socket blocks.
void perform(const Supervision &supervision, Caller &caller, const Memory &memory,
             const Request &request, int socket);

// Sets the option that chooses a route of request on socket, which it takes
// over, from the bytes in memory, and answers with the kernel's result:
// set under the route gate (route.hpp), it cannot fall between the deciding
// and the making of a send or connect.
void perform_option(const Supervision &supervision, const Caller &caller, const Memory &memory,
                    const Request &request, int socket);

// EPERM where the kernel refuses the user the option of request on a fresh
// socket like socket (Linux 7 keeps a routing header to privileged users), or
// 0: an option that the caller could not set anyway is no road out.
int option_not_permitted(const Memory &memory, const Request &request, int socket);

// Whether a call waits for socket (of the caller's, the supervisor's copy)
// in the list that the answering thread polls: the rest of a send that
// waits is made later, part by part, outside the route gate and unjudged.
// A call that waits where its answering thread makes it (wait_here) keeps
// the gate's call side all the while, and is not in the list.
bool call_waits_on(int socket);

// For a call that goes on to the kernel, on a socket of a local family: the
// error that the kernel gives where an address that the call names is of
// another family, or not there, or 0 (a Unix-domain stream's named send has
// already failed by its own rule). The kernel reads the descriptor
// again, and an address of the socket's own family means nothing to an IP
// socket put in its place.
int foreign_destination(const Memory &memory, const Request &request, int domain);

// The descriptors that the answering thread polls: own_count of its own,
// copied first, then two of each call that waits. count is set to all.
pollfd *watched_with_waiting(const pollfd *own, std::size_t own_count, std::size_t &count);

// After that poll, with what it gave past the thread's own: goes on with
// each waiting call whose socket is ready, and lets go of those whose
// caller has gone.
void resume_waiting(const Supervision &supervision, const pollfd *ready);

}  // namespace zoq::seccomp
