#include "seccomp/supervisor/inbound.hpp"

#include <linux/if_ether.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "seccomp/owned/socket_option.hpp"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif
#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace zoq::seccomp {
namespace {

constexpr std::uint32_t take = 0xffffffff;  // the whole packet
constexpr std::uint32_t drop = 0;
constexpr std::uint32_t loopback_ifindex = 1;  // in every network namespace

// The kernel's negative offsets: of what it knows of a packet, and of its
// network header.
constexpr std::uint32_t ancillary(int offset) {
  return static_cast<std::uint32_t>(SKF_AD_OFF + offset);
}
constexpr std::uint32_t network_header(std::uint32_t offset) {
  return static_cast<std::uint32_t>(SKF_NET_OFF) + offset;
}

// What arrived on the loopback device is taken; the rest is dropped where
// no range follows. The socket's filter sees a packet with its data at the
// transport header (TCP and UDP) and its network header at SKF_NET_OFF.
constexpr sock_filter loopback_only[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ancillary(SKF_AD_IFINDEX)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loopback_ifindex, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, take),
};
// Then, by the packet's network protocol, to the ranges of its family,
// whose places the first two jumps are given when they are known.
constexpr sock_filter by_family[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ancillary(SKF_AD_PROTOCOL)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 1),
    BPF_STMT(BPF_JMP | BPF_JA, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 1),
    BPF_STMT(BPF_JMP | BPF_JA, 0),
    BPF_STMT(BPF_RET | BPF_K, drop),
};
constexpr unsigned short to_ipv4 = 2;
constexpr unsigned short to_ipv6 = 4;

constexpr std::uint32_t ipv4_source = 12;  // in the network header
constexpr std::uint32_t ipv6_source = 8;
// The most that one range takes: four words of an address, a port, and
// its verdict.
constexpr std::size_t longest_range = 4 * 3 + 2 + 1;

std::uint32_t word_of(const unsigned char *bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

class Builder {
 public:
  Builder(sock_filter *code, unsigned short &length, std::size_t capacity)
      : code_(code), length_(length), capacity_(capacity) {}

  void emit(sock_filter instruction) { code_[length_++] = instruction; }
  [[nodiscard]] bool room_for_range() const { return length_ + longest_range + 1 <= capacity_; }

  // A packet whose source is in range is taken; any other goes on to what
  // follows.
  void range(const AllowedRange &range, bool ports) {
    unsigned short first = length_;
    unsigned words = range.v4 ? 1 : 4;
    std::uint32_t source = network_header(range.v4 ? ipv4_source : ipv6_source);
    for (unsigned w = 0; w < words; ++w) {
      unsigned bits = std::min(32U, range.prefix > 32 * w ? range.prefix - 32 * w : 0U);
      if (bits == 0) continue;
      std::uint32_t mask = bits == 32 ? 0xffffffffU : ~(0xffffffffU >> bits);
      emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, source + 4 * w));
      if (bits < 32) emit(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
      emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, word_of(range.address + std::size_t{4} * w) & mask,
                    0, 0));
    }
    if (ports && range.port != 0) {
      emit(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0));  // the source port
      emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, range.port, 0, 0));
    }
    emit(BPF_STMT(BPF_RET | BPF_K, take));
    for (unsigned short at = first; at < length_; ++at)
      if (BPF_CLASS(code_[at].code) == BPF_JMP)
        code_[at].jf = static_cast<unsigned char>(length_ - at - 1);
  }

 private:
  sock_filter *code_;
  unsigned short &length_;
  std::size_t capacity_;
};

bool is_ipv4(const AllowedRange &range) { return range.v4; }
bool is_ipv6(const AllowedRange &range) { return !range.v4; }

// The program: loopback, then each range that fits, by its family; a
// socket without ports takes only the ranges without one.
template <std::size_t capacity>
unsigned short build(sock_filter (&code)[capacity], const AllowedRange *allowed, std::size_t count,
                     bool ports) {
  unsigned short length = 0;
  Builder b(code, length, capacity);
  for (const sock_filter &instruction : loopback_only) b.emit(instruction);
  auto usable = [ports](const AllowedRange &range) { return ports || range.port == 0; };
  if (std::none_of(allowed, allowed + count, usable)) {
    b.emit(BPF_STMT(BPF_RET | BPF_K, drop));
    return length;
  }
  unsigned short family = length;
  for (const sock_filter &instruction : by_family) b.emit(instruction);
  for (auto [jump, of_family] : {std::pair{to_ipv4, &is_ipv4}, std::pair{to_ipv6, &is_ipv6}}) {
    code[family + jump].k = length - (family + jump) - 1U;
    for (const AllowedRange *range = allowed; range != allowed + count; ++range)
      if (of_family(*range) && usable(*range) && b.room_for_range()) b.range(*range, ports);
    b.emit(BPF_STMT(BPF_RET | BPF_K, drop));
  }
  return length;
}

