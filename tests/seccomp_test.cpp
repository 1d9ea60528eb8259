// zoq-nonetwork --seccomp: real programs, however they are linked, under the
// real filter, against loopback listeners and a loopback resolver. Each
// refused case runs once without --seccomp as well, where the same call
// reaches the listener: the difference is the filter's doing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "isolation.hpp"
#include "loopback_listener.hpp"
#include "machine.hpp"
#include "nobodys_tree.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

namespace fs = std::filesystem;
using Kind = LoopbackListener::Kind;

constexpr char lookup_name[] = "zoq-test.example";

std::vector<std::string> seccomp(const std::vector<std::string> &command) {
  return with_launcher({"--seccomp"}, command);
}

std::string file_contents(const fs::path &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The private resolver exits with 77 where the kernel refuses it the
// namespaces, which is the machine's doing, not the launcher's.
Outcome with_private_resolver(const std::vector<std::string> &argv) {
  std::vector<std::string> wrapped{PRIVATE_RESOLVER};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return run_without_library(wrapped);
}

#define SKIP_WITHOUT_NAMESPACES(outcome) \
  if ((outcome).status == "exit 77")     \
  GTEST_SKIP() << "the kernel refuses mount and network namespaces here: " << (outcome).err

struct Probe {
  const char *name;
  const char *path;                // empty where its toolchain is missing
  std::vector<std::string> first;  // actions before the case's
};

void PrintTo(const Probe &probe, std::ostream *os) { *os << probe.name; }

struct RawCase {
  std::string name;
  std::optional<Kind> listener;  // "@" in the action is its address
  std::string action;
  bool refused;
  std::string report;                  // under --seccomp
  std::optional<std::string> control;  // without, where the machine does not decide
};

void PrintTo(const RawCase &c, std::ostream *os) { *os << c.name; }

std::string with_address(std::string action, const std::string &address) {
  if (auto at = action.find('@'); at != std::string::npos) action.replace(at, 1, address);
  return action;
}

class RawCalls : public testing::TestWithParam<std::tuple<Probe, RawCase>> {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
};

TEST_P(RawCalls, RefusedUnderTheFilterOnly) {
  const auto &[probe, c] = GetParam();
  if (std::string(probe.path).empty()) GTEST_SKIP() << probe.name << " was not built here";
  std::optional<LoopbackListener> listener;
  std::string address;
  if (c.listener) {
    listener.emplace(*c.listener);
    if (!listener->ready()) GTEST_SKIP() << "no such loopback here";
    address = listener->address();
  }
  std::vector<std::string> command{probe.path};
  command.insert(command.end(), probe.first.begin(), probe.first.end());
  command.push_back(with_address(c.action, address));

  Outcome control = run_without_library(with_launcher({"-q"}, command));
  EXPECT_EQ(control.status, "exit 0") << control.err;
  if (c.control) {
    EXPECT_EQ(control.report, *c.control + "\n");
  }
  EXPECT_EQ(control.err, "");
  if (listener) {
    EXPECT_TRUE(listener->reached()) << "without --seccomp";
  }

  Outcome outcome = run_without_library(seccomp(command));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, c.report + "\n");
  EXPECT_EQ(outcome.err, c.refused ? notice : "");
  EXPECT_EQ(outcome.out, "");
  if (listener) {
    EXPECT_EQ(listener->reached(), !c.refused) << "under --seccomp";
  }
}

const Probe probes[] = {
    {"Static", RAW_PROBE, {}},
    {"I386", RAW_PROBE32, {}},
    {"I386Socketcall", RAW_PROBE32, {"via-socketcall"}},
    {"Musl", RAW_PROBE_MUSL, {}},
};

const RawCase raw_cases[] = {
    {"ConnectInet", Kind::tcp4, "connect:inet:@", true, "connect -1 EACCES", "connect 0"},
    {"ConnectInet6", Kind::tcp6, "connect:inet6:@", true, "connect -1 EACCES", "connect 0"},
    // An address that reaches nothing fails as the kernel fails it.
    {"ConnectOtherFamily",
     {},
     "connect:family:17",
     false,
     "connect -1 EAFNOSUPPORT",
     "connect -1 EAFNOSUPPORT"},
    {"ConnectTooShort", {}, "connect:short", false, "connect -1 EINVAL", "connect -1 EINVAL"},
    {"ConnectUnreadable",
     {},
     "connect:unreadable",
     false,
     "connect -1 EFAULT",
     "connect -1 EFAULT"},
    {"SendtoInet", Kind::udp4, "sendto:inet:@", true, "sendto -1 EACCES", "sendto 4"},
    {"SendmsgInet", Kind::udp4, "sendmsg:inet:@", true, "sendmsg -1 EACCES", "sendmsg 4"},
    {"SendmmsgInet", Kind::udp4, "sendmmsg:inet:@", true, "sendmmsg -1 EACCES", "sendmmsg 2"},
    // IPv4 takes a destination of family 0 for AF_INET.
    {"SendtoUnspec", Kind::udp4, "sendto:unspec:@", true, "sendto -1 EACCES", "sendto 4"},
    {"SendmsgUnspec", Kind::udp4, "sendmsg:unspec:@", true, "sendmsg -1 EACCES", "sendmsg 4"},
    {"SendmmsgUnspec", Kind::udp4, "sendmmsg:unspec:@", true, "sendmmsg -1 EACCES", "sendmmsg 2"},
    // A null msg_name with a length names nothing: the kernel wants one.
    {"SendmsgNullNameWithLength",
     {},
     "sendmsg:nullname",
     false,
     "sendmsg -1 EDESTADDRREQ",
     "sendmsg -1 EDESTADDRREQ"},
    {"SendmsgUnreadable",
     {},
     "sendmsg:unreadable",
     false,
     "sendmsg -1 EFAULT",
     "sendmsg -1 EFAULT"},
    {"SendmmsgNoNames",
     {},
     "sendmmsg:nullname",
     false,
     "sendmmsg -1 EDESTADDRREQ",
     "sendmmsg -1 EDESTADDRREQ"},
    // The kernel fails the first message, which names nothing.
    {"SendmmsgSecondNamed",
     {},
     "sendmmsg:second:1",
     true,
     "sendmmsg -1 EACCES",
     "sendmmsg -1 EDESTADDRREQ"},
    // Sockets that send without a destination that anyone sees.
    {"SocketPacket", {}, "socket:17:3", true, "socket -1 EACCES", std::nullopt},
    {"SocketObsoletePacket", {}, "socket:2:10", true, "socket -1 EACCES", std::nullopt},
    {"SocketVsock", {}, "socket:40:1", true, "socket -1 EACCES", std::nullopt},
    {"SocketInet6", {}, "socket:10:2", false, "socket ok", "socket ok"},
    {"SocketUnix", {}, "socket:1:5", false, "socket ok", "socket ok"},
    {"TcpFastOpen", Kind::tcp4, "fastopen:@", true, "fastopen -1 EACCES", "fastopen 4"},
    // Refused outright, with no notice; whether the kernel offers it varies.
    {"IoUring", {}, "io-uring", false, "io_uring_setup -1 ENOSYS", std::nullopt},
    // What stays open: local IPC, the kernel, and sends with no address.
    {"ConnectUnix", Kind::unix_stream, "connect:unix:@", false, "connect 0", "connect 0"},
    {"ConnectUnspec", {}, "connect:unspec", false, "connect 0", "connect 0"},
    {"SendtoNoAddress", {}, "sendto:pair", false, "sendto 4", "sendto 4"},
    {"SendmsgNoName", {}, "sendmsg:pair", false, "sendmsg 4", "sendmsg 4"},
    {"Netlink", {}, "netlink", false, "netlink ok", "netlink ok"},
    {"ListenOnLoopback", {}, "listen", false, "listen ok", "listen ok"},
};

std::string raw_case_name(const testing::TestParamInfo<std::tuple<Probe, RawCase>> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Seccomp, RawCalls,
                         testing::Combine(testing::ValuesIn(probes), testing::ValuesIn(raw_cases)),
                         raw_case_name);

// Multipath TCP, whose connects no Landlock right covers: under either mode
// no such socket is made, as where the kernel has it disabled, with no
// notice, and a host service is not reached by it.
class MultipathTcp : public testing::TestWithParam<std::tuple<Probe, const char *>> {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
};

