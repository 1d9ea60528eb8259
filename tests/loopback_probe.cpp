// A test program that starts servers of its own on loopback and talks to
// them, as test suites do. Each argument is one action, done in order; each
// writes one line to descriptor 3 with how it went.
//
//   serve:PROTOCOL:WHERE:PORT:ADDRESS   an echo server, tcp, tcp-shared
//       (SO_REUSEPORT) or udp, bound to ADDRESS and PORT (0: the kernel's
//       choice; unbound: not bound at all, so that listen takes a port on
//       every address of ADDRESS's family), run by a thread (here), a child
//       (child) or a daemon that double-forks away (daemon); it ends when
//       this program does
//   ask:WAY:PORT:ADDRESS   sends "ping" to ADDRESS at PORT ("-": the last
//       server's) and waits for the echo: by tcp, or over udp by connect,
//       sendto, sendmsg or sendmmsg (udp-connect, udp-sendto, ...); or
//       only connects, and closes (tcp-connect)
//       A server of PROTOCOL unix (stream) or unix-dgram is bound to the
//       path or abstract name (after "@") ADDRESS, whatever PORT says.
//   ask:unix-WAY:-:ADDRESS   sends "ping" to the Unix-domain path or
//       abstract name ADDRESS without waiting for an echo: by stream
//       connect (unix-connect), or over datagrams by connect (unix-dgram),
//       sendto, sendmsg or sendmmsg (unix-sendto, ...)
//   ask:unix-inet-WAY:PORT:ADDRESS   the same from a Unix-domain socket to
//       the IP ADDRESS and PORT, which the kernel refuses: by stream connect
//       (unix-inet-connect) or datagram sendto (unix-inet-sendto); and
//       ask:unix-stream-sendto:-:ADDRESS names a Unix-domain destination
//       on an unconnected stream socket
//   race-dup2:PORT:TRIES   sends "ping" to 127.0.0.1:PORT TRIES times from a
//       descriptor that another thread keeps turning from a Unix-domain
//       datagram socket into a UDP one and back
//   bind-fd:FD:ADDRESS   binds the inherited Unix-domain socket FD to the
//       path or abstract name ADDRESS
//   chdir:DIRECTORY
//   port      the last server's port
//   close     ends the servers of children, which closes their sockets
//   wait:FIFO waits until FIFO is opened for writing
//   namespace  goes on in user and network namespaces of its own, with its
//       loopback up
//   report:TEXT

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "isolation.hpp"

namespace {

constexpr int report_fd = 3;
constexpr char ping[] = "ping";
constexpr int unbound = -1;  // a port that serve binds to nothing

int last_port = 0;
std::vector<pid_t> child_servers;
int stop_pipe[2] = {-1, -1};  // servers end when its write end closes with this program

void report(const std::string &line) { dprintf(report_fd, "%s\n", line.c_str()); }

std::string failure(const char *what) {
  const char *name = strerrorname_np(errno);
  return std::string(what) + " -1 " + (name != nullptr ? name : "?");
}

// A socket address for ADDRESS, numeric, at port.
socklen_t address_of(const std::string &text, int port, sockaddr_storage &address) {
  address = {};
  if (text.find(':') == std::string::npos) {
    auto &in = reinterpret_cast<sockaddr_in &>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, text.c_str(), &in.sin_addr);
    return sizeof in;
  }
  auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
  return sizeof in6;
}

// A Unix-domain address: a path, or an abstract name after "@".
socklen_t unix_address_of(const std::string &text, sockaddr_storage &address) {
  address = {};
  auto &un = reinterpret_cast<sockaddr_un &>(address);
  un.sun_family = AF_UNIX;
  std::size_t size = std::min(text.size(), sizeof un.sun_path - 1);
  std::memcpy(un.sun_path, text.data(), size);
  bool abstract = text.starts_with('@');
  if (abstract) un.sun_path[0] = '\0';
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (abstract ? 0 : 1));
}

// A Unix-domain server's is 1: it has no port.
int bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  if (address.ss_family == AF_UNIX) return 1;
  return ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);  // the same place in both
}

// Echoes until this program has ended.
void echo(int fd, bool tcp) {
  pollfd watched[] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
  while (poll(watched, 2, -1) >= 0 && watched[1].revents == 0) {
    char buffer[64];
    if (!tcp) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      ssize_t n =
          recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&peer), &length);
      if (n > 0)
        sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr *>(&peer),
               length);
      continue;
    }
    int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ssize_t n = read(connection, buffer, sizeof buffer);
    if (n > 0 && write(connection, buffer, static_cast<std::size_t>(n)) != n) {
      // the client is gone: it says so itself
    }
    close(connection);
  }
}

