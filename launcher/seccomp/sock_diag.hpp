// One question to the kernel's socket diagnostics (NETLINK_SOCK_DIAG), and
// its answer, message by message.
#pragma once

#include <linux/netlink.h>

namespace zoq::seccomp {

// Sends request (its nlmsg_len bytes, its nlmsg_seq the question's) on
// socket, and hands each message of the answer to visit: one, or a dump's
// until its end. False, with errno, where the kernel did not answer whole.
using DiagVisit = void (*)(void *context, const nlmsghdr &message);
bool ask_diagnostics(int socket, const nlmsghdr &request, DiagVisit visit, void *context);

// The same, with any callable.
template <typename Visit>
bool ask_diagnostics(int socket, const nlmsghdr &request, Visit &visit) {
  return ask_diagnostics(
      socket, request,
      [](void *context, const nlmsghdr &message) { (*static_cast<Visit *>(context))(message); },
      &visit);
}

}  // namespace zoq::seccomp