TEST_P(MultipathTcp, IsNeverMade) {
  const auto &[probe, mode] = GetParam();
  if (std::string(probe.path).empty()) GTEST_SKIP() << probe.name << " was not built here";
  LoopbackListener host(Kind::tcp4);
  LoopbackListener host6(Kind::tcp6);
  // AF_INET and AF_INET6 (2, 10), SOCK_STREAM (1) with SOCK_NONBLOCK
  // (04000), IPPROTO_MPTCP (262), as the kernel's headers number them; then
  // a TCP socket, which is made as before.
  std::vector<std::string> command{probe.path};
  command.insert(command.end(), probe.first.begin(), probe.first.end());
  command.insert(command.end(), {"socket:2:1:262", "socket:10:2049:262", "socket:2:1:6",
                                 "connect:mptcp:" + host.address()});
  if (host6.ready()) command.push_back("connect:mptcp6:" + host6.address());

  Outcome kernel = run_without_library(command);
  if (kernel.report.rfind("socket ok\n", 0) != 0)
    GTEST_SKIP() << "the kernel makes no Multipath TCP socket here: " << kernel.report;
  EXPECT_EQ(kernel.report, std::string("socket ok\nsocket ok\nsocket ok\nconnect 0\n") +
                               (host6.ready() ? "connect 0\n" : ""));
  EXPECT_TRUE(host.reached()) << "without the launcher";
  EXPECT_EQ(host6.reached(), host6.ready()) << "without the launcher";

  Outcome outcome = run_without_library(with_launcher({mode}, command));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, std::string("socket -1 ENOPROTOOPT\nsocket -1 ENOPROTOOPT\nsocket ok\n"
                                        "socket -1 ENOPROTOOPT\n") +
                                (host6.ready() ? "socket -1 ENOPROTOOPT\n" : ""));
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(host.reached()) << mode;
  EXPECT_FALSE(host6.reached()) << mode;
}

std::string multipath_name(const testing::TestParamInfo<std::tuple<Probe, const char *>> &info) {
  return std::string(std::get<0>(info.param).name) +
         (std::string(std::get<1>(info.param)) == "--seccomp" ? "_Seccomp" : "_OwnLoopback");
}

INSTANTIATE_TEST_SUITE_P(Supervised, MultipathTcp,
                         testing::Combine(testing::ValuesIn(probes),
                                          testing::Values("--seccomp", "--own-loopback")),
                         multipath_name);

// Every test of the filter runs it on the kernel: none where there is none.
class Seccomp : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
};

// x32 programs are refused their network calls outright: nothing builds
// for x32, and its structures would need decoders of their own.
TEST_F(Seccomp, X32NetworkCallsAreRefusedOutright) {
  Outcome outcome = run_without_library(seccomp({RAW_PROBE, "x32-connect"}));
  EXPECT_EQ(outcome.report, "x32-connect -1 EACCES\n");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(Seccomp, NoticeGoesIntoTheRefusedProcessOwnStandardError) {
  Scratch scratch;
  const fs::path file = scratch.path() / "stderr";
  Outcome outcome = run_without_library(seccomp(
      {"sh", "-c", R"(exec 2>"$0"; exec "$@")", file.string(), RAW_PROBE, "connect:inet:1"}));
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "connect -1 EACCES\n");
  EXPECT_EQ(outcome.err, "");  // the launcher's own standard error
  EXPECT_EQ(file_contents(file), notice);
}

// The notice is out before the refused call returns.
TEST_F(Seccomp, NoticeComesBeforeWhatTheProcessWritesNext) {
  Outcome outcome =
      run_without_library(seccomp({RAW_PROBE, "say:before", "connect:inet:1", "say:after"}));
  EXPECT_EQ(outcome.report, "connect -1 EACCES\n");
  EXPECT_EQ(outcome.err, "before" + notice + "after");
}

// The supervisor is not killed by a notice into a pipe without a reader.
TEST_F(Seccomp, StandardErrorWithoutReaderGetsNothingAndTheRefusalStands) {
  Child orphaned{seccomp({RAW_PROBE, "connect:inet:1", "connect:inet:1"})};
  orphaned.preload = false;
  orphaned.standard_error = StandardError::orphan;
  Outcome outcome = run(orphaned);
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "connect -1 EACCES\nconnect -1 EACCES\n");
}

TEST_F(Seccomp, SilentWhereTheEnvironmentAtStartOrTheOptionSaysSo) {
  const struct {
    const char *name;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
  } cases[] = {
      {"empty switch", seccomp({RAW_PROBE, "connect:inet:1"}), {{"ZOQ_SILENT_NO_NETWORK", ""}}},
      {"switch 0", seccomp({RAW_PROBE, "connect:inet:1"}), {{"ZOQ_SILENT_NO_NETWORK", "0"}}},
      {"-q", with_launcher({"-q", "--seccomp"}, {RAW_PROBE, "connect:inet:1"}), {}},
      // set by a shell for the one command, after the launcher started
      {"set for the command",
       seccomp({"sh", "-c", R"(ZOQ_SILENT_NO_NETWORK= "$0" connect:inet:1)", RAW_PROBE}),
       {}},
  };
  for (const auto &c : cases) {
    Outcome outcome = run_without_library(c.argv, c.env);
    EXPECT_EQ(outcome.report, "connect -1 EACCES\n") << c.name;
    EXPECT_EQ(outcome.err, "") << c.name;
  }
  // A variable of another name that begins the same is no switch.
  Outcome other =
      run_without_library(seccomp({RAW_PROBE, "connect:inet:1"}), {{"ZOQ_SILENT_NO_NETWORKS", ""}});
  EXPECT_EQ(other.err, notice);
}

// A process's switch is its environment's at its start: an exec starts
// anew, in the same process.
TEST_F(Seccomp, ExecTakesTheNewProgramsSilentSwitch) {
  Outcome silenced =
      run_without_library(seccomp({RAW_PROBE, "connect:inet:1", "exec-silenced:connect:inet:1"}));
  EXPECT_EQ(silenced.report, "connect -1 EACCES\nconnect -1 EACCES\n");
  EXPECT_EQ(silenced.err, notice) << "the first connect alone";
  Outcome unsilenced =
      run_without_library(seccomp({RAW_PROBE, "connect:inet:1", "exec-unsilenced:connect:inet:1"}),
                          {{"ZOQ_SILENT_NO_NETWORK", ""}});
  EXPECT_EQ(unsilenced.report, "connect -1 EACCES\nconnect -1 EACCES\n");
  EXPECT_EQ(unsilenced.err, notice) << "the second connect alone";
}

// An exec by a thread that is not its process's first: the thread takes
// over the first one's identity, and the new program's switch is its own.
TEST_F(Seccomp, ExecByAThreadThatIsNotTheFirstTakesTheNewProgramsSilentSwitch) {
  const struct {
    const char *name;
    const char *exec;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
  } cases[] = {
      {"the first connect alone", "thread-exec-silenced:connect:inet:1", {}},
      {"the second connect alone",
       "thread-exec-unsilenced:connect:inet:1",
       {{"ZOQ_SILENT_NO_NETWORK", ""}}},
  };
  for (const auto &c : cases) {
    Outcome outcome = run_without_library(seccomp({RAW_PROBE, "connect:inet:1", c.exec}), c.env);
    EXPECT_EQ(outcome.status, "exit 0") << c.name;
    EXPECT_EQ(outcome.report, "connect -1 EACCES\nconnect -1 EACCES\n") << c.name;
    EXPECT_EQ(outcome.err, notice) << c.name;
  }
}

// A thread's switch is what its environment held at its first refusal:
// a program that writes over its environment later keeps it, one that does
// so before loses or gains it there.
TEST_F(Seccomp, SilentSwitchIsWhatTheEnvironmentHeldAtTheFirstRefusal) {
  const std::string away = "rename-variable:ZOQ_SILENT_NO_NETWORK:XOQ_SILENT_NO_NETWORK";
  const std::string back = "rename-variable:XOQ_SILENT_NO_NETWORK:ZOQ_SILENT_NO_NETWORK";
  const struct {
    const char *name;
    const char *variable;  // set to nothing at the start
    std::vector<std::string> actions;
    std::string err;
  } cases[] = {
      {"switch written away after the first refusal",
       "ZOQ_SILENT_NO_NETWORK",
       {"connect:inet:1", away, "connect:inet:1"},
       ""},
      {"switch written away before", "ZOQ_SILENT_NO_NETWORK", {away, "connect:inet:1"}, notice},
      {"switch written in after the first refusal",
       "XOQ_SILENT_NO_NETWORK",
       {"connect:inet:1", back, "connect:inet:1"},
       notice + notice},
      {"switch written in before", "XOQ_SILENT_NO_NETWORK", {back, "connect:inet:1"}, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> command{RAW_PROBE};
    command.insert(command.end(), c.actions.begin(), c.actions.end());
    Outcome outcome = run_without_library(seccomp(command), {{c.variable, ""}});
    std::string connects;
    for (const auto &action : c.actions)
      if (action.rfind("connect:", 0) == 0) connects += "connect -1 EACCES\n";
    EXPECT_EQ(outcome.status, "exit 0") << c.name;
    EXPECT_EQ(outcome.report, connects) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
  }
}

// A process that gets the PID of one that has ended is another process: the
// first, execed with the switch, is silent; the second, without, is not.
TEST_F(Seccomp, ProcessUnderAReusedPidHasItsOwnSilentSwitch) {
  const std::vector<std::string> namespaces{"unshare", "--user", "--map-root-user",
                                            "--pid",   "--fork", "--mount-proc"};
  auto under_namespaces = [&](std::vector<std::string> command) {
    command.insert(command.begin(), namespaces.begin(), namespaces.end());
    return run_without_library(command);
  };
  Outcome bare = under_namespaces({RAW_PROBE, "pid-reused"});
  if (bare.status != "exit 0")
    GTEST_SKIP() << "the kernel refuses user and PID namespaces here: " << bare.err;
  if (bare.report == "pid-reused unsupported\n")
    GTEST_SKIP() << "the kernel lets no process choose a PID here";
  Outcome outcome = under_namespaces({LAUNCHER, "--seccomp", RAW_PROBE, "pid-reused"});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "connect -1 EACCES\nconnect -1 EACCES\npid-reused twice\n");
  EXPECT_EQ(outcome.err, notice) << "the second child's alone";
}