// Binds fd to address, unless port is unbound.
bool take_port(int fd, int port, const sockaddr_storage &address, socklen_t length) {
  return port == unbound || bind(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
}

// Binds and serves, in a child or in a daemon that its child leaves behind,
// and tells the port, or -errno, through report.
[[noreturn]] void serve_in_child(int fd, bool tcp, bool daemon, int port,
                                 const sockaddr_storage &address, socklen_t length, int report) {
  close(stop_pipe[1]);
  if (daemon && (setsid() < 0 || fork() != 0)) _exit(0);
  int served = -1;
  if (take_port(fd, port, address, length) && (!tcp || listen(fd, 16) == 0))
    served = bound_port(fd);
  else
    served = -errno;
  if (write(report, &served, sizeof served) != sizeof served) _exit(1);
  if (served > 0) echo(fd, tcp);
  _exit(0);
}

// serve:PROTOCOL:WHERE:PORT:ADDRESS
std::string serve(const std::string &protocol, const std::string &where, int port,
                  const std::string &address_text) {
  bool tcp = protocol != "udp" && protocol != "unix-dgram";
  sockaddr_storage address{};
  socklen_t length = protocol.starts_with("unix") ? unix_address_of(address_text, address)
                                                  : address_of(address_text, port, address);
  int fd = socket(address.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (protocol == "tcp-shared") setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (where == "here") {
    if (!take_port(fd, port, address, length)) return failure("serve");
    if (tcp && listen(fd, 16) != 0) return failure("serve");
    last_port = bound_port(fd);
    std::thread(echo, fd, tcp).detach();
    return "serve 0";
  }
  int port_pipe[2];
  if (pipe2(port_pipe, O_CLOEXEC) != 0) return failure("serve");
  pid_t child = fork();
  if (child == 0) serve_in_child(fd, tcp, where == "daemon", port, address, length, port_pipe[1]);
  close(port_pipe[1]);
  close(fd);
  if (where == "daemon")
    waitpid(child, nullptr, 0);  // the daemon is its child's
  else
    child_servers.push_back(child);
  int served = 0;
  if (read(port_pipe[0], &served, sizeof served) != sizeof served) served = -EPIPE;
  close(port_pipe[0]);
  if (served < 0) {
    errno = -served;
    return failure("serve");
  }
  last_port = served;
  return "serve 0";
}

// Sends "ping" to name: by connect and send, sendto, sendmsg or sendmmsg.
bool send_ping(int fd, const std::string &how, sockaddr *name, socklen_t length) {
  iovec data{const_cast<char *>(ping), 4};
  msghdr message{};
  message.msg_name = name;
  message.msg_namelen = length;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  mmsghdr messages[1] = {{message, 0}};
  if (how == "connect") return connect(fd, name, length) == 0 && send(fd, ping, 4, 0) == 4;
  if (how == "sendto") return sendto(fd, ping, 4, 0, name, length) == 4;
  if (how == "sendmsg") return sendmsg(fd, &message, 0) == 4;
  return how == "sendmmsg" && sendmmsg(fd, messages, 1, 0) == 1;
}

// ask:WAY:PORT:ADDRESS
std::string ask(const std::string &way, int port, const std::string &address_text) {
  sockaddr_storage address{};
  socklen_t length = address_of(address_text, port, address);
  bool tcp = way == "tcp" || way == "tcp-connect";
  int fd = socket(address.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  timeval patience{10, 0};  // a lost echo fails the test rather than hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  auto *name = reinterpret_cast<sockaddr *>(&address);
  if (way == "tcp-connect")
    return connect(fd, name, length) == 0 && close(fd) == 0 ? "ask 0" : failure("ask");
  if (!send_ping(fd, tcp ? "connect" : way.substr(4), name, length)) return failure("ask");
  char buffer[8] = {};
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) return failure("ask");
  close(fd);
  return n == 4 && std::memcmp(buffer, ping, 4) == 0 ? "ask 0" : "ask garbled";
}

// ask:unix-WAY:PORT:ADDRESS
std::string ask_unix(const std::string &way, int port, const std::string &address_text) {
  sockaddr_storage address{};
  bool inet = way.starts_with("unix-inet-");
  socklen_t length =
      inet ? address_of(address_text, port, address) : unix_address_of(address_text, address);
  bool stream = way == "unix-connect" || way == "unix-inet-connect" || way == "unix-stream-sendto";
  if (inet || way == "unix-stream-sendto") {
    int fd = socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    auto *name = reinterpret_cast<sockaddr *>(&address);
    bool sent = way == "unix-inet-connect" ? connect(fd, name, length) == 0
                                           : sendto(fd, ping, 4, 0, name, length) == 4;
    std::string result = sent ? "ask 0" : failure("ask");
    close(fd);
    return result;
  }
  int fd = socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  auto *name = reinterpret_cast<sockaddr *>(&address);
  bool sent = stream ? connect(fd, name, length) == 0
                     : send_ping(fd, way == "unix-dgram" ? "connect" : way.substr(5), name, length);
  std::string result = sent ? "ask 0" : failure("ask");
  close(fd);
  return result;
}

// race-dup2:PORT:TRIES
std::string race_dup2(int port, int tries) {
  int unix_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int udp_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int shared = dup(unix_socket);
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    while (!done) {
      dup2(udp_socket, shared);
      dup2(unix_socket, shared);
    }
  });
  sockaddr_storage address{};
  socklen_t length = address_of("127.0.0.1", port, address);
  for (int i = 0; i < tries; ++i)
    sendto(shared, ping, 4, 0, reinterpret_cast<sockaddr *>(&address), length);
  done = true;
  flipper.join();
  return "race-dup2 0";
}

