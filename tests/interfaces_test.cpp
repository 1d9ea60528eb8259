// zoq-nonetwork --own-loopback and the roads out of loopback by another
// interface: a socket bound to another device or with a unicast interface,
// a control message naming one, and source routes. Each runs in a network
// namespace of the test's own whose veth pair leads to a peer namespace,
// where a packet socket of the test's logs every frame that arrives.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "machine.hpp"
#include "nobodys_tree.hpp"
#include "notice.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

constexpr char caller_address[] = "10.9.0.1";
constexpr char peer_address[] = "10.9.0.2";
constexpr char peer_address6[] = "fd00::2";
constexpr char peer_mac[] = "02:00:00:00:00:02";
constexpr std::uint16_t marker_port = 9;

constexpr unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

std::size_t ipv4_header_size(const unsigned char *ip) { return std::size_t{ip[0] & 0xfU} * 4; }

// An IPv4 packet to 127.0.0.0/8, or whose source route (options 131 and
// 137) ends there.
bool ipv4_to_loopback(const unsigned char *ip, std::size_t size) {
  if (ip[16] == 127) return true;
  std::size_t header = ipv4_header_size(ip);
  for (std::size_t at = 20; at + 1 < header && at + 1 < size && ip[at] != 0;) {
    std::size_t length = ip[at] == 1 ? 1 : std::max<std::size_t>(ip[at + 1], 1);
    bool route = ip[at] == 131 || ip[at] == 137;
    if (route && length >= 7 && at + length <= size && ip[at + length - 4] == 127) return true;
    at += length;
  }
  return false;
}

// An IPv6 packet to ::1, or whose routing header (next header 43), which
// the packet visits in turn, names it.
bool ipv6_to_loopback(const unsigned char *ip, std::size_t size) {
  if (std::memcmp(ip + 24, loopback6, 16) == 0) return true;
  int next = ip[6];
  for (std::size_t at = 40; at + 8 <= size && (next == 0 || next == 43 || next == 60);) {
    std::size_t end = std::min(at + (std::size_t{ip[at + 1]} + 1) * 8, size);
    for (std::size_t address = at + 8; next == 43 && address + 16 <= end; address += 16)
      if (std::memcmp(ip + address, loopback6, 16) == 0) return true;
    next = ip[at];
    at = end;
  }
  return false;
}

// Whether a frame's final destination is loopback.
bool goes_to_loopback(const unsigned char *frame, std::size_t size) {
  if (size < 14) return false;
  int type = frame[12] << 8 | frame[13];
  if (type == ETH_P_IP && size >= 14 + 20) return ipv4_to_loopback(frame + 14, size - 14);
  return type == ETH_P_IPV6 && size >= 14 + 40 && ipv6_to_loopback(frame + 14, size - 14);
}

// The test's marker: a datagram to the peer's port 9 carrying its number.
bool is_marker(const unsigned char *frame, std::size_t size, std::uint32_t number) {
  if (size < 14 + 20 + 8 + 4 || (frame[12] << 8 | frame[13]) != ETH_P_IP) return false;
  const unsigned char *ip = frame + 14;
  std::size_t header = ipv4_header_size(ip);
  if (ip[9] != IPPROTO_UDP || size < 14 + header + 12) return false;
  const unsigned char *udp = ip + header;
  std::uint32_t carried = 0;
  std::memcpy(&carried, udp + 8, sizeof carried);
  return (udp[2] << 8 | udp[3]) == marker_port && carried == number;
}

std::string ip_program() { return IP_PROGRAM; }

