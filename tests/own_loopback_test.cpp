// zoq-nonetwork --own-loopback and --allow: a test program's own servers on
// loopback are reached, and nothing else is: not a host service on
// loopback, not a resolver, not the name-service daemons.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "isolation.hpp"
#include "loopback_listener.hpp"
#include "machine.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "seccomp/owned/loopback.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

using Kind = LoopbackListener::Kind;

std::vector<std::string> probe(std::vector<std::string> actions) {
  actions.insert(actions.begin(), LOOPBACK_PROBE);
  return actions;
}

// Each "@" of text becomes value.
std::string replaced(std::string text, const std::string &value) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + value.size()))
    text.replace(at, 1, value);
  return text;
}

std::vector<std::string> replaced(std::vector<std::string> texts, const std::string &value) {
  for (auto &text : texts) text = replaced(text, value);
  return texts;
}

// What a socket of the test's own is bound with, besides SO_REUSEADDR.
struct Binding {
  bool v6_only = false;          // IPV6_V6ONLY
  bool shared_port = false;      // SO_REUSEPORT
  int protocol = 0;              // socket()'s
  const char *device = nullptr;  // SO_BINDTODEVICE
};

// Protocol numbers from the kernel's in.h.
constexpr int udplite = 136;
constexpr int mptcp = 262;

// A socket of the test's own, outside the launcher, at address and port;
// an IPv6 one takes IPv4 too unless v6_only.
int bound_socket(int family, int type, const char *address, int port, Binding binding = {}) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto &in = reinterpret_cast<sockaddr_in &>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &in.sin_addr);
    length = sizeof in;
  } else {
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, address, &in6.sin6_addr);
    length = sizeof in6;
  }
  int fd = socket(family, type | SOCK_CLOEXEC, binding.protocol);
  int on = 1;  // past the connections of a server that has ended
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (binding.device != nullptr &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, binding.device,
                 static_cast<socklen_t>(std::strlen(binding.device))) != 0) {
    close(fd);
    return -1;
  }
  int only = binding.v6_only ? 1 : 0;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  if (binding.shared_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&storage), length) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A TCP service of the test's own, listening; -1 where it cannot be had.
int listening_socket(int family, const char *address, int port, Binding binding = {}) {
  int fd = bound_socket(family, SOCK_STREAM, address, port, binding);
  if (fd >= 0 && listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin6_port);  // where sin_port is, too
}

// A TCP port that nobody holds as the test begins.
std::string free_port() {
  int fd = bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1", 0);
  int port = port_of(fd);
  close(fd);
  return std::to_string(port);
}

// Whether a connection waits on a listening socket of the test's own.
bool reached(int listener) {
  pollfd waiting{listener, POLLIN, 0};
  return poll(&waiting, 1, 0) != 0;
}

