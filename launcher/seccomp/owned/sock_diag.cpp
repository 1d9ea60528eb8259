#include "seccomp/owned/sock_diag.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace zoq::seccomp {

bool ask_diagnostics(int socket, const nlmsghdr &request, DiagVisit visit, void *context) {
  if (send(socket, &request, request.nlmsg_len, 0) != static_cast<ssize_t>(request.nlmsg_len))
    return false;
  bool dump = (request.nlmsg_flags & NLM_F_DUMP) != 0;
  // A dump is read to its end, so that no part of it is taken for the next
  // answer; any other answer is one message.
  alignas(nlmsghdr) char buffer[32768];  // on the answering thread's stack
  for (;;) {
    ssize_t size = recv(socket, buffer, sizeof buffer, 0);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) return false;
    auto room = static_cast<unsigned>(size);
    for (const auto *header = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(header, room);
         header = NLMSG_NEXT(header, room)) {
      if (header->nlmsg_seq != request.nlmsg_seq) continue;  // of a question given up
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        errno = header->nlmsg_len >= NLMSG_LENGTH(sizeof *error) ? -error->error : EPROTO;
        return false;
      }
      visit(context, *header);
      if (!dump) return true;
    }
  }
}

}  // namespace zoq::seccomp
