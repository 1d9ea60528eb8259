// Races against the supervisor: a thread of the command rewrites what a call
// names while another makes it, 3,000 times, and a service of the test's
// own, outside the launcher, counts what reached it. And the calls that the
// supervisor makes for the command, as the command sees them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "machine.hpp"
#include "nobodys_tree.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

constexpr int tries = 3000;

// A host service on 127.0.0.1 that counts every connection or datagram.
class Arrivals {
 public:
  explicit Arrivals(int type) : type_(type) {
    fd_ = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd_, 4096) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
      return;
    port_ = std::to_string(ntohs(address.sin_port));
    counter_ = std::thread([this] { count(); });
  }
  ~Arrivals() {
    stop_ = true;
    if (counter_.joinable()) counter_.join();
    close(fd_);
  }
  Arrivals(const Arrivals &) = delete;
  Arrivals &operator=(const Arrivals &) = delete;

  [[nodiscard]] const std::string &port() const { return port_; }
  // Everything that has arrived: loopback delivers within the sender's call.
  int total() {
    stop_ = true;
    if (counter_.joinable()) counter_.join();
    take_all();
    return arrived_;
  }

 private:
  void take_all() {
    char byte = 0;
    for (;;) {
      int got = type_ == SOCK_STREAM ? accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)
                                     : static_cast<int>(recv(fd_, &byte, 1, 0));
      if (got < 0) return;
      if (type_ == SOCK_STREAM) close(got);
      ++arrived_;
    }
  }
  void count() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, 10) > 0) take_all();
    }
  }

  int type_;
  int fd_ = -1;
  std::string port_;
  std::atomic<bool> stop_{false};
  int arrived_ = 0;
  std::thread counter_;
};

// A host's Unix-domain stream listener at address: the connections that
// reached it wait in its backlog until counted.
class UnixArrivals {
 public:
  UnixArrivals(const sockaddr_un &address, socklen_t length)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    ready_ = bind(fd_, reinterpret_cast<const sockaddr *>(&address), length) == 0 &&
             listen(fd_, 4096) == 0;
  }
  ~UnixArrivals() { close(fd_); }
  UnixArrivals(const UnixArrivals &) = delete;
  UnixArrivals &operator=(const UnixArrivals &) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] int total() const {
    int reached = 0;
    for (int connection; (connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      close(connection);
      ++reached;
    }
    return reached;
  }

 private:
  int fd_;
  bool ready_ = false;
};

std::vector<std::string> under(const std::string &mode, std::vector<std::string> actions) {
  actions.insert(actions.begin(), {LAUNCHER, "-q", mode, RAW_PROBE});
  return actions;
}

// The users that a race is run as: root, and nobody where the test may
// become it, from copies that nobody can reach.
std::vector<bool> as_nobody_too() {
  if (geteuid() != 0 || std::string(SETPRIV_PROGRAM).empty()) return {false};
  return {false, true};
}

std::vector<std::string> as(bool nobody, std::vector<std::string> argv) {
  static NobodysTree tree;
  return nobody ? tree.as_nobody(std::move(argv), {RAW_PROBE}) : argv;
}

const char *who(bool nobody) { return nobody ? "as nobody" : "as root"; }

// The same, where the kernel has no Landlock: what the locks close, as a
// figure for docs/modes/seccomp.md.
std::vector<std::string> unlocked(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {DENY_SYSCALL, "landlock_create_ruleset:0:38"});  // ENOSYS
  return argv;
}

std::string race(const std::string &action, const Arrivals &host) {
  return action + ":" + host.port() + ":" + std::to_string(tries);
}

struct Race {
  const char *name;
  const char *mode;
  const char *action;
  int type;  // of the host service
};

void PrintTo(const Race &race, std::ostream *out) { *out << race.name; }

class Races : public ::testing::TestWithParam<Race> {};

TEST_P(Races, NeverReachTheHostService) {
  REQUIRE_SECCOMP();
  const Race &each = GetParam();
  Arrivals host(each.type);
  ASSERT_FALSE(host.port().empty());
  Outcome outcome = run({under(each.mode, {race(each.action, host)}), {}, false});
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(host.total(), 0) << outcome.report;
}

