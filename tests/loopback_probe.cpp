// A test program that starts servers of its own on loopback and talks to
// them, as test suites do. Each argument is one action, done in order; each
// writes one line to descriptor 3 with how it went.
//
//   serve:PROTOCOL:WHERE:PORT:ADDRESS   an echo server, tcp, tcp-shared
//       (SO_REUSEPORT), mptcp, udp or udplite, bound to ADDRESS and PORT (0:
//       the kernel's choice; unbound: not bound at all, so that listen takes
//       a port on every address of ADDRESS's family), run by a thread
//       (here), a child (child) or a daemon that double-forks away (daemon);
//       it ends when this program does
//   ask:WAY:PORT:ADDRESS   sends "ping" to ADDRESS at PORT ("-": the last
//       server's) and waits for the echo: by tcp or mptcp, or over udp by
//       connect, sendto, sendmsg or sendmmsg (udp-connect, udp-sendto, ...),
//       or over UDP-Lite by sendto (udplite-sendto); or only connects, and
//       closes (tcp-connect); or sends by sendto on a TCP socket that is not
//       connected, without MSG_FASTOPEN (tcp-sendto) or with it
//       (tcp-fastopen), and only says what sendto gave; or sends by sendto
//       over udp or UDP-Lite and waits for nothing (udp-post, udplite-post)
//   unanswered:ADDRESS  a TCP server of its own on ADDRESS that accepts
//       nothing, whose backlog is full, and a connect to it that stays
//       unanswered; then sets what each after named, as udp-connect does,
//       and waits for the connect's SYN to be sent again
//   from:ADDRESS:PORT   the next ask's socket is bound there first
//   hold      the held socket is a new IPv4 TCP socket; hold:WAY one of
//       WAY's protocol (tcp, udp, mptcp), IPv6 where WAY ends in 6
//   take:FD   the held socket is descriptor FD, inherited
//   receive:FD  the held socket is the one that comes over the Unix-domain
//       socket FD (SCM_RIGHTS)
//   held-listen  held-bind:PORT:ADDRESS  held-connect:PORT:ADDRESS
//   held-sendto:PORT:ADDRESS   listen, bind, connect or send "ping" on the
//       held socket; held-share sets its SO_REUSEPORT
//   held-port  the held socket's port
//   held-senders:LAST  accepts connections on the held socket (TCP) or
//       receives datagrams, until one comes from the address LAST, and says
//       each one's source address, in order
//   held-detach  SO_DETACH_FILTER on the held socket
//   held-lock  attaches a filter that takes everything to the held socket,
//       and locks it (SO_LOCK_FILTER)
//   short:LENGTH  connects a TCP socket to the LENGTH first bytes of
//       127.0.0.1:1's address
//   passive:PORT  the families that getaddrinfo gives for no host, a
//       passive TCP socket and PORT, in its order
//   send:WAY:PORT:ADDRESS  sends as ask does, and waits for nothing: tcp
//       and tcp-connect only begin a connection; udp-connected-sendmsg
//       connects, then sends by sendmsg without an address;
//       udp-sendmmsg-after-mapped sends two messages, the first to
//       ::ffff:127.0.0.1 at PORT, the second to ADDRESS
//   with:NAME:VALUE  what the next ask or send sets on its socket before
//       it sends: bind-device (SO_BINDTODEVICE to the device VALUE),
//       bind-index (SO_BINDTOIFINDEX), unicast-if (IP_UNICAST_IF),
//       unicast-if6 (IPV6_UNICAST_IF), loose-route and strict-route
//       (IP_OPTIONS with a source route by the address VALUE),
//       routing-header (IPV6_RTHDR: a segment routing header whose first
//       segment is VALUE), pktinfo6 (the sticky IPV6_PKTINFO, naming the
//       device VALUE); or a control message of its sendmsg or
//       sendmmsg: pktinfo-control (IP_PKTINFO naming the device VALUE),
//       pktinfo6-control and pktinfo2292-control (IPV6_PKTINFO and
//       IPV6_2292PKTINFO), loose-route-control (IP_RETOPTS),
//       routing-header-control (IPV6_RTHDR); where one cannot be set, the
//       ask or send says set -1 ERRNO
//   after:NAME:VALUE  what the next ask or send sets on its socket as with
//       does, but once connect has connected it (udp-connect, and
//       udp-connected-sendmsg and udp-connected-write, which send by
//       sendmsg and write), each saying on a line of its own how it went:
//       set 0, or set -1 ERRNO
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
//   same-pid:ACTION   does ACTION in a child and, once that child has been
//       reaped, in a second child that takes its PID (clone3's set_tid),
//       each reporting its own line; then says same-pid 0, or -1 ERRNO
//       where the PID cannot be chosen; same-pid-silenced:ACTION does the
//       same where the first child runs ACTION as this program run anew
//       with ZOQ_SILENT_NO_NETWORK set
//   pruned-bind:COUNT  binds a TCP socket to 127.0.0.1 from an address on a
//       page that userfaultfd holds back: the launcher has answered the bind
//       and the kernel waits for the page. Meanwhile four threads bind and
//       listen COUNT more; then the page comes, and the first listens. Says
//       how many of all these servers a connect reaches: pruned-bind
//       REACHED of ALL, or pruned-bind -1 ERRNO where the page cannot be held
//   packet    makes a packet socket
//   chdir:DIRECTORY
//   chroot:DIRECTORY  goes on with DIRECTORY as its root, and its working
//       directory there
//   port      the last server's port
//   close     ends the servers of children, which closes their sockets
//   wait:FIFO waits until FIFO is opened for writing
//   namespace  goes on in user and network namespaces of its own, with its
//       loopback up
//   report:TEXT

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/userfaultfd.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

