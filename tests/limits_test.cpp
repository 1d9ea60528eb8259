// The supervisor under load: a low limit of descriptors, many notices that
// wait on a standard error nobody reads, many execs, many refusals. Every
// refusal is EACCES with its notice, and what the launcher holds stays
// bounded. And how many notices one name lookup prints today.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isolation.hpp"
#include "loopback_listener.hpp"
#include "machine.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

namespace fs = std::filesystem;

// The command under a limit of descriptors, soft and hard (as bash's
// `ulimit -n` sets them both), or soft alone.
std::vector<std::string> limited(const std::string &limit, std::vector<std::string> argv,
                                 bool soft_only = false) {
  std::string script =
      std::string("ulimit ") + (soft_only ? "-Sn " : "-n ") + limit + R"( && exec "$@")";
  argv.insert(argv.begin(), {"sh", "-c", script, "sh"});
  return argv;
}

std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The number of entries of /proc/PID/WHAT: its descriptors (fd), its
// threads (task).
std::size_t entries(pid_t pid, const char *what) {
  fs::path path = fs::path("/proc") / std::to_string(pid) / what;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(path), fs::directory_iterator()));
}

// The fewest descriptors of several looks: the supervisor closes a caller's
// pidfd just after it has answered, so that one look may still see it.
std::size_t settled_descriptors(pid_t pid) {
  std::size_t fewest = entries(pid, "fd");
  for (int look = 0; look < 20; ++look) fewest = std::min(fewest, entries(pid, "fd"));
  return fewest;
}

// The soft and hard "Max open files" of a /proc/PID/limits.
std::string open_files_limits(const std::string &limits) {
  std::istringstream lines(limits);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      return soft.append(" ").append(hard);
    }
  return "";
}

// ThreadSanitizer's runtime keeps a thread of its own in the launcher.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t sanitizer_threads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::size_t sanitizer_threads = 1;
#else
constexpr std::size_t sanitizer_threads = 0;
#endif
#else
constexpr std::size_t sanitizer_threads = 0;
#endif

// A FIFO of the test's own that nobody reads, full: a notice written into
// it waits until the test reads it.
class BlockedFifo {
 public:
  BlockedFifo() : path_(scratch_.path() / "stderr") {
    mkfifo(path_.c_str(), 0600);
    reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    fcntl(writer, F_SETPIPE_SZ, 4096);
    while (write(writer, "x", 1) == 1) filler_ += 'x';
    close(writer);
  }
  ~BlockedFifo() { close(reader_); }
  BlockedFifo(const BlockedFifo &) = delete;
  BlockedFifo &operator=(const BlockedFifo &) = delete;

  [[nodiscard]] std::string path() const { return path_.string(); }
  [[nodiscard]] const std::string &filler() const { return filler_; }
  // What is there now, without waiting.
  [[nodiscard]] std::string read_now() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(reader_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  // Everything until every writer has gone, on a thread of its own.
  std::thread read_to_end(std::string &text) {
    fcntl(reader_, F_SETFL, 0);
    return std::thread([this, &text] {
      char buffer[4096];
      for (ssize_t n; (n = read(reader_, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    });
  }

 private:
  Scratch scratch_;
  fs::path path_;
  int reader_ = -1;
  std::string filler_;
};

// Reads the FIFO, which lets the stuck processes go on, if the test has not
// said otherwise within a deadline: a supervisor that waits for a stuck one
// then fails the test rather than hanging it.
class Rescue {
 public:
  explicit Rescue(BlockedFifo &fifo)
      : thread_([this, &fifo] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (woken_.wait_for(lock, std::chrono::seconds(60), [this] { return cancelled_; }))
            return;
          fired_ = true;
          std::string discarded;
          do discarded = fifo.read_now();
          while (
              !woken_.wait_for(lock, std::chrono::milliseconds(10), [this] { return cancelled_; }));
        }) {}
  ~Rescue() { cancel(); }
  Rescue(const Rescue &) = delete;
  Rescue &operator=(const Rescue &) = delete;
  // Whether it had to read the FIFO.
  bool cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    woken_.notify_one();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
  bool fired_ = false;
  std::thread thread_;
};

class Limits : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
};

// COUNT processes are refused while their standard error, a FIFO, is full,
// under a limit of 64 descriptors that COMMAND and the launcher share; once
// they all wait, another is refused. Then the FIFO is read.
TEST_P(Limits, EveryRefusalHasItsNoticeHoweverManyWait) {
  const int count = GetParam();
  BlockedFifo fifo;
  const char *script = R"(i=0; pids=
while [ $i -lt "$2" ]; do "$0" connect:inet:1 2>"$1" & pids="$pids in-connect:$!"; i=$((i+1)); done
"$0" $pids connect:inet:1 report:done; wait)";
  Child child{limited("64", with_launcher({"--seccomp"}, {"sh", "-c", script, RAW_PROBE,
                                                          fifo.path(), std::to_string(count)}))};
  child.preload = false;
  Running launcher(child);
  Rescue rescue(fifo);
  const std::string waited = repeated("in-connect 0\n", count) + "connect -1 EACCES\ndone\n";
  ASSERT_TRUE(launcher.await_report("done\n"));
  // The first thread watches, one answering thread a CPU at most answers,
  // and one writes every notice that waits.
  EXPECT_LE(entries(launcher.pid(), "task"), 2U + usable_cpus() + sanitizer_threads);
  EXPECT_FALSE(rescue.cancel()) << "the last refusal waited for those before it";
  std::string written;
  std::thread reader = fifo.read_to_end(written);
  Outcome outcome = launcher.finish();
  reader.join();
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, waited + repeated("connect -1 EACCES\n", count));
  EXPECT_EQ(outcome.err, notice);
  EXPECT_TRUE(written == fifo.filler() + notices(count))
      << written.size() - fifo.filler().size() << " bytes of notices";
}