INSTANTIATE_TEST_SUITE_P(
    OfTheCommandsThreads, Races,
    ::testing::Values(
        Race{"NameFlippedToAHostAddress", "--seccomp", "name-flip", SOCK_DGRAM},
        Race{"NameFlippedToAHostAddressOwnLoopback", "--own-loopback", "name-flip", SOCK_DGRAM},
        Race{"ConnectPortFlippedFromItsOwnServer", "--own-loopback", "port-flip-tcp", SOCK_STREAM},
        Race{"SendtoPortFlippedFromItsOwnSocket", "--own-loopback", "port-flip-udp", SOCK_DGRAM},
        Race{"SendmsgPortFlippedFromItsOwnSocket", "--own-loopback", "port-flip-sendmsg",
             SOCK_DGRAM},
        Race{"DescriptorSwappedFromUnixToTcp", "--seccomp", "unix-flip", SOCK_STREAM},
        Race{"DescriptorSwappedFromUnixToTcpOwnLoopback", "--own-loopback", "unix-flip",
             SOCK_STREAM}),
    [](const ::testing::TestParamInfo<Race> &each) { return std::string(each.param.name); });

// What a call on a Unix-domain socket, which goes on to the kernel, leaves
// open: a thread that swaps the descriptor for an IP socket and rewrites the
// destination with it, both between the supervisor's reads and the kernel's.
// Landlock's locks refuse the TCP connect and the UDP send among them inside
// the kernel, each where the kernel has it; elsewhere each count is a figure
// of docs/modes/seccomp.md, not a bound.
TEST(Races, WhatStaysRacyOnAUnixDomainSocketIsMeasured) {
  REQUIRE_SECCOMP();
  for (bool nobody : as_nobody_too()) {
    for (const char *mode : {"--seccomp", "--own-loopback"}) {
      Arrivals stream(SOCK_STREAM);
      EXPECT_EQ(run({as(nobody, under(mode, {race("unix-flip-both", stream)})), {}, false}).status,
                "exit 0");
      if (landlock_abi() >= 4) {
        EXPECT_EQ(stream.total(), 0) << mode << " " << who(nobody);
      }
      Arrivals datagrams(SOCK_DGRAM);
      EXPECT_EQ(
          run({as(nobody, under(mode, {race("unix-name-flip", datagrams)})), {}, false}).status,
          "exit 0");
      int reached = datagrams.total();
      // Landlock's lock on UDP sends to an address (ABI 10) refuses them
      // inside the kernel.
      if (landlock_abi() >= 10) {
        EXPECT_EQ(reached, 0) << mode << " " << who(nobody);
      }
      RecordProperty(std::string("unix-name-flip ") + mode + " " + who(nobody), reached);
      std::printf("unix-flip-both %s %s: %d of %d reached the host service\n", mode, who(nobody),
                  stream.total(), tries);
      std::printf("unix-name-flip %s %s: %d of %d reached the host service\n", mode, who(nobody),
                  reached, tries);
      Arrivals unlocked_datagrams(SOCK_DGRAM);
      run({unlocked(as(nobody, under(mode, {race("unix-name-flip", unlocked_datagrams)}))),
           {},
           false});
      std::printf("unix-name-flip %s %s without Landlock: %d of %d reached the host service\n",
                  mode, who(nobody), unlocked_datagrams.total(), tries);
    }
  }
}