int last_port = 0;
int held = -1;                            // take's or receive's socket
std::string source_address, source_port;  // from's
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

// A socket of family for a protocol's (or a way's) name: its first word.
int socket_for(int family, const std::string &name) {
  std::string protocol = name.substr(0, name.find('-'));
  if (protocol == "udp") return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (protocol == "udplite") return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDPLITE);
  if (protocol == "mptcp") return socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
  return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool is_tcp(const std::string &name) { return name.rfind("udp", 0) != 0; }

// serve:PROTOCOL:WHERE:PORT:ADDRESS
std::string serve(const std::string &protocol, const std::string &where, int port,
                  const std::string &address_text) {
  bool unix_domain = protocol.starts_with("unix");
  bool tcp = is_tcp(protocol) && protocol != "unix-dgram";
  sockaddr_storage address{};
  socklen_t length = unix_domain ? unix_address_of(address_text, address)
                                 : address_of(address_text, port, address);
  int fd = unix_domain ? socket(AF_UNIX, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0)
                       : socket_for(address.ss_family, protocol);
  if (fd < 0) return failure("serve");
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

// Binds fd to from's address and port, beside whoever holds them.
bool bind_source(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage source{};
  socklen_t length = address_of(source_address, std::stoi(source_port), source);
  source_address.clear();
  return bind(fd, reinterpret_cast<const sockaddr *>(&source), length) == 0;
}

// The ways that send once and wait for nothing: tcp-sendto, tcp-fastopen,
// and udp-post or udplite-post.
bool sends_once(const std::string &way) {
  return way == "tcp-sendto" || way == "tcp-fastopen" ||
         (way.size() > 5 && way.compare(way.size() - 5, 5, "-post") == 0);
}

std::string send_once(int fd, const std::string &way, const sockaddr *name, socklen_t length) {
  int flags = MSG_NOSIGNAL | (way == "tcp-fastopen" ? MSG_FASTOPEN : 0);
  ssize_t sent = sendto(fd, ping, 4, flags, name, length);
  std::string said = sent < 0 ? failure("ask") : "ask " + std::to_string(sent);
  close(fd);
  return said;
}

// What the next ask or send sets: NAME and VALUE of each with, and of each
// after.
std::vector<std::pair<std::string, std::string>> pending, pending_after;

std::vector<unsigned char> address_bytes(int family, const std::string &text) {
  std::vector<unsigned char> bytes(family == AF_INET ? 4 : 16);
  inet_pton(family, text.c_str(), bytes.data());
  return bytes;
}

// A NOOP, then a source route of kind (131 loose, 137 strict) by hop.
std::vector<unsigned char> source_route(unsigned char kind, const std::string &hop) {
  std::vector<unsigned char> options{1, kind, 7, 4};
  std::vector<unsigned char> address = address_bytes(AF_INET, hop);
  options.insert(options.end(), address.begin(), address.end());
  return options;
}

// A segment routing header (type 4): ::1 last, first_segment first.
std::vector<unsigned char> routing_header(const std::string &first_segment) {
  std::vector<unsigned char> header{0, 4, 4, 1, 1, 0, 0, 0};
  for (const std::string &segment : {std::string("::1"), first_segment}) {
    std::vector<unsigned char> address = address_bytes(AF_INET6, segment);
    header.insert(header.end(), address.begin(), address.end());
  }
  return header;
}

// Packet information naming device: in_pktinfo, or in6_pktinfo with an
// IPv4-mapped address where the destination is one.
std::vector<unsigned char> packet_information(bool v6, bool mapped, const std::string &device) {
  int index = static_cast<int>(if_nametoindex(device.c_str()));
  std::vector<unsigned char> info(v6 ? 20 : 12, 0);
  if (mapped) info[10] = info[11] = 0xff;
  std::memcpy(info.data() + (v6 ? 16 : 0), &index, sizeof index);
  return info;
}

bool set_option(int fd, int level, int name, const std::vector<unsigned char> &value) {
  return setsockopt(fd, level, name, value.data(), static_cast<socklen_t>(value.size())) == 0;
}

std::vector<unsigned char> network_index(const std::string &device) {
  std::uint32_t index = htonl(if_nametoindex(device.c_str()));
  std::vector<unsigned char> value(sizeof index);
  std::memcpy(value.data(), &index, sizeof index);
  return value;
}

// Sets the socket option that with named; false where it fails, or where
// name is none.
bool set_named_option(int fd, const std::string &name, const std::string &value, bool mapped) {
  int index = static_cast<int>(if_nametoindex(value.c_str()));
  if (name == "bind-device")
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, value.c_str(),
                      static_cast<socklen_t>(value.size())) == 0;
  if (name == "bind-index")
    return setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0;
  if (name == "unicast-if") return set_option(fd, IPPROTO_IP, IP_UNICAST_IF, network_index(value));
  if (name == "unicast-if6")
    return set_option(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, network_index(value));
  if (name == "loose-route" || name == "strict-route")
    return set_option(fd, IPPROTO_IP, IP_OPTIONS,
                      source_route(name == "loose-route" ? 131 : 137, value));
  if (name == "routing-header")
    return set_option(fd, IPPROTO_IPV6, IPV6_RTHDR, routing_header(value));
  if (name == "pktinfo6")
    return set_option(fd, IPPROTO_IPV6, IPV6_PKTINFO, packet_information(true, mapped, value));
  return false;
}