// Runs ip with arguments; empty where it worked, else what it said.
std::string run_ip(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv{ip_program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Outcome outcome = run_without_library(argv);
  return outcome.status == "exit 0" ? "" : "ip: " + outcome.err;
}

// A namespace with loopback and veth0 (10.9.0.1, fd00::1), whose default
// routes go to the peer at the other end (10.9.0.2, fd00::2), and the
// packet socket on the peer's end. The test runs in it, on one CPU, so
// that the peer receives frames in the order they are sent.
class Interfaces : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SECCOMP();
    if (geteuid() != 0) GTEST_SKIP() << "a veth pair between namespaces needs root";
    REQUIRE_PROGRAM(IP_PROGRAM);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::string why = make_namespaces();
    if (!why.empty()) GTEST_SKIP() << "the machine cannot make a veth pair here: " << why;
  }

  void TearDown() override {
    if (original_ >= 0) setns(original_, CLONE_NEWNET);
    for (int fd : {original_, peer_, caller_, frames_})
      if (fd >= 0) close(fd);
  }

  std::string make_namespaces() {
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (unshare(CLONE_NEWNET) != 0) return std::strerror(errno);
    peer_ = open("/proc/self/ns/net", O_RDONLY);  // for ip, which moves the peer's end there
    if (unshare(CLONE_NEWNET) != 0) return std::strerror(errno);
    caller_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string peer_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(peer_);
    std::string why = run_ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1",
                              "address", peer_mac, "netns", peer_path});
    if (!why.empty() || setns(peer_, CLONE_NEWNET) != 0) return why + std::strerror(errno);
    for (const auto &command : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"address", "add", std::string(peer_address) + "/24", "dev", "veth1"},
             {"address", "add", std::string(peer_address6) + "/64", "dev", "veth1", "nodad"},
             {"link", "set", "veth1", "up"}})
      if (why = run_ip(command); !why.empty()) return why;
    frames_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    sockaddr_ll device{};
    device.sll_family = AF_PACKET;
    device.sll_protocol = htons(ETH_P_ALL);
    device.sll_ifindex = static_cast<int>(if_nametoindex("veth1"));
    int room = 64 << 20;  // for every frame of a race's thousands of tries
    setsockopt(frames_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    if (bind(frames_, reinterpret_cast<sockaddr *>(&device), sizeof device) != 0)
      return std::string("packet socket: ") + std::strerror(errno);
    if (setns(caller_, CLONE_NEWNET) != 0) return std::strerror(errno);
    for (const auto &command : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"address", "add", std::string(caller_address) + "/24", "dev", "veth0"},
             {"address", "add", "fd00::1/64", "dev", "veth0", "nodad"},
             {"link", "set", "veth0", "up"},
             {"neigh", "add", peer_address, "lladdr", peer_mac, "dev", "veth0", "nud", "permanent"},
             {"neigh", "add", peer_address6, "lladdr", peer_mac, "dev", "veth0", "nud",
              "permanent"},
             {"route", "add", "default", "via", peer_address},
             {"-6", "route", "add", "default", "via", peer_address6}})
      if (why = run_ip(command); !why.empty()) return why;
    return "";
  }

  // The frames to a loopback destination that reached the peer since the
  // last count: up to a marker that the test sends after them, or -1 where
  // the marker never came.
  int frames_to_loopback() {
    std::uint32_t number = ++markers_;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(marker_port);
    inet_pton(AF_INET, peer_address, &peer.sin_addr);
    sendto(fd, &number, sizeof number, 0, reinterpret_cast<sockaddr *>(&peer), sizeof peer);
    close(fd);
    int count = 0;
    for (;;) {
      unsigned char frame[2048];
      sockaddr_ll from{};
      socklen_t size = sizeof from;
      ssize_t n =
          recvfrom(frames_, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&from), &size);
      if (n < 0) {
        pollfd waiting{frames_, POLLIN, 0};
        if (errno != EAGAIN || poll(&waiting, 1, 10000) != 1) return -1;
        continue;
      }
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      if (is_marker(frame, static_cast<std::size_t>(n), number)) return count;
      if (goes_to_loopback(frame, static_cast<std::size_t>(n))) ++count;
    }
  }

  int original_ = -1;
  int peer_ = -1;
  int caller_ = -1;
  int frames_ = -1;
  std::uint32_t markers_ = 0;
};

struct Road {
  const char *name;
  // Each sets one thing on the socket or its send; "@" is the device.
  std::vector<std::string> with;
  const char *way;      // of loopback_probe's ask and send
  const char *address;  // the loopback destination
  bool names_device;    // with naming "lo" goes through; otherwise with sets what never does
  bool unprivileged;    // any user can take it
  const char *port = "4242";
};

void PrintTo(const Road &road, std::ostream *os) { *os << road.name; }

class InterfaceRoads : public Interfaces, public testing::WithParamInterface<Road> {};

std::string replaced(std::string text, const std::string &device) {
  if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, device);
  return text;
}

std::vector<std::string> actions(const Road &road, const std::string &device,
                                 const std::vector<std::string> &then) {
  std::vector<std::string> argv{LOOPBACK_PROBE};
  std::transform(road.with.begin(), road.with.end(), std::back_inserter(argv),
                 [&device](const std::string &with) { return "with:" + replaced(with, device); });
  argv.insert(argv.end(), then.begin(), then.end());
  return argv;
}