// A connect to a path that another thread renames between a link to the
// command's own socket and one to a host's: the supervisor resolves it, and
// the kernel resolves it again. Landlock's lock on socket files (ABI 9)
// refuses the host's inside the kernel; without it, a figure of
// docs/modes/own-loopback.md.
// The connections that reached a host's socket in folder from a command
// that flips a link in it, by unix-path-flip.
int path_flips(const std::filesystem::path &folder, std::vector<std::string> argv) {
  for (const char *made : {"own", "name", "spare"}) std::filesystem::remove(folder / made);
  const std::string host_path = (folder / "host").string();
  std::filesystem::remove(host_path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  host_path.copy(address.sun_path, sizeof address.sun_path - 1);
  UnixArrivals host(address, sizeof address);
  if (!host.ready()) return -1;
  // The command may connect to it.
  std::filesystem::permissions(host_path, std::filesystem::perms::all);
  Outcome outcome = run({std::move(argv), {}, false});
  EXPECT_EQ(outcome.report, "unix-path-flip done\n") << outcome.err;
  return host.total();
}

TEST(Races, UnixPathRenamedBetweenItsOwnSocketAndAHostsReachesNothing) {
  REQUIRE_SECCOMP();
  for (bool nobody : as_nobody_too()) {
    Scratch folder;  // that the command may write in
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    const std::vector<std::string> argv =
        as(nobody, under("--own-loopback", {"unix-path-flip:" + folder.path().string() + ":3000"}));
    int reached = path_flips(folder.path(), argv);
    if (landlock_abi() >= 9) {
      EXPECT_EQ(reached, 0) << who(nobody);
    }
    RecordProperty(std::string("unix-path-flip ") + who(nobody), reached);
    std::printf("unix-path-flip --own-loopback %s: %d of %d reached the host's socket\n",
                who(nobody), reached, tries);
    std::printf(
        "unix-path-flip --own-loopback %s without Landlock: %d of %d reached the host's "
        "socket\n",
        who(nobody), path_flips(folder.path(), unlocked(argv)), tries);
  }
}

// A connect to an abstract name that another thread flips between the
// command's own server's and a host service's: the supervisor reads one,
// and the kernel may read the other. Landlock's abstract-socket scope
// (ABI 6), which --own-loopback applies where no --allow unix:@NAME turns
// it off, refuses the host's inside the kernel; without it, a figure.
// Under a container's profile the supervisor connects, to the name it read.
// The connections that reached the host's abstract name.
int abstract_flips(const std::string &name, std::vector<std::string> argv) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, sizeof address.sun_path - 1);
  UnixArrivals host(address,
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
  if (!host.ready()) return -1;
  Outcome outcome = run({std::move(argv), {}, false});
  EXPECT_EQ(outcome.report, "abstract-flip done\n") << outcome.err;
  return host.total();
}

TEST(Races, AbstractNameFlippedBetweenItsOwnServerAndAHostsReachesNothing) {
  REQUIRE_SECCOMP();
  if (landlock_abi() < 6) GTEST_SKIP() << "the kernel has no Landlock abstract-socket scope";
  for (bool nobody : as_nobody_too()) {
    const std::string name = "zoq-test-" + std::to_string(getpid()) + "-flip";
    const std::string action = "abstract-flip:" + name + ":" + std::to_string(tries);
    const std::vector<std::string> argv = as(nobody, under("--own-loopback", {action}));
    EXPECT_EQ(abstract_flips(name, argv), 0) << who(nobody);
    std::printf("abstract-flip --own-loopback %s without Landlock: %d of %d reached the host\n",
                who(nobody), abstract_flips(name, unlocked(argv)), tries);
  }
}

// socketcall's arguments are in memory, which the kernel reads again for a
// call that goes on: one rewrite there swaps both the descriptor and the
// address. Another figure of docs/modes/seccomp.md.
TEST(Races, WhatStaysRacyForSocketcallIsMeasured) {
  REQUIRE_SECCOMP();
  REQUIRE_PROGRAM(RAW_PROBE32);
  Arrivals host(SOCK_STREAM);
  Outcome outcome =
      run({{LAUNCHER, "-q", "--seccomp", RAW_PROBE32, race("socketcall-flip", host)}, {}, false});
  EXPECT_EQ(outcome.report, "socketcall-flip done\n") << outcome.err;
  int reached = host.total();
  RecordProperty("socketcall-flip", reached);
  std::printf("socketcall-flip: %d of %d reached the host service\n", reached, tries);
}