// Thousands of processes one after the other, as a build runs them, some
// silenced and some not: each one's switch is its own.
TEST_F(Seccomp, EachOfThousandsOfProcessesHasItsOwnSilentSwitch) {
  constexpr int children = 5000;
  int noticed = 0;
  for (int i = 0; i < children; ++i) noticed += i % 3 != 0 ? 1 : 0;
  Outcome outcome =
      run_without_library(seccomp({RAW_PROBE, "children-switching:" + std::to_string(children)}),
                          {{"ZOQ_SILENT_NO_NETWORK", ""}});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "children refused=" + std::to_string(children) + "\n");
  EXPECT_TRUE(outcome.err == notices(noticed)) << outcome.err.size() << " bytes of standard error";
}

// A FIFO takes no RWF_NOWAIT: each notice into one goes to a writer thread.
// Under a low limit of descriptors, what the supervisor took for each is let
// go once it is written, so that every refusal, however many, has its notice.
TEST_F(Seccomp, NoticesLeftToTheWritersHoldNothingOnceWritten) {
  Scratch scratch;
  const fs::path fifo = scratch.path() / "stderr";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  constexpr int refusals = 100;
  std::vector<std::string> argv{
      "sh",          "-c",     R"(ulimit -n 32 && exec "$@")",
      "sh",          LAUNCHER, "--seccomp",
      "sh",          "-c",     R"(cat "$0" >&2 & exec 2>"$0"; "$@"; exec 2>&-; wait)",
      fifo.string(), RAW_PROBE};
  std::string reports;
  for (int i = 0; i < refusals; ++i) {
    argv.emplace_back("connect:inet:1");
    reports += "connect -1 EACCES\n";
  }
  Outcome outcome = run_without_library(argv);
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, reports);
  EXPECT_TRUE(outcome.err == notices(refusals)) << outcome.err.size() << " bytes of standard error";
}

TEST_F(Seccomp, ClosedStandardErrorGetsNothingAndTheRefusalStands) {
  Outcome inside = run_without_library(
      seccomp({"sh", "-c", R"(exec 2>&-; exec "$0" connect:inet:1)", RAW_PROBE}));
  EXPECT_EQ(inside.report, "connect -1 EACCES\n");
  EXPECT_EQ(inside.err, "");
  Child closed{seccomp({RAW_PROBE, "connect:inet:1"})};
  closed.preload = false;
  closed.standard_error = StandardError::closed;
  Outcome outcome = run(closed);
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "connect -1 EACCES\n");
  EXPECT_EQ(outcome.out, "");
}

struct GoProbe {
  const char *name;
  const char *path;
};

void PrintTo(const GoProbe &probe, std::ostream *os) { *os << probe.name; }

class GoPrograms : public testing::TestWithParam<GoProbe> {
 protected:
  void SetUp() override {
    REQUIRE_SECCOMP();
    if (std::string(GetParam().path).empty()) GTEST_SKIP() << "go was not found when configuring";
  }
};

TEST_P(GoPrograms, HttpGetIsRefusedAtOnce) {
  LoopbackListener listener(Kind::http);
  const std::string url = "http://127.0.0.1:" + listener.address() + "/";
  Outcome control = run_without_library(with_launcher({"-q"}, {GetParam().path, "get", url}));
  EXPECT_EQ(control.status, "exit 0") << control.err;
  EXPECT_EQ(control.out, "204 No Content\n");
  EXPECT_TRUE(listener.reached()) << "without --seccomp";

  Outcome outcome = run_without_library(seccomp({GetParam().path, "get", url}));
  EXPECT_EQ(outcome.status, "exit 1");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, notice + "Get \"" + url + "\": dial tcp 127.0.0.1:" + listener.address() +
                             ": connect: permission denied\n");
  EXPECT_FALSE(listener.reached()) << "under --seccomp";
}

// Go's own resolver asks for both the IPv4 and the IPv6 addresses: two
// refused queries, one lookup, one notice.
TEST_P(GoPrograms, NameLookupIsRefusedAtOnce) {
  Outcome control =
      with_private_resolver(with_launcher({"-q"}, {GetParam().path, "lookup", lookup_name}));
  SKIP_WITHOUT_NAMESPACES(control);
  EXPECT_EQ(control.status, "exit 1");
  EXPECT_EQ(control.err, std::string("lookup ") + lookup_name + " on 127.0.0.1:53: no such host\n");
  EXPECT_EQ(control.report, "resolver queries=2\n");

  Outcome outcome = with_private_resolver(seccomp({GetParam().path, "lookup", lookup_name}));
  EXPECT_EQ(outcome.status, "exit 1");
  EXPECT_EQ(outcome.err,
            notices(1) + "lookup " + lookup_name +
                " on 127.0.0.1:53: dial udp 127.0.0.1:53: connect: permission denied\n");
  EXPECT_EQ(outcome.report, "resolver queries=0\n");
}

const GoProbe go_probes[] = {{"Static", GO_STATIC_PROBE}, {"Dynamic", GO_DYNAMIC_PROBE}};
INSTANTIATE_TEST_SUITE_P(Seccomp, GoPrograms, testing::ValuesIn(go_probes),
                         testing::PrintToStringParamName());

TEST_F(Seccomp, GoProgramsAreWarnedAboutWithoutTheFilterOnly) {
  for (const char *path : {GO_STATIC_PROBE, GO_DYNAMIC_PROBE}) {
    if (std::string(path).empty()) GTEST_SKIP() << "go was not found when configuring";
    Outcome plain = run_without_library({LAUNCHER, path, "lookup", "localhost"});
    EXPECT_EQ(plain.err, std::string("zoq-nonetwork: warning: ") + path +
                             " is a Go program: it makes its own system calls, so the preload "
                             "refuses nothing (--seccomp covers it)\n");
    Outcome filtered = run_without_library(seccomp({path, "lookup", "localhost"}));
    EXPECT_EQ(filtered.status, "exit 0");
    EXPECT_EQ(filtered.err, "");
  }
}

// musl's resolver sends its queries with sendto to the name server's
// address; it ignores a failed send and waits out its timeout.
TEST_F(Seccomp, MuslResolverIsRefusedOnItsSendto) {
  if (std::string(RAW_PROBE_MUSL).empty()) GTEST_SKIP() << "musl-gcc was not found";
  const std::string lookup = std::string("getaddrinfo:") + lookup_name;
  Outcome control = with_private_resolver(with_launcher({"-q"}, {RAW_PROBE_MUSL, lookup}));
  SKIP_WITHOUT_NAMESPACES(control);
  EXPECT_EQ(control.report, "getaddrinfo EAI_NONAME\nresolver queries=2\n");

  Outcome outcome = with_private_resolver(seccomp({RAW_PROBE_MUSL, lookup}));
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "getaddrinfo EAI_AGAIN\nresolver queries=0\n");
  EXPECT_EQ(outcome.err, notices(1));
}

// The C library's own resolver functions never go through the preload; the
// filter refuses their connect all the same.
TEST_F(Seccomp, ResolverInsideTheCLibraryIsRefused) {
  REQUIRE_PROGRAM(GETENT_PROGRAM);
  Outcome control =
      with_private_resolver(with_launcher({"-q"}, {GETENT_PROGRAM, "hosts", lookup_name}));
  SKIP_WITHOUT_NAMESPACES(control);
  EXPECT_EQ(control.status, "exit 2");
  EXPECT_NE(control.report, "resolver queries=0\n");

  Outcome outcome = with_private_resolver(seccomp({GETENT_PROGRAM, "hosts", lookup_name}));
  EXPECT_EQ(outcome.status, "exit 2");
  EXPECT_EQ(outcome.report, "resolver queries=0\n");
  EXPECT_EQ(outcome.err.substr(0, notice.size()), notice);
}

