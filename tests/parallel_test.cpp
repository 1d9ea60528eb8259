// Callers at once under one launcher, whose calls the supervisor answers
// from several threads: each caller gets what it would get alone, each
// notice comes before the return of its call, in the order the caller made
// its calls, and nothing reaches a service of the host's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"
#include "machine.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

using Kind = LoopbackListener::Kind;

constexpr int callers = 8;
constexpr int rounds = 40;

std::string file_text(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs `callers` copies of command at once under one launcher with
// options. Each copy's standard error and report go to one file of its own,
// so that a notice and the report of its call show in which order they
// came. "@" in command is the copy's own folder.
std::vector<std::string> at_once(const std::vector<std::string> &options,
                                 std::vector<std::string> command, const Scratch &scratch) {
  const char *script = R"sh(run() {
  folder=$1; shift; mkdir "$folder"
  for word in "$@"; do set -- "$@" "$(printf %s "$word" | sed "s|@|$folder|g")"; shift; done
  exec "$@" 2>"$folder/out" 3>&2
}
dir=$1 n=$2; shift 2; i=0
while [ $i -lt "$n" ]; do run "$dir/$i" "$@" & i=$((i+1)); done
wait)sh";
  command.insert(command.begin(),
                 {"sh", "-c", script, "sh", scratch.path().string(), std::to_string(callers)});
  Outcome outcome = run_without_library(with_launcher(options, command));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  std::vector<std::string> outputs;
  outputs.reserve(callers);
  for (int i = 0; i < callers; ++i)
    outputs.push_back(file_text(scratch.path() / std::to_string(i) / "out"));
  return outputs;
}

std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

class Parallel : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
};

// Each caller serves itself over TCP and a Unix-domain socket, and is
// refused a host's service on loopback between its own calls.
TEST_F(Parallel, OwnServersAndHostServicesForCallersAtOnce) {
  LoopbackListener host(Kind::tcp4);
  ASSERT_TRUE(host.ready());
  std::vector<std::string> command = {LOOPBACK_PROBE, "serve:unix:here:0:@/server",
                                      "serve:tcp:here:0:127.0.0.1"};
  const std::vector<std::string> round = {"ask:tcp:-:127.0.0.1", "ask:unix-connect:-:@/server",
                                          "ask:tcp-connect:" + host.address() + ":127.0.0.1"};
  for (int i = 0; i < rounds; ++i) command.insert(command.end(), round.begin(), round.end());
  Scratch scratch;
  std::vector<std::string> outputs = at_once({"--own-loopback"}, command, scratch);
  const std::string expected =
      "serve 0\nserve 0\n" + repeated("ask 0\nask 0\n" + notice + "ask -1 EACCES\n", rounds);
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(callers));
  for (std::size_t i = 0; i < outputs.size(); ++i)
    EXPECT_EQ(outputs[i], expected) << "caller " << i;
  EXPECT_FALSE(host.reached());
}

// Under --seccomp: sends that the supervisor lets go on, between refusals.
TEST_F(Parallel, NotifiedSendsAndRefusalsForCallersAtOnce) {
  LoopbackListener host(Kind::tcp4);
  ASSERT_TRUE(host.ready());
  std::vector<std::string> command = {RAW_PROBE};
  for (int i = 0; i < rounds; ++i) {
    command.emplace_back("sendmsg:pair");
    command.push_back("connect:inet:" + host.address());
  }
  Scratch scratch;
  std::vector<std::string> outputs = at_once({"--seccomp"}, command, scratch);
  const std::string expected = repeated("sendmsg 4\n" + notice + "connect -1 EACCES\n", rounds);
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(callers));
  for (std::size_t i = 0; i < outputs.size(); ++i)
    EXPECT_EQ(outputs[i], expected) << "caller " << i;
  EXPECT_FALSE(host.reached());
}

