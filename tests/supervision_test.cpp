// The supervisor's watch over COMMAND where it is easy to get wrong:
// arguments that the kernel narrows, 32-bit socketcall, job control from the
// background and from a session of its own, launchers nested three deep,
// signals that COMMAND dies of, a silent switch far into the environment,
// and a refused call that is signalled while it waits for its notice.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "loopback_listener.hpp"
#include "machine.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

namespace fs = std::filesystem;
using Kind = LoopbackListener::Kind;

std::string with_port(std::string action, const std::string &port) {
  if (auto at = action.find('@'); at != std::string::npos) action.replace(at, 1, port);
  return action;
}

class Supervision : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
};

// sendmmsg's vlen is an unsigned int: 0x100000001 is one message, which
// ends where the caller's readable memory does. The second, past it, is
// never sent, and never read.
TEST_F(Supervision, SendmmsgCountIsTheKernelsUnsignedInt) {
  const struct {
    const char *action;
    bool refused;
    std::string report;   // under --seccomp
    std::string control;  // without
  } cases[] = {
      {"sendmmsg-wide-count:first:@", true, "sendmmsg -1 EACCES", "sendmmsg 1"},
      {"sendmmsg-wide-count:second:@", false, "sendmmsg -1 EDESTADDRREQ",
       "sendmmsg -1 EDESTADDRREQ"},
      {"sendmmsg-wide-count:alone", false, "sendmmsg -1 EDESTADDRREQ", "sendmmsg -1 EDESTADDRREQ"},
  };
  for (const auto &c : cases) {
    LoopbackListener listener(Kind::udp4);
    const std::vector<std::string> command{RAW_PROBE, with_port(c.action, listener.address())};
    Outcome control = run_without_library(with_launcher({"-q"}, command));
    EXPECT_EQ(control.report, c.control + "\n") << c.action;
    EXPECT_EQ(listener.reached(), c.refused) << c.action << " without --seccomp";
    Outcome outcome = run_without_library(with_launcher({"--seccomp"}, command));
    EXPECT_EQ(outcome.status, "exit 0") << c.action << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.report + "\n") << c.action;
    EXPECT_EQ(outcome.err, c.refused ? notice : "") << c.action;
    EXPECT_FALSE(listener.reached()) << c.action << " under --seccomp";
  }
}

struct Probe {
  const char *name;
  const char *path;                // empty where its toolchain is missing
  std::vector<std::string> first;  // actions before the case's
};

void PrintTo(const Probe &probe, std::ostream *os) { *os << probe.name; }

class AllowedDestination : public testing::TestWithParam<Probe> {
 protected:
  void SetUp() override {
    REQUIRE_SECCOMP();
    if (std::string(GetParam().path).empty()) GTEST_SKIP() << GetParam().name << " was not built";
  }
};

// What --allow names arrives, however the call is made: socketcall(2)
// packs its arguments into words of the caller's memory. Another port
// stays refused, by the same interface.
TEST_P(AllowedDestination, ArrivesAndNothingElseDoes) {
  const Probe &probe = GetParam();
  const struct {
    Kind kind;
    const char *action;
    std::string report;
  } cases[] = {
      {Kind::udp4, "sendto:inet:@", "sendto 4"},
      {Kind::udp4, "sendmsg:inet:@", "sendmsg 4"},
      {Kind::udp4, "sendmmsg:inet:@", "sendmmsg 2"},
      {Kind::tcp4, "connect:inet:@", "connect 0"},
  };
  for (const auto &c : cases) {
    LoopbackListener allowed(c.kind);
    LoopbackListener other(c.kind);
    const std::vector<std::string> options{"--allow", "127.0.0.1:" + allowed.address()};
    std::vector<std::string> command{probe.path};
    command.insert(command.end(), probe.first.begin(), probe.first.end());
    command.push_back(with_port(c.action, allowed.address()));
    Outcome outcome = run_without_library(with_launcher(options, command));
    EXPECT_EQ(outcome.status, "exit 0") << c.action << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.report + "\n") << c.action;
    EXPECT_EQ(outcome.err, "") << c.action;
    EXPECT_TRUE(allowed.reached()) << c.action;
    command.back() = with_port(c.action, other.address());
    Outcome refused = run_without_library(with_launcher(options, command));
    EXPECT_EQ(refused.err, notice) << c.action << ", another port";
    EXPECT_FALSE(other.reached()) << c.action << ", another port";
    EXPECT_FALSE(allowed.reached()) << c.action << ", another port";
  }
}

