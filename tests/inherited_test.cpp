// The IP sockets that the launcher inherits: one that reaches where the
// mode refuses, by a write that no filter sees, is replaced before COMMAND
// starts, with a warning; a listening one, an unconnected datagram one, one
// whose peer --allow names and one of another network namespace are handed
// on. Each connection is made outside the launcher, to a listener of the
// test's own, whose log tells what reached it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "loopback_listener.hpp"
#include "machine.hpp"
#include "nobodys_tree.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

using Kind = LoopbackListener::Kind;

// What use-fd reports of a socket that is shut down: EPIPE (32 in the
// kernel's errno-base.h) for a write or send, the end for a stream's recv,
// EAGAIN (11) for a datagram's.
const std::string replaced_stream = "write -1 EPIPE\nrecv 0\nsend -1 EPIPE\n";
const std::string replaced_datagram = "write -1 EPIPE\nrecv -1 EAGAIN\nsend -1 EPIPE\n";
// Of a connection handed on, whose peer sends nothing.
const std::string kept = "write 1\nrecv -1 EAGAIN\nsend 1\n";

// The launcher and the probe as root, or as nobody from copies that nobody
// can reach.
struct Runner {
  bool nobody;
  std::string launcher = LAUNCHER;
  std::string probe = RAW_PROBE;

  explicit Runner(bool as_nobody) : nobody(as_nobody) {
    if (!nobody) return;
    static const NobodysTree tree;
    static const std::string copy = tree.program(RAW_PROBE, "raw_probe");
    launcher = tree.launcher();
    probe = copy;
  }

  // hand-over:KIND, then the launcher with options, then the probe's
  // action on descriptor 10.
  [[nodiscard]] Outcome run(const std::string &kind, const std::vector<std::string> &options,
                            const std::string &action = "use-fd:10") const {
    std::vector<std::string> argv;
    if (nobody) argv = {SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {probe, "hand-over:" + kind, launcher});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {probe, action});
    return run_without_library(argv);
  }
};

std::vector<bool> users() {
  if (geteuid() == 0 && !std::string(SETPRIV_PROGRAM).empty()) return {false, true};
  return {false};
}

std::string warning(const std::string &mode, const std::string &what, const std::string &end) {
  return "zoq-nonetwork: warning: " + mode + ": descriptor 10 is " + what + ", which this mode " +
         end + "\n";
}

struct Refused {
  const char *name;
  const char *hand_over;  // hand-over's kind
  Kind listener;
  const char *what;  // the socket, in the warning: "@" for the listener's port
  const std::string *report;
};

void PrintTo(const Refused &socket, std::ostream *out) { *out << socket.name; }

std::string with_port(std::string text, const std::string &port) {
  if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, port);
  return text;
}

class InheritedRefused : public testing::TestWithParam<Refused> {};