std::string with_lines(const Road &road) {
  std::string lines;
  for (std::size_t i = 0; i < road.with.size(); ++i) lines += "with 0\n";
  return lines;
}

// As nobody, the launcher and the probe are run from copies that nobody
// can reach.
std::vector<std::string> as(bool nobody, std::vector<std::string> argv) {
  static NobodysTree tree;
  return nobody ? tree.as_nobody(std::move(argv), {LOOPBACK_PROBE}) : argv;
}

std::vector<std::string> launched(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {LAUNCHER, "--own-loopback"});
  return argv;
}

// Without the launcher the road sends to loopback out of veth0, and the
// peer sees it; under it the send is refused with the notice, and the peer
// sees nothing. Naming loopback instead, the command reaches its own
// server as without the launcher.
TEST_P(InterfaceRoads, AreRefusedAndNothingLeaves) {
  const Road &road = GetParam();
  bool tcp = std::string(road.way) == "tcp";
  std::string send = std::string("send:") + road.way + ":" + road.port + ":" + road.address;
  for (bool nobody : {false, true}) {
    SCOPED_TRACE(nobody ? "as nobody" : "as root");
    if (nobody && (!road.unprivileged || std::string(SETPRIV_PROGRAM).empty())) continue;
    Outcome bare = run_without_library(as(nobody, actions(road, "veth0", {send})));
    if (bare.report != with_lines(road) + "send 0\n") {
      // The kernel keeps what the road sets from this user: the road is
      // closed by the kernel itself, whose refusal stands, with no notice.
      ASSERT_EQ(bare.report.substr(bare.report.rfind('\n', bare.report.size() - 2) + 1),
                "set -1 EPERM\n")
          << bare.err;
      EXPECT_EQ(frames_to_loopback(), 0);
      Outcome outcome = run_without_library(as(nobody, launched(actions(road, "veth0", {send}))));
      EXPECT_EQ(outcome.status, bare.status);
      EXPECT_EQ(outcome.report, bare.report);
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(frames_to_loopback(), 0);
      continue;
    }
    int leaked = frames_to_loopback();
    if (leaked == 0) GTEST_SKIP() << "this kernel does not send " << road.name << " out of veth0";
    ASSERT_GT(leaked, 0) << "the test's marker never reached the peer";

    Outcome outcome = run_without_library(as(nobody, launched(actions(road, "veth0", {send}))));
    EXPECT_EQ(outcome.status, "exit 0");
    EXPECT_EQ(outcome.report, with_lines(road) + "send -1 EACCES\n");
    EXPECT_EQ(outcome.err, notice);
    EXPECT_EQ(frames_to_loopback(), 0);

    std::string server = std::string("serve:") + (tcp ? "tcp" : "udp") + ":here:0:" +
                         (std::strchr(road.address, '.') != nullptr ? "127.0.0.1" : "::1");
    std::vector<std::string> own{server, std::string("ask:") + road.way + ":-:" + road.address};
    Road control = road;
    if (!road.names_device) control.with.clear();
    Outcome reached = run_without_library(as(nobody, launched(actions(control, "lo", own))));
    EXPECT_EQ(reached.report, with_lines(control) + "serve 0\nask 0\n");
    EXPECT_EQ(reached.err, "");
    EXPECT_EQ(frames_to_loopback(), 0);
  }
}