// Lays out the control message that with named; false where name is none.
bool add_named_control(std::vector<unsigned char> &control, const std::string &name,
                       const std::string &value, bool mapped) {
  auto add = [&control](int level, int type, const std::vector<unsigned char> &data) {
    std::size_t at = control.size();
    control.resize(at + CMSG_SPACE(data.size()), 0);
    auto *header = reinterpret_cast<cmsghdr *>(control.data() + at);
    header->cmsg_len = CMSG_LEN(data.size());
    header->cmsg_level = level;
    header->cmsg_type = type;
    std::memcpy(CMSG_DATA(header), data.data(), data.size());
    return true;
  };
  if (name == "pktinfo-control")
    return add(IPPROTO_IP, IP_PKTINFO, packet_information(false, false, value));
  if (name == "pktinfo6-control")
    return add(IPPROTO_IPV6, IPV6_PKTINFO, packet_information(true, mapped, value));
  if (name == "pktinfo2292-control")
    return add(IPPROTO_IPV6, IPV6_2292PKTINFO, packet_information(true, mapped, value));
  if (name == "loose-route-control") return add(IPPROTO_IP, IP_RETOPTS, source_route(131, value));
  if (name == "routing-header-control") return add(IPPROTO_IPV6, IPV6_RTHDR, routing_header(value));
  return false;
}

// Sets what with named on fd, and lays out its control messages.
bool apply_pending(int fd, bool mapped, std::vector<unsigned char> &control) {
  bool set = true;
  for (const auto &[name, value] : pending)
    set = (add_named_control(control, name, value, mapped) ||
           set_named_option(fd, name, value, mapped)) &&
          set;
  pending.clear();
  return set;
}