INSTANTIATE_TEST_SUITE_P(Limits, Limits, testing::Values(100, 1000));

class Supervisor : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
};

// The supervisor takes all that its hard limit lets it; COMMAND keeps the
// soft limit it was given.
TEST_F(Supervisor, RaisesItsOwnDescriptorLimitAndNotCommands) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 64) GTEST_SKIP() << "the hard limit here is 64 or less";
  Outcome outcome = run_without_library(
      limited("64",
              with_launcher({"--seccomp"},
                            {"sh", "-c", R"(ulimit -Sn; ulimit -Hn; cat /proc/$PPID/limits)"}),
              true));
  const std::string hard = std::to_string(limit.rlim_max);
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.out.substr(0, outcome.out.find("Limit")), "64\n" + hard + "\n");
  EXPECT_EQ(open_files_limits(outcome.out), hard + " " + hard) << "the launcher's";
}

// Each exec goes to the supervisor, which takes a pidfd of the process to
// forget its silent switch: far more execs than the limit, then a refusal.
TEST_F(Supervisor, RefusalAfterFarMoreExecsThanTheLimitHasItsNotice) {
  const char *script =
      R"(i=0; while [ $i -lt 300 ]; do /bin/true; i=$((i+1)); done; exec "$0" connect:inet:1)";
  Outcome outcome = run_without_library(
      limited("32", with_launcher({"--seccomp"}, {"sh", "-c", script, RAW_PROBE})));
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "connect -1 EACCES\n");
  EXPECT_EQ(outcome.err, notice);
}

// Two FIFOs in a folder of their own, which a probe waits on before and
// after what a test counts.
struct Pauses {
  Scratch scratch;
  std::string before = (scratch.path() / "before").string();
  std::string after = (scratch.path() / "after").string();
};

bool made(const Pauses &pauses) {
  return mkfifo(pauses.before.c_str(), 0600) == 0 && mkfifo(pauses.after.c_str(), 0600) == 0;
}

// A host service's port, refused a thousand times over: each refusal asks
// the kernel's socket diagnostics and takes the caller's socket and
// standard error; the launcher holds no more descriptors after than before.
TEST_F(Supervisor, DescriptorsDoNotGrowOverRefusedLoopbackCalls) {
  LoopbackListener host(LoopbackListener::Kind::tcp4);
  Pauses pauses;
  ASSERT_TRUE(made(pauses));
  const std::string &before = pauses.before;
  const std::string &after = pauses.after;
  // The notices go to a file, which takes each at once: a pipe that the
  // test drains late would start the writer thread, and its descriptor.
  Scratch scratch;
  const std::string notices_file = (scratch.path() / "notices").string();
  Child child{with_launcher(
      {"--own-loopback"},
      {"sh", "-c", R"(exec "$@" 2>"$0")", notices_file, RAW_PROBE, "connect:inet:" + host.address(),
       "wait:" + before, "threads:1:1000:" + host.address(), "wait:" + after})};
  child.preload = false;
  Running launcher(child);
  ASSERT_TRUE(launcher.await_report("connect -1 EACCES\nwaiting\n"));
  std::size_t held = settled_descriptors(launcher.pid());
  std::ofstream(before) << "x";
  ASSERT_TRUE(launcher.await_report("threads refused=1000 other=0\nwaiting\n"));
  EXPECT_EQ(settled_descriptors(launcher.pid()), held);
  std::ofstream(after) << "x";
  Outcome outcome = launcher.finish();
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.err, "");
  std::ostringstream written;
  written << std::ifstream(notices_file).rdbuf();
  EXPECT_TRUE(written.str() == notices(1001)) << written.str().size() << " bytes of notices";
  EXPECT_FALSE(host.reached());
}