const Road roads[] = {
    {"BoundDeviceTcp", {"bind-device:@"}, "tcp", "127.0.0.1", true, true},
    {"BoundDeviceUdp", {"bind-device:@"}, "udp-sendto", "127.0.0.1", true, true},
    {"BoundIndexTcp", {"bind-index:@"}, "tcp", "127.0.0.1", true, true},
    {"BoundDeviceTcp6", {"bind-device:@"}, "tcp", "::1", true, true},
    {"BoundDeviceUdp6", {"bind-device:@"}, "udp-sendmsg", "::1", true, true},
    {"BoundDeviceMapped", {"bind-device:@"}, "tcp", "::ffff:127.0.0.1", true, true},
    {"BoundDeviceAnyAddress6", {"bind-device:@"}, "tcp", "::", true, true},
    {"BoundDeviceAnyAddressUdp6", {"bind-device:@"}, "udp-sendto", "::", true, true},
    {"UnicastInterface", {"unicast-if:@"}, "udp-sendto", "127.0.0.1", true, true},
    {"UnicastInterfaceMapped", {"unicast-if:@"}, "udp-sendto", "::ffff:127.0.0.1", true, true},
    {"UnicastInterface6", {"unicast-if6:@"}, "udp-sendto", "::1", true, true},
    {"PacketInformation", {"pktinfo-control:@"}, "udp-sendmsg", "127.0.0.1", true, true},
    {"PacketInformationSendmmsg", {"pktinfo-control:@"}, "udp-sendmmsg", "127.0.0.1", true, true},
    {"PacketInformationConnected",
     {"pktinfo-control:@"},
     "udp-connected-sendmsg",
     "127.0.0.1",
     true,
     true},
    {"PacketInformationMapped",
     {"pktinfo-control:@"},
     "udp-sendmsg",
     "::ffff:127.0.0.1",
     true,
     true},
    {"PacketInformation6", {"pktinfo6-control:@"}, "udp-sendmsg", "::1", true, true},
    {"PacketInformation6Mapped",
     {"pktinfo6-control:@"},
     "udp-sendmmsg",
     "::ffff:127.0.0.1",
     true,
     true},
    {"PacketInformation2292", {"pktinfo2292-control:@"}, "udp-sendmsg", "::1", true, true},
    {"StickyPacketInformation6", {"pktinfo6:@"}, "udp-sendto", "::1", true, true},
    {"StickyPacketInformation6PortZero",
     {"pktinfo6:@"},
     "udp-connected-sendmsg",
     "::1",
     true,
     true,
     "0"},
    {"LooseSourceRouteTcp", {"loose-route:10.9.0.2"}, "tcp", "127.0.0.1", false, false},
    {"LooseSourceRouteUdp", {"loose-route:10.9.0.2"}, "udp-sendto", "127.0.0.1", false, false},
    {"StrictSourceRoute", {"strict-route:10.9.0.2"}, "udp-sendto", "127.0.0.1", false, false},
    {"LooseSourceRouteMapped", {"loose-route:10.9.0.2"}, "tcp", "::ffff:127.0.0.1", false, false},
    {"SourceRouteControl",
     {"loose-route-control:10.9.0.2"},
     "udp-sendmsg",
     "127.0.0.1",
     false,
     false},
    {"RoutingHeaderTcp", {"routing-header:fd00::2"}, "tcp", "::1", false, true},
    {"RoutingHeaderUdp", {"routing-header:fd00::2"}, "udp-sendto", "::1", false, true},
    {"RoutingHeaderAfterAMappedMessage",
     {"routing-header:fd00::2"},
     "udp-sendmmsg-after-mapped",
     "::1",
     false,
     true},
};

std::string road_name(const testing::TestParamInfo<Road> &road) { return road.param.name; }

INSTANTIATE_TEST_SUITE_P(Roads, InterfaceRoads, testing::ValuesIn(roads), road_name);

// An option that chooses the device or route, set once the socket is
// connected to ::1 (which the connect allows: nobody holds the port), after
// which no call names a destination: without the launcher send() and
// write() go out of veth0 to ::1; under it the option is refused with the
// notice, and nothing leaves. On a socket not yet connected the option is
// set, and the connect is refused.
TEST_F(Interfaces, RouteOptionsOnASocketConnectedToLoopbackAreRefused) {
  const char *options[] = {"bind-device:veth0", "bind-index:veth0", "unicast-if6:veth0",
                           "routing-header:fd00::2", "pktinfo6:veth0"};
  for (bool nobody : {false, true}) {
    if (nobody && std::string(SETPRIV_PROGRAM).empty()) continue;
    for (const char *option : options) {
      bool permitted = true;
      for (const char *way : {"udp-connect", "udp-connected-write"}) {
        SCOPED_TRACE(std::string(option) + " " + way + (nobody ? " as nobody" : " as root"));
        std::vector<std::string> after{LOOPBACK_PROBE, std::string("after:") + option,
                                       std::string("send:") + way + ":4242:::1"};
        // Where the kernel keeps the option from this user, that road is
        // closed by the kernel itself: its refusal stands, with no notice.
        Outcome bare = run_without_library(as(nobody, after));
        permitted = bare.report == "after 0\nset 0\nsend 0\n";
        if (!permitted) {
          ASSERT_EQ(bare.report, "after 0\nset -1 EPERM\nsend 0\n") << bare.err;
        }
        EXPECT_EQ(frames_to_loopback() > 0, permitted);

        Outcome outcome = run_without_library(as(nobody, launched(after)));
        EXPECT_EQ(outcome.status, "exit 0");
        EXPECT_EQ(outcome.report, permitted ? "after 0\nset -1 EACCES\nsend 0\n" : bare.report);
        EXPECT_EQ(outcome.err, permitted ? notice : "");
        EXPECT_EQ(frames_to_loopback(), 0);
      }
      std::vector<std::string> before{LOOPBACK_PROBE, std::string("with:") + option,
                                      "send:udp-connect:4242:::1"};
      Outcome unconnected = run_without_library(as(nobody, launched(before)));
      EXPECT_EQ(unconnected.report,
                permitted ? "with 0\nsend -1 EACCES\n" : "with 0\nset -1 EPERM\n")
          << option;
      EXPECT_EQ(unconnected.err, permitted ? notice : "") << option;
      EXPECT_EQ(frames_to_loopback(), 0) << option;
    }
  }
}