const Probe probes[] = {
    {"Native", RAW_PROBE, {}},
    {"I386", RAW_PROBE32, {}},
    {"I386Socketcall", RAW_PROBE32, {"via-socketcall"}},
};
INSTANTIATE_TEST_SUITE_P(Supervision, AllowedDestination, testing::ValuesIn(probes),
                         [](const testing::TestParamInfo<Probe> &probe) {
                           return probe.param.name;
                         });

// A shell that starts a job with "&" keeps the terminal: the launcher
// gives it to COMMAND only where the launcher itself has it. A background
// job that reads the terminal stops, and fg lets it read.
TEST_F(Supervision, BackgroundLauncherLeavesTheTerminalToTheShell) {
  const struct {
    const char *name;
    bool background;
    std::string ready_keys;
    std::vector<std::string> command;
    std::string report;
  } cases[] = {
      {"in the background", true, "", {RAW_PROBE, "foreground"}, "foreground shell\njob exit 0\n"},
      {"in the foreground", false, "", {RAW_PROBE, "foreground"}, "foreground own\njob exit 0\n"},
      {"reading in the background, then fg",
       true,
       "hello\n",
       {"sh", "-c", R"(echo ready >&3; read line; echo "read $line" >&3)"},
       "ready\njob stopped " + std::to_string(SIGTTIN) +
           "\njob continued\nread hello\njob exit 0\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{TERMINAL_JOB};
    if (c.background) argv.emplace_back("--background");
    argv.insert(argv.end(), {c.ready_keys, "", LAUNCHER, "--seccomp"});
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    Outcome outcome = run_without_library(argv);
    if (outcome.status == "exit 77") GTEST_SKIP() << "no pseudo-terminal here: " << outcome.err;
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.report) << c.name;
  }
}

// A launcher that leads its own session leads an orphaned process group:
// the kernel discards the stop that it would follow COMMAND's with, and the
// launcher continues COMMAND itself. The watcher in the shell's background
// reports a stop that nobody ended, and ends it, so that nothing hangs.
TEST_F(Supervision, CommandStoppedInASessionOfItsOwnGoesOn) {
  Scratch scratch;
  const fs::path ready = scratch.path() / "ready";
  ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
  const std::string script =
      R"("$0" watch-parent:"$1" & read ready <"$1"; kill -TSTP $$; echo resumed; kill -USR1 $!; wait)";
  Outcome outcome = run_without_library(
      {"setsid", "-w", LAUNCHER, "-q", "--seccomp", "sh", "-c", script, RAW_PROBE, ready.string()});
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.out, "resumed\n");
  EXPECT_EQ(outcome.report, "");
  EXPECT_EQ(outcome.err, "");
}

const std::string outer_seccomp_warning =
    "zoq-nonetwork: --own-loopback: an outer zoq-nonetwork --seccomp decides this command's "
    "connections, and refuses its loopback too\n";