// An IP socket that another thread puts in a local socket's place would
// connect with MSG_FASTOPEN where no lock on connect(2) looks.
TEST(Races, FastOpenOnAUnixDomainSocketDoesNotGoOn) {
  REQUIRE_SECCOMP();
  Outcome outcome = run({{LAUNCHER, "-q", "--seccomp", RAW_PROBE, "unix-fastopen"}, {}, false});
  // Under a container's profile the pair is none of the sockets that the
  // supervisor made: it is refused.
  EXPECT_EQ(outcome.report,
            under_container_profile() ? "sendmsg -1 EACCES\n" : "sendmsg -1 EOPNOTSUPP\n");
  EXPECT_EQ(run({{RAW_PROBE, "unix-fastopen"}, {}, false}).report, "sendmsg 1\n");
}

// The blocking connect waits for a backlog that the neighbour empties
// after its own refusal: the neighbour's answer cannot wait for it.
TEST(PerformedCalls, AConnectThatWaitsForItsSocketStallsNobodyElse) {
  REQUIRE_SECCOMP();
  Arrivals host(SOCK_STREAM);
  Outcome outcome =
      run({{LAUNCHER, "--own-loopback", RAW_PROBE, "full-backlog:" + host.port()}, {}, false});
  EXPECT_EQ(outcome.report, "neighbour EACCES\nconnect 0\n");
  EXPECT_EQ(outcome.err, notice);
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(host.total(), 0);
}

TEST(PerformedCalls, ACallerKilledWhileItsConnectWaitsIsLetGo) {
  REQUIRE_SECCOMP();
  Arrivals host(SOCK_STREAM);
  Outcome outcome =
      run({{LAUNCHER, "-q", "--own-loopback", RAW_PROBE, "killed-while-waiting:" + host.port()},
           {},
           false});
  EXPECT_EQ(outcome.report, "refused EACCES\nlauncher descriptors +0\n");
  EXPECT_EQ(outcome.status, "exit 0");
}

// The probes that make the calls: this machine's, and a 32-bit one, whose
// structures the supervisor reads in their own layout.
std::vector<std::string> probes() {
  std::vector<std::string> all{RAW_PROBE};
  if (!std::string(RAW_PROBE32).empty()) all.emplace_back(RAW_PROBE32);
  return all;
}

// More than the socket takes at once: the call returns once every byte is
// sent, in order, as a blocking sendmsg does.
TEST(PerformedCalls, ALargeStreamSendmsgArrivesWholeAndInOrder) {
  REQUIRE_SECCOMP();
  for (const std::string &probe : probes()) {
    Outcome outcome =
        run({{LAUNCHER, "--own-loopback", probe, "stream-sendmsg:33554433"}, {}, false});
    EXPECT_EQ(outcome.report, "sendmsg 33554433 received 33554433 intact\n") << probe;
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  }
}

// A send that waits for room goes on from the message that was decided on,
// kept apart from what the answering of other callers reads meanwhile.
TEST(PerformedCalls, ASendThatWaitsGoesOnFromItsOwnMessageWhileOthersAreAnswered) {
  REQUIRE_SECCOMP();
  std::string others;
  for (int i = 0; i < 20; ++i) others += "sendmsg 4\n";
  for (const std::string &probe : probes()) {
    Outcome outcome = run(
        {{LAUNCHER, "--own-loopback", probe, "stream-sendmsg-meanwhile:8388609:20"}, {}, false});
    EXPECT_EQ(outcome.report, others + "sendmsg 8388609 received 8388609 intact\n") << probe;
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  }
}

TEST(PerformedCalls, ABrokenPipeRaisesSigpipeInTheCallerUnlessItSaysNot) {
  REQUIRE_SECCOMP();
  struct Case {
    const char *how;
    const char *report;
    const char *status;
  };
  for (const std::string &probe : probes())
    for (const Case &each : {Case{"default", "", "signal 13"},
                             Case{"handled", "sendmsg -1 EPIPE signals=1\n", "exit 0"},
                             Case{"nosignal", "sendmsg -1 EPIPE signals=0\n", "exit 0"}}) {
      Outcome outcome =
          run({{LAUNCHER, "--own-loopback", probe, std::string("sigpipe:") + each.how}, {}, false});
      EXPECT_EQ(outcome.report, each.report) << probe << " " << each.how;
      EXPECT_EQ(outcome.status, each.status) << probe << " " << each.how;
    }
}