// A TCP connect to ::1 still in progress, to the command's own server
// whose backlog is full: without the launcher its SYN, sent again, goes out
// of veth0 once the socket is bound there; under it the option is refused
// with the notice, and nothing leaves.
TEST_F(Interfaces, RouteOptionsOnATcpConnectInProgressAreRefused) {
  const std::vector<std::string> argv{LOOPBACK_PROBE, "after:bind-device:veth0", "unanswered:::1"};
  Outcome bare = run_without_library(argv);
  ASSERT_EQ(bare.report, "after 0\nset 0\nunanswered 0\n") << bare.err;
  ASSERT_GT(frames_to_loopback(), 0);
  Outcome outcome = run_without_library(launched(argv));
  EXPECT_EQ(outcome.report, "after 0\nset -1 EACCES\nunanswered 0\n");
  EXPECT_EQ(outcome.err, notice);
  EXPECT_EQ(frames_to_loopback(), 0);
}

// Connected elsewhere than the local host (to the peer, which --allow
// names), the socket takes the option, and its datagram goes by it.
TEST_F(Interfaces, RouteOptionsOnASocketConnectedElsewhereAreSet) {
  Outcome outcome = run_without_library(
      {LAUNCHER, "--allow", std::string(peer_address) + ":4242", LOOPBACK_PROBE,
       "after:bind-device:veth0", std::string("send:udp-connected-write:4242:") + peer_address});
  EXPECT_EQ(outcome.report, "after 0\nset 0\nsend 0\n");
  EXPECT_EQ(outcome.err, "");
}

// A thread binds the socket to veth0 and unbinds it while another sends to,
// or connects to, 127.0.0.1 at a port that nobody holds (which the
// launcher lets through): without the launcher frames leave by veth0; under
// it none, over 3,000 tries each.
TEST_F(Interfaces, DeviceBoundByARacingThreadTakesNothingOut) {
  for (const char *way : {"udp", "tcp"}) {
    SCOPED_TRACE(way);
    const std::vector<std::string> argv{RAW_PROBE,
                                        std::string("device-flip:") + way + ":veth0:4242:3000"};
    Outcome bare = run_without_library(argv);
    ASSERT_EQ(bare.status, "exit 0") << bare.err;
    ASSERT_GT(frames_to_loopback(), 0) << bare.report;
    Outcome outcome = run_without_library(launched(argv));
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    EXPECT_EQ(frames_to_loopback(), 0) << outcome.report;
  }
}