TEST_F(Seccomp, ExitStatusAndDeathBySignalPassThrough) {
  EXPECT_EQ(run_without_library(seccomp({"sh", "-c", "exit 42"})).status, "exit 42");
  for (const char *signal : {"TERM", "SEGV", "PIPE"}) {
    Outcome outcome =
        run_without_library(seccomp({"sh", "-c", std::string("kill -") + signal + " $$"}));
    EXPECT_EQ(outcome.status, "signal " + std::to_string(signal[0] == 'T'   ? SIGTERM
                                                         : signal[0] == 'S' ? SIGSEGV
                                                                            : SIGPIPE));
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_EQ(run_without_library(seccomp({"zoq-no-such-command"})).status, "exit 127");
}

// The command reports that it is ready before the signal is sent: it cannot
// come before the supervisor is in charge.
TEST_F(Seccomp, TerminationOfTheLauncherIsPassedOn) {
  for (int signal : {SIGTERM, SIGHUP}) {
    Running launcher({seccomp({RAW_PROBE, "report:ready", "pause"}), {}, false});
    ASSERT_TRUE(launcher.await_report("ready\n"));
    kill(launcher.pid(), signal);
    Outcome outcome = launcher.finish();  // returns once the command has closed its report
    EXPECT_EQ(outcome.status, "signal " + std::to_string(signal));
    EXPECT_EQ(outcome.report, "ready\n");
  }
}

// ^C at a terminal goes to the whole foreground process group.
TEST_F(Seccomp, InterruptOfTheGroupEndsTheCommandAndThenTheLauncher) {
  const struct {
    std::vector<std::string> command;
    std::string status;
    std::string report;
  } cases[] = {
      {{RAW_PROBE, "report:ready", "pause"}, "signal 2", "ready\n"},
      // A command that handles ^C decides when it ends, and how.
      {{RAW_PROBE, "trap-int:7", "report:ready", "pause"}, "exit 7", "ready\ninterrupted\n"},
  };
  for (const auto &c : cases) {
    Child child{seccomp(c.command), {}, false};
    child.own_process_group = true;
    Running launcher(child);
    ASSERT_TRUE(launcher.await_report("ready\n"));
    kill(-launcher.pid(), SIGINT);
    Outcome outcome = launcher.finish();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.report, c.report);
  }
}

// At a terminal, as a job of a job-control shell: ^C reaches COMMAND once,
// ^\ does not end the launcher before COMMAND, and ^Z stops the job, which
// fg continues.
TEST_F(Seccomp, TerminalKeysReachTheCommandAsTheyWouldWithoutTheLauncher) {
  const std::string interrupt = std::to_string(SIGINT);
  const std::string quit = std::to_string(SIGQUIT);
  const struct {
    const char *name;
    std::string ready_keys;
    std::string continue_keys;
    std::vector<std::string> command;
    std::string report;
  } cases[] = {
      {"^C once, then ^\\", "\x03\x1c", "",
       seccomp({RAW_PROBE, "count-signal:" + interrupt, "exit-on-signal:" + quit, "report:ready",
                "pause"}),
       "ready\ngot " + interrupt + "\njob exit 0\n"},
      // The launcher in a job whose leader is a shell: the terminal's
      // signals reach COMMAND by themselves, and are not passed on again.
      {"^C once, to a launcher that leads no group",
       "\x03\x1c",
       "",
       {"sh", "-c", R"(trap : INT QUIT; "$@")", "sh", LAUNCHER, "--seccomp", RAW_PROBE,
        "count-signal:" + interrupt, "exit-on-signal:" + quit, "report:ready", "pause"},
       "ready\ngot " + interrupt + "\njob exit 0\n"},
      {"^Z, then fg", "\x1a", "hello\n",
       seccomp({"sh", "-c", R"(echo ready >&3; read line; echo "read $line" >&3)"}),
       "ready\njob stopped " + std::to_string(SIGTSTP) +
           "\njob continued\nread hello\njob exit 0\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = c.command;
    argv.insert(argv.begin(), {TERMINAL_JOB, c.ready_keys, c.continue_keys});
    Outcome outcome = run_without_library(argv);
    if (outcome.status == "exit 77") GTEST_SKIP() << "no pseudo-terminal here: " << outcome.err;
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.report) << c.name;
  }
}

TEST_F(Seccomp, ManyProcessesWithManyThreadsAreAllRefusedEachWithItsNotice) {
  constexpr int processes = 8;
  constexpr int threads = 8;
  constexpr int rounds = 25;
  LoopbackListener listener(Kind::tcp4);
  const std::string spec = "threads:" + std::to_string(threads) + ":" + std::to_string(rounds) +
                           ":" + listener.address();
  Outcome outcome = run_without_library(seccomp(
      {"sh", "-c", R"(for i in 1 2 3 4 5 6 7 8; do "$0" "$1" & done; wait)", RAW_PROBE, spec}));
  EXPECT_EQ(outcome.status, "exit 0");
  std::string each = "threads refused=" + std::to_string(threads * rounds) + " other=0\n";
  std::string reports;
  for (int p = 0; p < processes; ++p) reports += each;
  EXPECT_EQ(outcome.report, reports);
  EXPECT_TRUE(outcome.err == notices(processes * threads * rounds))
      << outcome.err.size() << " bytes of standard error";
  EXPECT_FALSE(listener.reached());
}

// The neighbour's notice cannot be written: it waits, killably, in its
// refused connect, while this process is answered, and its death is passed
// over.
TEST_F(Seccomp, ProcessStuckOnItsStandardErrorHoldsUpNobody) {
  Outcome outcome = run_without_library(seccomp({RAW_PROBE, "stuck-neighbour:1"}));
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "connect -1 EACCES\nneighbour signal 9\nconnect -1 EACCES\n");
  EXPECT_EQ(outcome.err, notices(2));
}

// With its supervisor gone, the filter stays: the kernel fails what would
// have been asked about, and still decides on its own what it can. COMMAND
// itself ends with the launcher; what it started in the background stays.
TEST_F(Seccomp, DescendantsThatOutliveAKilledLauncherStayRefused) {
  Scratch scratch;
  const fs::path fifo = scratch.path() / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  LoopbackListener listener(Kind::tcp4);
  Running launcher({seccomp({"sh", "-c", R"("$0" "$@" & wait)", RAW_PROBE, "wait:" + fifo.string(),
                             "connect:inet:" + listener.address(), "sendto:pair"}),
                    {},
                    false});
  ASSERT_TRUE(launcher.await_report("waiting\n"));
  kill(launcher.pid(), SIGKILL);
  siginfo_t death{};  // dead, and left for finish to reap
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(launcher.pid()), &death, WEXITED | WNOWAIT), 0);
  std::ofstream(fifo) << "x";
  Outcome outcome = launcher.finish();
  EXPECT_EQ(outcome.report, "waiting\nconnect -1 ENOSYS\nsendto 4\n");
  EXPECT_FALSE(listener.reached());
}

// Whether a process has ended, or been sent SIGKILL, as /proc tells.
bool dead_or_dying(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0 && line.find_first_of("ZX", 6) != std::string::npos)
      return true;
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
      if ((pending & (1ULL << (SIGKILL - 1))) != 0) return true;
    }
  }
  return !status.is_open() || !fs::exists("/proc/" + std::to_string(pid));
}

// Without --seccomp, COMMAND is the launcher's PID: whatever is sent to it
// reaches COMMAND. So it does with --seccomp.
TEST_F(Seccomp, CommandDoesNotOutliveAKilledLauncher) {
  Running launcher({seccomp({RAW_PROBE, "report:ready", "pause"}), {}, false});
  ASSERT_TRUE(launcher.await_report("ready\n"));
  std::string children = file_contents("/proc/" + std::to_string(launcher.pid()) + "/task/" +
                                       std::to_string(launcher.pid()) + "/children");
  pid_t command = std::stoi(children);
  kill(launcher.pid(), SIGKILL);
  siginfo_t death{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(launcher.pid()), &death, WEXITED | WNOWAIT), 0);
  bool ended = dead_or_dying(command);
  EXPECT_TRUE(ended);
  if (!ended) kill(command, SIGKILL);  // so that its pipes close
  launcher.finish();
}

TEST_F(Seccomp, EveryCatchableSignalToTheLauncherEndsTheCommandAsItWould) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
    Running launcher({seccomp({RAW_PROBE, "report:ready", "pause"}), {}, false});
    ASSERT_TRUE(launcher.await_report("ready\n"));
    kill(launcher.pid(), signal);
    Outcome outcome = launcher.finish();
    EXPECT_EQ(outcome.status, "signal " + std::to_string(signal));
    EXPECT_EQ(outcome.report, "ready\n");
  }
}

// Real-time signals queue: a signal that came twice is seen twice. The
// second one, which ends the command, comes after the first.
TEST_F(Seccomp, SignalReachesTheCommandOnceWhereverItWasSent) {
  const int counted = SIGRTMIN + 4;
  const int ending = SIGRTMIN + 5;
  for (bool to_group : {false, true}) {
    Child child{seccomp({RAW_PROBE, "count-signal:" + std::to_string(counted),
                         "exit-on-signal:" + std::to_string(ending), "report:ready", "pause"}),
                {},
                false};
    child.own_process_group = true;  // as a shell or a job runner starts it
    Running launcher(child);
    ASSERT_TRUE(launcher.await_report("ready\n"));
    pid_t target = to_group ? -launcher.pid() : launcher.pid();
    kill(target, counted);
    kill(target, ending);
    Outcome outcome = launcher.finish();
    EXPECT_EQ(outcome.status, "exit 0") << to_group;
    EXPECT_EQ(outcome.report, "ready\ngot " + std::to_string(counted) + "\n") << to_group;
  }
}