bool machine_has_ipv6_loopback() {
  int fd = bound_socket(AF_INET6, SOCK_STREAM, "::1", 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Whether the kernel makes sockets of protocol (0: TCP and UDP, which it has).
bool machine_has(int protocol) {
  if (protocol == 0) return true;
  int fd = socket(AF_INET, (protocol == mptcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, protocol);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Takes what waits on a listening socket of the test's own, so that a later
// look sees only what comes later.
void accept_waiting(int listener) {
  while (reached(listener)) {
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    close(connection);
  }
}

// A copy of fd that a child inherits, as the test's own host process would
// hand it over; closed with the object.
class Inherited {
 public:
  explicit Inherited(int fd) : fd_(fcntl(fd, F_DUPFD, 10)) {}
  ~Inherited() {
    if (fd_ >= 0) close(fd_);
  }
  Inherited(const Inherited &) = delete;
  Inherited &operator=(const Inherited &) = delete;
  [[nodiscard]] std::string number() const { return std::to_string(fd_); }

 private:
  int fd_;
};

bool send_descriptors(int channel, const std::vector<int> &fds) {
  char byte = 0;
  iovec data{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr *header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  return sendmsg(channel, &message, 0) == 1;
}

std::vector<int> received_descriptors(int channel, std::size_t count) {
  char byte = 0;
  iovec data{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  if (recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return {};
  const cmsghdr *header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_len != CMSG_LEN(sizeof(int) * count)) return {};
  std::vector<int> fds(count);
  std::memcpy(fds.data(), CMSG_DATA(header), sizeof(int) * count);
  return fds;
}

// In a network namespace that a child of the test makes, outside the
// launcher, as a rootless container's: a TCP listener on its 127.0.0.1,
// and two TCP sockets made there, not connected. Empty where the kernel
// makes no such namespace.
std::vector<int> sockets_of_another_namespace() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    bool made = unshare(uid == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) == 0 &&
                (uid == 0 || map_own_user(uid, gid)) && bring_up_loopback();
    int listener = made ? listening_socket(AF_INET, "127.0.0.1", 0) : -1;
    std::vector<int> fds{listener, socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                         socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    _exit(listener >= 0 && send_descriptors(pair[0], fds) ? 0 : 1);
  }
  close(pair[0]);
  std::vector<int> fds = received_descriptors(pair[1], 3);
  close(pair[1]);
  waitpid(child, nullptr, 0);
  return fds;
}

class OwnLoopback : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
};

struct OwnCase {
  const char *name;
  std::vector<std::string> actions;  // "@" is a port that nobody holds
  std::string report;
  bool ipv6 = false;
  int protocol = 0;  // one that the machine may lack
};

void PrintTo(const OwnCase &c, std::ostream *os) { *os << c.name; }

// More sockets than the launcher first makes room for, which makes it
// forget those that no longer hold a port: the first is still held.
// Enough servers that what the launcher keeps of them is gone through, and
// the live ones kept, more than once.
constexpr int many_servers = 300;

std::vector<std::string> first_of_many_servers(const std::string &protocol = "tcp",
                                               const std::string &way = "tcp") {
  std::vector<std::string> actions{"serve:" + protocol + ":here:@:127.0.0.1"};
  actions.insert(actions.end(), many_servers - 1, "serve:tcp:here:0:127.0.0.1");
  actions.emplace_back("ask:" + way + ":@:127.0.0.1");
  return actions;
}

// A server that binds, and listens only after many others have come and
// made the launcher go through what it keeps, more than once.
std::vector<std::string> listening_after_many_servers() {
  std::vector<std::string> actions{"hold", "held-bind:@:127.0.0.1"};
  actions.insert(actions.end(), many_servers, "serve:tcp:here:0:127.0.0.1");
  actions.insert(actions.end(), {"held-listen", "ask:tcp-connect:@:127.0.0.1"});
  return actions;
}

std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

class OwnServers : public testing::TestWithParam<OwnCase> {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
};

// Each program reaches its own servers under the launcher as it does
// without it, and sees ECONNREFUSED where nobody listens.
TEST_P(OwnServers, AreReachedAsWithoutTheLauncher) {
  const OwnCase &c = GetParam();
  if (c.ipv6 && !machine_has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  if (!machine_has(c.protocol)) GTEST_SKIP() << "no protocol " << c.protocol << " here";
  const std::vector<std::string> actions = replaced(c.actions, free_port());
  Outcome control = run_without_library(probe(actions));
  EXPECT_EQ(control.report, c.report) << "without the launcher";

  Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(actions)));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, c.report);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
}

const OwnCase own_cases[] = {
    {"TcpIpv4", {"serve:tcp:here:0:127.0.0.1", "ask:tcp:-:127.0.0.1"}, "serve 0\nask 0\n"},
    {"TcpIpv6", {"serve:tcp:here:0:::1", "ask:tcp:-:::1"}, "serve 0\nask 0\n", true},
    {"TcpDualStack",
     {"serve:tcp:here:0:::", "ask:tcp:-:127.0.0.1", "ask:tcp:-:::1"},
     "serve 0\nask 0\nask 0\n",
     true},
    {"TcpEveryIpv4Address",
     {"serve:tcp:here:0:0.0.0.0", "ask:tcp:-:127.0.0.1", "ask:tcp:-:127.1.2.3"},
     "serve 0\nask 0\nask 0\n"},
    {"TcpIpv4MappedDestination",
     {"serve:tcp:here:0:127.0.0.1", "ask:tcp:-:::ffff:127.0.0.1"},
     "serve 0\nask 0\n",
     true},
    {"TcpFixedPort", {"serve:tcp:here:@:127.0.0.1", "ask:tcp:@:127.0.0.1"}, "serve 0\nask 0\n"},
    {"TcpServerInAChild",
     {"serve:tcp:child:0:127.0.0.1", "ask:tcp:-:127.0.0.1"},
     "serve 0\nask 0\n"},
    {"TcpListenWithoutBind",
     {"serve:tcp:here:unbound:0.0.0.0", "ask:tcp:-:127.0.0.1"},
     "serve 0\nask 0\n"},
    {"TcpFirstOfManyServers", first_of_many_servers(),
     repeated("serve 0\n", many_servers) + "ask 0\n"},
    {"TcpDoubleForkedDaemon",
     {"serve:tcp:daemon:0:127.0.0.1", "ask:tcp:-:127.0.0.1"},
     "serve 0\nask 0\n"},
    {"UdpConnect",
     {"serve:udp:here:0:127.0.0.1", "ask:udp-connect:-:127.0.0.1"},
     "serve 0\nask 0\n"},
    {"UdpSendto", {"serve:udp:here:0:127.0.0.1", "ask:udp-sendto:-:127.0.0.1"}, "serve 0\nask 0\n"},
    {"UdpSendmsg",
     {"serve:udp:here:0:127.0.0.1", "ask:udp-sendmsg:-:127.0.0.1"},
     "serve 0\nask 0\n"},
    {"UdpSendmmsg",
     {"serve:udp:here:0:127.0.0.1", "ask:udp-sendmmsg:-:127.0.0.1"},
     "serve 0\nask 0\n"},
    {"UdpIpv6", {"serve:udp:here:0:::1", "ask:udp-sendto:-:::1"}, "serve 0\nask 0\n", true},
    {"UdpDoubleForkedDaemon",
     {"serve:udp:daemon:0:0.0.0.0", "ask:udp-sendto:-:127.0.0.1"},
     "serve 0\nask 0\n"},
    {"TcpPortSharedBetweenItsOwnServers",
     {"serve:tcp-shared:here:@:127.0.0.1", "serve:tcp-shared:child:@:127.0.0.1",
      "ask:tcp:@:127.0.0.1", "ask:tcp:@:127.0.0.1"},
     "serve 0\nserve 0\nask 0\nask 0\n"},
    {"UdpLiteIpv4",
     {"serve:udplite:here:0:127.0.0.1", "ask:udplite-sendto:-:127.0.0.1"},
     "serve 0\nask 0\n",
     false,
     udplite},
    {"TcpListeningAfterManyServers", listening_after_many_servers(),
     "hold 0\nheld-bind 0\n" + repeated("serve 0\n", many_servers) + "held-listen 0\nask 0\n"},
    {"UdpLiteFirstOfManyServers", first_of_many_servers("udplite", "udplite-sendto"),
     repeated("serve 0\n", many_servers) + "ask 0\n", false, udplite},
    {"UdpLiteIpv6",
     {"serve:udplite:here:0:::1", "ask:udplite-sendto:-:::1"},
     "serve 0\nask 0\n",
     true,
     udplite},
    // Linux sends what goes to an any address to the local host.
    {"TcpAtTheAnyAddress", {"serve:tcp:here:0:0.0.0.0", "ask:tcp:-:0.0.0.0"}, "serve 0\nask 0\n"},
    {"TcpAtTheIpv6AnyAddress",
     {"serve:tcp:here:0:::", "ask:tcp:-:::", "ask:tcp:-:0.0.0.0", "ask:tcp:-:::ffff:0.0.0.0"},
     "serve 0\nask 0\nask 0\nask 0\n",
     true},
    {"UdpAtTheAnyAddress",
     {"serve:udp:here:0:0.0.0.0", "ask:udp-sendto:-:0.0.0.0", "ask:udp-connect:-:0.0.0.0"},
     "serve 0\nask 0\nask 0\n"},
    {"UdpAtTheIpv6AnyAddress",
     {"serve:udp:here:0:::", "ask:udp-sendto:-:::", "ask:udp-sendmsg:-:::"},
     "serve 0\nask 0\nask 0\n",
     true},
    // From a socket bound to an address, the any address is that address.
    {"TcpAtTheAnyAddressFromABoundSocket",
     {"serve:tcp:here:0:127.0.0.2", "from:127.0.0.2:0", "ask:tcp:-:0.0.0.0"},
     "serve 0\nfrom 0\nask 0\n"},
    {"UdpAtTheAnyAddressFromAMappedSocket",
     {"serve:udp:here:0:127.0.0.2", "from:::ffff:127.0.0.2:0", "ask:udp-sendto:-:::ffff:0.0.0.0"},
     "serve 0\nfrom 0\nask 0\n",
     true},
    // A TCP socket reads a send's address only with MSG_FASTOPEN.
    {"TcpSendtoWithoutAConnection", {"ask:tcp-sendto:@:127.0.0.1"}, "ask -1 EPIPE\n"},
    {"NobodyListens",
     {"ask:tcp:@:127.0.0.1", "ask:udp-connect:@:127.0.0.1"},
     "ask -1 ECONNREFUSED\nask -1 ECONNREFUSED\n"},
};
std::string own_case_name(const testing::TestParamInfo<OwnCase> &param) { return param.param.name; }
INSTANTIATE_TEST_SUITE_P(OwnLoopback, OwnServers, testing::ValuesIn(own_cases), own_case_name);

struct HostCase {
  const char *name;
  Kind kind;
  std::string action;  // "@" is the host service's port
  std::string report = "ask -1 EACCES\n";
};

// A service that the test starts outside the launcher, on loopback.
// Where the kernel has no Landlock (ENOSYS), or has it disabled
// (EOPNOTSUPP), the command's own servers, by TCP, UDP and a path, are
// reached and a host service is refused, as with the locks, and nothing
// more is said.
TEST_F(OwnLoopback, WithoutLandlockEverythingIsAsWithIt) {
  Scratch scratch;
  const std::string path = (scratch.path() / "own.sock").string();
  LoopbackListener host(Kind::tcp4);
  const std::vector<std::string> actions = probe(
      replaced({"serve:tcp:here:0:127.0.0.1", "ask:tcp:-:127.0.0.1", "serve:udp:here:0:127.0.0.1",
                "ask:udp-sendto:-:127.0.0.1", "serve:unix:here:0:" + path,
                "ask:unix-connect:-:" + path, "ask:tcp-connect:@:127.0.0.1"},
               host.address()));
  for (const char *error : {"38", "95"}) {  // ENOSYS, EOPNOTSUPP
    std::vector<std::string> argv = with_launcher({"--own-loopback"}, actions);
    argv.insert(argv.begin(), {DENY_SYSCALL, std::string("landlock_create_ruleset:0:") + error});
    Outcome outcome = run_without_library(argv);
    EXPECT_EQ(outcome.status, "exit 0") << error;
    EXPECT_EQ(outcome.report, "serve 0\nask 0\nserve 0\nask 0\nserve 0\nask 0\nask -1 EACCES\n")
        << error;
    EXPECT_EQ(outcome.err, notice) << error;
    EXPECT_FALSE(host.reached()) << error;
    unlink(path.c_str());
  }
}

TEST_F(OwnLoopback, HostServicesOnLoopbackAreRefused) {
  const HostCase cases[] = {
      {"TCP, IPv4", Kind::tcp4, "ask:tcp-connect:@:127.0.0.1"},
      {"TCP, IPv6", Kind::tcp6, "ask:tcp-connect:@:::1"},
      {"UDP, connected", Kind::udp4, "ask:udp-connect:@:127.0.0.1"},
      {"UDP, sendto", Kind::udp4, "ask:udp-sendto:@:127.0.0.1"},
      {"UDP, sendmsg", Kind::udp4, "ask:udp-sendmsg:@:127.0.0.1"},
      {"UDP, sendmmsg", Kind::udp4, "ask:udp-sendmmsg:@:127.0.0.1"},
      // A TCP socket reads a send's address only with MSG_FASTOPEN; without,
      // the kernel answers EPIPE where there is no connection.
      {"TCP, sendto", Kind::tcp4, "ask:tcp-sendto:@:127.0.0.1", "ask -1 EPIPE\n"},
      {"TCP, sendto with MSG_FASTOPEN", Kind::tcp4, "ask:tcp-fastopen:@:127.0.0.1"},
  };
  for (const HostCase &c : cases) {
    LoopbackListener host(c.kind);
    if (!host.ready()) continue;  // no IPv6 here
    Outcome outcome = run_without_library(
        with_launcher({"--own-loopback"}, probe({replaced(c.action, host.address())})));
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.report) << c.name;
    EXPECT_EQ(outcome.err, c.report.find("EACCES") != std::string::npos ? notice : "") << c.name;
    EXPECT_FALSE(host.reached()) << c.name;
  }
}

// A process that takes the PID of one that called before, and has gone, is
// judged as itself: nothing kept of the first (its pidfd, its silent
// switch) decides for the second. The second refusal needs no socket of the
// caller's to be taken.
TEST_F(OwnLoopback, ProcessWithTheFirstOnesPidIsJudgedAsItself) {
  if (!kernel_allows_chosen_pids()) GTEST_SKIP() << "this test may not choose a PID here";
  LoopbackListener host(Kind::tcp4);
  const struct {
    const char *name;
    std::vector<std::string> actions;
    std::string report;
    std::string err;
  } cases[] = {
      {"its own server",
       {"serve:tcp:child:0:127.0.0.1", "same-pid:ask:tcp-connect:-:127.0.0.1"},
       "serve 0\nask 0\nask 0\nsame-pid 0\n",
       ""},
      {"a host service",
       {"same-pid:ask:tcp-connect:" + host.address() + ":127.0.0.1"},
       "ask -1 EACCES\nask -1 EACCES\nsame-pid 0\n",
       notice + notice},
      {"the first silenced",
       {"same-pid-silenced:packet"},
       "packet -1 EACCES\npacket -1 EACCES\nsame-pid 0\n",
       notice},
  };
  for (const auto &c : cases) {
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(c.actions)));
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.report) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
  }
  EXPECT_FALSE(host.reached());
}