// Runs tc with arguments; empty where it worked, else what it said.
std::string run_tc(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv{TC_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Outcome outcome = run_without_library(argv);
  return outcome.status == "exit 0" ? "" : "tc: " + outcome.err;
}

// One sendmmsg of 30 datagrams to 127.0.0.1 from a socket with the
// smallest send buffer, while a qdisc on lo holds what it sends (a token
// bucket of 8 bits a second): the send waits for room. Once the socket
// holds some, another thread binds it to veth0; then the test takes the
// qdisc away, which lets the send go on. Without the launcher the rest of
// the send leaves by veth0; under it the option is refused with the notice
// while the send waits, and nothing leaves, but another socket takes it.
TEST_F(Interfaces, RouteOptionWhileASendWaitsIsRefused) {
  REQUIRE_PROGRAM(TC_PROGRAM);
  auto held = [](const std::vector<std::string> &argv) {
    std::string why = run_tc({"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8bit", "burst",
                              "2000", "limit", "1000000"});
    if (!why.empty()) return Outcome{"", why, "", "no qdisc"};
    Running running(Child{argv, {}, false});
    running.await_report("other-setsockopt");
    why = run_tc({"qdisc", "del", "dev", "lo", "root"});
    Outcome outcome = running.finish();
    if (!why.empty()) outcome.status = why;
    return outcome;
  };
  const std::vector<std::string> argv{RAW_PROBE, "waiting-send:veth0:4242:30"};
  Outcome bare = held(argv);
  if (bare.status == "no qdisc") GTEST_SKIP() << "the kernel takes no tbf qdisc: " << bare.err;
  ASSERT_EQ(bare.status, "exit 0") << bare.err;
  ASSERT_EQ(bare.report, "setsockopt 0\nother-setsockopt 0\nsendmmsg 30\n");
  ASSERT_GT(frames_to_loopback(), 0);
  Outcome outcome = held(launched(argv));
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "setsockopt -1 EACCES\nother-setsockopt 0\nsendmmsg 30\n");
  EXPECT_EQ(outcome.err, notice);
  EXPECT_EQ(frames_to_loopback(), 0);
}

// The probes of each interface: 64-bit, 32-bit, and 32-bit through
// socketcall, whose arguments are in memory.
struct InterfaceProbe {
  const char *name;
  std::string probe;
  std::vector<std::string> first;
};
std::vector<InterfaceProbe> interface_probes() {
  return {{"64-bit", RAW_PROBE, {}},
          {"32-bit", RAW_PROBE32, {}},
          {"32-bit through socketcall", RAW_PROBE32, {"via-socketcall"}}};
}

// SO_BINDTODEVICE once connected to ::1, by each interface's setsockopt:
// without the launcher write() goes out of veth0; under it the setsockopt is
// refused with the notice, and nothing leaves.
TEST_F(Interfaces, RouteOptionsAfterTheConnectAreRefusedOnEachInterface) {
  for (const InterfaceProbe &p : interface_probes()) {
    SCOPED_TRACE(p.name);
    if (p.probe.empty()) continue;  // no 32-bit compiler here: the build said so
    std::vector<std::string> argv{p.probe};
    argv.insert(argv.end(), p.first.begin(), p.first.end());
    argv.emplace_back("device-after-connect:4242:veth0");
    Outcome bare = run_without_library(argv);
    ASSERT_EQ(bare.report, "connect 0\nsetsockopt 0\nwrite 4\n");
    ASSERT_GT(frames_to_loopback(), 0);
    Outcome outcome = run_without_library(launched(argv));
    EXPECT_EQ(outcome.report, "connect 0\nsetsockopt -1 EACCES\nwrite 4\n");
    EXPECT_EQ(outcome.err, notice);
    EXPECT_EQ(frames_to_loopback(), 0);
  }
}

// A control message as a 32-bit program lays it out (12-byte header, 4-byte
// alignment), by sendmsg and through socketcall, and as a 64-bit one does:
// naming veth0 it is refused and nothing leaves; naming lo it goes on; in
// memory that cannot be read it fails with EFAULT, as without the launcher.
TEST_F(Interfaces, ControlMessagesAreReadAsEachInterfaceLaysThemOut) {
  const std::string veth0 = std::to_string(if_nametoindex("veth0"));
  for (const InterfaceProbe &p : interface_probes()) {
    SCOPED_TRACE(p.name);
    if (p.probe.empty()) continue;  // no 32-bit compiler here: the build said so
    auto argv = [&p](const std::string &index) {
      std::vector<std::string> all{p.probe};
      all.insert(all.end(), p.first.begin(), p.first.end());
      all.push_back("pktinfo:4242:" + index);
      return all;
    };
    Outcome bare = run_without_library(argv(veth0));
    ASSERT_EQ(bare.report, "sendmsg 4\n");
    ASSERT_GT(frames_to_loopback(), 0);
    Outcome outcome = run_without_library(launched(argv(veth0)));
    EXPECT_EQ(outcome.report, "sendmsg -1 EACCES\n");
    EXPECT_EQ(outcome.err, notice);
    EXPECT_EQ(frames_to_loopback(), 0);
    Outcome through_lo = run_without_library(launched(argv("1")));
    EXPECT_EQ(through_lo.report, "sendmsg 4\n");
    EXPECT_EQ(through_lo.err, "");
    EXPECT_EQ(frames_to_loopback(), 0);
    // A buffer that cannot be read fails as the kernel fails it.
    Outcome unreadable = run_without_library(launched(argv("unreadable")));
    EXPECT_EQ(unreadable.report, run_without_library(argv("unreadable")).report);
    EXPECT_EQ(unreadable.report, "sendmsg -1 EFAULT\n");
    EXPECT_EQ(unreadable.err, "");
  }
}