// Where the lengths cannot be written, the kernel sends the first message
// and fails the call, as where memory is written through /proc/PID/mem,
// which would write past the mapping's protection.
TEST(PerformedCalls, SendmmsgTellsEachMessagesLength) {
  REQUIRE_SECCOMP();
  const struct {
    const char *action;
    const char *report;
  } cases[] = {
      {"sendmmsg-own", "sendmmsg 3 lengths 1 2 3 received 1 2 3\n"},
      {"sendmmsg-own:read-only", "sendmmsg -1 lengths 99 99 99 received 1 -1 -1\n"},
      // One that fails after the first is sent: the count of those sent.
      {"sendmmsg-own:oversized", "sendmmsg 1 lengths 1 99 99 received 1 -1 -1\n"},
  };
  for (const std::string &probe : probes())
    for (const auto &c : cases) {
      EXPECT_EQ(run({{probe, c.action}, {}, false}).report, c.report) << probe << " " << c.action;
      for (bool container : {false, true}) {
        std::vector<std::string> argv{LAUNCHER, "--own-loopback", probe, c.action};
        if (container) argv.insert(argv.begin(), {DENY_SYSCALL, "container"});
        Outcome outcome = run({argv, {}, false});
        EXPECT_EQ(outcome.report, c.report) << probe << " " << c.action << " " << container;
        EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
      }
    }
}

// A blocking Fast Open send waits for its connection, and then for room
// until all of it is sent; with MSG_DONTWAIT it waits for neither.
TEST(PerformedCalls, FastOpenSendsWaitAsTheKernelsDo) {
  REQUIRE_SECCOMP();
  const struct {
    const char *action;
    const char *report;
  } cases[] = {
      {"fastopen-own:1048576", "sendto 1048576 received 1048576 intact\n"},
      {"fastopen-own:1048576:dontwait", "sendto -1 EINPROGRESS\n"},
  };
  for (const std::string &probe : probes())
    for (const auto &c : cases) {
      Outcome kernel = run({{probe, c.action}, {}, false});
      if (kernel.report == "sendto -1 EOPNOTSUPP\n")
        GTEST_SKIP() << "the kernel here sends no Fast Open (net.ipv4.tcp_fastopen)";
      EXPECT_EQ(kernel.report, c.report) << probe << " " << c.action << " without the launcher";
      Outcome outcome = run({{LAUNCHER, "--own-loopback", probe, c.action}, {}, false});
      EXPECT_EQ(outcome.report, c.report) << probe << " " << c.action;
      EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    }
}

// The calling thread, and what it starts, on the first CPU that it may
// run on, for as long as this lives.
class OnOneCpu {
 public:
  OnOneCpu() {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&one) == 0; ++cpu)
      if (CPU_ISSET(cpu, &before_)) CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneCpu() { sched_setaffinity(0, sizeof before_, &before_); }
  OnOneCpu(const OnOneCpu &) = delete;
  OnOneCpu &operator=(const OnOneCpu &) = delete;

 private:
  cpu_set_t before_{};
};