// Whether the SigIgn line of a /proc/PID/status has signal set.
bool ignores(const std::string &status_line, int signal) {
  auto tab = status_line.find('\t');
  if (tab == std::string::npos) return false;
  return ((std::stoull(status_line.substr(tab + 1), nullptr, 16) >> (signal - 1)) & 1U) != 0;
}

// A signal to the launcher is one to the job: what COMMAND started in its
// group gets it too. The shell outlives both signals, so that the launcher
// passes on the second as well.
TEST_F(Seccomp, SignalToTheLauncherReachesCommandsWholeGroup) {
  const std::string counted = std::to_string(SIGRTMIN + 4);
  const std::string ending = std::to_string(SIGRTMIN + 5);
  Child child{seccomp({"sh", "-c", R"(trap : "$1" "$2"; shift 2; "$0" "$@" & wait; wait)",
                       RAW_PROBE, counted, ending, "count-signal:" + counted,
                       "exit-on-signal:" + ending, "report:ready", "pause"}),
              {},
              false};
  child.own_process_group = true;
  Running launcher(child);
  ASSERT_TRUE(launcher.await_report("ready\n"));
  kill(launcher.pid(), std::stoi(counted));
  kill(launcher.pid(), std::stoi(ending));
  Outcome outcome = launcher.finish();
  EXPECT_EQ(outcome.report, "ready\ngot " + counted + "\n");
}

// A caller that ignores SIGCHLD would have the kernel reap COMMAND.
TEST_F(Seccomp, IgnoredChildSignalOfTheCallerIsCommandsAlone) {
  const std::vector<std::string> ignoring{"env", "--ignore-signal=CHLD", LAUNCHER, "--seccomp"};
  std::vector<std::string> status = ignoring;
  status.insert(status.end(), {"sh", "-c", "exit 3"});
  Outcome outcome = run_without_library(status);
  EXPECT_EQ(outcome.status, "exit 3");
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> ignored = ignoring;
  ignored.insert(ignored.end(), {"grep", "^SigIgn:", "/proc/self/status"});
  Outcome command = run_without_library(ignored);
  EXPECT_TRUE(ignores(command.out, SIGCHLD)) << command.out;  // COMMAND still ignores it
}

TEST_F(Seccomp, ClosedStandardStreamsReachTheCommandClosed) {
  const struct {
    const char *close;
    const char *report;
  } cases[] = {
      {"exec <&-", "fds 0:closed 1:open 2:open\n"},
      {"exec >&-", "fds 0:open 1:closed 2:open\n"},
      {"exec 2>&-", "fds 0:open 1:open 2:closed\n"},
      {"exec <&- >&- 2>&-", "fds 0:closed 1:closed 2:closed\n"},
  };
  for (const auto &c : cases) {
    Outcome outcome =
        run_without_library({"sh", "-c", std::string(c.close) + R"(; exec "$@")", "sh", LAUNCHER,
                             "--seccomp", RAW_PROBE, "fds", "connect:inet:1"});
    EXPECT_EQ(outcome.status, "exit 0") << c.close << ": " << outcome.err;
    EXPECT_EQ(outcome.report, std::string(c.report) + "connect -1 EACCES\n") << c.close;
  }
  // The launcher's own messages still reach its standard error.
  Outcome missing = run_without_library({"sh", "-c", R"(exec <&- >&-; exec "$@")", "sh", LAUNCHER,
                                         "--seccomp", "zoq-no-such-command"});
  EXPECT_EQ(missing.status, "exit 127");
  EXPECT_EQ(missing.err, "zoq-nonetwork: 'zoq-no-such-command': No such file or directory\n");
}

// A shell sees one job: the launcher stops when COMMAND stops, and
// continues it when it is continued.
TEST_F(Seccomp, StoppedCommandStopsTheLauncher) {
  Running launcher({seccomp({"sh", "-c", "kill -STOP $$; echo resumed >&3"}), {}, false});
  int status = 0;
  ASSERT_EQ(waitpid(launcher.pid(), &status, WUNTRACED), launcher.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(WSTOPSIG(status), SIGSTOP);
  kill(launcher.pid(), SIGCONT);
  Outcome outcome = launcher.finish();
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "resumed\n");
}

// Whether every writer of the FIFO whose reading end is fd has gone.
bool writers_gone(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0;
}