// Plain --seccomp reads a TCP send as the kernel does too: its address
// counts only with MSG_FASTOPEN.
TEST_F(OwnLoopback, PlainSeccompTakesATcpSendsAddressOnlyWithFastOpen) {
  for (auto [action, report] : {std::pair{"ask:tcp-sendto:@:127.0.0.1", "ask -1 EPIPE\n"},
                                std::pair{"ask:tcp-fastopen:@:127.0.0.1", "ask -1 EACCES\n"}}) {
    LoopbackListener host(Kind::tcp4);
    Outcome outcome = run_without_library(
        with_launcher({"--seccomp"}, probe({replaced(action, host.address())})));
    EXPECT_EQ(outcome.status, "exit 0") << action << ": " << outcome.err;
    EXPECT_EQ(outcome.report, report) << action;
    EXPECT_EQ(outcome.err, std::string(report).find("EACCES") != std::string::npos ? notice : "")
        << action;
    EXPECT_FALSE(host.reached()) << action;
  }
}

// The command's own server on one loopback address makes the same port of
// another address, a host service's, no more its own; and its own server
// elsewhere changes nothing for the host's port.
TEST_F(OwnLoopback, OwnServerBesideAHostServiceOnTheSamePort) {
  LoopbackListener host(Kind::tcp4);
  Outcome outcome = run_without_library(with_launcher(
      {"--own-loopback"}, probe(replaced({"serve:tcp:here:@:127.0.0.2", "ask:tcp:@:127.0.0.2",
                                          "ask:tcp-connect:@:127.0.0.1"},
                                         host.address()))));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "serve 0\nask 0\nask -1 EACCES\n");
  EXPECT_EQ(outcome.err, notice);
  EXPECT_FALSE(host.reached());
}

// Where the port is shared (SO_REUSEPORT), the kernel may give a connection
// to any of its listeners: one of them a host service's is enough.
TEST_F(OwnLoopback, PortSharedWithAHostServiceIsRefused) {
  const std::string port = free_port();
  int host = listening_socket(AF_INET, "127.0.0.1", std::stoi(port),
                              {.v6_only = false, .shared_port = true});
  ASSERT_GE(host, 0);
  Outcome outcome = run_without_library(with_launcher(
      {"--own-loopback"},
      probe({"serve:tcp-shared:here:" + port + ":127.0.0.1", "ask:tcp-connect:-:127.0.0.1"})));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "serve 0\nask -1 EACCES\n");
  EXPECT_EQ(outcome.err, notice);
  EXPECT_FALSE(reached(host)) << "a connection reached the host service";
  close(host);
}

// The same, where the command's server comes first and the host's joins it.
TEST_F(OwnLoopback, HostServiceThatJoinsTheCommandsSharedPortIsRefused) {
  Scratch scratch;
  const std::string fifo = (scratch.path() / "joined").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string port = free_port();
  Child child{with_launcher({"--own-loopback"},
                            probe({"serve:tcp-shared:here:" + port + ":127.0.0.1", "wait:" + fifo,
                                   "ask:tcp-connect:-:127.0.0.1", "ask:tcp-connect:-:127.0.0.1"}))};
  child.preload = false;
  Running running(child);
  ASSERT_TRUE(running.await_report("serve 0\n"));
  int host = listening_socket(AF_INET, "127.0.0.1", std::stoi(port),
                              {.v6_only = false, .shared_port = true});
  ASSERT_GE(host, 0);
  close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  Outcome outcome = running.finish();
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "serve 0\nwait 0\nask -1 EACCES\nask -1 EACCES\n");
  EXPECT_EQ(outcome.err, notice + notice);
  EXPECT_FALSE(reached(host)) << "a connection reached the host service";
  close(host);
}

// The kernel lets a host's listener join the port of one that set
// SO_REUSEPORT after its bind, before its listen. Connections to several
// loopback addresses: the kernel's pick among the port's listeners goes by
// each one's addresses.
TEST_F(OwnLoopback, HostServiceThatJoinsAPortSharedAfterItsBindIsRefused) {
  Scratch scratch;
  const std::string fifo = (scratch.path() / "joined").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string port = free_port();
  std::vector<std::string> actions{"hold", "held-bind:" + port + ":0.0.0.0", "held-share",
                                   "held-listen", "wait:" + fifo};
  std::string report = "hold 0\nheld-bind 0\nheld-share 0\nheld-listen 0\nwait 0\n";
  std::string expected_notices;
  for (int last = 1; last <= 8; ++last) {
    actions.push_back("ask:tcp-connect:" + port + ":127.0.0." + std::to_string(last));
    report += "ask -1 EACCES\n";
    expected_notices += notice;
  }
  Child child{with_launcher({"--own-loopback"}, probe(actions))};
  child.preload = false;
  Running running(child);
  ASSERT_TRUE(running.await_report("held-listen 0\n"));
  int host = listening_socket(AF_INET, "0.0.0.0", std::stoi(port),
                              {.v6_only = false, .shared_port = true});
  ASSERT_GE(host, 0) << "the kernel let no listener join";
  close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  Outcome outcome = running.finish();
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, report);
  EXPECT_EQ(outcome.err, expected_notices);
  EXPECT_FALSE(reached(host)) << "a connection reached the host service";
  close(host);
}

