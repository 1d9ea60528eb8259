// The answering of notifications: what the caller asks, read from its
// memory, decided by the socket it asks it of.
#include "seccomp/answering/notification.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/descriptor.hpp"
#include "seccomp/answering/kept_pidfd.hpp"
#include "seccomp/answering/perform.hpp"
#include "seccomp/answering/process_memory.hpp"
#include "seccomp/answering/snapshot.hpp"
#include "seccomp/answering/supervision.hpp"
#include "seccomp/decoding/decode.hpp"
#include "seccomp/decoding/policy.hpp"
#include "seccomp/owned/loopback.hpp"
#include "seccomp/owned/made_sockets.hpp"
#include "seccomp/owned/route.hpp"
#include "seccomp/owned/socket_option.hpp"
#include "seccomp/owned/unix_peers.hpp"
#include "seccomp/records/caller_process.hpp"
#include "seccomp/records/lookups.hpp"
#include "seccomp/records/notices.hpp"
#include "seccomp/records/report_writer.hpp"
#include "seccomp/supervisor/inbound.hpp"

namespace zoq::seccomp {

namespace {

bool is_send(Operation operation) {
  return operation == Operation::sendto || operation == Operation::sendmsg ||
         operation == Operation::sendmmsg;
}

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

// The protocol whose ports a socket's destination names: TCP (Multipath TCP
// begins as TCP, and its listener is a TCP socket of the same inode), UDP
// or UDP-Lite, or 0 for a raw socket, whose datagrams carry ports of their
// own that nobody here reads. This kernel has neither SCTP nor DCCP.
int port_protocol(int socket, int type) {
  int protocol = socket_option(socket, SO_PROTOCOL);
  if (type == SOCK_STREAM && (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP))
    return IPPROTO_TCP;
  bool datagram = type == SOCK_DGRAM && (protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE);
  return datagram ? protocol : 0;
}

// What to do with a call on a socket: by the socket's own family, not by
// the address that the caller wrote, which another of its threads may
// rewrite once it has been read.
Decision decide_on_socket(const Supervision &supervision, const Memory &memory,
                          const Request &request, int socket, int domain) {
  // A send to the socket's peer goes where its connect went, unless its
  // control messages name another device, which --own-loopback judges.
  if (is_send(request.operation) && request.destination == Destination::none &&
      (supervision.own_loopback == nullptr || !carries_control(memory, request)))
    return {Action::allow};
  // A TCP socket reads a send's address only with MSG_FASTOPEN, and sends
  // without it to its peer or fails with EPIPE.
  if (is_send(request.operation) && (request.send_flags & MSG_FASTOPEN) == 0 &&
      network_family(static_cast<std::uint64_t>(domain)) &&
      port_protocol(socket, socket_option(socket, SO_TYPE)) == IPPROTO_TCP)
    return {Action::allow};
  if (request.operation == Operation::connect)
    return connect_decision(static_cast<std::uint64_t>(domain), request.address_readable,
                            request.address, request.address_length);
  if (request.destination == Destination::unreadable &&
      !local_family(static_cast<unsigned>(domain)))
    return {Action::fail, EFAULT};
  return send_decision(static_cast<std::uint64_t>(domain));
}

// A destination of a call on a network socket, under --own-loopback.
struct OwnDestination {
  const Supervision &supervision;
  Caller &caller;
  int socket;
  std::uint64_t domain;
  int protocol;
};

// Where the kernel sends what goes to endpoint from the socket: the any
// addresses stand for the local host. false where the socket's own address
// cannot be had.
bool kernel_endpoint(const OwnDestination &call, Endpoint &endpoint) {
  if (!any_address(endpoint)) return true;
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  Endpoint source;
  if (getsockname(call.socket, reinterpret_cast<sockaddr *>(&own), &length) != 0 ||
      !endpoint_of(reinterpret_cast<const unsigned char *>(&own), length, call.domain, source))
    return false;
  endpoint = kernel_destination(endpoint, source);
  return true;
}

// Whether --allow names the destination, or it is loopback where the
// command's own sockets alone hold the port.
bool reaches_own(void *context, const unsigned char *address, std::int64_t length) {
  const auto &call = *static_cast<const OwnDestination *>(context);
  Endpoint endpoint;
  if (!endpoint_of(address, length, call.domain, endpoint) || !kernel_endpoint(call, endpoint))
    return false;
  switch (reach(endpoint, call.supervision.allowed, call.supervision.allowed_count)) {
    case Reach::allowed:
      return true;
    case Reach::refused:
      return false;
    case Reach::loopback:
      break;
  }
  // Another namespace's loopback is not the host's, and what the
  // launcher's socket diagnostics tell says nothing of it.
  OwnLoopback &own = *call.supervision.own_loopback;
  if (own.in_launchers_namespace(call.socket))
    return call.protocol != 0 && own.own_or_unheld(call.protocol, endpoint);
  ino_t thread =
      network_namespace_of(call.caller.pidfd(), call.caller.tid(), call.supervision.proc_is_ours);
  return own.in_namespace_of_its_own(call.socket, thread);
}

// Under --own-loopback, what --seccomp refuses on a network socket may yet
// go to the command's own loopback or to what --allow names. A datagram
// socket that goes somewhere may get its port from the kernel, and be
// answered.
Decision decide_own(const Supervision &supervision, Caller &caller, const Memory &memory,
                    const Request &request, int socket, int domain) {
  int type = socket_option(socket, SO_TYPE);
  OwnDestination call{supervision, caller, socket, static_cast<std::uint64_t>(domain),
                      port_protocol(socket, type)};
  bool connect = request.operation == Operation::connect;
  bool own = false;
  if (connect || request.operation == Operation::sendto)
    own = request.address_readable && reaches_own(&call, request.address, request.address_length);
  else
    own = each_destination(memory, request, reaches_own, &call);
  if (!own) return {Action::refuse};
  // Recorded before the route is probed, which may give the socket its port.
  if (call.protocol != 0 && call.protocol != IPPROTO_TCP)
    supervision.own_loopback->record(socket, call.protocol);
  return route_decision(memory, request, socket, domain, type);
}

// A Unix-domain socket is named by its bind: the kernel takes no listen on
// one unbound.
void record_unix_binding(const Supervision &supervision, int socket, const Request &request) {
  if (request.operation == Operation::bind) supervision.unix_peers->record(socket);
}

// bind and listen, under --own-loopback: the socket may come to hold a port
// of the command's own.
void record_binding(const Supervision &supervision, int socket, const Request &request) {
  int domain = socket_option(socket, SO_DOMAIN);
  int protocol = port_protocol(socket, socket_option(socket, SO_TYPE));
  if (network_family(static_cast<std::uint64_t>(domain)) && protocol != 0)
    supervision.own_loopback->record(socket, protocol);
  if (domain == AF_UNIX) record_unix_binding(supervision, socket, request);
}

// The socket takes the inbound filter before the kernel gives it an address
// to receive on; one that cannot be had, or cannot take it, is refused.
void answer_binding(const Supervision &supervision, Caller &caller, const Memory &memory,
                    const Request &request) {
  if (supervision.makes_sockets && request.operation == Operation::bind) let_go_of_closed();
  int taken = caller.take(request.socket);
  if (taken == -EPERM || taken == -ESRCH || taken == -EMFILE || taken == -ENFILE)
    return refuse_call(supervision, caller, {memory, request});
  if (taken < 0) return answer(supervision.listener, caller.id(), 0);  // the kernel's to fail
  Descriptor socket(taken);
  if (supervision.own_loopback != nullptr) record_binding(supervision, socket.get(), request);
  bool listening = request.operation == Operation::listen;
  if (supervision.inbound != nullptr && supervision.inbound->guard(socket.get(), listening) != 0)
    return refuse_call(supervision, caller, {memory, request, socket.release()});
  if (supervision.makes_sockets && listening) let_go_of_made(socket.get());
  socket.reset();  // before the answer, as every copy is
  answer(supervision.listener, caller.id(), 0);
}

// A connect to the Unix-domain socket bound to file, by the path that
// leads to it through the supervisor's own descriptor: no rename since the
// decision moves it elsewhere.
Request to_file(const Request &request, int file) {
  Request redirected = request;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int length = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", file);
  std::memcpy(redirected.address, &address, sizeof address);
  redirected.address_length =
      static_cast<std::int64_t>(offsetof(sockaddr_un, sun_path)) + length + 1;
  return redirected;
}

// A stream socket that the supervisor made, once it connects, by connect or
// by a Fast Open send: nothing that it does from then on needs the
// supervisor's copy, which would keep the connection open after COMMAND's
// close. Nor once its connect is refused: a stream socket is seldom
// connected again, and a connect on one that has no copy is refused.
void let_go_once_connecting(const Supervision &supervision, const Request &request, int socket) {
  const bool connects = request.operation == Operation::connect ||
                        (is_send(request.operation) && request.destination != Destination::none &&
                         (request.send_flags & MSG_FASTOPEN) != 0);
  if (!supervision.makes_sockets || !connects) return;
  int type = socket_option(socket, SO_TYPE);
  if (type == SOCK_STREAM || type == SOCK_SEQPACKET) let_go_of_made(socket);
}

// A send on a socket that the supervisor did not make, where it makes them:
// one to the socket's peer goes on to the kernel, as it needs no copy. Not
// with MSG_FASTOPEN, which connects where no lock on connect(2) looks, were
// another thread to put an IP socket on the descriptor's number meanwhile.
bool send_to_peer(const Supervision &supervision, const Memory &memory, const Request &request) {
  return supervision.makes_sockets && is_send(request.operation) &&
         request.destination == Destination::none && (request.send_flags & MSG_FASTOPEN) == 0 &&
         (supervision.own_loopback == nullptr || !carries_control(memory, request));
}

}  // namespace

void answer(int listener, std::uint64_t id, int error) {
  seccomp_notif_resp response{};
  response.id = id;
  response.error = -error;
  if (error == 0) response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  // Fails where the caller has died: nobody waits for the answer any more.
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

void answer_with(int listener, std::uint64_t id, long result, int error) {
  seccomp_notif_resp response{};
  response.id = id;
  response.val = result;
  response.error = -error;
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

namespace {

// Only a process's first thread has a pidfd of its thread group (others get
// EINVAL, or ENOENT from newer kernels); where none can be had, for
// whatever reason, nothing that was known is kept.
void answer_exec(const Supervision &supervision, Caller &caller, const seccomp_notif &call) {
  int group = static_cast<int>(syscall(SYS_pidfd_open, call.pid, 0));
  forget_environment(caller, group >= 0);
  forget_process(caller, group >= 0);
  forget_lookups(group);
  if (group >= 0) close(group);
  answer(supervision.listener, call.id, 0);
}

// A call on socket that decision refuses: with the notice, but once for
// one name lookup (each of its calls is a line of the report all the same),
// or silently.
void refuse_on_socket(const Supervision &supervision, Caller &caller, Refusal refusal,
                      Decision decision, int domain) {
  refusal.silently = decision.action == Action::refuse_silently;
  refusal.noticed = !refusal.silently && lookup_noticed_already(supervision, caller, refusal.memory,
                                                                refusal.request, domain);
  refuse_call(supervision, caller, refusal);
}

// setsockopt of an option that chooses a route, on socket of family domain.
void answer_option(const Supervision &supervision, Caller &caller, const Memory &memory,
                   const Request &request, Descriptor socket, int domain) {
  RouteGate gate(RouteGate::option);
  // A send that waits for room goes on later outside the gate, unjudged:
  // the option would take the rest of it out by its device. Refusing the
  // option meanwhile, rather than judging each part of the send again
  // (which would make the whole decision again, own loopback's too, from
  // the kept snapshot), leaves no window: a send starts waiting under the
  // gate's call side, so the option either finds it waiting, or was set
  // before the send was decided.
  if (!route_option_refused(socket.get(), domain) && !call_waits_on(socket.get()))
    return perform_option(supervision, caller, memory, request, socket.release());
  if (int error = option_not_permitted(memory, request, socket.get()); error != 0) {
    socket.reset();
    return answer(supervision.listener, caller.id(), error);
  }
  refuse_call(supervision, caller, {memory, request, socket.release()});
}

// socket(), as the filter decides it by the registers: i386's socketcall,
// whose arguments are in memory, and the families that the filter refuses.
void answer_socket(const Supervision &supervision, Caller &caller, const Memory &memory,
                   const Request &request, std::uint64_t id) {
  if (multipath_tcp(request.family, request.type, request.protocol))
    return answer(supervision.listener, id, ENOPROTOOPT);
  if (!socket_allowed(request.family, request.type))
    return refuse_call(supervision, caller, {memory, request});
  if (supervision.makes_sockets) return make_socket(supervision, caller, request);
  answer(supervision.listener, id, 0);
}

// What the filter refuses by itself where no report is written: io_uring,
// whose requests reach the network where no filter sees them, fails as
// where the kernel has none, and x32's network calls, whose structures no
// decoder here reads, with EACCES; neither with the notice, and neither
// goes on under --report-only. The socket that a call is on, where it can
// be had, tells the line its family and type.
void refuse_outright(const Supervision &supervision, Caller &caller, const Memory &memory,
                     const Request &request) {
  bool on_socket = request.operation == Operation::connect || is_send(request.operation) ||
                   request.operation == Operation::setsockopt;
  int socket = on_socket ? caller.take(request.socket) : -1;
  refuse_call(supervision, caller,
              {.memory = memory,
               .request = request,
               .socket = socket < 0 ? -1 : socket,
               .error = is_io_uring(request.operation) ? ENOSYS : EACCES});
}

// A call on a socket, decided by the supervisor's copy of it.
void answer_on_socket(const Supervision &supervision, Caller &caller, const Memory &memory,
                      const Request &request) {
  int listener = supervision.listener;
  int taken = caller.take(request.socket);
  if (taken == -EPERM && send_to_peer(supervision, memory, request))
    return answer(listener, caller.id(), 0);
  // Without its socket the call cannot be decided: a caller that has made
  // itself undumpable keeps its descriptors from an unprivileged supervisor,
  // the supervisor may have none left to take it with, and, where it makes
  // COMMAND's sockets, one that it did not make is not COMMAND's own.
  if (taken == -EPERM || taken == -ESRCH || taken == -EMFILE || taken == -ENFILE)
    return refuse_call(supervision, caller, {memory, request});
  if (taken < 0) return answer(listener, caller.id(), -taken);  // EBADF, as the kernel would say
  Descriptor socket(taken);
  int domain = socket_option(socket.get(), SO_DOMAIN);
  if (request.operation == Operation::setsockopt)
    return answer_option(supervision, caller, memory, request, std::move(socket), domain);
  RouteGate gate(RouteGate::call);
  Descriptor reached;
  Decision decision =
      domain < 0 ? Decision{Action::fail, -domain}
      : domain == AF_UNIX
          ? unix_decision(supervision, caller, socket.get(), memory, request, reached)
          : decide_on_socket(supervision, memory, request, socket.get(), domain);
  if (decision.action == Action::refuse && supervision.own_loopback != nullptr &&
      network_family(static_cast<std::uint64_t>(domain)))
    decision = decide_own(supervision, caller, memory, request, socket.get(), domain);
  // A datagram socket that its send gives a port receives from then on.
  bool performed =
      decision.action == Action::perform ||
      (decision.action == Action::allow && network_family(static_cast<std::uint64_t>(domain)));
  if (performed && is_send(request.operation) && request.destination != Destination::none &&
      supervision.inbound != nullptr && supervision.inbound->guard_send(socket.get()) != 0)
    decision.action = Action::refuse;
  let_go_once_connecting(supervision, request, socket.get());
  // The copy is closed before the answer, here and wherever it is handed
  // over: once its call returns, the caller's socket is its own alone.
  switch (decision.action) {
    case Action::allow:
      if (network_family(static_cast<std::uint64_t>(domain)))
        return perform(supervision, caller, memory, request, socket.release());
      decision.error = foreign_destination(memory, request, domain);
      socket.reset();
      return answer(listener, caller.id(), decision.error);
    case Action::refuse:
    case Action::refuse_silently:
      return refuse_on_socket(supervision, caller, {memory, request, socket.release()}, decision,
                              domain);
    case Action::fail:
      socket.reset();
      return answer(listener, caller.id(), decision.error);
    case Action::perform:
      if (reached.get() >= 0)
        return perform(supervision, caller, memory, to_file(request, reached.get()),
                       socket.release());
      return perform(supervision, caller, memory, request, socket.release());
  }
}

}  // namespace

void answer_call(const Supervision &supervision, const seccomp_notif &call) {
  const Memory memory = read_once(static_cast<pid_t>(call.pid));
  const Request request = read_request(memory, call.data);
  Caller caller(supervision, call);
  int listener = supervision.listener;

  // First: no path below may let one of them go on.
  if (request.x32 || is_io_uring(request.operation))
    return refuse_outright(supervision, caller, memory, request);
  if (request.operation == Operation::other) return answer(listener, call.id, 0);
  // Where the supervisor had no descriptor left to read through, the call
  // is not decided, and not failed as though its memory were unreadable.
  if (memory_out_of_reach()) return refuse_call(supervision, caller, {memory, request});
  if (!request.arguments_readable) return answer(listener, call.id, EFAULT);
  if (request.operation == Operation::exec) return answer_exec(supervision, caller, call);
  // Another namespace's loopback is someone else's: the filter sends only
  // the calls that may enter a network namespace.
  if (request.operation == Operation::setns)
    return refuse_call(supervision, caller, {memory, request});
  if (request.operation == Operation::socket)
    return answer_socket(supervision, caller, memory, request, call.id);
  if (request.operation == Operation::bind || request.operation == Operation::listen)
    return answer_binding(supervision, caller, memory, request);

  answer_on_socket(supervision, caller, memory, request);
}

bool receive(int listener, Notification &received) {
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &received.call()) == 0;
}

void answer_one(const Supervision &supervision) {
  Notification received;
  if (receive(supervision.listener, received)) answer_call(supervision, received.call());
}

}  // namespace zoq::seccomp
