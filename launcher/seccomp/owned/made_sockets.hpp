// COMMAND's sockets, where the supervisor may not take copies of its
// descriptors (a container's seccomp profile keeps pidfd_getfd to
// CAP_SYS_PTRACE): it makes each socket itself, places it in the caller
// with SECCOMP_IOCTL_NOTIF_ADDFD, and keeps a copy, found again by the
// socket's inode, which dup2 and SCM_RIGHTS carry along. A socket that it
// did not make has no copy, and is not COMMAND's own.
#pragma once

#include <sys/types.h>

namespace zoq::seccomp {

class Caller;
struct Request;
struct Supervision;

// Makes the socket that request asks for, and answers the call with its
// number in the caller; a caller in a network namespace of another than
// the launcher's makes its own, and the supervisor keeps no copy of it.
void make_socket(const Supervision &supervision, Caller &caller, const Request &request);

// A copy of the socket that thread tid holds as descriptor fd: -EPERM where
// the supervisor made no such socket, -EBADF where fd is none of the
// thread's open descriptors.
int made_socket_copy(pid_t tid, int fd);

// A stream socket that is connected or listens needs no decision any more
// that a copy would serve; the copy is let go of, so that COMMAND's close
// ends it. socket is one of its copies.
void let_go_of_made(int socket);

// Lets go of the copies of sockets that no process of COMMAND holds any
// more: a datagram socket keeps its port until then. Before a bind, which
// may ask for a port that one of them holds.
void let_go_of_closed();

}  // namespace zoq::seccomp