// Sets what each after named, and says how each went.
void set_after_connect(int fd) {
  for (const auto &[name, value] : pending_after)
    report(set_named_option(fd, name, value, false) ? "set 0" : failure("set"));
  pending_after.clear();
}

// Sends "ping" on fd by way, to the message's destination: the bytes sent,
// or -1 with errno.
ssize_t transmit(int fd, const std::string &way, msghdr &message) {
  auto *name = static_cast<sockaddr *>(message.msg_name);
  if (way == "udp-sendto" || way == "udplite-sendto")
    return sendto(fd, ping, 4, 0, name, message.msg_namelen);
  if (way == "udp-sendmsg") return sendmsg(fd, &message, 0);
  if (way == "udp-sendmmsg") {
    mmsghdr messages[1] = {{message, 0}};
    return sendmmsg(fd, messages, 1, 0) == 1 ? 4 : -1;
  }
  if (way == "udp-sendmmsg-after-mapped") {
    sockaddr_storage mapped{};
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(mapped);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = reinterpret_cast<sockaddr_in6 *>(name)->sin6_port;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
    mmsghdr messages[2] = {{message, 0}, {message, 0}};
    messages[0].msg_hdr.msg_name = &mapped;
    return sendmmsg(fd, messages, 2, 0) == 2 ? 4 : -1;
  }
  if (connect(fd, name, message.msg_namelen) != 0) return -1;
  if (way == "tcp-connect") return 4;
  set_after_connect(fd);
  message.msg_name = nullptr;
  message.msg_namelen = 0;
  if (way == "udp-connected-write") return write(fd, ping, 4);
  return way == "udp-connected-sendmsg" ? sendmsg(fd, &message, 0) : send(fd, ping, 4, 0);
}

bool writable_soon(int fd) {
  pollfd connected{fd, POLLOUT, 0};
  return poll(&connected, 1, 200) == 1;
}

// The SYN of a connect to a full backlog is sent again after a second.
bool syn_sent_again(int fd) {
  for (int i = 0; i < 50; ++i) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    if (info.tcpi_total_retrans > 0) return true;
    poll(nullptr, 0, 100);
  }
  return false;
}

// unanswered:ADDRESS: the server and the connects stay open to the end.
std::string unanswered(const std::string &address_text) {
  sockaddr_storage address{};
  socklen_t length = address_of(address_text, 0, address);
  auto *name = reinterpret_cast<sockaddr *>(&address);
  int server = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(server, name, length) != 0 || listen(server, 0) != 0 ||
      getsockname(server, name, &length) != 0)
    return failure("unanswered");
  for (int tries = 0; tries < 8; ++tries) {
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, name, length) != 0 && errno != EINPROGRESS) return failure("unanswered");
    if (writable_soon(fd)) continue;
    set_after_connect(fd);
    return syn_sent_again(fd) ? "unanswered 0" : "unanswered: no SYN sent again";
  }
  return "unanswered: every connect was answered";
}

// The echo of "ping" on fd.
std::string await_echo(int fd) {
  char buffer[8] = {};
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) return failure("ask");
  return n == 4 && std::memcmp(buffer, ping, 4) == 0 ? "ask 0" : "ask garbled";
}

// ask:WAY:PORT:ADDRESS, and send:WAY:PORT:ADDRESS, which awaits no echo.
std::string ask(const std::string &verb, const std::string &way, int port,
                const std::string &address_text) {
  sockaddr_storage address{};
  socklen_t length = address_of(address_text, port, address);
  bool tcp = is_tcp(way);
  int fd = socket_for(address.ss_family, way);
  if (fd < 0) return failure("ask");
  if (!source_address.empty() && !bind_source(fd)) return failure("ask");
  if (sends_once(way)) return send_once(fd, way, reinterpret_cast<sockaddr *>(&address), length);
  timeval patience{10, 0};  // a lost echo fails the test rather than hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::vector<unsigned char> control;
  if (!apply_pending(fd, address_text.find("ffff") != std::string::npos, control))
    return failure("set");
  iovec data{const_cast<char *>(ping), 4};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = length;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.empty() ? nullptr : control.data();
  message.msg_controllen = control.size();
  if (tcp && verb == "send") {
    // The first segment is sent as connect begins.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    bool begun =
        connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 || errno == EINPROGRESS;
    return begun ? verb + " 0" : failure(verb.c_str());
  }
  if (transmit(fd, way, message) != 4) return failure(verb.c_str());
  std::string said = verb == "send" || way == "tcp-connect" ? verb + " 0" : await_echo(fd);
  return close(fd) == 0 ? said : failure(verb.c_str());
}

