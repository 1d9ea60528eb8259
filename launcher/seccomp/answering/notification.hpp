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

// A notification as the kernel gives it, in room for the fields that newer
// kernels add.
struct Notification {
  alignas(seccomp_notif) unsigned char bytes[notification_room] = {};
  seccomp_notif &call() { return *reinterpret_cast<seccomp_notif *>(bytes); }
};

// Receives one notification into received: false with errno where none
// comes (ENOENT: its caller has gone meanwhile, and at once, again and
// again, once no process is left under the filter; EINTR).
bool receive(int listener, Notification &received);
// Receives one notification and answers it, where the poll of the
// listener says that one waits.
void answer_one(const Supervision &supervision);
// Decides one notification's call, and answers it.
void answer_call(const Supervision &supervision, const seccomp_notif &call);

}  // namespace zoq::seccomp