// Calls that fail or are refused on their socket, from 300 processes one
// after the other: each takes a copy of its socket, which is let go before
// its answer; the launcher holds no more descriptors after than before.
struct FailedOnItsSocketCase {
  const char *name;
  const char *action;  // "@" is the listener's port
  const char *lines;   // what each process reports
};

void PrintTo(const FailedOnItsSocketCase &c, std::ostream *os) { *os << c.name; }

class FailedOnItsSocket : public Supervisor,
                          public testing::WithParamInterface<FailedOnItsSocketCase> {};

TEST_P(FailedOnItsSocket, DescriptorsDoNotGrow) {
  const FailedOnItsSocketCase &c = GetParam();
  // Its port, which the datagrams of the route option's case may go to.
  LoopbackListener allowed(LoopbackListener::Kind::tcp6);
  if (!allowed.ready()) GTEST_SKIP() << "no IPv6 loopback here";
  Pauses pauses;
  ASSERT_TRUE(made(pauses));
  std::string action = c.action;
  if (auto at = action.find('@'); at != std::string::npos) action.replace(at, 1, allowed.address());
  // One first, so that what the supervisor keeps of a last caller is kept
  // before as after.
  const std::string loop = R"("$0" "$3"; "$0" wait:"$1"; i=0; while [ $i -lt 300 ]; do "$0" "$3"; )"
                           R"(i=$((i+1)); done; exec "$0" wait:"$2")";
  Child child{with_launcher({"-q", "--own-loopback", "--allow", "[::1]:" + allowed.address()},
                            {"sh", "-c", loop, RAW_PROBE, pauses.before, pauses.after, action})};
  child.preload = false;
  Running launcher(child);
  std::string expected = std::string(c.lines) + "waiting\n";
  ASSERT_TRUE(launcher.await_report(expected));
  std::size_t held = settled_descriptors(launcher.pid());
  std::ofstream(pauses.before) << "x";
  for (int i = 0; i < 300; ++i) expected += c.lines;
  ASSERT_TRUE(launcher.await_report(expected + "waiting\n"));
  EXPECT_EQ(settled_descriptors(launcher.pid()), held);
  std::ofstream(pauses.after) << "x";
  Outcome outcome = launcher.finish();
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.err, "");
}

const FailedOnItsSocketCase failed_on_its_socket_cases[] = {
    {"AddressThatCannotBeRead", "connect:unreadable", "connect -1 EFAULT\n"},
    {"RouteOptionOnASocketConnectedToLoopback", "device-after-connect:@:zoq-none",
     "connect 0\nsetsockopt -1 EACCES\nwrite 4\n"},
};
INSTANTIATE_TEST_SUITE_P(Supervisor, FailedOnItsSocket,
                         testing::ValuesIn(failed_on_its_socket_cases),
                         testing::PrintToStringParamName());