int received_socket(int channel) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(channel, &message, MSG_CMSG_CLOEXEC) < 0) return -1;
  const cmsghdr *header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// held-listen, held-bind:PORT:ADDRESS, held-connect:PORT:ADDRESS,
// held-sendto:PORT:ADDRESS
std::string on_held(const std::string &call, int port, const std::string &address_text) {
  sockaddr_storage address{};
  socklen_t length = address_of(address_text, port, address);
  const auto *name = reinterpret_cast<const sockaddr *>(&address);
  ssize_t result = call == "held-listen"   ? listen(held, 16)
                   : call == "held-bind"   ? bind(held, name, length)
                   : call == "held-sendto" ? sendto(held, ping, 4, 0, name, length) - 4
                                           : connect(held, name, length);
  return result == 0 ? call + " 0" : failure(call.c_str());
}

std::string connect_short(int length) {
  sockaddr_storage address{};
  address_of("127.0.0.1", 1, address);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int result =
      connect(fd, reinterpret_cast<const sockaddr *>(&address), static_cast<socklen_t>(length));
  std::string said = result == 0 ? "short 0" : failure("short");
  close(fd);
  return said;
}

std::string passive(const std::string &port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *found = nullptr;
  if (getaddrinfo(nullptr, port.c_str(), &hints, &found) != 0) return "passive failed";
  std::string families = "passive";
  for (const addrinfo *each = found; each != nullptr; each = each->ai_next)
    families += each->ai_family == AF_INET    ? " inet"
                : each->ai_family == AF_INET6 ? " inet6"
                                              : " ?";
  freeaddrinfo(found);
  return families;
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

// A TCP server of its own on 127.0.0.1 from socket fd, bound to address:
// its port, or 0.
int listening_on(int fd, const void *address) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (bind(fd, static_cast<const sockaddr *>(address), sizeof(sockaddr_in)) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0)
    return 0;
  return ntohs(bound.sin_port);
}

bool connects_to(int port) {
  sockaddr_storage address{};
  socklen_t length = address_of("127.0.0.1", port, address);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool reached = connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
  close(fd);
  return reached;
}

// pruned-bind:COUNT
std::string pruned_bind(int count) {
  auto page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  int held_back = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
  uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
  void *page = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  uffdio_register range{.range = {reinterpret_cast<std::uintptr_t>(page), page_size},
                        .mode = UFFDIO_REGISTER_MODE_MISSING,
                        .ioctls = 0};
  if (held_back < 0 || ioctl(held_back, UFFDIO_API, &api) != 0 || page == MAP_FAILED ||
      ioctl(held_back, UFFDIO_REGISTER, &range) != 0)
    return failure("pruned-bind");
  int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::atomic<int> first_port{0};
  std::thread binder([&] { first_port = listening_on(first, page); });
  uffd_msg fault{};
  if (read(held_back, &fault, sizeof fault) != sizeof fault) return failure("pruned-bind");
  std::vector<int> ports(static_cast<std::size_t>(count));
  std::vector<std::thread> others;
  others.reserve(4);
  for (int t = 0; t < 4; ++t)
    others.emplace_back([&ports, t] {
      sockaddr_storage any{};
      address_of("127.0.0.1", 0, any);
      for (auto i = static_cast<std::size_t>(t); i < ports.size(); i += 4)
        ports[i] = listening_on(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), &any);
    });
  for (std::thread &other : others) other.join();
  std::vector<unsigned char> address(page_size);
  address_of("127.0.0.1", 0, *reinterpret_cast<sockaddr_storage *>(address.data()));
  uffdio_copy copy{.dst = reinterpret_cast<std::uintptr_t>(page),
                   .src = reinterpret_cast<std::uintptr_t>(address.data()),
                   .len = page_size,
                   .mode = 0,
                   .copy = 0};
  if (ioctl(held_back, UFFDIO_COPY, &copy) != 0) return failure("pruned-bind");
  binder.join();
  ports.push_back(first_port);
  auto reached = std::count_if(ports.begin(), ports.end(),
                               [](int port) { return port != 0 && connects_to(port); });
  return "pruned-bind " + std::to_string(reached) + " of " + std::to_string(ports.size());
}