// Each nested launcher names the outermost one's rules, however deep.
TEST_F(Supervision, InnermostLauncherNamesTheOutermostRules) {
  const struct {
    const char *name;
    std::vector<std::vector<std::string>> launchers;  // outermost first
    std::string report;
    std::string err;
  } cases[] = {
      {"--seccomp > --own-loopback > --own-loopback",
       {{"--seccomp"}, {"--own-loopback"}, {"--own-loopback"}},
       "own-server connect -1 EACCES",
       outer_seccomp_warning + outer_seccomp_warning + notice},
      {"--seccomp > --own-loopback > --allow",
       {{"--seccomp"}, {"--own-loopback"}, {"--allow", "127.0.0.1:1"}},
       "own-server connect -1 EACCES",
       outer_seccomp_warning + outer_seccomp_warning + notice},
      {"--own-loopback > --seccomp > --own-loopback",
       {{"--own-loopback"}, {"--seccomp"}, {"--own-loopback"}},
       "own-server 0",
       ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{RAW_PROBE, "own-server"};
    for (std::size_t i = c.launchers.size(); i-- > 0;) argv = with_launcher(c.launchers[i], argv);
    Outcome outcome = run_without_library(argv);
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.report + "\n") << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
  }
}

// A signal that the launcher's caller ignores, and that COMMAND sets back
// to its default and dies of: the launcher's wait status is a death by it
// too, not an exit with 128 and its number.
TEST_F(Supervision, DeathBySignalIgnoredThenDefaultedPassesThrough) {
  const struct {
    const char *name;
    int number;
  } signals[] = {
      {"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"PIPE", SIGPIPE}, {"USR1", SIGUSR1}};
  for (const auto &s : signals) {
    const std::string number = std::to_string(s.number);
    const std::vector<std::string> ignoring{"env", std::string("--ignore-signal=") + s.name};
    std::vector<std::string> control = ignoring;
    control.insert(control.end(), {RAW_PROBE, "die-by:" + number});
    EXPECT_EQ(run_without_library(control).status, "signal " + number) << "without the launcher";
    for (const char *mode : {"--seccomp", "--own-loopback"}) {
      std::vector<std::string> argv = ignoring;
      argv.insert(argv.end(), {LAUNCHER, mode, RAW_PROBE, "die-by:" + number});
      Outcome outcome = run_without_library(argv);
      EXPECT_EQ(outcome.status, "signal " + number) << mode << " " << s.name;
      EXPECT_EQ(outcome.report, "") << mode << " " << s.name;
      EXPECT_EQ(outcome.err, "") << mode << " " << s.name;
    }
  }
}

// Where the switch lies in COMMAND's environment, as /proc gives it.
std::size_t switch_offset(const std::vector<std::string> &raw_env) {
  Child child{with_launcher({"--seccomp"}, {"cat", "/proc/self/environ"}), {}, false};
  child.raw_env = raw_env;
  const std::string environment = run(child).out;
  const std::string entry = std::string(1, '\0') + "ZOQ_SILENT_NO_NETWORK=";
  const std::size_t at = environment.find(entry);
  return at == std::string::npos ? 0 : at + 1;
}

// The environment is read in pieces: the switch counts past the first
// one, and across the end of it.
TEST_F(Supervision, SilentSwitchFarIntoTheEnvironmentSilences) {
  constexpr std::size_t piece = 16384;
  constexpr std::size_t base = 100;
  auto environment = [](std::size_t filler, const char *name) {
    return std::vector<std::string>{"ZOQ_FILLER=" + std::string(filler, 'x'),
                                    std::string(name) + "="};
  };
  const std::size_t at_base = switch_offset(environment(base, "ZOQ_SILENT_NO_NETWORK"));
  ASSERT_GT(at_base, 0U);
  ASSERT_LT(at_base, piece - 10) << "the test's own environment is this long";
  for (std::size_t target : {piece - 10, piece, piece + 100, 3 * piece + 5}) {
    const std::size_t filler = base + (target - at_base);
    ASSERT_EQ(switch_offset(environment(filler, "ZOQ_SILENT_NO_NETWORK")), target);
    for (const char *name : {"ZOQ_SILENT_NO_NETWORK", "ZOQ_SILENT_NO_NETWORKS"}) {
      Child child{with_launcher({"--seccomp"}, {RAW_PROBE, "connect:inet:1"}), {}, false};
      child.raw_env = environment(filler, name);
      Outcome outcome = run(child);
      const bool silent = std::string(name) == "ZOQ_SILENT_NO_NETWORK";
      EXPECT_EQ(outcome.report, "connect -1 EACCES\n") << name << " at " << target;
      EXPECT_EQ(outcome.err, silent ? "" : notice) << name << " at " << target;
    }
  }
}

// Whether the kernel lets a supervisor's wait for a notification that it
// has received be killable alone (5.19), asked of a filter of the test's
// own in a child.
bool kernel_has_killable_wait() {
  pid_t child = fork();
  if (child == 0) {
    sock_filter allow_all = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{1, &allow_all};
    constexpr unsigned long flags =
        SECCOMP_FILTER_FLAG_NEW_LISTENER | (1UL << 5);  // SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
    _exit(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                  syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program) >= 0
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether process pid holds a descriptor of the file whose status is file.
bool holds(pid_t pid, const struct stat &file) {
  std::error_code error;
  for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    struct stat status {};
    if (stat(entry.path().c_str(), &status) == 0 && status.st_dev == file.st_dev &&
        status.st_ino == file.st_ino)
      return true;
  }
  return false;
}

// Whether a signal that was sent to pid has been taken, or is held while
// pid sleeps killably ('D'). A reply that comes before an interrupted
// caller runs again wins over the signal: the FIFO is read only once the
// kernel has decided which it is.
bool signal_taken_or_held(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool pending = false;
  char state = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 && line.size() > 7) state = line[7];
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
      pending = pending || ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1U) != 0;
  }
  return !pending || state == 'D';
}

