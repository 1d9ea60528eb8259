#include "seccomp/answering/perform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/descriptor.hpp"
#include "seccomp/answering/notification.hpp"
#include "seccomp/answering/sending.hpp"
#include "seccomp/answering/snapshot.hpp"
#include "seccomp/decoding/message.hpp"
#include "seccomp/owned/socket_option.hpp"

namespace zoq::seccomp {
namespace {

bool writable_now(int socket) {
  pollfd watched{socket, POLLOUT, 0};
  return poll(&watched, 1, 0) > 0;
}

bool connected(int socket) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &size) == 0;
}

// What a blocking connect returns once its socket is writable.
int connect_result(int socket) {
  int error = socket_option(socket, SO_ERROR);
  if (error != 0) return error < 0 ? -error : error;
  return connected(socket) ? 0 : ECONNABORTED;
}

// A call that waits for its socket, and its caller's thread, to let it go
// when that has gone.
struct Waiting {
  std::uint64_t id;
  int socket;
  int pidfd;
  pid_t tid;
  bool sending;
  Send send;
  Snapshot *snapshot;  // the send's
};

// The calls that wait, which answering threads add to and the launcher's
// first thread polls: its poll array is its own, grown by it alone.
pthread_mutex_t waiting_lock = PTHREAD_MUTEX_INITIALIZER;
Waiting *waiting = nullptr;
std::size_t waiting_count = 0;
std::size_t waiting_room = 0;
std::size_t waiting_polled = 0;  // how many calls the last poll watched
constexpr std::size_t own_room = 4;
pollfd *polled = nullptr;
std::size_t polled_room = 0;

bool make_room() {
  if (waiting_count < waiting_room) return true;
  std::size_t room = waiting_room == 0 ? 16 : waiting_room * 2;
  auto *grown = static_cast<Waiting *>(std::realloc(waiting, room * sizeof(Waiting)));
  if (grown == nullptr) return false;
  waiting = grown;
  waiting_room = room;
  return true;
}

bool make_poll_room() {
  if (2 * waiting_count <= polled_room) return true;
  auto *grown =
      static_cast<pollfd *>(std::realloc(polled, (own_room + 2 * waiting_room) * sizeof(pollfd)));
  if (grown == nullptr) return false;
  polled = grown;
  polled_room = 2 * waiting_room;
  return true;
}

void let_go(Waiting &call) {
  close(call.socket);
  if (call.pidfd >= 0) close(call.pidfd);
  drop_snapshot(call.snapshot);
}

// The kernel raises SIGPIPE in the caller's thread where it is not told
// otherwise; a default one ends the process, as it would there.
bool raises_pipe_signal(const Waiting &call, const Result &result) {
  return call.sending && result.error == EPIPE && (call.send.flags & MSG_NOSIGNAL) == 0;
}

// The supervisor's copy is closed before the answer, so that the caller,
// not the supervisor, takes down a connection that it closes at once.
void finish(int listener, Waiting &call, const Result &result) {
  if (raises_pipe_signal(call, result) && call.pidfd >= 0)
    syscall(SYS_pidfd_send_signal, call.pidfd, SIGPIPE, nullptr, 0);
  let_go(call);
  answer_with(listener, call.id, result.value, result.error);
}

// Goes on with a call whose socket is ready: true where it is answered.
bool go_on_waiting(int listener, Waiting &call) {
  Result result{0, 0};
  if (!call.sending) {
    result.error = connect_result(call.socket);
  } else {
    Memory memory = memory_of(call.snapshot);
    if (!go_on(call.socket, memory, call.tid, call.send, result)) return false;
  }
  finish(listener, call, result);
  return true;
}