std::string act(const std::string &action);

// The first child of same-pid-silenced: this program anew, with the switch.
[[noreturn]] void run_silenced(const std::string &action) {
  std::vector<char *> environment;
  for (char **variable = environ; *variable != nullptr; ++variable)
    environment.push_back(*variable);
  std::string silent = "ZOQ_SILENT_NO_NETWORK=1";
  environment.push_back(silent.data());
  environment.push_back(nullptr);
  std::string program = "loopback_probe";
  std::string argument = action;
  char *arguments[] = {program.data(), argument.data(), nullptr};
  execve("/proc/self/exe", arguments, environment.data());
  _exit(127);
}

// In a process of one thread, which a child made without the C library's
// fork may copy safely: 0, or the errno of what failed.
int twice_with_one_pid(const std::string &action, bool silenced_first) {
  pid_t first = fork();
  if (first == 0) {
    if (silenced_first) run_silenced(action);
    report(act(action));
    _exit(0);
  }
  if (first < 0 || waitpid(first, nullptr, 0) != first) return errno;
  pid_t second = zoq::test::fork_with_pid(first);
  if (second == 0) {
    report(act(action));
    _exit(0);
  }
  if (second < 0) return errno;
  waitpid(second, nullptr, 0);
  return 0;
}

// same-pid:ACTION and same-pid-silenced:ACTION
std::string same_pid(const std::string &action, bool silenced_first) {
  pid_t helper = fork();
  if (helper == 0) _exit(twice_with_one_pid(action, silenced_first));
  int status = 0;
  if (helper < 0 || waitpid(helper, &status, 0) != helper) return failure("same-pid");
  errno = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
  return errno == 0 ? "same-pid 0" : failure("same-pid");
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

std::string held_senders(const std::string &last) {
  std::string said = "held-senders";
  int type = 0;
  socklen_t size = sizeof type;
  getsockopt(held, SOL_SOCKET, SO_TYPE, &type, &size);
  for (int i = 0; i < 16; ++i) {
    sockaddr_storage source{};
    socklen_t length = sizeof source;
    char buffer[64];
    auto *name = reinterpret_cast<sockaddr *>(&source);
    int connection = type == SOCK_STREAM ? accept4(held, name, &length, SOCK_CLOEXEC) : -1;
    if (connection >= 0) close(connection);
    if (type != SOCK_STREAM && recvfrom(held, buffer, sizeof buffer, 0, name, &length) < 0)
      return failure("held-senders");
    if (type == SOCK_STREAM && connection < 0) return failure("held-senders");
    char text[INET6_ADDRSTRLEN] = {};
    const void *address =
        source.ss_family == AF_INET
            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in &>(source).sin_addr)
            : &reinterpret_cast<sockaddr_in6 &>(source).sin6_addr;
    inet_ntop(source.ss_family, address, text, sizeof text);
    said += std::string(" ") + text;
    if (text == last) break;
  }
  return said;
}