// Under either mode the socket is replaced, on its number, as root and as
// nobody: COMMAND's writes fail with EPIPE and nothing reaches the
// listener; -q silences the warning alone.
TEST_P(InheritedRefused, IsReplacedAndNothingArrives) {
  REQUIRE_SECCOMP();
  const Refused &socket = GetParam();
  for (bool nobody : users()) {
    Runner runner(nobody);
    for (const std::string mode : {"--seccomp", "--own-loopback"}) {
      for (bool quiet : {false, true}) {
        LoopbackListener listener(socket.listener);
        if (!listener.ready()) GTEST_SKIP() << "no such loopback here";
        std::string name = mode + (quiet ? " -q" : "") + (nobody ? " as nobody" : " as root");
        std::vector<std::string> options{mode};
        if (quiet) options.insert(options.begin(), "-q");
        Outcome outcome =
            runner.run(std::string(socket.hand_over) + ":" + listener.address(), options);
        EXPECT_EQ(outcome.status, "exit 0") << name << outcome.err;
        EXPECT_EQ(outcome.report, *socket.report) << name;
        EXPECT_EQ(outcome.err, quiet ? ""
                                     : warning(mode, with_port(socket.what, listener.address()),
                                               "refuses: replaced by a socket that is shut down"))
            << name;
        EXPECT_EQ(listener.received(), "") << name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, InheritedRefused,
    testing::Values(Refused{"Tcp", "tcp", Kind::tcp4, "a TCP socket connected to 127.0.0.1:@",
                            &replaced_stream},
                    Refused{"Tcp6", "tcp6", Kind::tcp6, "a TCP socket connected to [::1]:@",
                            &replaced_stream},
                    Refused{"ConnectedUdp", "udp", Kind::udp4,
                            "a UDP socket connected to 127.0.0.1:@", &replaced_datagram},
                    // getpeername names no peer of port 0, to which the
                    // kernel sends all the same.
                    Refused{"UdpToPortZero", "udp-port0", Kind::udp4,
                            "a UDP socket connected to an address that the kernel does not name",
                            &replaced_datagram}),
    [](const testing::TestParamInfo<Refused> &each) { return each.param.name; });

// A peer that --allow names is reached as without the launcher; the same
// one under --report-only is kept, with a warning that says it would be
// refused.
TEST(Inherited, AllowedPeerOrReportOnlyKeepsTheConnection) {
  REQUIRE_SECCOMP();
  for (bool nobody : users()) {
    Runner runner(nobody);
    std::string name = nobody ? "as nobody" : "as root";
    LoopbackListener allowed(Kind::tcp4);
    Outcome outcome = runner.run("tcp:" + allowed.address(),
                                 {"--own-loopback", "--allow", "127.0.0.1:" + allowed.address()});
    EXPECT_EQ(outcome.report, kept) << name;
    EXPECT_EQ(outcome.err, "") << name;
    EXPECT_EQ(allowed.received(), "xx") << name;

    LoopbackListener other(Kind::tcp4);
    outcome = runner.run("tcp:" + other.address(),
                         {"--own-loopback", "--allow", "127.0.0.1:" + allowed.address()});
    EXPECT_EQ(outcome.report, replaced_stream) << name;
    EXPECT_EQ(other.received(), "") << name;

    LoopbackListener recorded(Kind::tcp4);
    outcome = runner.run("tcp:" + recorded.address(), {"--seccomp", "--report-only"});
    EXPECT_EQ(outcome.report, kept) << name;
    EXPECT_EQ(outcome.err,
              "zoq-nonetwork: --report-only: nothing is refused; what the library and --seccomp "
              "would refuse is recorded in standard error\n" +
                  warning("--seccomp", "a TCP socket connected to 127.0.0.1:" + recorded.address(),
                          "would refuse: kept, as --report-only refuses nothing"))
        << name;
    EXPECT_EQ(recorded.received(), "xx") << name;
  }
}

// What sends nothing by itself is handed on: a listener (socket
// activation), whose waiting connection COMMAND accepts, and an unconnected
// datagram socket, whose sends name their destination.
TEST(Inherited, ListenerAndUnconnectedDatagramSocketAreHandedOn) {
  REQUIRE_SECCOMP();
  for (bool nobody : users()) {
    Runner runner(nobody);
    for (const std::string mode : {"--seccomp", "--own-loopback"}) {
      std::string name = mode + (nobody ? " as nobody" : " as root");
      Outcome outcome = runner.run("listen:0", {mode}, "accept-fd:10");
      EXPECT_EQ(outcome.report, "accept 0\nread 5 hello\n") << name;
      EXPECT_EQ(outcome.err, "") << name;
      outcome = runner.run("unbound-udp:0", {mode});
      EXPECT_EQ(outcome.report, "write -1 EDESTADDRREQ\nrecv -1 EAGAIN\nsend -1 EDESTADDRREQ\n")
          << name;
      EXPECT_EQ(outcome.err, "") << name;
    }
  }
}

// A connection of a network namespace that the probe made itself reaches
// no service of the host's: it is handed on.
TEST(Inherited, SocketOfAnotherNetworkNamespaceIsHandedOn) {
  REQUIRE_SECCOMP();
  Runner runner(false);
  Outcome bare = run_without_library({RAW_PROBE, "hand-over:netns:0", RAW_PROBE, "use-fd:10"});
  if (bare.status == "exit 4")
    GTEST_SKIP() << "the kernel lets this user make no network namespace here";
  ASSERT_EQ(bare.report, kept);
  for (const std::string mode : {"--seccomp", "--own-loopback"}) {
    Outcome outcome = runner.run("netns:0", {mode});
    EXPECT_EQ(outcome.report, kept) << mode;
    EXPECT_EQ(outcome.err, "") << mode;
  }
}

// A launcher under another's filter leaves what it inherited to that one's
// rules: the outer --own-loopback let this connection be made.
TEST(Inherited, NestedLauncherKeepsWhatTheOuterOneAllowed) {
  REQUIRE_SECCOMP();
  LoopbackListener allowed(Kind::tcp4);
  Outcome outcome = run_without_library(
      {LAUNCHER, "--own-loopback", "--allow", "127.0.0.1:" + allowed.address(), RAW_PROBE,
       "hand-over:tcp:" + allowed.address(), LAUNCHER, "--seccomp", RAW_PROBE, "use-fd:10"});
  EXPECT_EQ(outcome.report, kept);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(allowed.received(), "xx");
}

}  // namespace
}  // namespace zoq::test