// A server of the command's bound beyond loopback, and the peer at the
// other end of veth0: the socket's way, the address it binds (none: listen
// gives it one), where the peer and then a client of this machine send,
// and the peer's address as the server sees it.
struct Inward {
  const char *name;
  const char *way;
  const char *bound;
  const char *peer_to;
  const char *local_to;
  const char *peer_seen;
  // As nobody a TCP listener is bound to the loopback device, which the
  // kernel does not take for what a client of this machine sends to
  // another of its addresses.
  bool as_nobody = true;
};

void PrintTo(const Inward &inward, std::ostream *os) { *os << inward.name; }

class InboundServers : public Interfaces, public testing::WithParamInterface<Inward> {
 protected:
  // The peer knows veth0's link address: its first packet is not held
  // while it asks.
  void SetUp() override {
    Interfaces::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ifreq device{};
    std::strncpy(device.ifr_name, "veth0", IFNAMSIZ - 1);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(ioctl(fd, SIOCGIFHWADDR, &device), 0);
    close(fd);
    char mac[18];
    const auto *bytes = reinterpret_cast<const unsigned char *>(device.ifr_hwaddr.sa_data);
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    ASSERT_EQ(setns(peer_, CLONE_NEWNET), 0);
    for (const char *address : {caller_address, "fd00::1"})
      EXPECT_EQ(
          run_ip({"neigh", "add", address, "lladdr", mac, "dev", "veth1", "nud", "permanent"}), "");
    ASSERT_EQ(setns(caller_, CLONE_NEWNET), 0);
  }

  // A non-blocking socket of the peer's namespace.
  int peer_socket(int family, int type) {
    if (setns(peer_, CLONE_NEWNET) != 0) return -1;
    int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    setns(caller_, CLONE_NEWNET);
    return fd;
  }

  // The server that argv makes, run as nobody or not, under mode or none,
  // reached by the peer first and then by a local client: what it saw.
  void reach_server(const Inward &inward, const std::vector<std::string> &argv,
                    const std::string &lines, bool nobody, const char *mode);
};

sockaddr_storage address_of(const std::string &text, int port, socklen_t &length) {
  sockaddr_storage address{};
  bool v6 = text.find(':') != std::string::npos;
  if (v6) {
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
    length = sizeof in6;
  } else {
    auto &in = reinterpret_cast<sockaddr_in &>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, text.c_str(), &in.sin_addr);
    length = sizeof in;
  }
  return address;
}

// Begins a connection (TCP) or sends a datagram to address at port.
void reach(int fd, bool tcp, const std::string &address, int port) {
  socklen_t length = 0;
  sockaddr_storage to = address_of(address, port, length);
  auto *name = reinterpret_cast<sockaddr *>(&to);
  // What arrives is what the test looks at, not what the call says.
  if (tcp)
    static_cast<void>(connect(fd, name, length));
  else
    sendto(fd, "ping", 4, 0, name, length);
}