// A listener bound to the loopback device takes what comes to loopback, as
// systemd-resolved's stub listener does: the kernel's own lookup finds it.
TEST_F(OwnLoopback, HostListenerBoundToTheLoopbackDeviceIsRefused) {
  for (const char *address : {"127.0.0.1", "::1"}) {
    int family = std::strchr(address, ':') == nullptr ? AF_INET : AF_INET6;
    if (family == AF_INET6 && !machine_has_ipv6_loopback()) continue;
    int host = listening_socket(
        family, address, 0, {.v6_only = true, .shared_port = false, .protocol = 0, .device = "lo"});
    if (host < 0) GTEST_SKIP() << "SO_BINDTODEVICE is not the test's to set: " << strerror(errno);
    const std::string ask = "ask:tcp-connect:" + std::to_string(port_of(host)) + ":" + address;
    Outcome control = run_without_library(probe({ask}));
    EXPECT_EQ(control.report, "ask 0\n") << address << ", without the launcher";
    EXPECT_TRUE(reached(host)) << address << ", without the launcher";
    accept_waiting(host);
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe({ask})));
    EXPECT_EQ(outcome.status, "exit 0") << address << ": " << outcome.err;
    EXPECT_EQ(outcome.report, "ask -1 EACCES\n") << address;
    EXPECT_EQ(outcome.err, notice) << address;
    EXPECT_FALSE(reached(host)) << address;
    close(host);
  }
}

// Datagram services of the host's own: each one's socket takes what the
// command sends to its port.
TEST_F(OwnLoopback, HostDatagramServicesAreRefused) {
  const struct {
    const char *name;
    int family;
    int protocol;
    const char *bound;
    std::string action;  // "@" is the host service's port
  } cases[] = {
      {"UDP-Lite, IPv4", AF_INET, udplite, "127.0.0.1", "ask:udplite-post:@:127.0.0.1"},
      {"UDP-Lite, IPv6", AF_INET6, udplite, "::1", "ask:udplite-post:@:::1"},
      {"UDP, dual-stack [::]", AF_INET6, 0, "::", "ask:udp-post:@:127.0.0.1"},
      {"UDP, 0.0.0.0", AF_INET, 0, "0.0.0.0", "ask:udp-post:@:0.0.0.0"},
      {"UDP, [::]", AF_INET6, 0, "::", "ask:udp-post:@:::"},
  };
  for (const auto &c : cases) {
    if (!machine_has(c.protocol) || (c.family == AF_INET6 && !machine_has_ipv6_loopback()))
      continue;
    int host = bound_socket(c.family, SOCK_DGRAM, c.bound, 0,
                            {.v6_only = false, .shared_port = false, .protocol = c.protocol});
    ASSERT_GE(host, 0) << c.name;
    const std::string action = replaced(c.action, std::to_string(port_of(host)));
    Outcome control = run_without_library(probe({action}));
    EXPECT_EQ(control.report, "ask 4\n") << c.name << ", without the launcher";
    EXPECT_TRUE(reached(host)) << c.name << ", without the launcher";
    char drained[8];
    while (recv(host, drained, sizeof drained, MSG_DONTWAIT) > 0) {
    }
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe({action})));
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, "ask -1 EACCES\n") << c.name;
    EXPECT_EQ(outcome.err, notice) << c.name;
    EXPECT_FALSE(reached(host)) << c.name;
    close(host);
  }
}

// A host's UDP socket connected to the command's port takes what the
// command's socket there sends it: it is not the command's for that.
TEST_F(OwnLoopback, HostUdpSocketConnectedToTheCommandsPortIsRefused) {
  int host = bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1", 0);
  ASSERT_GE(host, 0);
  const std::string own = free_port();
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(own)));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(host, reinterpret_cast<sockaddr *>(&peer), sizeof peer), 0);
  const std::vector<std::string> actions{
      "serve:udp:here:" + own + ":127.0.0.1", "from:127.0.0.1:" + own,
      "ask:udp-post:" + std::to_string(port_of(host)) + ":127.0.0.1"};
  Outcome control = run_without_library(probe(actions));
  EXPECT_EQ(control.report, "serve 0\nfrom 0\nask 4\n") << "without the launcher";
  EXPECT_TRUE(reached(host)) << "without the launcher";
  char drained[8];
  while (recv(host, drained, sizeof drained, MSG_DONTWAIT) > 0) {
  }
  Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(actions)));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "serve 0\nfrom 0\nask -1 EACCES\n");
  EXPECT_EQ(outcome.err, notice);
  EXPECT_FALSE(reached(host));
  close(host);
}

// What goes to an any address goes where Linux sends it, which is judged:
// a host service there is refused, the command's own server is reached.
TEST_F(OwnLoopback, AnyAddressIsJudgedWhereTheKernelSendsIt) {
  const struct {
    const char *name;
    int family;
    const char *host;
    std::vector<std::string> actions;  // "@" is the host service's port
    std::string report;
  } cases[] = {
      {"host on 0.0.0.0", AF_INET, "0.0.0.0", {"ask:tcp-connect:@:0.0.0.0"}, "ask -1 EACCES\n"},
      {"host on [::]", AF_INET6, "::", {"ask:tcp-connect:@:::"}, "ask -1 EACCES\n"},
      {"host on [::], IPv4", AF_INET6, "::", {"ask:tcp-connect:@:0.0.0.0"}, "ask -1 EACCES\n"},
      {"host on 127.0.0.2, from there",
       AF_INET,
       "127.0.0.2",
       {"serve:tcp:here:@:127.0.0.1", "from:127.0.0.2:0", "ask:tcp-connect:@:0.0.0.0"},
       "serve 0\nfrom 0\nask -1 EACCES\n"},
      {"host on 127.0.0.1, own on 127.0.0.2, from there",
       AF_INET,
       "127.0.0.1",
       {"serve:tcp:here:@:127.0.0.2", "from:127.0.0.2:0", "ask:tcp:@:0.0.0.0"},
       "serve 0\nfrom 0\nask 0\n"},
  };
  for (const auto &c : cases) {
    if (c.family == AF_INET6 && !machine_has_ipv6_loopback()) continue;
    const std::string port = free_port();
    int host = listening_socket(c.family, c.host, std::stoi(port));
    ASSERT_GE(host, 0) << c.name;
    Outcome outcome =
        run_without_library(with_launcher({"--own-loopback"}, probe(replaced(c.actions, port))));
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.report) << c.name;
    EXPECT_EQ(outcome.err, c.report.find("EACCES") == std::string::npos ? "" : notice) << c.name;
    EXPECT_FALSE(reached(host)) << c.name;
    close(host);
  }
}

// glibc sorts getaddrinfo's answers by connecting UDP sockets to them: for
// no host, to :: and 0.0.0.0, at the port asked for, 0 (any port) included.
// The order stays, and nobody is told anything.
TEST_F(OwnLoopback, PassiveLookupGivesTheOrderThatItGivesWithoutTheLauncher) {
  if (!machine_has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  for (const std::string &port : {free_port(), std::string("0")}) {
    const std::vector<std::string> actions{"passive:" + port};
    Outcome control = run_without_library(probe(actions));
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(actions)));
    EXPECT_EQ(outcome.status, "exit 0") << port << ": " << outcome.err;
    EXPECT_EQ(outcome.report, control.report) << port;
    EXPECT_EQ(control.report.substr(0, 13), "passive inet ") << port;
    EXPECT_EQ(outcome.err, "") << port;
  }
}

