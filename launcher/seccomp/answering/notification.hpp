// The answering of one notification: its call decided, and the answer
// given to the listener.
#pragma once

#include <linux/seccomp.h>

#include <cstdint>

#include "seccomp/answering/supervision.hpp"

namespace zoq::seccomp {

// Lets the call go on (error 0), or fails it with error.
void answer(int listener, std::uint64_t id, int error);
// Answers the call with its result, as made by the supervisor.
void answer_with(int listener, std::uint64_t id, long result, int error);

// Receives one notification and answers it, where the poll of the
// listener says that one waits.
void answer_one(const Supervision &supervision);
// Decides one notification's call, and answers it.
void answer_call(const Supervision &supervision, const seccomp_notif &call);

}  // namespace zoq::seccomp
