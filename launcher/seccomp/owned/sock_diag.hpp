// One question to the kernel's socket diagnostics (NETLINK_SOCK_DIAG), and
// its answer, message by message.
#pragma once

#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstdint>

namespace zoq::seccomp {

// A question whose body is of type Body (inet_diag_req_v2, unix_diag_req),
// as one message: a dump of every socket that it names, or a lookup of one.
template <typename Body>
struct DiagQuestion {
  DiagQuestion(const Body &question, bool dump, std::uint32_t sequence) : body(question) {
    header.nlmsg_len = sizeof *this;
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    header.nlmsg_seq = sequence;
  }
  nlmsghdr header{};
  Body body;
};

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
