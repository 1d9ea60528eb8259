/*
 * Opens a socket on loopback or a Unix-domain path and later tells whether anything arrived there.
 * The constructor binds it and records its address. For most kinds nothing runs in between: the
 * kernel queues connections or datagrams until reached or received drains them, so what one call
 * takes the next no longer sees. An HTTP listener instead has a thread that accepts and answers,
 * and shares only an atomic count with reached. The destructor stops that thread before it closes
 * the socket.
 */
#include "loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

namespace zoq::test {
namespace {

// Loopback delivers within the sender's own system call; the grace period
// only guards against a scheduler that is slow to run the softirq.
constexpr int grace_ms = 100;

// Gives -1 on any failure and leaves no descriptor open. SOCK_NONBLOCK is what ends the draining
// loops: once the queue is empty, accept4 fails instead of waiting.
int bound_socket(int family, int type, const sockaddr *address, socklen_t length) {
  int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, address, length) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The constructor binds to port 0, so the kernel picks the port and only getsockname can tell
  // which.
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  in_port_t port = address.ss_family == AF_INET6
                       ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&address)->sin_port;
  return std::to_string(ntohs(port));
}

}  // namespace

LoopbackListener::LoopbackListener(Kind kind) : kind_(kind) {
  switch (kind) {
    case Kind::tcp4:
    case Kind::http:
    case Kind::udp4: {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fd_ = bound_socket(AF_INET, kind == Kind::udp4 ? SOCK_DGRAM : SOCK_STREAM,
                         reinterpret_cast<sockaddr *>(&local), sizeof local);
      break;
    }
    case Kind::tcp6: {
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      local.sin6_addr = in6addr_loopback;
      fd_ = bound_socket(AF_INET6, SOCK_STREAM, reinterpret_cast<sockaddr *>(&local), sizeof local);
      break;
    }
    case Kind::unix_stream: {
      char pattern[] = "/tmp/zoq-nonetwork-test.XXXXXX";
      // On failure directory_ is still empty and fd_ still -1, so ready is false and the
      // destructor removes nothing.
      if (mkdtemp(pattern) == nullptr) return;
      directory_ = pattern;
      address_ = directory_ + "/socket";
      sockaddr_un local{};
      local.sun_family = AF_UNIX;
      // Copies at most one byte less than sun_path holds; the zeroed structure supplies the
      // terminator.
      address_.copy(local.sun_path, sizeof local.sun_path - 1);
      fd_ = bound_socket(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr *>(&local), sizeof local);
      return;
    }
  }
  if (fd_ >= 0) address_ = port_of(fd_);
  // The thread starts last, since serve uses fd_ and stop_ at once.
  if (kind == Kind::http && fd_ >= 0 && pipe2(stop_, O_CLOEXEC) == 0)
    responder_ = std::thread([this] { serve(); });
}

LoopbackListener::~LoopbackListener() {
  if (responder_.joinable()) {
    // Closing the write end makes poll report POLLHUP on the read end, which wakes serve wherever
    // it waits. The descriptors it polls are closed only after the join.
    close(stop_[1]);
    responder_.join();
    close(stop_[0]);
  }
  if (fd_ >= 0) close(fd_);
  if (!directory_.empty()) {
    unlink(address_.c_str());
    rmdir(directory_.c_str());
  }
}

// Waits for a connection or for the end; reads a request's head and answers
// it with no content.
void LoopbackListener::serve() {
  for (;;) {
    pollfd waiting[] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(waiting, 2, -1) < 0 || waiting[1].revents != 0) return;
    int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Counted before the read, so a client that connects and sends nothing has still reached the
    // listener.
    ++connections_;
    std::string request;
    // The head may come in pieces, so the end mark is sought in all that was read so far.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd reading[] = {{connection, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      char buffer[1024];
      ssize_t n = 0;
      if (poll(reading, 2, -1) < 0 || reading[1].revents != 0 ||
          (n = read(connection, buffer, sizeof buffer)) <= 0)
        break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    static constexpr char response[] =
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (write(connection, response, sizeof response - 1) < 0) {
      // the client has gone: it was reached all the same
    }
    close(connection);
  }
}

// Takes what arrived, so that the next question is about what comes after.
bool LoopbackListener::reached() const {
  // Reads and clears in one step, so a connection counted meanwhile is not lost.
  if (kind_ == Kind::http) return connections_.exchange(0) > 0;
  pollfd waiting{fd_, POLLIN, 0};
  if (poll(&waiting, 1, grace_ms) <= 0) return false;
  bool arrived = false;
  for (;;) {
    if (kind_ == Kind::udp4) {
      char datagram[64];
      // An empty datagram gives 0 and still counts as an arrival; a longer one is cut to 64 bytes,
      // as only its coming matters.
      if (recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT) < 0) return arrived;
    } else {
      int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return arrived;
      close(connection);
    }
    arrived = true;
  }
}

std::string LoopbackListener::received() const {
  std::string bytes;
  char buffer[256];
  if (kind_ == Kind::udp4) {
    pollfd waiting{fd_, POLLIN, 0};
    // The wait starts anew for each datagram, so this ends after 100 ms of silence.
    while (poll(&waiting, 1, grace_ms) > 0) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }
  for (int connection; (connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    pollfd reading{connection, POLLIN, 0};
    ssize_t n = 0;
    // Stops at the peer's end (0), an error, or 100 ms without data, so a client that stays
    // connected cannot hang the test.
    while (poll(&reading, 1, grace_ms) > 0 && (n = read(connection, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<std::size_t>(n));
    close(connection);
  }
  return bytes;
}

}  // namespace zoq::test