// A filter of one instruction that takes every packet whole.
std::string lock_filter() {
  sock_filter take_all[] = {BPF_STMT(BPF_RET | BPF_K, 0xffffffff)};
  sock_fprog program{1, take_all};
  int on = 1;
  bool locked = setsockopt(held, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 &&
                setsockopt(held, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on) == 0;
  return locked ? "held-lock 0" : failure("held-lock");
}

// hold, hold:WAY, take:FD and receive:FD: the socket that the held- actions
// act on.
std::string take_hold(const std::string &name, const std::string &action) {
  if (name == "hold" && action != "hold") {
    std::string way = fields(action, 2).back();
    bool v6 = way.ends_with('6');
    held = socket_for(v6 ? AF_INET6 : AF_INET, v6 ? way.substr(0, way.size() - 1) : way);
  } else if (name == "hold") {
    held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  } else {
    held = name == "take" ? std::stoi(fields(action, 2).back())
                          : received_socket(std::stoi(fields(action, 2).back()));
  }
  return held >= 0 ? name + " 0" : failure(name.c_str());
}

// hold, take:FD, receive:FD, and the held- actions.
std::string act_on_held(const std::string &name, const std::string &action) {
  if (name == "hold" || name == "take" || name == "receive") return take_hold(name, action);
  if (name == "held-share") {
    int on = 1;
    return setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 ? "held-share 0"
                                                                           : failure("held-share");
  }
  if (name == "held-listen") return on_held(name, 0, "127.0.0.1");
  if (name == "held-port") return "held-port " + std::to_string(bound_port(held));
  if (name == "held-senders") return held_senders(fields(action, 2).back());
  if (name == "held-lock") return lock_filter();
  if (name == "held-detach") {
    int none = 0;
    return setsockopt(held, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none) == 0
               ? "held-detach 0"
               : failure("held-detach");
  }
  std::vector<std::string> f = fields(action, 3);
  if (f.size() != 3) return "unknown action " + action;
  return on_held(name, port_of(f[1]), f[2]);
}

// same-pid:ACTION, same-pid-silenced:ACTION and packet; false where action
// is none of them.
bool act_on_processes(const std::string &name, const std::string &action, std::string &result) {
  if (name == "same-pid" || name == "same-pid-silenced") {
    result = same_pid(action.substr(name.size() + 1), name == "same-pid-silenced");
  } else if (name == "packet") {
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    result = fd >= 0 ? "packet 0" : failure("packet");
    if (fd >= 0) close(fd);
  } else {
    return false;
  }
  return true;
}

// Whether the probe took another root, where it has no /proc.
bool chrooted = false;

// The actions on Unix-domain sockets, chdir and those on processes; false
// where action is none of them.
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
  else if (name == "chroot") {
    chrooted = chroot(fields(action, 2).back().c_str()) == 0;
    result = chrooted && chdir("/") == 0 ? "chroot 0" : failure("chroot");
  } else
    return act_on_processes(name, action, result);
  return true;
}

// with:NAME:VALUE and after:NAME:VALUE
std::string remember_option(const std::string &name, const std::string &action) {
  std::vector<std::string> f = fields(action, 3);
  if (f.size() == 3) (name == "with" ? pending : pending_after).emplace_back(f[1], f[2]);
  return name + " 0";
}

// wait:FIFO: until someone opens FIFO for writing.
std::string wait_on(const std::string &fifo) {
  int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("wait");
  close(fd);
  return "wait 0";
}

std::string act(const std::string &action) {
  const std::string name = action.substr(0, action.find(':'));
  if (std::string result; act_unix(name, action, result)) return result;
  if (name == "serve") {
    std::vector<std::string> f = fields(action, 5);
    if (f.size() == 5) return serve(f[1], f[2], port_of(f[3]), f[4]);
  } else if (name == "ask" || name == "send") {
    std::vector<std::string> f = fields(action, 4);
    if (f.size() == 4) return ask(name, f[1], port_of(f[2]), f[3]);
  } else if (name == "from") {
    std::size_t last = action.rfind(':');
    source_address = action.substr(5, last - 5);
    source_port = action.substr(last + 1);
    return "from 0";
  } else if (name == "hold" || name == "take" || name == "receive" || name.rfind("held-", 0) == 0) {
    return act_on_held(name, action);
  } else if (name == "unanswered") {
    return unanswered(fields(action, 2).back());
  } else if (name == "short") {
    return connect_short(std::stoi(fields(action, 2).back()));
  } else if (name == "pruned-bind") {
    return pruned_bind(std::stoi(fields(action, 2).back()));
  } else if (name == "passive") {
    return passive(fields(action, 2).back());
  } else if (name == "with" || name == "after") {
    return remember_option(name, action);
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
    return wait_on(fields(action, 2).back());
  } else if (name == "namespace") {
    return enter_namespaces();
  } else if (name == "report") {
    return fields(action, 2).back();
  }
  return "unknown action " + action;
}

}  // namespace

#ifdef ZOQ_SANITIZED
// The leak checker reads /proc, which another root lacks.
extern "C" int __lsan_is_turned_off() { return chrooted ? 1 : 0; }
#endif

int main(int argc, char **argv) {
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
  for (int i = 1; i < argc; ++i) report(act(argv[i]));
  return 0;
}
