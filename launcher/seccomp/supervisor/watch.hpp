// The launcher's first thread while COMMAND runs: it answers the listener
// until calls come at once, resumes the calls that wait for their sockets,
// passes signals on and follows COMMAND's stops.
#pragma once

#include <sys/types.h>

#include "seccomp/answering/supervision.hpp"
#include "seccomp/supervisor/job_control.hpp"

namespace zoq::seccomp {

// Watches COMMAND (command: its pidfd) until it has ended, answering the
// listener meanwhile; returns its wait status.
int watch_command(const Supervision &supervision, int command, pid_t pid, int signals, Job &job);

}  // namespace zoq::seccomp