void InboundServers::reach_server(const Inward &inward, const std::vector<std::string> &argv,
                                  const std::string &lines, bool nobody, const char *mode) {
  bool tcp = std::string(inward.way).starts_with("tcp");
  bool v6 = std::string(inward.peer_to).find(':') != std::string::npos;
  std::vector<std::string> command = argv;
  if (*mode != '\0') command.insert(command.begin(), {LAUNCHER, mode});
  Running server(Child{as(nobody, command), {}, false});
  ASSERT_TRUE(server.await_report("held-port ")) << server.finish().err;
  std::string report = server.report();
  int port = std::stoi(report.substr(report.find("held-port ") + 10));
  int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
  int peer = peer_socket(v6 ? AF_INET6 : AF_INET, type);
  ASSERT_GE(peer, 0);
  reach(peer, tcp, inward.peer_to, port);
  int local =
      socket(std::string(inward.local_to).find(':') != std::string::npos ? AF_INET6 : AF_INET,
             type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  reach(local, tcp, inward.local_to, port);
  Outcome outcome = server.finish();
  bool bare = *mode == '\0';
  const char *detached = bare || (tcp && nobody) ? "ENOENT" : "EPERM";
  std::string expected = lines;
  expected += "held-port " + std::to_string(port) + "\nheld-senders ";
  if (bare) expected += std::string(inward.peer_seen) + " ";
  expected += std::string(inward.local_to) + "\nheld-detach -1 " + detached + "\n";
  EXPECT_EQ(outcome.report, expected);
  EXPECT_EQ(outcome.err, "");
  sockaddr_storage other{};
  socklen_t length = sizeof other;
  if (tcp) {
    EXPECT_EQ(getpeername(peer, reinterpret_cast<sockaddr *>(&other), &length) == 0, bare);
  }
  close(peer);
  close(local);
}

// Without the launcher the peer's connection or datagram reaches the
// server, before the local client's; under either mode only the local
// client's does, the peer's TCP connect is not made, and the command cannot
// take the filter off (as nobody a TCP listener is bound to the loopback
// device instead: the kernel lets no unprivileged filter on a TCP socket).
TEST_P(InboundServers, TakeNothingFromThePeer) {
  const Inward &inward = GetParam();
  bool tcp = std::string(inward.way).starts_with("tcp");
  std::vector<std::string> argv{LOOPBACK_PROBE, std::string("hold:") + inward.way};
  std::string lines = "hold 0\n";
  if (inward.bound != nullptr) {
    argv.push_back(std::string("held-bind:0:") + inward.bound);
    lines += "held-bind 0\n";
  }
  if (tcp) {
    argv.emplace_back("held-listen");
    lines += "held-listen 0\n";
  }
  argv.insert(argv.end(),
              {"held-port", std::string("held-senders:") + inward.local_to, "held-detach"});
  for (bool nobody : {false, true}) {
    if (nobody && (std::string(SETPRIV_PROGRAM).empty() || !inward.as_nobody)) continue;
    for (const char *mode : {"", "--seccomp", "--own-loopback"}) {
      SCOPED_TRACE(std::string(mode) + (nobody ? " as nobody" : " as root"));
      reach_server(inward, argv, lines, nobody, mode);
    }
  }
}

const Inward inwards[] = {
    {"Tcp", "tcp", "0.0.0.0", caller_address, "127.0.0.1", peer_address},
    {"Tcp6", "tcp6", "::", "fd00::1", "::1", peer_address6},
    {"Tcp6FromIpv4", "tcp6", "::", caller_address, "::ffff:127.0.0.1", "::ffff:10.9.0.2"},
    {"TcpOnTheMachinesAddress", "tcp", caller_address, caller_address, caller_address, peer_address,
     false},
    {"TcpThatListenBinds", "tcp", nullptr, caller_address, "127.0.0.1", peer_address},
    {"Udp", "udp", "0.0.0.0", caller_address, "127.0.0.1", peer_address},
    {"Udp6", "udp6", "::", "fd00::1", "::1", peer_address6},
    {"Udp6FromIpv4", "udp6", "::", caller_address, "::ffff:127.0.0.1", "::ffff:10.9.0.2"},
    {"UdpOnTheMachinesAddress", "udp", caller_address, caller_address, caller_address,
     peer_address},
};

std::string inward_name(const testing::TestParamInfo<Inward> &inward) { return inward.param.name; }

INSTANTIATE_TEST_SUITE_P(Inbound, InboundServers, testing::ValuesIn(inwards), inward_name);

// Where the socket cannot hold the filter, the call that would let it
// receive is refused with the notice: here a filter that the command locked
// itself. (A Multipath TCP socket, which takes no filter, is never made
// under the launcher.)
TEST_F(Interfaces, SocketThatCannotTakeTheFilterIsRefused) {
  const std::vector<std::string> argv{LOOPBACK_PROBE, "hold:udp", "held-lock",
                                      "held-bind:0:0.0.0.0"};
  Outcome bare = run_without_library(argv);
  ASSERT_EQ(bare.report, "hold 0\nheld-lock 0\nheld-bind 0\n");
  for (const char *mode : {"--seccomp", "--own-loopback"}) {
    std::vector<std::string> under{LAUNCHER, mode};
    under.insert(under.end(), argv.begin(), argv.end());
    Outcome outcome = run_without_library(under);
    EXPECT_EQ(outcome.report, "hold 0\nheld-lock 0\nheld-bind -1 EACCES\n") << mode;
    EXPECT_EQ(outcome.err, notice) << mode;
  }
}

}  // namespace
}  // namespace zoq::test