// The threads of process pid that wait in the kernel for calls to answer:
// in ioctl's SECCOMP_IOCTL_NOTIF_RECV, 0xc0502100 (linux/seccomp.h). Read
// until two readings agree, as the last to answer may be on its way back.
int answering_threads(int pid) {
  auto waiting = [pid] {
    int count = 0;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream syscall(task.path() / "syscall");
      std::string number;
      std::string descriptor;
      std::string request;
      syscall >> number >> descriptor >> request;
      if (number == std::to_string(SYS_ioctl) && request == "0xc0502100") ++count;
    }
    return count;
  };
  int last = waiting();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = waiting();
    if (now == last) break;
    last = now;
  }
  return last;
}

// The CPUs that this process, and so the launcher that it starts, may use.
int usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

int first_usable_cpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &cpus)) return cpu;
  return 0;
}

// A shell under the launcher whose script, given its folder, the raw
// probe, the host's port, `callers` and extra words, waits at the folder's
// FIFOs for the test between its steps.
class Steps {
 public:
  Steps(std::vector<std::string> prefix, const std::string &script, const std::string &port,
        const std::vector<std::string> &extra = {}) {
    for (const char *fifo : {"/go", "/first", "/second"})
      mkfifo((scratch_.path().string() + fifo).c_str(), 0600);
    std::vector<std::string> argv = std::move(prefix);
    std::vector<std::string> command = {"sh",
                                        "-c",
                                        script,
                                        "sh",
                                        scratch_.path().string(),
                                        RAW_PROBE,
                                        port,
                                        std::to_string(callers)};
    command.insert(command.end(), extra.begin(), extra.end());
    const std::vector<std::string> launched = with_launcher({"-q", "--seccomp"}, command);
    argv.insert(argv.end(), launched.begin(), launched.end());
    running_.emplace(Child{argv, {}, false});
  }
  Running &running() { return *running_; }
  // Lets the script past the FIFO; kept open so that every reader finds it.
  void release(const char *fifo, int readers) {
    int fd = open((scratch_.path().string() + fifo).c_str(), O_RDWR | O_CLOEXEC);
    std::string bytes(static_cast<std::size_t>(readers), '\n');
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    open_.push_back(fd);
  }
  ~Steps() {
    for (int fd : open_) close(fd);
  }
  Steps(const Steps &) = delete;
  Steps &operator=(const Steps &) = delete;

 private:
  Scratch scratch_;
  std::optional<Running> running_;
  std::vector<int> open_;
};