// Port 0 of loopback is nobody's: the kernel fails a datagram sent there
// with EINVAL, and sends one by a socket connected there. Without a notice.
TEST_F(OwnLoopback, DatagramsToPortZeroGoAsWithoutTheLauncher) {
  if (!machine_has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  const struct {
    std::string action, report;
  } cases[] = {
      {"ask:udp-post:0:::1", "ask -1 EINVAL\n"},
      {"ask:udp-post:0:::", "ask -1 EINVAL\n"},
      {"ask:udp-post:0:127.0.0.1", "ask -1 EINVAL\n"},
      {"send:udp:0:::1", "send 0\n"},
  };
  for (const auto &c : cases) {
    Outcome control = run_without_library(probe({c.action}));
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe({c.action})));
    EXPECT_EQ(control.report, c.report) << c.action;
    EXPECT_EQ(outcome.report, c.report) << c.action;
    EXPECT_EQ(outcome.err, "") << c.action;
  }
}

// A host's listening socket handed to the command, inherited or over a
// Unix-domain socket, stays the host's: the command's listen and bind give
// it no port of the command's own.
TEST_F(OwnLoopback, HostListenerHandedToTheCommandStaysTheHosts) {
  int host = listening_socket(AF_INET, "127.0.0.1", 0);
  ASSERT_GE(host, 0);
  const std::string port = std::to_string(port_of(host));
  const std::vector<std::string> calls{"held-listen", "held-bind:0:127.0.0.1",
                                       "ask:tcp-connect:" + port + ":127.0.0.1"};
  // Under a container's profile the supervisor makes the command's
  // sockets, and one that it did not make is not the command's own: its
  // listen and bind are refused too.
  const bool made = under_container_profile();
  const std::string report = made ? "held-listen -1 EACCES\nheld-bind -1 EACCES\nask -1 EACCES\n"
                                  : "held-listen 0\nheld-bind -1 EINVAL\nask -1 EACCES\n";
  const std::string err = made ? notices(3) : notice;
  {
    Inherited handed(host);
    std::vector<std::string> actions{"take:" + handed.number()};
    actions.insert(actions.end(), calls.begin(), calls.end());
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(actions)));
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    EXPECT_EQ(outcome.report, "take 0\n" + report) << "inherited";
    EXPECT_EQ(outcome.err, err) << "inherited";
    EXPECT_FALSE(reached(host)) << "inherited";
  }
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_TRUE(send_descriptors(pair[0], {host}));
  {
    Inherited channel(pair[1]);
    std::vector<std::string> actions{"receive:" + channel.number()};
    actions.insert(actions.end(), calls.begin(), calls.end());
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(actions)));
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    EXPECT_EQ(outcome.report, "receive 0\n" + report) << "over SCM_RIGHTS";
    EXPECT_EQ(outcome.err, err) << "over SCM_RIGHTS";
    EXPECT_FALSE(reached(host)) << "over SCM_RIGHTS";
  }
  close(pair[0]);
  close(pair[1]);
  close(host);
}

// The same for a host's UDP socket, whose first send for the command goes
// to a port that nobody holds, which is let through: it gives it no port.
TEST_F(OwnLoopback, HostUdpSocketHandedToTheCommandStaysTheHosts) {
  int host = bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1", 0);
  ASSERT_GE(host, 0);
  Inherited handed(host);
  Outcome outcome = run_without_library(
      with_launcher({"--own-loopback"},
                    probe({"take:" + handed.number(), "held-sendto:" + free_port() + ":127.0.0.1",
                           "ask:udp-post:" + std::to_string(port_of(host)) + ":127.0.0.1"})));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  // Under a container's profile, a socket that the supervisor did not make
  // sends to no destination that it names.
  const bool made = under_container_profile();
  EXPECT_EQ(outcome.report, made ? "take 0\nheld-sendto -1 EACCES\nask -1 EACCES\n"
                                 : "take 0\nheld-sendto 0\nask -1 EACCES\n");
  EXPECT_EQ(outcome.err, made ? notices(2) : notice);
  EXPECT_FALSE(reached(host));
  close(host);
}

// A socket made in a network namespace that is not the command's, and
// handed to it, reaches nothing on that namespace's loopback.
TEST_F(OwnLoopback, SocketOfAnotherNamespaceHandedToTheCommandIsRefused) {
  if (!kernel_allows_isolation()) GTEST_SKIP() << "the kernel refuses network namespaces here";
  std::vector<int> fds = sockets_of_another_namespace();
  ASSERT_EQ(fds.size(), 3U);
  int service = fds[0];
  const std::string connect = "held-connect:" + std::to_string(port_of(service)) + ":127.0.0.1";
  {
    Inherited control_socket(fds[1]);
    Outcome control = run_without_library(probe({"take:" + control_socket.number(), connect}));
    EXPECT_EQ(control.report, "take 0\nheld-connect 0\n") << "without the launcher";
    EXPECT_TRUE(reached(service)) << "without the launcher";
    accept_waiting(service);
  }
  Inherited handed(fds[2]);
  Outcome outcome = run_without_library(
      with_launcher({"--own-loopback"}, probe({"take:" + handed.number(), connect})));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "take 0\nheld-connect -1 EACCES\n");
  EXPECT_EQ(outcome.err, notice);
  EXPECT_FALSE(reached(service)) << "a connection reached the other namespace's service";
  for (int fd : fds) close(fd);
}

// An AF_INET address too short for the kernel is refused, as any address
// of a network family is; one too short for a family fails as the kernel
// fails it.
TEST_F(OwnLoopback, ShortAddressesAreRefusedOrFailAsTheKernelFailsThem) {
  Outcome control = run_without_library(probe({"short:2", "short:1"}));
  EXPECT_EQ(control.report, "short -1 EINVAL\nshort -1 EINVAL\n") << "without the launcher";
  Outcome outcome =
      run_without_library(with_launcher({"--own-loopback"}, probe({"short:2", "short:1"})));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "short -1 EACCES\nshort -1 EINVAL\n");
  EXPECT_EQ(outcome.err, notice);
}

// Where the kernel's socket diagnostics give no answer, a port counts as
// held by someone else's: one that nobody holds is unheld only where the
// kernel says so.
TEST_F(OwnLoopback, PortThatTheKernelDoesNotTellOfIsNotUnheld) {
  seccomp::Endpoint endpoint;
  endpoint.v4 = true;
  endpoint.address[0] = 127;
  endpoint.address[3] = 1;
  endpoint.port = static_cast<std::uint16_t>(std::stoi(free_port()));
  seccomp::OwnLoopback unasked;  // never opened: every question fails
  seccomp::OwnLoopback asked;
  ASSERT_EQ(asked.open(), 0);
  for (int protocol : {6, 17, udplite}) {  // TCP, UDP
    // UDP-Lite left Linux in its 7 series: where no socket of it can be
    // made, nothing is asked of it.
    if (!machine_has(protocol)) continue;
    EXPECT_FALSE(unasked.own_or_unheld(protocol, endpoint)) << protocol;
    EXPECT_TRUE(asked.own_or_unheld(protocol, endpoint)) << protocol;
  }
  if (!machine_has(udplite)) GTEST_SKIP() << "the kernel has no UDP-Lite (protocol 136)";
}