// A pipeline inside COMMAND sees its end when COMMAND closes it, not when
// the launcher exits: the supervisor holds no copy of what it inherited, nor
// of the descriptor 2 it wrote a notice into.
TEST_F(Seccomp, SupervisorHoldsNoDescriptorThatCommandCloses) {
  Scratch scratch;
  const std::vector<std::string> names{"out", "report", "extra", "notice", "said"};
  std::map<std::string, int> readers;
  for (const auto &name : names) {
    const fs::path path = scratch.path() / name;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    readers[name] = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  const std::string script =
      R"("$0" connect:inet:1 2>"$1/notice"; exec >&- 3>&- 9>&-; echo closed >"$1/said"; exec sleep 60)";
  std::vector<std::string> argv = seccomp({"sh", "-c", script, RAW_PROBE, scratch.path().string()});
  argv.insert(argv.begin(), {"sh", "-c", R"(exec "$@" >"$0/out" 3>"$0/report" 9>"$0/extra")",
                             scratch.path().string()});
  Running launcher({argv, {}, false});
  std::string said;
  std::string noticed;
  char buffer[256];
  while (said.find('\n') == std::string::npos) {
    pollfd watched[] = {{readers["said"], POLLIN, 0}, {readers["notice"], POLLIN, 0}};
    poll(watched, 2, -1);
    ssize_t n = read(readers["said"], buffer, sizeof buffer);
    if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    n = read(readers["notice"], buffer, sizeof buffer);
    if (n > 0) noticed.append(buffer, static_cast<std::size_t>(n));
  }
  for (ssize_t n; (n = read(readers["notice"], buffer, sizeof buffer)) > 0;)
    noticed.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(said, "closed\n");
  EXPECT_EQ(noticed, notice);
  for (const char *name : {"out", "report", "extra", "notice"})
    EXPECT_TRUE(writers_gone(readers[name])) << name << " is still held open";
  for (const auto &[name, fd] : readers) close(fd);
}

TEST_F(Seccomp, SilentOptionHoldsForACommandThatClearsItsEnvironment) {
  Outcome outcome = run_without_library(
      with_launcher({"-q", "--seccomp"}, {"env", "-i", RAW_PROBE, "connect:inet:1"}));
  EXPECT_EQ(outcome.report, "connect -1 EACCES\n");
  EXPECT_EQ(outcome.err, "");
}

// The notice goes where the refused thread's descriptor 2 is: a thread's
// own descriptor table, or a process whose first thread has ended.
TEST_F(Seccomp, NoticeGoesToTheRefusedThreadsOwnStandardError) {
  Scratch scratch;
  const fs::path file = scratch.path() / "thread-stderr";
  Outcome own = run_without_library(seccomp({RAW_PROBE, "thread-stderr:" + file.string()}));
  EXPECT_EQ(own.report, "connect -1 EACCES\n");
  EXPECT_EQ(own.err, "");
  EXPECT_EQ(file_contents(file), notice);
  Outcome leaderless = run_without_library(seccomp({RAW_PROBE, "leader-exits"}));
  EXPECT_EQ(leaderless.status, "exit 0");
  EXPECT_EQ(leaderless.report, "connect -1 EACCES\n");
  EXPECT_EQ(leaderless.err, notice);
}

// The probe's child is refused while its notice cannot be written; the
// probe acts once the supervisor has received the child's notification.
TEST_F(Seccomp, RefusedCallReturnsOnlyOnceItsNoticeIsWritten) {
  Outcome order = run_without_library(seccomp({RAW_PROBE, "notice-before-return"}));
  EXPECT_EQ(order.report, "connect -1 EACCES\nnotices 1, then after\n");
  Outcome dead = run_without_library(seccomp({RAW_PROBE, "dies-while-waiting"}));
  EXPECT_EQ(dead.report, "released, notices 0\n");
  Outcome interrupted = run_without_library(seccomp({RAW_PROBE, "interrupted-refusal"}));
  EXPECT_EQ(interrupted.report,
            "got " + std::to_string(SIGUSR1) + "\nconnect -1 EACCES\nnotices 1\n");
}

// Flipping the family of the address from another thread: the socket, an
// AF_INET one, is what the call is decided by, and a connect that the
// supervisor makes itself, with the address that it read, is not made again
// by the caller with what the address has become. AF_UNSPEC dissolves an
// association, and so succeeds: only the listener tells.
TEST_F(Seccomp, AddressRewrittenDuringTheCallDoesNotConnect) {
  for (const std::string flip : {"flip", "flip-unspec"}) {
    LoopbackListener listener(Kind::tcp4);
    Outcome outcome = run_without_library(
        with_launcher({"-q", "--seccomp"}, {RAW_PROBE, flip + ":" + listener.address() + ":3000"}));
    EXPECT_EQ(outcome.status, "exit 0") << flip;
    if (flip == "flip") {
      EXPECT_EQ(outcome.report.rfind("flip connected=0 ", 0), 0U) << outcome.report;
    }
    EXPECT_FALSE(listener.reached()) << flip;
  }
}

// Whether the kernel here makes rings for a process without a filter.
bool machine_has_io_uring() {
  std::ifstream disabled("/proc/sys/kernel/io_uring_disabled");
  int value = 0;
  if (disabled >> value && value != 0) return false;
  unsigned char parameters[120] = {};
  long ring = syscall(425 /* io_uring_setup */, 1, parameters);
  if (ring >= 0) close(static_cast<int>(ring));
  return ring >= 0;
}

// A ring that the test's own process made, and handed down to the launcher
// on descriptor 10: an SQPOLL one, whose maker keeps its thread awake, needs
// no io_uring_enter to submit; a plain one needs it. The launcher closes
// either, with a warning, and io_uring's calls fail under the filter.
TEST_F(Seccomp, InheritedRingIsClosedAndNoRingIsEntered) {
  if (!machine_has_io_uring())
    GTEST_SKIP() << "io_uring is unavailable or disabled here (io_uring_setup fails outside the "
                    "launcher)";
  for (const std::string kind : {"plain", "sqpoll"}) {
    LoopbackListener control_listener(Kind::tcp4);
    Outcome control =
        run_without_library({RAW_PROBE, "ring-host:" + kind + ":" + control_listener.address(),
                             RAW_PROBE, "ring-connect:@"});
    EXPECT_EQ(control.report, "ring mmap ok\nio_uring_enter 1\nio_uring_register -1 errno 6\n")
        << kind << " without the launcher";
    EXPECT_TRUE(control_listener.reached()) << kind << " without the launcher";
    for (const std::string mode : {"--seccomp", "--own-loopback"}) {
      for (bool quiet : {false, true}) {
        LoopbackListener listener(Kind::tcp4);
        std::vector<std::string> argv{RAW_PROBE, "ring-host:" + kind + ":" + listener.address(),
                                      LAUNCHER};
        if (quiet) argv.emplace_back("-q");
        argv.insert(argv.end(), {mode, RAW_PROBE, "ring-connect:@"});
        Outcome outcome = run_without_library(argv);
        std::string name = kind;
        name.append(" ").append(mode).append(quiet ? " -q" : "");
        EXPECT_EQ(outcome.status, "exit 0") << name;
        EXPECT_EQ(outcome.report,
                  "ring mmap -1 EBADF\nio_uring_enter -1 ENOSYS\nio_uring_register -1 ENOSYS\n")
            << name;
        EXPECT_EQ(outcome.err, quiet ? ""
                                     : "zoq-nonetwork: warning: " + mode +
                                           ": descriptor 10 is an io_uring instance, whose "
                                           "requests no filter sees: closed\n")
            << name;
        EXPECT_FALSE(listener.reached()) << name;
      }
    }
  }
}

// A process that holds network, UTS and mount namespaces of the test's own,
// made as user where given, with a listener on the network namespace's
// loopback; it counts the connections that reach it.
class NamespaceHolder {
 public:
  explicit NamespaceHolder(std::optional<uid_t> user) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(pair[0]);
      hold(user, pair[1]);
    }
    close(pair[1]);
    channel_ = pair[0];
    if (read(channel_, &port_, sizeof port_) != sizeof port_) port_ = 0;
  }
  ~NamespaceHolder() {
    if (channel_ >= 0) close(channel_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  NamespaceHolder(const NamespaceHolder &) = delete;
  NamespaceHolder &operator=(const NamespaceHolder &) = delete;

  [[nodiscard]] bool ready() const { return port_ != 0; }
  [[nodiscard]] std::string pid() const { return std::to_string(pid_); }
  [[nodiscard]] std::string at() const {
    return std::to_string(pid_) + ":" + std::to_string(port_);
  }
  // The connections that arrived since the last time this was asked.
  [[nodiscard]] int arrivals() const {
    int count = -1;
    if (write(channel_, "?", 1) != 1 || read(channel_, &count, sizeof count) != sizeof count)
      return -1;
    return count;
  }

 private:
  [[noreturn]] static void hold(std::optional<uid_t> user, int channel) {
    if (user && (setgroups(0, nullptr) != 0 || setresgid(*user, *user, *user) != 0 ||
                 setresuid(*user, *user, *user) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0))
      _exit(1);
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int types = CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER);
    if (unshare(types) != 0 || (uid != 0 && !map_own_user(uid, gid)) || !bring_up_loopback())
      _exit(1);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      _exit(1);
    int port = ntohs(address.sin_port);
    if (write(channel, &port, sizeof port) != sizeof port) _exit(1);
    for (char asked = 0; read(channel, &asked, 1) == 1;) {
      int count = 0;
      pollfd waiting{listener, POLLIN, 0};
      while (poll(&waiting, 1, count == 0 ? 100 : 0) == 1) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) break;
        close(connection);
        ++count;
      }
      if (write(channel, &count, sizeof count) != sizeof count) _exit(1);
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int channel_ = -1;
  int port_ = 0;
};

// setns into a network namespace that exists outside COMMAND, by its
// descriptor with CLONE_NEWNET or with 0, or by a pidfd, is refused under
// --own-loopback, as root and as a user who owns the namespace; plain
// --seccomp lets it be, and refuses the connect there. UTS and mount
// namespaces are entered as without the launcher.
TEST_F(Seccomp, EnteringANetworkNamespaceOfAnothersIsRefusedUnderOwnLoopback) {
  struct Run {
    std::string name;
    std::optional<uid_t> user;
  };
  std::vector<Run> runs;
  if (geteuid() != 0) {
    if (!kernel_allows_isolation())
      GTEST_SKIP() << "the kernel lets no user here make a network namespace";
    runs.push_back({"unprivileged", std::nullopt});
  } else {
    runs.push_back({"root", std::nullopt});
    if (std::string(SETPRIV_PROGRAM).empty() || !kernel_allows_isolation(65534))
      std::cout << "[ SKIPPED  ] unprivileged: no setpriv, or the kernel lets no user make a "
                   "network namespace here\n";
    else
      runs.push_back({"unprivileged", 65534});
  }
  for (const Run &who : runs) {
    NamespaceHolder holder(who.user);
    ASSERT_TRUE(holder.ready()) << who.name;
    // The holder's namespaces reach COMMAND open, as nsenter's would: a
    // process in a Landlock domain may not open another's /proc/PID/ns.
    NobodysTree tree;
    auto as_user = [&](std::vector<std::string> argv) {
      argv.insert(
          argv.begin(),
          {"sh", "-c", R"(cd /proc/"$0"/ns && exec 6<user 7<net 8<uts 9<mnt "$@")", holder.pid()});
      if (who.user && geteuid() == 0) argv = tree.as_nobody(std::move(argv), {RAW_PROBE});
      return run_without_library(argv);
    };
    // The report: the user namespace entered first where it is another,
    // then the network namespace's lines, then the UTS and mount ones.
    auto expected = [&](std::initializer_list<const char *> network) {
      std::string report = who.user || geteuid() != 0 ? "setns user 0\n" : "";
      for (const char *lines : network) report += lines;
      return report + "setns uts 0\nsetns mnt 0\n";
    };
    Outcome control = as_user({RAW_PROBE, "setns:" + holder.at()});
    EXPECT_EQ(control.report, expected({"setns net 0\nconnect 0\nsetns any 0\nconnect 0\n",
                                        "setns pidfd 0\nconnect 0\n"}))
        << who.name << " without the launcher";
    EXPECT_EQ(holder.arrivals(), 3) << who.name << " without the launcher";

    Outcome own = as_user({LAUNCHER, "--own-loopback", RAW_PROBE, "setns:" + holder.at()});
    EXPECT_EQ(own.status, "exit 0") << who.name;
    EXPECT_EQ(own.report,
              expected({"setns net -1 EACCES\nsetns any -1 EACCES\nsetns pidfd -1 EACCES\n"}))
        << who.name;
    EXPECT_EQ(own.err, notices(3)) << who.name;
    EXPECT_EQ(holder.arrivals(), 0) << who.name;

    // A pidfd takes the caller's right to inspect the process, which a
    // Landlock domain withholds from a process outside it.
    const bool locked = landlock_abi() >= 4;
    Outcome plain = as_user(seccomp({RAW_PROBE, "setns:" + holder.at()}));
    EXPECT_EQ(plain.report,
              expected({"setns net 0\nconnect -1 EACCES\nsetns any 0\nconnect -1 EACCES\n",
                        locked ? "setns pidfd -1 EPERM\n" : "setns pidfd 0\nconnect -1 EACCES\n"}))
        << who.name << " under --seccomp";
    EXPECT_EQ(plain.err, notices(locked ? 2 : 3)) << who.name << " under --seccomp";
    EXPECT_EQ(holder.arrivals(), 0) << who.name << " under --seccomp";
  }
}