// The kernel's word for a task that waits for the supervisor's answer.
bool waits_for_answer(const std::string &pid) {
  std::ifstream wchan("/proc/" + pid + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where == "__seccomp_filter" || where == "seccomp_do_user_notification";
}

// The callers that the script named by "caller PID" lines.
std::vector<std::string> callers_named(const std::string &report) {
  std::vector<std::string> pids;
  std::istringstream lines(report);
  for (std::string word; lines >> word;)
    if (word == "caller" && lines >> word) pids.push_back(word);
  return pids;
}

// Whether every thread of process pid has stopped ("T" in its stat): a
// signal stops them one by one, and one that still runs may answer a call.
bool all_stopped(int pid) {
  for (const auto &task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::size_t end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T') return false;
  }
  return true;
}

// Stops the launcher, lets the script's callers past the first FIFO, and
// waits until each has a call waiting on the listener, nobody taking it.
void stop_while_they_call(Steps &steps, int count) {
  Running &launcher = steps.running();
  ASSERT_EQ(kill(launcher.pid(), SIGSTOP), 0);
  bool stopped = false;
  for (int i = 0; i < 10000 && !stopped; ++i) {
    stopped = all_stopped(launcher.pid());
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(stopped) << "the launcher's threads did not stop";
  steps.release("/go", 1);
  steps.release("/first", count);
  ASSERT_TRUE(launcher.await_report("started\n"));
  std::vector<std::string> pids = callers_named(launcher.report());
  ASSERT_EQ(pids.size(), static_cast<std::size_t>(count));
  // However slowly a sanitized caller starts on a loaded machine: this
  // readies the test, and decides nothing of it.
  for (const std::string &pid : pids) {
    bool waits = false;
    for (int i = 0; i < 60000 && !waits; ++i) {
      waits = waits_for_answer(pid);
      if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ifstream wchan("/proc/" + pid + "/wchan");
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string where;
    std::string state;
    std::getline(wchan, where);
    std::getline(stat, state);
    ASSERT_TRUE(waits) << "caller " << pid << " in '" << where << "': " << state;
  }
}

// CALLERS processes, each of a call into the stopped launcher and then
// ROUNDS refused connects.
constexpr const char *start_callers = R"sh(dir=$1 raw=$2 port=$3 n=$4 rounds=$5
set --; i=0; while [ $i -lt "$rounds" ]; do set -- "$@" connect:inet:$port; i=$((i+1)); done
echo ready >&3; read x < "$dir/go"
i=0; while [ $i -lt $n ]; do "$raw" wait:"$dir/first" "$@" >/dev/null 3>/dev/null &
  echo "caller $!" >&3; i=$((i+1)); done
echo started >&3
)sh";

// As calls come at once, answering threads start beside the launcher's
// first thread, one where every thread is busy and a call waits: more
// than one where the launcher may use more than one CPU, never more than
// it may use. The launcher is stopped while the callers call, so that
// their calls all wait for it.
TEST_F(Parallel, AnsweringThreadsGrowWithCallersUpToTheUsableCpus) {
  REQUIRE_PROGRAM(TASKSET_PROGRAM);
  LoopbackListener host(Kind::tcp4);
  ASSERT_TRUE(host.ready());
  const struct {
    bool pinned;
    int cpus;
  } cases[] = {{false, usable_cpus()}, {true, 1}};
  const std::string script =
      std::string(start_callers) + "wait; echo burst >&3; read x < \"$dir/second\"";
  for (const auto &c : cases) {
    std::vector<std::string> prefix;
    if (c.pinned) prefix = {TASKSET_PROGRAM, "-c", std::to_string(first_usable_cpu())};
    Steps steps(prefix, script, host.address(), {"100"});
    ASSERT_TRUE(steps.running().await_report("ready\n"));
    stop_while_they_call(steps, callers);
    ASSERT_EQ(kill(steps.running().pid(), SIGCONT), 0);
    ASSERT_TRUE(steps.running().await_report("burst\n"));
    int answering = answering_threads(steps.running().pid());
    steps.release("/second", 1);
    EXPECT_EQ(steps.running().finish().status, "exit 0");
    EXPECT_LE(answering, c.cpus) << "pinned " << c.pinned;
    if (c.cpus >= 2) {
      EXPECT_GE(answering, 2) << "of " << c.cpus << " CPUs";
    }
  }
  EXPECT_FALSE(host.reached());
}

// A caller that dies while its call waits on the listener leaves the
// answering thread that then finds it gone waiting for the next: however
// many die so, later calls are answered. The callers are killed while the
// launcher is stopped, after a burst has started answering threads.
TEST_F(Parallel, CallersKilledWhileTheirCallsWaitEndNoAnsweringThread) {
  LoopbackListener host(Kind::tcp4);
  ASSERT_TRUE(host.ready());
  // More than there can be threads, which each dead call could end.
  const int killed = usable_cpus() + 8;
  const std::string script = R"sh(dir=$1 raw=$2 port=$3 n=$4
set --; i=0; while [ $i -lt 100 ]; do set -- "$@" connect:inet:$port; i=$((i+1)); done
i=0; while [ $i -lt $n ]; do "$raw" "$@" >/dev/null 3>/dev/null & i=$((i+1)); done; wait
set -- "$dir" "$raw" "$port" ")sh" +
                             std::to_string(killed) + R"sh(" 1
)sh" + start_callers + R"sh(read x < "$dir/second"
"$raw" connect:inet:$port report:live-answered
)sh";
  Steps steps({}, script, host.address());
  Running &launcher = steps.running();
  ASSERT_TRUE(launcher.await_report("ready\n"));
  stop_while_they_call(steps, killed);
  for (const std::string &pid : callers_named(launcher.report())) kill(std::stoi(pid), SIGKILL);
  ASSERT_EQ(kill(launcher.pid(), SIGCONT), 0);
  steps.release("/second", 1);
  EXPECT_TRUE(launcher.await_report("live-answered\n", std::chrono::seconds(5)))
      << launcher.report();
  EXPECT_FALSE(host.reached());
}

}  // namespace
}  // namespace zoq::test