// A network namespace that the command makes has a loopback of its own,
// which no service outside reaches: the port's holder outside is not its.
TEST_F(OwnLoopback, NetworkNamespaceOfTheCommandsOwnHasItsOwnLoopback) {
  if (!kernel_allows_isolation()) GTEST_SKIP() << "the kernel refuses network namespaces here";
  LoopbackListener host(Kind::tcp4);
  Outcome outcome = run_without_library(with_launcher(
      {"--own-loopback"},
      probe(replaced({"namespace", "serve:tcp:here:@:127.0.0.1", "ask:tcp:@:127.0.0.1"},
                     host.address()))));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "namespace 0\nserve 0\nask 0\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(host.reached());
}

// The supervisor's copy of a socket is gone once the call is answered: a
// connection that the command closes is closed, and its peer sees the end.
TEST_F(OwnLoopback, ConnectionThatTheCommandClosesIsClosed) {
  Scratch scratch;
  const std::string fifo = (scratch.path() / "checked").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int service = listening_socket(AF_INET, "127.0.0.1", 0);
  ASSERT_GE(service, 0);
  const std::string port = std::to_string(port_of(service));
  Child child{with_launcher({"--allow", "127.0.0.1:" + port},
                            probe({"ask:tcp-connect:" + port + ":127.0.0.1", "wait:" + fifo}))};
  child.preload = false;
  Running running(child);
  ASSERT_TRUE(running.await_report("ask 0\n"));
  int connection = accept4(service, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  char byte = 0;
  EXPECT_EQ(read(connection, &byte, 1), 0) << "the connection is still open somewhere";
  close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  Outcome outcome = running.finish();
  EXPECT_EQ(outcome.report, "ask 0\nwait 0\n");
  EXPECT_EQ(outcome.err, "");
  close(connection);
  close(service);
}

// The command's server ends; a host service takes its port.
TEST_F(OwnLoopback, PortFreedByTheCommandAndTakenByAHostServiceIsRefused) {
  Scratch scratch;
  const std::string fifo = (scratch.path() / "taken").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string port = free_port();
  Child child{with_launcher({"--own-loopback"},
                            probe({"serve:tcp:child:" + port + ":127.0.0.1", "ask:tcp:-:127.0.0.1",
                                   "close", "wait:" + fifo, "ask:tcp:-:127.0.0.1"}))};
  child.preload = false;
  Running running(child);
  ASSERT_TRUE(running.await_report("close 0\n"));
  int host = listening_socket(AF_INET, "127.0.0.1", std::stoi(port));
  ASSERT_GE(host, 0) << "the command's server still holds the port";
  close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  Outcome outcome = running.finish();
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "serve 0\nask 0\nclose 0\nwait 0\nask -1 EACCES\n");
  EXPECT_EQ(outcome.err, notice);
  EXPECT_FALSE(reached(host)) << "a connection reached the host service";
  close(host);
}

// A host service on the same port at an IPv6 address that 127.0.0.1 does
// not reach leaves the port of the command's server on 127.0.0.1 its own.
TEST_F(OwnLoopback, OwnServerBesideHostIpv6ServicesOnTheSamePort) {
  if (!machine_has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  const struct {
    const char *name;
    const char *address;
    bool v6_only;
  } hosts[] = {
      {"[::1]", "::1", false},
      {"[::], IPv6 only", "::", true},
      {"[::ffff:127.0.0.2]", "::ffff:127.0.0.2", false},
  };
  for (const auto &h : hosts) {
    // A port free on 127.0.0.1 too: one that the kernel picks for an IPv6
    // address alone may be held there by another test that runs meanwhile.
    const std::string port = free_port();
    int host = listening_socket(AF_INET6, h.address, std::stoi(port), {h.v6_only, false});
    ASSERT_GE(host, 0) << h.name;
    Outcome outcome = run_without_library(with_launcher(
        {"--own-loopback"},
        probe({"serve:tcp:here:" + port + ":127.0.0.1", "ask:tcp:" + port + ":127.0.0.1"})));
    EXPECT_EQ(outcome.status, "exit 0") << h.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, "serve 0\nask 0\n") << h.name;
    EXPECT_EQ(outcome.err, "") << h.name;
    EXPECT_FALSE(reached(host)) << h.name;
    close(host);
  }
}

// An IPv6 host service on every address, not IPv6 only, takes IPv4 too.
TEST_F(OwnLoopback, HostServiceOnEveryAddressIsRefusedOverBothFamilies) {
  if (!machine_has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  int host = listening_socket(AF_INET6, "::", 0);
  ASSERT_GE(host, 0);
  const std::string port = std::to_string(port_of(host));
  Outcome outcome = run_without_library(with_launcher(
      {"--own-loopback"},
      probe({"ask:tcp-connect:" + port + ":127.0.0.1", "ask:tcp-connect:" + port + ":::1"})));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "ask -1 EACCES\nask -1 EACCES\n");
  EXPECT_EQ(outcome.err, notice + notice);
  EXPECT_FALSE(reached(host));
  close(host);
}

// The raw probe doing action: this machine's, and a 32-bit one's, directly
// and through socketcall(2), where it was built.
struct RawServer {
  const char *name;
  std::vector<std::string> command;
};
std::vector<RawServer> raw_servers(const std::string &action) {
  std::vector<RawServer> servers{{"this machine's", {RAW_PROBE, action}}};
  if (!std::string(RAW_PROBE32).empty()) {
    servers.push_back({"i386", {RAW_PROBE32, action}});
    servers.push_back({"i386, socketcall", {RAW_PROBE32, "via-socketcall", action}});
  }
  return servers;
}

// Programs that make their system calls themselves, a 32-bit one through
// socketcall(2) too, bind, listen and send as the C library does.
// A socket whose bind the launcher has answered, and the kernel not yet
// made (its address is on a page that the command holds back), stays the
// command's own while the sockets that other threads bind meanwhile, more
// than the launcher first makes room for, make it forget those that hold no
// port.
TEST_F(OwnLoopback, SocketBoundWhileItsTableIsPrunedStaysItsOwn) {
  const std::vector<std::string> actions = probe({"pruned-bind:80"});
  Outcome kernel = run_without_library(actions);
  if (kernel.report.starts_with("pruned-bind -1"))
    GTEST_SKIP() << "no userfaultfd here: " << kernel.report;
  EXPECT_EQ(kernel.report, "pruned-bind 81 of 81\n") << "without the launcher";
  Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, actions));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "pruned-bind 81 of 81\n");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(OwnLoopback, ServersOfRawSystemCallsAreTheirOwn) {
  for (const RawServer &c : raw_servers("own-server")) {
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, c.command));
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, "own-server 0\n") << c.name;
    EXPECT_EQ(outcome.err, "") << c.name;
  }
}

// Multipath TCP is never made: a program that asks for it with no fallback
// to TCP fails as where the kernel has it disabled, with no notice.
TEST_F(OwnLoopback, MultipathTcpServersAreNeverMade) {
  if (!machine_has(mptcp)) GTEST_SKIP() << "the kernel makes no Multipath TCP socket here";
  const struct {
    const char *name;
    std::vector<std::string> actions;
    bool ipv6;
  } cases[] = {
      {"IPv4", {"serve:mptcp:here:0:127.0.0.1", "ask:mptcp:-:127.0.0.1"}, false},
      {"IPv6", {"serve:mptcp:here:0:::1", "ask:mptcp:-:::1"}, true},
  };
  for (const auto &c : cases) {
    if (c.ipv6 && !machine_has_ipv6_loopback()) continue;
    Outcome control = run_without_library(probe(c.actions));
    EXPECT_EQ(control.report, "serve 0\nask 0\n") << c.name << ", without the launcher";
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(c.actions)));
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, "serve -1 ENOPROTOOPT\nask -1 ENOPROTOOPT\n") << c.name;
    EXPECT_EQ(outcome.err, "") << c.name;
  }
}