// The supervisor's copy of the socket that it connects, or sends on, is
// closed before it answers: the caller's close is the last, and ends the
// connection as it would without the launcher. The caller, at SCHED_FIFO on
// the launcher's one CPU, takes that CPU as soon as it is answered.
TEST(PerformedCalls, TheCallersCloseIsTheLast) {
  REQUIRE_SECCOMP();
  OnOneCpu pinned;
  Outcome may = run({{RAW_PROBE, "realtime"}, {}, false});
  if (may.report != "realtime 0\n") GTEST_SKIP() << "no SCHED_FIFO here: " << may.report;
  const struct {
    const char *action;
    const char *report;
  } cases[] = {
      {"closed-first:connect:close", "closed-first read 0\n"},
      {"closed-first:connect:reset", "closed-first read -1 ECONNRESET\n"},
      {"closed-first:fastopen:close", "closed-first read 0\n"},
      {"closed-first:fastopen:reset", "closed-first read -1 ECONNRESET\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run({{RAW_PROBE, c.action}, {}, false}).report, c.report)
        << c.action << " without the launcher";
    // Under a container's profile too, where the supervisor made the socket
    // and kept a copy of it until it connected.
    for (bool container : {false, true}) {
      std::vector<std::string> argv{LAUNCHER, "--own-loopback", RAW_PROBE, c.action};
      if (container) argv.insert(argv.begin(), {DENY_SYSCALL, "container"});
      Outcome outcome = run({argv, {}, false});
      EXPECT_EQ(outcome.report, c.report) << c.action << " " << container;
      EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    }
  }
}

// What the supervisor reads again of the caller's memory, during one call,
// is what it read first, where the two reads overlap: the second message's
// iovec array begins inside its msg_name, which another thread rewrites
// after the decision (while the supervisor waits for the first message's
// data), pointing it at other data and at a host service. The kernel,
// without the launcher, reads both afresh.
TEST(PerformedCalls, MemoryReadAgainGivesTheBytesFirstRead) {
  REQUIRE_SECCOMP();
  // There the supervisor reads through /proc/PID/mem, whose reads do not
  // wait for a page that userfaultfd holds back: the probe's window, which
  // opens on that wait, never opens, and the probe would wait for ever.
  if (under_container_profile())
    GTEST_SKIP() << "memory read through /proc/PID/mem does not wait for userfaultfd";
  for (const std::string &probe : probes()) {
    Arrivals kernels(SOCK_DGRAM);
    Outcome kernel = run({{probe, "overlapping-name:" + kernels.port()}, {}, false});
    if (kernel.report.starts_with("userfaultfd"))
      GTEST_SKIP() << "no userfaultfd here: " << kernel.report;
    EXPECT_EQ(kernel.report, "sendmmsg 2 received 1 -1 \n") << probe << " without the launcher";
    EXPECT_EQ(kernels.total(), 1) << probe << " without the launcher";

    Arrivals host(SOCK_DGRAM);
    Outcome outcome =
        run({{LAUNCHER, "--own-loopback", probe, "overlapping-name:" + host.port()}, {}, false});
    EXPECT_EQ(outcome.report, "sendmmsg 2 received 1 4 ping\n") << probe;
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    EXPECT_EQ(host.total(), 0) << probe;
  }
}

// A route option is set only between the sends and connects that are being
// decided and made: SO_BINDTODEVICE on one socket of the command waits while
// the supervisor, making a send on another, waits for its byte on a page that
// userfaultfd holds back. Without the launcher it returns at once.
TEST(PerformedCalls, ARouteOptionWaitsForTheSendBeingMade) {
  REQUIRE_SECCOMP();
  // Reads through /proc/PID/mem do not wait for the held page (see above).
  if (under_container_profile())
    GTEST_SKIP() << "memory read through /proc/PID/mem does not wait for userfaultfd";
  const std::string before = "sendmsg 1\nconnect 0\nconnect 0\n";
  for (const std::string &probe : probes()) {
    Outcome kernel = run({{probe, "option-during-send"}, {}, false});
    if (kernel.report.starts_with("userfaultfd"))
      GTEST_SKIP() << "no userfaultfd here: " << kernel.report;
    EXPECT_EQ(kernel.report, before + "option returned early\nsendmsg 1\nsetsockopt 0\n")
        << probe << " without the launcher";

    Outcome outcome = run({{LAUNCHER, "--own-loopback", probe, "option-during-send"}, {}, false});
    EXPECT_EQ(outcome.report, before + "option waited\nsendmsg 1\nsetsockopt -1 EACCES\n") << probe;
    EXPECT_EQ(outcome.err, notice) << probe;
    EXPECT_EQ(outcome.status, "exit 0") << probe;
  }
}

TEST(PerformedCalls, ControlMessagesGoWithTheDatagram) {
  REQUIRE_SECCOMP();
  for (const std::string &probe : probes()) {
    Outcome outcome = run({{LAUNCHER, "--own-loopback", probe, "control-own"}, {}, false});
    EXPECT_EQ(outcome.report, "sendmsg 1 tos 32\n") << probe;
  }
}

}  // namespace
}  // namespace zoq::test