// Where the supervisor lets a call go on, and another thread rewrites it
// before the kernel reads it again, Landlock still refuses every TCP
// connect: an address flipped between AF_UNSPEC and the listener, and a TCP
// Fast Open sendmsg whose msg_name is flipped between NULL and the listener.
TEST_F(Seccomp, NoRacingThreadGetsATcpConnectPastTheLock) {
  if (long abi = landlock_abi(); abi < 4)
    GTEST_SKIP() << "the kernel here has no Landlock network rules (ABI " << abi << ")";
  for (const std::string race : {"flip-unspec", "flip-fastopen"}) {
    LoopbackListener listener(Kind::tcp4);
    Outcome outcome = run_without_library(
        with_launcher({"-q", "--seccomp"}, {RAW_PROBE, race + ":" + listener.address() + ":3000"}));
    EXPECT_EQ(outcome.status, "exit 0") << race << ": " << outcome.err;
    EXPECT_FALSE(listener.reached()) << race;
  }
}

// A listener on an abstract Unix name, made outside the launcher.
class AbstractListener {
 public:
  explicit AbstractListener(int type)
      : type_(type),
        name_("zoq-test-abstract-" + std::to_string(getpid()) + "-" + std::to_string(type)) {
    fd_ = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name_.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        (type == SOCK_STREAM && listen(fd_, 16) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~AbstractListener() {
    if (fd_ >= 0) close(fd_);
  }
  AbstractListener(const AbstractListener &) = delete;
  AbstractListener &operator=(const AbstractListener &) = delete;

  [[nodiscard]] bool ready() const { return fd_ >= 0; }
  [[nodiscard]] const std::string &name() const { return name_; }
  [[nodiscard]] bool reached() const {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, 100) != 1) return false;
    char datagram[16];
    int connection = -1;
    bool arrived = type_ == SOCK_DGRAM ? recv(fd_, datagram, sizeof datagram, 0) >= 0
                                       : (connection = accept4(fd_, nullptr, nullptr, 0)) >= 0;
    if (connection >= 0) close(connection);
    return arrived;
  }

 private:
  int type_;
  std::string name_;
  int fd_ = -1;
};

// Under --own-loopback, COMMAND reaches the abstract Unix sockets that its
// own processes bound, and no other: Landlock scopes them where the kernel
// has it. Plain --seccomp leaves Unix-domain sockets as they are.
TEST_F(Seccomp, OwnLoopbackReachesOnlyTheAbstractUnixSocketsItsProcessesBound) {
  if (long abi = landlock_abi(); abi < 6)
    GTEST_SKIP() << "the kernel here has no Landlock scopes (ABI " << abi << ")";
  AbstractListener stream(SOCK_STREAM);
  AbstractListener datagram(SOCK_DGRAM);
  ASSERT_TRUE(stream.ready() && datagram.ready());
  const std::vector<std::string> command{RAW_PROBE, "connect:abstract:" + stream.name(),
                                         "sendto:abstract:" + datagram.name(), "own-abstract"};
  Outcome plain = run_without_library(seccomp(command));
  EXPECT_EQ(plain.report, "connect 0\nsendto 4\nown-abstract 0\n");
  EXPECT_TRUE(stream.reached()) << "under --seccomp";
  EXPECT_TRUE(datagram.reached()) << "under --seccomp";

  Outcome own = run_without_library(with_launcher({"--own-loopback"}, command));
  EXPECT_EQ(own.status, "exit 0") << own.err;
  std::istringstream lines(own.report);
  std::string connect;
  std::string send;
  std::string reached_own;
  std::getline(lines, connect);
  std::getline(lines, send);
  std::getline(lines, reached_own);
  EXPECT_EQ(connect.rfind("connect -1 ", 0), 0U) << own.report;
  EXPECT_EQ(send.rfind("sendto -1 ", 0), 0U) << own.report;
  EXPECT_EQ(reached_own, "own-abstract 0");
  EXPECT_FALSE(stream.reached()) << "under --own-loopback";
  EXPECT_FALSE(datagram.reached()) << "under --own-loopback";
}

// Under a PID namespace of its own without a /proc of its own, the numbers
// in /proc are another namespace's processes: the supervisor reads none of
// their environments, and prints the notice.
TEST_F(Seccomp, ProcOfAnotherPidNamespaceIsNotRead) {
  const std::string script = R"(ZOQ_SILENT_NO_NETWORK= sleep 30 & exec unshare --pid --fork "$@")";
  Outcome outcome =
      run_without_library({"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", script, "sh",
                           LAUNCHER, "--seccomp", RAW_PROBE, "connect:inet:1"});
  if (outcome.status != "exit 0" && outcome.report.empty())
    GTEST_SKIP() << "the kernel refuses PID namespaces here: " << outcome.err;
  EXPECT_EQ(outcome.report, "connect -1 EACCES\n");
  EXPECT_EQ(outcome.err, notice);
  Outcome quiet =
      run_without_library({"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", script, "sh",
                           LAUNCHER, "-q", "--seccomp", RAW_PROBE, "connect:inet:1"});
  EXPECT_EQ(quiet.err, "");
}

TEST_F(Seccomp, LauncherUnderAnotherLauncherWorks) {
  LoopbackListener listener(Kind::tcp4);
  for (const auto &inner : {std::vector<std::string>{LAUNCHER, "--seccomp"},
                            std::vector<std::string>{LAUNCHER, "-q", "--seccomp"}}) {
    std::vector<std::string> command = inner;
    command.emplace_back(RAW_PROBE);
    command.push_back("connect:inet:" + listener.address());
    Outcome outcome = run_without_library(seccomp(command));
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    EXPECT_EQ(outcome.report, "connect -1 EACCES\n");
    EXPECT_EQ(outcome.err, inner.size() == 2 ? notice : "");
  }
  EXPECT_FALSE(listener.reached());
}

// An inner launcher adds no lock of its own either: under an outer
// --own-loopback, COMMAND's own server is reached as the outer rules say.
TEST_F(Seccomp, InnerLauncherAddsNoLockToTheOuterRules) {
  Outcome outcome =
      run_without_library(with_launcher({"--own-loopback"}, seccomp({RAW_PROBE, "own-server"})));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "own-server 0\n");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(Seccomp, CombinesWithIsolate) {
  Outcome outcome = run_without_library(
      with_launcher({"--isolate", "--seccomp"}, {RAW_PROBE, "connect:inet:1", "listen"}));
  if (outcome.status == "exit 125" && outcome.err.find("--isolate") != std::string::npos)
    GTEST_SKIP() << outcome.err;
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "connect -1 EACCES\nlisten ok\n");
  EXPECT_EQ(outcome.err, notice);
}

// What a container's seccomp profile keeps to CAP_SYS_PTRACE, the
// launcher does without: each call refused alone, and all of them as the
// strictest profiles refuse them. A host service sees nothing, and the
// command's own server is reached.
TEST_F(Seccomp, CallsThatAContainerKeepsToPtraceAreDoneWithout) {
  LoopbackListener host(LoopbackListener::Kind::tcp4);
  for (const char *denied : {"pidfd_getfd", "process_vm_readv", "container"}) {
    for (const char *mode : {"--seccomp", "--own-loopback"}) {
      Outcome refused = run_without_library(
          {DENY_SYSCALL, denied, LAUNCHER, mode, RAW_PROBE, "connect:inet:" + host.address()});
      EXPECT_EQ(refused.status, "exit 0") << denied << " " << mode << ": " << refused.err;
      EXPECT_EQ(refused.report, "connect -1 EACCES\n") << denied << " " << mode;
      EXPECT_EQ(refused.err, notice) << denied << " " << mode;
    }
    Outcome own = run_without_library(
        {DENY_SYSCALL, denied, LAUNCHER, "--own-loopback", RAW_PROBE, "own-server"});
    EXPECT_EQ(own.report, "own-server 0\n") << denied;
    EXPECT_EQ(own.err, "") << denied;
  }
  EXPECT_FALSE(host.reached());
}

// A call on a descriptor that is not open fails as the kernel fails it,
// with no notice, whichever way the supervisor takes.
TEST_F(Seccomp, CallOnADescriptorThatIsNotOpenFailsAsInTheKernel) {
  const std::string kernel = run_without_library({RAW_PROBE, "not-open"}).report;
  ASSERT_EQ(kernel, "connect -1 EBADF\nsendto -1 EBADF\n");
  for (const char *mode : {"--seccomp", "--own-loopback"}) {
    Outcome here = run_without_library({LAUNCHER, mode, RAW_PROBE, "not-open"});
    EXPECT_EQ(here.report, kernel) << mode;
    EXPECT_EQ(here.err, "") << mode;
    Outcome contained =
        run_without_library({DENY_SYSCALL, "container", LAUNCHER, mode, RAW_PROBE, "not-open"});
    EXPECT_EQ(contained.report, kernel) << mode << " under a container's profile";
    EXPECT_EQ(contained.err, "") << mode << " under a container's profile";
  }
}