// A server that asks for Multipath TCP, which is never made, falls back to
// TCP, and its own client reaches it: by raw system calls, a 32-bit
// program's through socketcall(2) too.
TEST_F(OwnLoopback, MultipathTcpServersOfTheirOwnServeByTcp) {
  for (const RawServer &c : raw_servers("own-server:mptcp")) {
    // IPPROTO_MPTCP is 262, IPPROTO_TCP 6.
    Outcome kernel = run_without_library(c.command);
    if (kernel.report != "own-server protocol 262\nown-server 0\n")
      GTEST_SKIP() << "the kernel makes no Multipath TCP server here: " << kernel.report;
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, c.command));
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, "own-server protocol 6\nown-server 0\n") << c.name;
    EXPECT_EQ(outcome.err, "") << c.name;
  }
}

// A raw socket of these protocols has no port that could be the command's.
// COMMAND keeps CAP_NET_RAW here, to make one at all.
TEST_F(OwnLoopback, RawIcmpAndIpSocketsToLoopbackAreRefused) {
  int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (raw < 0) GTEST_SKIP() << "no raw sockets here: " << strerror(errno);
  close(raw);
  // IPPROTO_ICMP, IPPROTO_RAW, and IPPROTO_TCP and IPPROTO_UDP, whose
  // headers, ports included, a raw socket writes itself.
  for (const char *protocol : {"1", "255", "6", "17"}) {
    Outcome outcome =
        run_without_library(with_launcher({"--own-loopback", "--keep-network-capabilities"},
                                          {RAW_PROBE, std::string("raw:") + protocol}));
    EXPECT_EQ(outcome.status, "exit 0") << protocol << ": " << outcome.err;
    EXPECT_EQ(outcome.report, "raw -1 EACCES\n") << protocol;
    EXPECT_EQ(outcome.err, notice) << protocol;
  }
}

struct AllowCase {
  std::vector<std::string> options;  // "@" is the host service's port
  Kind kind;
  bool reached;
};

// --allow names destinations by address, prefix and port; the host
// service is reached where one of them holds it, and refused elsewhere.
TEST_F(OwnLoopback, AllowLetsThroughWhatItNamesAlone) {
  const AllowCase cases[] = {
      {{"--allow", "127.0.0.1:@"}, Kind::tcp4, true},
      {{"--allow=127.0.0.1:@"}, Kind::tcp4, true},
      {{"--allow", "127.0.0.1"}, Kind::tcp4, true},
      {{"--allow", "127.0.0.0/8"}, Kind::tcp4, true},
      {{"--allow", "127.0.0.1/32:@"}, Kind::tcp4, true},
      {{"--allow", "0.0.0.0/0"}, Kind::tcp4, true},
      {{"--allow", "[::ffff:127.0.0.1]:@"}, Kind::tcp4, true},
      {{"--allow", "127.0.0.2/31", "--allow", "127.0.0.1:@"}, Kind::tcp4, true},
      {{"--seccomp", "--allow", "127.0.0.1:@"}, Kind::tcp4, true},
      {{"--allow", "[::1]:@"}, Kind::tcp6, true},
      {{"--allow", "::1"}, Kind::tcp6, true},
      {{"--allow", "::/0"}, Kind::tcp6, true},
      {{"--allow", "127.0.0.2"}, Kind::tcp4, false},
      {{"--allow", "127.0.0.1:1"}, Kind::tcp4, false},
      {{"--allow", "127.0.0.2/31"}, Kind::tcp4, false},
      {{"--allow", "0.0.0.0/2"}, Kind::tcp4, false},
      {{"--allow", "[::1]:@"}, Kind::tcp4, false},
      {{"--allow", "::/0"}, Kind::tcp4, false},
      {{"--allow", "127.0.0.1:@"}, Kind::tcp6, false},
  };
  for (const AllowCase &c : cases) {
    LoopbackListener host(c.kind);
    if (!host.ready()) continue;  // no IPv6 here
    std::string where = c.kind == Kind::tcp4 ? "127.0.0.1" : "::1";
    std::vector<std::string> options = replaced(c.options, host.address());
    std::string name = options.back();
    Outcome outcome = run_without_library(
        with_launcher(options, probe({"ask:tcp-connect:" + host.address() + ":" + where})));
    EXPECT_EQ(outcome.status, "exit 0") << name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.reached ? "ask 0\n" : "ask -1 EACCES\n") << name;
    EXPECT_EQ(outcome.err, c.reached ? "" : notice) << name;
    EXPECT_EQ(host.reached(), c.reached) << name;
  }
}

// Each fault names the part of the value that is wrong, as it was given.
TEST_F(OwnLoopback, MalformedAllowIsAUsageErrorThatNamesIt) {
  const struct {
    const char *value;
    const char *fault;  // what follows the value in the message
  } cases[] = {
      {"", ": the address '' is not a numeric IPv4 or IPv6 address"},
      {"localhost", ": the address 'localhost' is not a numeric IPv4 or IPv6 address"},
      {"1.2.3", ": the address '1.2.3' is not a numeric IPv4 or IPv6 address"},
      {"10.0.0.300/8", ": the address '10.0.0.300' is not a numeric IPv4 or IPv6 address"},
      {"fe80::1%lo", ": the address 'fe80::1%lo' is not a numeric IPv4 or IPv6 address"},
      {"127.0.0.1:80:80", ": the address '127.0.0.1:80:80' is not a numeric IPv4 or IPv6 address"},
      {"[127.0.0.1]:80", ": the address '127.0.0.1' in brackets is not a numeric IPv6 address"},
      {"[]:80", ": the address '' in brackets is not a numeric IPv6 address"},
      {"[::1", ": its '[' has no ']'"},
      {"[::1]x", ": after ']' comes /PREFIX or :PORT, not 'x'"},
      {"[::1]]:80", ": after ']' comes /PREFIX or :PORT, not ']'"},
      {"127.0.0.1/33", ": the prefix '33' is not a number of bits from 0 to 32"},
      {"127.0.0.1/", ": the prefix '' is not a number of bits from 0 to 32"},
      {"127.0.0.1/08", ": the prefix '08' is not a number of bits from 0 to 32"},
      {"127.0.0.1/-1", ": the prefix '-1' is not a number of bits from 0 to 32"},
      {"127.0.0.0/8/8:53", ": the prefix '8/8' is not a number of bits from 0 to 32"},
      {"::1/129", ": the prefix '129' is not a number of bits from 0 to 128"},
      {"[::ffff:127.0.0.1]/129", ": the prefix '129' is not a number of bits from 0 to 128"},
      {"127.0.0.1:99999", ": the port '99999' is not a number from 1 to 65535"},
      {"127.0.0.1:65536", ": the port '65536' is not a number from 1 to 65535"},
      {"127.0.0.1:0", ": the port '0' is not a number from 1 to 65535"},
      {"127.0.0.1:", ": the port '' is not a number from 1 to 65535"},
      {"127.0.0.0/8:http", ": the port 'http' is not a number from 1 to 65535"},
      {"[::1]:", ": the port '' is not a number from 1 to 65535"},
      {"[::1]/64:080", ": the port '080' is not a number from 1 to 65535"},
      // An IPv6 address without brackets whose last group reads as a port
      // too is refused, not taken for the address on every port.
      {"::1:80",
       " is ambiguous: write '[::1]:80' for port 80 of ::1, or '[::1:80]' for every port of "
       "::1:80"},
      {"fd00::1:443/64",
       " is ambiguous: write '[fd00::1]/64:443' for port 443 of fd00::1/64, or "
       "'[fd00::1:443]/64' for every port of fd00::1:443/64"},
      {"::1:65535", ": an IPv6 address goes in brackets before a port: '[::1]:65535'"},
      {"::ffff:127.0.0.1:53",
       ": an IPv6 address goes in brackets before a port: '[::ffff:127.0.0.1]:53'"},
  };
  for (const auto &c : cases) {
    Outcome outcome =
        run_without_library({LAUNCHER, "--allow", c.value, "sh", "-c", "echo ran; echo ran >&3"});
    EXPECT_EQ(outcome.status, "exit 125") << c.value;
    EXPECT_EQ(outcome.err, std::string("zoq-nonetwork: --allow: '") + c.value + "'" + c.fault +
                               " (see zoq-nonetwork --help)\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.report, "");
  }
  // The same, where it follows a value that is right, and as --allow=VALUE.
  Outcome second = run_without_library(
      {LAUNCHER, "--allow", "127.0.0.1:5432", "--allow=[::1]:99999", "sh", "-c", "echo ran"});
  EXPECT_EQ(second.status, "exit 125");
  EXPECT_EQ(second.err,
            "zoq-nonetwork: --allow: '[::1]:99999': the port '99999' is not a number from 1 to "
            "65535 (see zoq-nonetwork --help)\n");
  EXPECT_EQ(second.out, "");
  Outcome missing = run_without_library({LAUNCHER, "--allow"});
  EXPECT_EQ(missing.status, "exit 125");
  EXPECT_EQ(missing.err,
            "zoq-nonetwork: option '--allow' takes a value (see zoq-nonetwork --help)\n");
}

// The library would refuse loopback too: it leaves LD_PRELOAD, and nothing
// else of it does.
TEST_F(OwnLoopback, CommandRunsWithoutTheLibraryAndWithTheRestOfItsPreloads) {
  Outcome outcome =
      run_without_library(with_launcher({"--own-loopback"}, {"sh", "-c", "echo \"$LD_PRELOAD\""}),
                          {{"LD_PRELOAD", EMPTY_PRELOAD}});
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.out, std::string(EMPTY_PRELOAD) + "\n");
  EXPECT_EQ(outcome.err, "");
}