std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

// The notice goes into a FIFO that is full and that nobody reads: once the
// supervisor holds a copy of it, it has received the call, which waits for
// its answer until the FIFO is read. Signals that come meanwhile are held
// until it is answered, whether the handler restarts calls or not: an
// interrupted call would give EINTR, or a second notice once restarted.
TEST_F(Supervision, SignalsWhileTheRefusedCallWaitsGiveOneNoticeAndEacces) {
  if (!kernel_has_killable_wait())
    GTEST_SKIP() << "the kernel has no killable wait for a received notification (5.19)";
  for (const char *handler : {"count-signal-unrestarted"}) {
    Scratch scratch;
    const fs::path fifo = scratch.path() / "stderr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    std::string filled;
    const std::string page(4096, 'x');
    for (ssize_t n; (n = write(filler, page.data(), page.size())) > 0;)
      filled.append(page, 0, static_cast<std::size_t>(n));
    close(filler);
    struct stat file {};
    ASSERT_EQ(fstat(reader, &file), 0);

    const std::string usr1 = std::to_string(SIGUSR1);
    Running launcher(
        {with_launcher({"--seccomp"},
                       {"sh", "-c", R"(exec 2>"$0"; exec "$@")", fifo.string(), RAW_PROBE,
                        handler + (":" + usr1), "report:ready", "connect:inet:1"}),
         {},
         false});
    ASSERT_TRUE(launcher.await_report("ready\n"));
    while (!holds(launcher.pid(), file)) usleep(1000);
    std::ifstream children("/proc/" + std::to_string(launcher.pid()) + "/task/" +
                           std::to_string(launcher.pid()) + "/children");
    pid_t command = 0;
    children >> command;
    ASSERT_GT(command, 0);
    for (int i = 0; i < 100; ++i) kill(command, SIGUSR1);
    while (!signal_taken_or_held(command, SIGUSR1)) usleep(1000);

    fcntl(reader, F_SETFL, 0);
    const std::string written = read_to_end(reader);
    close(reader);
    Outcome outcome = launcher.finish();
    EXPECT_EQ(outcome.status, "exit 0") << handler;
    EXPECT_EQ(outcome.report, "ready\ngot " + usr1 + "\nconnect -1 EACCES\n") << handler;
    EXPECT_TRUE(written == filled + notice)
        << handler << ": " << written.size() - filled.size() << " bytes after the filler";
  }
}

}  // namespace
}  // namespace zoq::test