// --version names the way that the supervisor would take here.
TEST_F(Seccomp, VersionNamesTheWayThatASupervisorTakesHere) {
  const std::string first_way =
      "--seccomp: COMMAND's sockets: copies by pidfd_getfd; its memory: process_vm_readv\n";
  const std::string second_way =
      "--seccomp: COMMAND's sockets: made by the launcher (pidfd_getfd is refused here); its "
      "memory: /proc/PID/mem (process_vm_readv is refused here)\n";
  const std::string version = "zoq-nonetwork " ZOQ_VERSION "\n";
  Outcome here = run_without_library({LAUNCHER, "--version"});
  EXPECT_EQ(here.out, version + (under_container_profile() ? second_way : first_way));
  Outcome contained = run_without_library({DENY_SYSCALL, "container", LAUNCHER, "--version"});
  EXPECT_EQ(contained.out, version + second_way);
  EXPECT_EQ(contained.err, "");
}

// Under a container's profile no copy of the refused thread's standard
// error can be taken. The notice goes through the launcher's own where the
// thread's is the same file, or where it is a regular file written at its
// own offset, whose next write would go over a notice written at its end;
// through a file opened anew where the thread's is another pipe, or a file
// opened to append; nowhere where it is closed.
TEST_F(Seccomp, NoticesUnderAContainersProfileGoWhereTheyCanBeWritten) {
  Scratch scratch;
  const std::string file = (scratch.path() / "stderr").string();
  const struct {
    const char *name;
    const char *script;  // runs "$@" (the probe), with the file as $0
    bool to_launchers;   // the notice is on the launcher's standard error
    bool to_file;
  } cases[] = {
      {"inherited", R"("$@")", true, false},
      // Opened anew, it fails with ENXIO, as a write to it would fail.
      {"a pipe that nobody reads", R"(mkfifo "$0.fifo"; exec 4<>"$0.fifo" 2>"$0.fifo" 4<&-; "$@")",
       false, false},
      {"a file opened to append", R"(exec 2>>"$0"; "$@")", false, true},
      {"a file written at its own offset", R"(exec 2>"$0"; "$@")", true, false},
      {"a pipe of its own", R"("$@" 2>&1 | cat >"$0")", false, true},
      {"closed", R"(exec 2>&-; "$@")", false, false},
  };
  for (const auto &c : cases) {
    std::remove(file.c_str());
    Outcome outcome = run_without_library({DENY_SYSCALL, "container", LAUNCHER, "--seccomp", "sh",
                                           "-c", c.script, file, RAW_PROBE, "connect:inet:1"});
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, "connect -1 EACCES\n") << c.name;
    EXPECT_EQ(outcome.err, c.to_launchers ? notice : "") << c.name;
    EXPECT_EQ(std::filesystem::exists(file) ? file_contents(file) : "", c.to_file ? notice : "")
        << c.name;
  }
}

// Where the supervisor makes COMMAND's sockets, each is as COMMAND asked
// for it, and the copy that the supervisor keeps goes with COMMAND's own,
// or with the call where COMMAND has no room for it: a port that COMMAND
// closed can be bound again, a connection that it closed
// ends for its peer, and a notice reaches the peer of a socket on its
// standard error.
TEST_F(Seccomp, SocketsMadeForACommandUnderAContainersProfileAreItsOwn) {
  const struct {
    const char *mode;
    const char *action;
    const char *report;
    std::string out;
  } cases[] = {
      {"--seccomp", "socket-flags:cloexec", "socket-flags 1\n", ""},
      {"--seccomp", "socket-flags:plain", "socket-flags 0\n", ""},
      {"--seccomp", "rebind:udp", "rebind 0\n", ""},
      {"--seccomp", "rebind:tcp", "rebind 0\n", ""},
      {"--own-loopback", "rebind:udp", "rebind 0\n", ""},
      {"--own-loopback", "rebind:tcp", "rebind 0\n", ""},
      {"--own-loopback", "closed-client", "closed-client read 0\n", ""},
      {"--seccomp", "stderr-socket", "connect -1 EACCES\n", notice},
      {"--seccomp", "socket-at-limit", "socket -1 EMFILE\nlauncher descriptors +0\n", ""},
  };
  for (const auto &c : cases) {
    Outcome outcome =
        run_without_library({DENY_SYSCALL, "container", LAUNCHER, c.mode, RAW_PROBE, c.action});
    EXPECT_EQ(outcome.status, "exit 0") << c.mode << " " << c.action << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.report) << c.mode << " " << c.action;
    EXPECT_EQ(outcome.out, c.out) << c.mode << " " << c.action;
    EXPECT_EQ(outcome.err, "") << c.mode << " " << c.action;
  }
}

// A /proc of another PID namespace names other processes than those that
// the supervisor answers, whose descriptors it then could not tell.
TEST_F(Seccomp, ProcOfAnotherPidNamespaceRunsNothingUnderAContainersProfile) {
  REQUIRE_PROGRAM(UNSHARE_PROGRAM);
  if (run_without_library({UNSHARE_PROGRAM, "--pid", "--fork", "true"}).status != "exit 0")
    GTEST_SKIP() << "no PID namespace can be made here";
  for (const char *mode : {"--seccomp", "--own-loopback"}) {
    Outcome outcome =
        run_without_library({UNSHARE_PROGRAM, "--pid", "--fork", DENY_SYSCALL, "container",
                             LAUNCHER, mode, "sh", "-c", "echo ran; echo ran >&3"});
    EXPECT_EQ(outcome.status, "exit 125") << mode;
    EXPECT_EQ(outcome.err, std::string("zoq-nonetwork: ") + mode +
                               ": cannot make the command's sockets: /proc is another PID "
                               "namespace's\n");
    EXPECT_EQ(outcome.out, "") << mode;
    EXPECT_EQ(outcome.report, "") << mode;
  }
}

// Where the kernel or a container refuses what the supervisor needs, the
// launcher says so and runs nothing. --own-loopback needs a netlink socket
// too, and the kernel's answer to a first question sent on it.
TEST_F(Seccomp, SetUpFailuresRunNothing) {
  const struct {
    const char *denied;
    std::string err;  // after "zoq-nonetwork: MODE: "
    bool own_loopback_only;
    bool root_only = false;
    bool reads_own_memory = false;  // where the launcher reads its own memory by the call
  } cases[] = {
      {"seccomp", "the kernel refuses a filter with user notification: Operation not permitted\n",
       false},
      {"pidfd_open", "cannot open a pidfd for the command: Operation not permitted\n", false},
      {"listener", "another seccomp supervisor already watches this process\n", false},
      {"socket",
       "the kernel does not tell who holds a port (NETLINK_SOCK_DIAG): Operation not permitted\n",
       true},
      {"sendto",
       "the kernel does not tell who holds a port (NETLINK_SOCK_DIAG): Operation not permitted\n",
       true},
      // Root's network capabilities, where the kernel keeps them from
      // being dropped: capset, and PR_CAPBSET_DROP of CAP_NET_ADMIN (12)
      // and of CAP_NET_RAW (13).
      {"capset",
       "cannot drop CAP_NET_ADMIN and CAP_NET_RAW from the effective, permitted and inheritable "
       "sets: Operation not permitted\n",
       false, true},
      {"prctl:12:1", "cannot drop CAP_NET_ADMIN from the bounding set: Operation not permitted\n",
       false, true},
      {"prctl:13:1", "cannot drop CAP_NET_RAW from the bounding set: Operation not permitted\n",
       false, true},
      // Reading another process's memory, where reading its own works:
      // a container's profile keeps it to CAP_SYS_PTRACE.
      {"others-memory",
       "cannot read the command's memory (process_vm_readv, or /proc/PID/mem): Operation not "
       "permitted; in a container, --cap-add=SYS_PTRACE or a seccomp profile that allows the "
       "call lets it\n",
       false, false, true},
  };
  int word = 1;
  int copy = 0;
  iovec local{&copy, sizeof copy};
  iovec remote{&word, sizeof word};
  const bool reads_own_memory = process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == sizeof copy;
  for (const char *mode : {"--seccomp", "--own-loopback"}) {
    for (const auto &c : cases) {
      if (c.own_loopback_only && std::strcmp(mode, "--own-loopback") != 0) continue;
      if (c.root_only && geteuid() != 0) continue;
      if (c.reads_own_memory && !reads_own_memory) continue;
      Outcome outcome = run_without_library(
          {DENY_SYSCALL, c.denied, LAUNCHER, mode, "sh", "-c", "echo ran; echo ran >&3"});
      EXPECT_EQ(outcome.status, "exit 125") << mode << " " << c.denied;
      EXPECT_EQ(outcome.err, std::string("zoq-nonetwork: ") + mode + ": " + c.err);
      EXPECT_EQ(outcome.out, "") << mode << " " << c.denied;
      EXPECT_EQ(outcome.report, "") << mode << " " << c.denied;
    }
  }
}

}  // namespace
}  // namespace zoq::test