bool on_loopback(int socket) {
  sockaddr_in6 own{};
  socklen_t length = sizeof own;
  if (getsockname(socket, reinterpret_cast<sockaddr *>(&own), &length) != 0) return false;
  Endpoint endpoint;
  return own.sin6_port != 0 &&  // the same place in both families
         endpoint_of(reinterpret_cast<const unsigned char *>(&own), length,
                     static_cast<std::uint64_t>(own.sin6_family), endpoint) &&
         loopback(endpoint);
}

// Bound to the loopback device, a listener takes only connections that
// arrive on it; one bound to another device already is refused.
bool kept_on_loopback(int socket) {
  int device = loopback_ifindex;
  setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &device, sizeof device);
  return socket_option(socket, SO_BINDTOIFINDEX) == static_cast<int>(loopback_ifindex);
}

}  // namespace

Inbound::Inbound(const AllowedRange *allowed, std::size_t count) {
  with_ports_.length = build(with_ports_.code, allowed, count, true);
  without_ports_.length = build(without_ports_.code, allowed, count, false);
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t size = sizeof cookie_;
  if (probe < 0 || getsockopt(probe, SOL_SOCKET, SO_NETNS_COOKIE, &cookie_, &size) != 0)
    cookie_ = 0;
  if (probe >= 0) close(probe);
}

int Inbound::guard(int socket, bool listening) const {
  int domain = socket_option(socket, SO_DOMAIN);
  if (domain != AF_INET && domain != AF_INET6) return 0;
  std::uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  if (cookie_ != 0 && getsockopt(socket, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size) == 0 &&
      cookie != cookie_)
    return 0;
  int protocol = socket_option(socket, SO_PROTOCOL);
  // Its listener's subflows are sockets of the kernel's own, out of reach:
  // it listens where only the local host reaches it, on an address that a
  // bind gave it, which nothing changes any more.
  if (protocol == IPPROTO_MPTCP) return !listening || on_loopback(socket) ? 0 : EACCES;
  bool ports = protocol == IPPROTO_TCP || protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE;
  const Program &program = ports ? with_ports_ : without_ports_;
  sock_fprog ours{program.length, const_cast<sock_filter *>(program.code)};
  // Fails where a filter is locked already, ours or the command's, and on a
  // TCP socket without CAP_NET_ADMIN (Linux 7): one that listens is then
  // bound to the loopback device, which only CAP_NET_RAW, that the command
  // lacks where the launcher does, could undo; one that does not receives
  // nothing yet.
  bool attached = setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &ours, sizeof ours) == 0;
  if (!attached && errno == EPERM && socket_option(socket, SO_TYPE) == SOCK_STREAM &&
      socket_option(socket, SO_LOCK_FILTER) == 0)
    return !listening || kept_on_loopback(socket) ? 0 : EACCES;
  // Whatever another thread attached meanwhile, it is ours that must be
  // there once locked: what is locked stays.
  int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on);
  sock_filter found[capacity];
  socklen_t blocks = capacity;  // SO_GET_FILTER counts instructions
  if (getsockopt(socket, SOL_SOCKET, SO_GET_FILTER, found, &blocks) != 0 ||
      blocks != program.length || std::memcmp(found, program.code, sizeof *found * blocks) != 0)
    return EACCES;
  return 0;
}

int Inbound::guard_send(int socket) const {
  int type = socket_option(socket, SO_TYPE);
  if (type == SOCK_STREAM) return 0;  // connected by the send, or refused
  sockaddr_in6 own{};
  socklen_t length = sizeof own;
  bool bound = getsockname(socket, reinterpret_cast<sockaddr *>(&own), &length) == 0 &&
               own.sin6_port != 0;  // the same place in both families
  return bound && type != SOCK_RAW ? 0 : guard(socket, false);
}

}  // namespace zoq::seccomp