// bind-fd:FD:ADDRESS
std::string bind_fd(int fd, const std::string &address_text) {
  sockaddr_storage address{};
  socklen_t length = unix_address_of(address_text, address);
  return bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 ? "bind-fd 0"
                                                                       : failure("bind-fd");
}

std::string enter_namespaces() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  bool entered = unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && zoq::test::map_own_user(uid, gid) &&
                 zoq::test::bring_up_loopback();
  return entered ? "namespace 0" : failure("namespace");
}

std::vector<std::string> fields(const std::string &action, std::size_t count) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (parts.size() + 1 < count) {
    std::size_t colon = action.find(':', at);
    if (colon == std::string::npos) break;
    parts.push_back(action.substr(at, colon - at));
    at = colon + 1;
  }
  parts.push_back(action.substr(at));
  return parts;
}

int port_of(const std::string &text) {
  if (text == "unbound") return unbound;
  return text == "-" ? last_port : std::stoi(text);
}

// The actions on Unix-domain sockets, and chdir; false where action is
// none of them.
bool act_unix(const std::string &name, const std::string &action, std::string &result) {
  std::vector<std::string> f = fields(action, name == "ask" ? 4 : 3);
  if (name == "ask" && f.size() == 4 && f[1].starts_with("unix"))
    result = ask_unix(f[1], port_of(f[2]), f[3]);
  else if (name == "bind-fd" && f.size() == 3)
    result = bind_fd(std::stoi(f[1]), f[2]);
  else if (name == "race-dup2" && f.size() == 3)
    result = race_dup2(std::stoi(f[1]), std::stoi(f[2]));
  else if (name == "chdir")
    result = chdir(fields(action, 2).back().c_str()) == 0 ? "chdir 0" : failure("chdir");
  else
    return false;
  return true;
}

std::string act(const std::string &action) {
  const std::string name = action.substr(0, action.find(':'));
  if (std::string result; act_unix(name, action, result)) return result;
  if (name == "serve") {
    std::vector<std::string> f = fields(action, 5);
    if (f.size() == 5) return serve(f[1], f[2], port_of(f[3]), f[4]);
  } else if (name == "ask") {
    std::vector<std::string> f = fields(action, 4);
    if (f.size() == 4) return ask(f[1], port_of(f[2]), f[3]);
  } else if (name == "port") {
    return "port " + std::to_string(last_port);
  } else if (name == "close") {
    for (pid_t child : child_servers) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    child_servers.clear();
    return "close 0";
  } else if (name == "wait") {
    int fd = open(fields(action, 2).back().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure("wait");
    close(fd);
    return "wait 0";
  } else if (name == "namespace") {
    return enter_namespaces();
  } else if (name == "report") {
    return fields(action, 2).back();
  }
  return "unknown action " + action;
}

}  // namespace

int main(int argc, char **argv) {
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
  for (int i = 1; i < argc; ++i) report(act(argv[i]));
  return 0;
}