bool still_waits(int listener, const Waiting &call) {
  std::uint64_t id = call.id;
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// After a poll of its socket and its caller (ready): true where the call is
// answered, or its caller has gone.
bool resumed(int listener, Waiting &call, const pollfd *ready) {
  if (ready[1].revents != 0 || (ready[0].revents != 0 && !still_waits(listener, call))) {
    let_go(call);
    return true;
  }
  return ready[0].revents != 0 && go_on_waiting(listener, call);
}

// Where nothing can be kept for later, the answering thread waits itself.
void wait_here(int listener, Waiting &call) {
  for (;;) {
    pollfd watched[] = {{call.socket, POLLOUT, 0}, {call.pidfd, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
    if (watched[1].revents != 0 || !still_waits(listener, call)) break;
    if (watched[0].revents != 0 && go_on_waiting(listener, call)) return;
  }
  let_go(call);
}

void wait_for_socket(const Supervision &supervision, Caller &caller, int socket, const Send *send) {
  Waiting call{caller.id(),  socket,          caller.release_pidfd(),
               caller.tid(), send != nullptr, send != nullptr ? *send : Send{},
               nullptr};
  if (send != nullptr) call.snapshot = keep_snapshot();
  if (send != nullptr && call.snapshot == nullptr) {
    call.snapshot = live_snapshot();  // as it stays until the next notification
    return wait_here(supervision.listener, call);
  }
  pthread_mutex_lock(&waiting_lock);
  bool kept = make_room();
  if (kept) waiting[waiting_count++] = call;
  pthread_mutex_unlock(&waiting_lock);
  if (!kept) return wait_here(supervision.listener, call);
  std::uint64_t one = 1;
  if (supervision.waiting_added >= 0 && write(supervision.waiting_added, &one, sizeof one) < 0) {
    // the counter is full: the poll is woken already
  }
}

void perform_connect(const Supervision &supervision, Caller &caller, const Request &request,
                     int socket) {
  // A connect has no flag of its own not to block: the open file, which the
  // caller shares, does not block for the moment of the call. The caller
  // is in the call meanwhile; its other threads may see it.
  int flags = fcntl(socket, F_GETFL);
  bool blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
  if (blocking) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  int error = connect(socket, reinterpret_cast<const sockaddr *>(request.address),
                      static_cast<socklen_t>(request.address_length)) == 0
                  ? 0
                  : errno;
  if (blocking) fcntl(socket, F_SETFL, flags);
  // On loopback the connection is mostly made by the time connect returns.
  if (blocking && (error == EINPROGRESS || error == EALREADY)) {
    if (connected(socket))
      error = 0;
    else if (!writable_now(socket))
      return wait_for_socket(supervision, caller, socket, nullptr);
    else
      error = connect_result(socket);
  }
  close(socket);
  answer_with(supervision.listener, caller.id(), 0, error);
}

// The family of a destination that a call on a local socket names, which
// must be the socket's own.
struct OwnFamily {
  int domain;
  int error;
};

int family_error(const unsigned char *address, std::int64_t length, int domain) {
  sa_family_t family = AF_UNSPEC;
  if (length < static_cast<std::int64_t>(sizeof family)) return EINVAL;
  std::memcpy(&family, address, sizeof family);
  return family == domain ? 0 : EINVAL;
}

bool of_own_family(void *context, const unsigned char *address, std::int64_t length) {
  auto &check = *static_cast<OwnFamily *>(context);
  check.error = family_error(address, length, check.domain);
  return check.error == 0;
}

// As the kernel copies an address: a length it cannot take, then bytes it
// cannot read.
int copy_error(const Request &request) {
  if (request.address_length < 0 ||
      request.address_length > static_cast<std::int64_t>(max_address_size))
    return EINVAL;
  return request.address_readable ? 0 : EFAULT;
}

// A send's flags: sendmsg's third argument, the others' fourth.
int send_flags(const Request &request) {
  return as_int(request.arguments[request.operation == Operation::sendmsg ? 2 : 3]);
}

}  // namespace

namespace {

// As many bytes as any of the options that choose a route takes, and more:
// a longer device name is cut short by the kernel too.
struct OptionValue {
  unsigned char bytes[65536];
  socklen_t size;
};

// setsockopt's error on socket with the caller's bytes, or 0.
int set_option(int socket, const Memory &memory, const Request &request, OptionValue &value) {
  value.size = static_cast<socklen_t>(
      std::min<std::uint64_t>(request.arguments[4] & 0xffffffffU, sizeof value.bytes));
  if (!memory.read(memory.context, request.arguments[3], value.bytes, value.size)) return EFAULT;
  return setsockopt(socket, as_int(request.arguments[1]), as_int(request.arguments[2]), value.bytes,
                    value.size) != 0
             ? errno
             : 0;
}

}  // namespace

void perform_option(const Supervision &supervision, const Caller &caller, const Memory &memory,
                    const Request &request, int socket) {
  OptionValue value;
  int error = set_option(socket, memory, request, value);
  close(socket);
  answer_with(supervision.listener, caller.id(), 0, error);
}

int option_not_permitted(const Memory &memory, const Request &request, int socket) {
  const Descriptor scratch(::socket(socket_option(socket, SO_DOMAIN),
                                    socket_option(socket, SO_TYPE) | SOCK_CLOEXEC,
                                    socket_option(socket, SO_PROTOCOL)));
  if (scratch.get() < 0) return 0;
  OptionValue value;
  return set_option(scratch.get(), memory, request, value) == EPERM ? EPERM : 0;
}

void perform(const Supervision &supervision, Caller &caller, const Memory &memory,
             const Request &request, int socket) {
  if (request.operation == Operation::connect)
    return perform_connect(supervision, caller, request, socket);
  Send send{.operation = request.operation,
            .abi = request.abi,
            .arguments = {},
            .flags = 0,
            .blocking = false,
            .asked = false,
            .stream = false,
            .messages = 1};
  std::copy(std::begin(request.arguments), std::end(request.arguments), std::begin(send.arguments));
  const std::uint64_t *a = request.arguments;
  send.flags = send_flags(request);
  // Whether the open file blocks is asked only where the socket is full.
  send.blocking = (send.flags & MSG_DONTWAIT) == 0;
  send.stream = socket_option(socket, SO_TYPE) == SOCK_STREAM;
  // sendmmsg sends at most UIO_MAXIOV messages of one call.
  if (request.operation == Operation::sendmmsg)
    send.messages = std::min<std::uint64_t>(a[2] & 0xffffffffU, max_iovecs);
  Result result{0, 0};
  if (!go_on(socket, memory, caller.tid(), send, result))
    return wait_for_socket(supervision, caller, socket, &send);
  Waiting call{caller.id(), socket, -1, caller.tid(), true, send, live_snapshot()};
  // Only a SIGPIPE needs the caller's pidfd, which is kept otherwise.
  if (raises_pipe_signal(call, result)) call.pidfd = caller.release_pidfd();
  finish(supervision.listener, call, result);
}

pollfd *watched_with_waiting(const pollfd *own, std::size_t own_count, std::size_t &count) {
  static pollfd own_only[own_room];
  pthread_mutex_lock(&waiting_lock);
  waiting_polled = make_poll_room() ? waiting_count : 0;
  pollfd *into = polled != nullptr ? polled : own_only;
  std::copy(own, own + std::min(own_count, own_room), into);
  count = std::min(own_count, own_room);
  for (std::size_t i = 0; i < waiting_polled; ++i) {
    into[count++] = {waiting[i].socket, POLLOUT, 0};
    into[count++] = {waiting[i].pidfd, POLLIN, 0};
  }
  pthread_mutex_unlock(&waiting_lock);
  return into;
}

// Calls added since the poll come after those it watched, and wait on.
void resume_waiting(const Supervision &supervision, const pollfd *ready) {
  pthread_mutex_lock(&waiting_lock);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < waiting_count; ++i)
    if (i >= waiting_polled || !resumed(supervision.listener, waiting[i], ready + 2 * i))
      waiting[kept++] = waiting[i];
  waiting_count = kept;
  waiting_polled = 0;
  pthread_mutex_unlock(&waiting_lock);
}

// The socket itself, not the open file, holds the option: so its inode
// tells, whatever descriptor or open file the caller reaches it by.
bool call_waits_on(int socket) {
  struct stat option_socket {};
  if (fstat(socket, &option_socket) != 0) return true;
  pthread_mutex_lock(&waiting_lock);
  bool found = false;
  for (std::size_t i = 0; i < waiting_count && !found; ++i) {
    struct stat waiting_socket {};
    found = fstat(waiting[i].socket, &waiting_socket) == 0 &&
            waiting_socket.st_dev == option_socket.st_dev &&
            waiting_socket.st_ino == option_socket.st_ino;
  }
  pthread_mutex_unlock(&waiting_lock);
  return found;
}

// AF_UNSPEC dissolves a connect's association, on any socket.
int foreign_destination(const Memory &memory, const Request &request, int domain) {
  if (request.operation == Operation::connect) {
    if (int error = copy_error(request)) return error;
    if (request.address_length < 2) return EINVAL;
    sa_family_t family = AF_UNSPEC;
    std::memcpy(&family, request.address, sizeof family);
    return family == AF_UNSPEC ? 0 : family_error(request.address, request.address_length, domain);
  }
  // Fast Open means nothing on a local socket; on an IP socket put in its
  // place it would connect where no lock on connect(2) looks.
  if ((send_flags(request) & MSG_FASTOPEN) != 0) return EOPNOTSUPP;
  if (request.destination == Destination::none) return 0;
  OwnFamily check{domain, EFAULT};
  int error = 0;
  if (request.operation == Operation::sendto) {
    error = copy_error(request);
    if (error == 0) error = family_error(request.address, request.address_length, domain);
  } else if (!each_destination(memory, request, of_own_family, &check)) {
    error = check.error;
  }
  return error;
}

}  // namespace zoq::seccomp