// Processes that take, again and again, the PID of one that was refused and
// has gone: the pidfd kept for that PID is found gone each time, and let go.
TEST_F(Supervisor, DescriptorsDoNotGrowOverCallersThatTakeAGonePid) {
  if (!kernel_allows_chosen_pids()) GTEST_SKIP() << "this test may not choose a PID here";
  LoopbackListener host(LoopbackListener::Kind::tcp4);
  Pauses pauses;
  ASSERT_TRUE(made(pauses));
  const std::string &before = pauses.before;
  const std::string &after = pauses.after;
  const std::string twice = "same-pid:ask:tcp-connect:" + host.address() + ":127.0.0.1";
  constexpr int rounds = 20;
  std::vector<std::string> probe{LOOPBACK_PROBE, twice, "wait:" + before};
  probe.insert(probe.end(), rounds, twice);
  probe.push_back("wait:" + after);
  Child child{with_launcher({"--own-loopback"}, probe)};
  child.preload = false;
  Running launcher(child);
  const std::string round = "ask -1 EACCES\nask -1 EACCES\nsame-pid 0\n";
  ASSERT_TRUE(launcher.await_report(round));
  std::size_t held = settled_descriptors(launcher.pid());
  close(open(before.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(launcher.await_report(round + "wait 0\n" + repeated(round, rounds)));
  EXPECT_EQ(settled_descriptors(launcher.pid()), held);
  close(open(after.c_str(), O_WRONLY | O_CLOEXEC));
  Outcome outcome = launcher.finish();
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_TRUE(outcome.err == notices(2 * (rounds + 1))) << outcome.err.size() << " bytes";
  EXPECT_FALSE(host.reached());
}

// One process waits in its refused connect for room in a full FIFO; another
// process under the same launcher is refused meanwhile, with its notice.
TEST_F(Supervisor, ProcessStuckOnAFullFifoHoldsUpNobody) {
  BlockedFifo fifo;
  const char *script =
      R"("$0" connect:inet:1 2>"$1" & "$0" in-connect:$! connect:inet:1 report:second; wait)";
  Child child{with_launcher({"--seccomp"}, {"sh", "-c", script, RAW_PROBE, fifo.path()})};
  child.preload = false;
  Running launcher(child);
  Rescue rescue(fifo);
  ASSERT_TRUE(launcher.await_report("second\n"));
  EXPECT_FALSE(rescue.cancel()) << "the second refusal waited for the stuck one";
  std::string written = fifo.read_now();
  std::thread reader = fifo.read_to_end(written);
  Outcome outcome = launcher.finish();
  reader.join();
  EXPECT_EQ(outcome.report, "in-connect 0\nconnect -1 EACCES\nsecond\nconnect -1 EACCES\n");
  EXPECT_EQ(outcome.err, notice);
  EXPECT_TRUE(written == fifo.filler() + notice) << written.size() << " bytes in the FIFO";
}

// The lowest descriptor that a program run by sh -c HOLD gets first: the
// one that ls opens to list its descriptors.
int first_free_descriptor(const std::string &hold) {
  Outcome listed = run_without_library({"sh", "-c", hold, "sh", "ls", "-l", "/proc/self/fd"});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> /proc/");
    if (arrow == std::string::npos) continue;
    auto name = line.rfind(' ', arrow - 1);
    return std::stoi(line.substr(name + 1, arrow - name - 1));
  }
  return -1;
}

// Where the supervisor cannot take a descriptor of the caller's (EMFILE, 24
// in the kernel's errno-base.h, for one descriptor number, by a filter of
// the test's own on the launcher): the call is refused, never failed with
// EMFILE. The shell holds descriptors open up to a known one, so that the
// probes' are known: raw_probe's socket is the first free; loopback_probe's
// pipe takes it and the next, then comes its server's socket, then its
// client's.
TEST_F(Supervisor, DescriptorThatCannotBeTakenFailsClosed) {
  LoopbackListener host(LoopbackListener::Kind::tcp4);
  const std::string hold = "exec 4>/dev/null 5>&4 6>&4 7>&4 8>&4 9>&4; exec \"$@\"";
  const int free = first_free_descriptor(hold);
  ASSERT_GE(free, 4);
  auto denied = [](int fd) { return "pidfd_getfd:" + std::to_string(fd) + ":24"; };
  const std::vector<std::string> own_server{"--own-loopback", LOOPBACK_PROBE,
                                            "serve:tcp:here:0:127.0.0.1", "ask:tcp:-:127.0.0.1"};
  const struct {
    const char *name;
    std::string denied;
    std::vector<std::string> command;
    std::string report;
    std::string err;
  } cases[] = {
      {"the socket of a connect to an allowed host service",
       denied(free),
       {"--allow", RAW_PROBE, "connect:inet:" + host.address()},
       "connect -1 EACCES\n",
       notice},
      {"the standard error of a refusal",
       denied(2),
       {"--seccomp", RAW_PROBE, "connect:inet:" + host.address()},
       "connect -1 EACCES\n",
       ""},
      {"a server's socket at its bind: it cannot be given the inbound filter", denied(free + 2),
       own_server, "serve -1 EACCES\nask -1 ECONNREFUSED\n", notice},
      {"a client's socket at its connect", denied(free + 3), own_server, "serve 0\nask -1 EACCES\n",
       notice},
      {"a descriptor that nobody uses", denied(free + 40), own_server, "serve 0\nask 0\n", ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{DENY_SYSCALL, c.denied, LAUNCHER, c.command.front()};
    if (c.command.front() == "--allow") argv.push_back("127.0.0.1:" + host.address());
    argv.insert(argv.end(), {"sh", "-c", hold, "sh"});
    argv.insert(argv.end(), c.command.begin() + 1, c.command.end());
    Outcome outcome = run_without_library(argv);
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.report, c.report) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
    EXPECT_FALSE(host.reached()) << c.name;
  }
}

// The whole notices in a standard error.
int notices_in(const std::string &text) {
  int count = 0;
  for (auto at = text.find(notice); at != std::string::npos; at = text.find(notice, at + 1))
    ++count;
  return count;
}

struct LookupCase {
  const char *name;
  std::vector<std::string> command;
  int notices;
  const char *modes;  // "both", or the one mode it runs under
};

// Failed lookups of a name, by each resolver, against a resolver that the
// test runs on loopback with resolv.conf's default attempts (2). glibc under
// --seccomp is refused by the preloaded library in getaddrinfo itself; under
// --own-loopback its resolver connects a socket for each attempt. Go asks
// for A and AAAA at once, each on its own socket, each attempt; musl sends
// both on one socket, each attempt. Each is one lookup, one notice, until
// the process runs another program; other destinations keep a notice a try.
TEST_F(Supervisor, OneNoticePerProcessForItsNameLookups) {
  const std::string name = "zoq-test.example";
  const std::string lookup = "getaddrinfo:" + name;
  const LookupCase cases[] = {
      {"glibc", {GETENT_PROGRAM, "ahosts", name}, 1, "both"},
      {"Go", {GO_STATIC_PROBE, "lookup", name}, 1, "both"},
      {"musl", {RAW_PROBE_MUSL, lookup}, 1, "both"},
      {"musl, twice", {RAW_PROBE_MUSL, lookup, lookup}, 1, "both"},
      {"musl, in two processes",
       {"sh", "-c", R"("$0" "$1"; "$0" "$1")", RAW_PROBE_MUSL, lookup},
       2,
       "both"},
      {"musl, then its exec", {RAW_PROBE_MUSL, lookup, "exec-unsilenced:" + lookup}, 2, "both"},
      {"musl, then an exec by another thread",
       {RAW_PROBE_MUSL, lookup, "thread-exec-unsilenced:" + lookup},
       2,
       "both"},
      {"DNS over TCP, twice", {RAW_PROBE, "connect:inet:53", "connect:inet:53"}, 1, "--seccomp"},
      {"another port, twice", {RAW_PROBE, "connect:inet:80", "connect:inet:80"}, 2, "--seccomp"},
  };
  Scratch scratch;
  const fs::path conf = scratch.path() / "resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:1\n";
  bool ran = false;
  for (const LookupCase &c : cases) {
    if (std::find(c.command.begin(), c.command.end(), "") != c.command.end())
      continue;  // not found when configuring
    for (const char *mode : {"--own-loopback", "--seccomp"}) {
      if (std::string(c.modes) != "both" && c.modes != std::string(mode)) continue;
      std::vector<std::string> argv = with_launcher({mode}, c.command);
      argv.insert(argv.begin(),
                  {PRIVATE_RESOLVER, "sh", "-c",
                   R"(umount /etc/resolv.conf && mount --bind "$0" /etc/resolv.conf && exec "$@")",
                   conf.string()});
      Outcome outcome = run_without_library(argv);
      if (outcome.status == "exit 77")
        GTEST_SKIP() << "the kernel refuses mount and network namespaces here: " << outcome.err;
      ran = true;
      EXPECT_NE(outcome.report.find("resolver queries=0\n"), std::string::npos)
          << c.name << " " << mode << ": " << outcome.report;
      EXPECT_EQ(notices_in(outcome.err), c.notices) << c.name << " " << mode << ": " << outcome.err;
    }
  }
  if (!ran) GTEST_SKIP() << "neither getent, go nor musl-gcc was found when configuring";
}

}  // namespace
}  // namespace zoq::test