// What the C library and Python's standard library do in a test that
// starts its own HTTP server: "localhost" comes from /etc/hosts.
TEST_F(OwnLoopback, PythonFetchesFromItsOwnHttpServer) {
  REQUIRE_PROGRAM(PYTHON3_PROGRAM);
  const char *script = R"(
import http.server, threading, urllib.request
class Quiet(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.end_headers(); self.wfile.write(b"own")
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Quiet)
threading.Thread(target=server.serve_forever, daemon=True).start()
for host in ("127.0.0.1", "localhost"):
    with urllib.request.urlopen("http://%s:%d/" % (host, server.server_address[1])) as reply:
        print(host, reply.read().decode())
)";
  Outcome outcome =
      run_without_library(with_launcher({"--own-loopback"}, {PYTHON3_PROGRAM, "-c", script}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.out, "127.0.0.1 own\nlocalhost own\n");
  EXPECT_EQ(outcome.err, "");
}

Outcome with_private_resolver(std::vector<std::string> argv, bool daemons = false) {
  argv.insert(argv.begin(), PRIVATE_RESOLVER);
  if (daemons) argv.insert(argv.begin() + 1, "--name-service-daemons");
  return run_without_library(argv);
}

#define SKIP_WITHOUT_NAMESPACES(outcome) \
  if ((outcome).status == "exit 77")     \
  GTEST_SKIP() << "the kernel refuses mount and network namespaces here: " << (outcome).err

// A resolver on loopback is a host service like any other.
TEST_F(OwnLoopback, ResolverOnLoopbackGetsNoQuery) {
  REQUIRE_PROGRAM(GETENT_PROGRAM);
  Outcome control = with_private_resolver({GETENT_PROGRAM, "hosts", "zoq-test.example"});
  SKIP_WITHOUT_NAMESPACES(control);
  EXPECT_NE(control.report, "resolver queries=0\n");

  Outcome outcome = with_private_resolver(
      with_launcher({"--own-loopback"}, {GETENT_PROGRAM, "hosts", "zoq-test.example"}));
  EXPECT_EQ(outcome.status, "exit 2");
  EXPECT_EQ(outcome.report, "resolver queries=0\n");
  EXPECT_EQ(outcome.err.substr(0, notice.size()), notice);
}

// The name-service daemons would pass a lookup on: their sockets are
// refused as where no daemon runs, without a notice, and the C library
// answers from its files instead.
TEST_F(OwnLoopback, NameServiceDaemonsGetNoConnection) {
  REQUIRE_PROGRAM(GETENT_PROGRAM);
  Outcome control = with_private_resolver({GETENT_PROGRAM, "passwd", "root"}, true);
  SKIP_WITHOUT_NAMESPACES(control);
  EXPECT_NE(control.report, "resolver queries=0\ndaemon connections=0\n") << "without the launcher";
  for (const char *mode : {"--own-loopback", "--seccomp"}) {
    Outcome outcome =
        with_private_resolver(with_launcher({mode}, {GETENT_PROGRAM, "passwd", "root"}), true);
    EXPECT_EQ(outcome.status, "exit 0") << mode << ": " << outcome.err;
    EXPECT_EQ(outcome.out, control.out) << mode;
    EXPECT_EQ(outcome.err, "") << mode;
    EXPECT_EQ(outcome.report, "resolver queries=0\ndaemon connections=0\n") << mode;
    for (const char *path :
         {"/run/nscd/socket", "/var/run/nscd/socket", "/run/systemd/resolve/io.systemd.Resolve"}) {
      Outcome raw = with_private_resolver(
          with_launcher({mode}, {RAW_PROBE, std::string("connect:unix:") + path}), true);
      EXPECT_EQ(raw.report, "connect -1 ECONNREFUSED\nresolver queries=0\ndaemon connections=0\n")
          << mode << " " << path;
      EXPECT_EQ(raw.err, "") << mode << " " << path;
    }
  }
}

// Under another launcher's filter, the outer rules hold, and the inner
// launcher says so where they refuse more.
TEST_F(OwnLoopback, InnerLauncherKeepsTheOuterRules) {
  const std::vector<std::string> own_server{"serve:tcp:here:0:127.0.0.1", "ask:tcp:-:127.0.0.1"};
  Outcome under_seccomp = run_without_library(
      with_launcher({"--seccomp"}, with_launcher({"--own-loopback"}, probe(own_server))));
  EXPECT_EQ(under_seccomp.status, "exit 0") << under_seccomp.err;
  EXPECT_EQ(under_seccomp.report, "serve 0\nask -1 EACCES\n");
  EXPECT_EQ(under_seccomp.err,
            "zoq-nonetwork: --own-loopback: an outer zoq-nonetwork --seccomp decides this "
            "command's connections, and refuses its loopback too\n" +
                notice);

  Outcome under_own = run_without_library(
      with_launcher({"--own-loopback"}, with_launcher({"--own-loopback"}, probe(own_server))));
  EXPECT_EQ(under_own.report, "serve 0\nask 0\n");
  EXPECT_EQ(under_own.err, "");

  LoopbackListener host(Kind::tcp4);
  Outcome allow_under_own = run_without_library(
      with_launcher({"--own-loopback"},
                    with_launcher({"--allow", "127.0.0.1:" + host.address()},
                                  probe({"ask:tcp-connect:" + host.address() + ":127.0.0.1"}))));
  EXPECT_EQ(allow_under_own.err,
            "zoq-nonetwork: --allow: an outer zoq-nonetwork --own-loopback decides this command's "
            "connections, by its own --allow\n" +
                notice);
  EXPECT_FALSE(host.reached());

  Outcome quiet = run_without_library(
      with_launcher({"--seccomp"}, with_launcher({"-q", "--own-loopback"}, probe(own_server))));
  EXPECT_EQ(quiet.report, "serve 0\nask -1 EACCES\n");
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace zoq::test
