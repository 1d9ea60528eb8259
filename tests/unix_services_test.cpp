// Unix-domain sockets under the launcher: the name-service daemons' sockets
// are refused by their file, whatever path spells it; under --own-loopback
// only the command's own sockets and what --allow unix: names are reached,
// and a host service, by path or abstract name, sees nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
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

std::vector<std::string> probe(std::vector<std::string> actions) {
  actions.insert(actions.begin(), LOOPBACK_PROBE);
  return actions;
}

// An abstract name that no other run of the tests takes.
std::string abstract_name(const char *what) {
  return "@zoq-test-" + std::to_string(getpid()) + "-" + what;
}

// A Unix-domain service of the test's own, outside the launcher, at a path
// or an abstract name ("@..."): a connection or a datagram that reaches it
// waits in its queue.
class HostService {
 public:
  HostService(int type, std::string name) : name_(std::move(name)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    bool abstract = name_.starts_with('@');
    if (abstract) address.sun_path[0] = '\0';
    auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        (type == SOCK_STREAM && listen(fd_, 16) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HostService() {
    if (fd_ >= 0) close(fd_);
    if (!name_.starts_with('@')) unlink(name_.c_str());
  }
  HostService(const HostService &) = delete;
  HostService &operator=(const HostService &) = delete;

  [[nodiscard]] bool ready() const { return fd_ >= 0; }
  [[nodiscard]] bool reached() const {
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, 0) != 0;
  }
  [[nodiscard]] const std::string &name() const { return name_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
};

class UnixServices : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_SECCOMP(); }
  Scratch scratch_;
  std::string in_scratch(const std::string &name) { return (scratch_.path() / name).string(); }
};

// The host services that a test suite could reach by accident: the
// container daemon's socket, an SSH agent's, the system logger's (a
// datagram socket), and abstract ones; each way of reaching one is
// refused with the notice, and the service gets nothing.
TEST_F(UnixServices, HostServicesAreRefusedWithTheNotice) {
  std::filesystem::create_directory(scratch_.path() / "ssh-agent");
  HostService docker(SOCK_STREAM, in_scratch("docker.sock"));
  HostService agent(SOCK_STREAM, in_scratch("ssh-agent/agent.1234"));
  HostService logger(SOCK_DGRAM, in_scratch("log"));
  HostService bus(SOCK_STREAM, abstract_name("bus"));
  HostService abstract_logger(SOCK_DGRAM, abstract_name("log"));
  const struct {
    const HostService &service;
    const char *way;
  } cases[] = {
      {docker, "unix-connect"},
      {agent, "unix-connect"},
      {logger, "unix-dgram"},
      {logger, "unix-sendto"},
      {logger, "unix-sendmsg"},
      {logger, "unix-sendmmsg"},
      {bus, "unix-connect"},
      {abstract_logger, "unix-sendto"},
      {abstract_logger, "unix-sendmsg"},
      {abstract_logger, "unix-dgram"},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(c.service.ready()) << c.service.name();
    const std::string action = std::string("ask:") + c.way + ":-:" + c.service.name();
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe({action})));
    EXPECT_EQ(outcome.report, "ask -1 EACCES\n") << action;
    EXPECT_EQ(outcome.err, notice) << action;
    EXPECT_FALSE(c.service.reached()) << action;
  }
  // Without the launcher each is reached, and so is each under plain
  // --seccomp, which keeps Unix-domain sockets as they are. Its library
  // refuses connect(): raw system calls connect there.
  for (const auto &c : cases) {
    const std::string action = std::string("ask:") + c.way + ":-:" + c.service.name();
    Outcome outcome = run_without_library(probe({action}));
    EXPECT_EQ(outcome.report, "ask 0\n") << action;
    EXPECT_TRUE(c.service.reached()) << action;
    bool connects = std::strcmp(c.way, "unix-connect") == 0;
    if (std::strcmp(c.way, "unix-dgram") == 0 || (connects && c.service.name().starts_with('@')))
      continue;
    outcome = run_without_library(with_launcher(
        {"--seccomp"}, connects
                           ? std::vector<std::string>{RAW_PROBE, "connect:unix:" + c.service.name()}
                           : probe({action})));
    EXPECT_EQ(outcome.report, connects ? "connect 0\n" : "ask 0\n") << "--seccomp " << action;
    EXPECT_EQ(outcome.err, "") << "--seccomp " << action;
    EXPECT_TRUE(c.service.reached()) << "--seccomp " << action;
  }
}

// Only a Unix-domain address goes on from a Unix-domain socket, and a
// stream socket's send that names one fails as the kernel fails it: the
// kernel's errors, without a notice, and without the call going on, which
// another socket on the same descriptor could make reach the address.
TEST_F(UnixServices, OtherAddressesFailAsTheKernelFailsThem) {
  LoopbackListener udp(LoopbackListener::Kind::udp4);
  HostService docker(SOCK_STREAM, in_scratch("docker.sock"));
  const std::vector<std::string> actions = {
      "ask:unix-inet-sendto:" + udp.address() + ":127.0.0.1",
      "ask:unix-stream-sendto:-:" + docker.name(),
      "ask:unix-inet-connect:" + udp.address() + ":127.0.0.1",
  };
  const std::string expected = "ask -1 EINVAL\nask -1 EOPNOTSUPP\nask -1 EINVAL\n";
  EXPECT_EQ(run_without_library(probe(actions)).report, expected) << "without the launcher";
  Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(actions)));
  EXPECT_EQ(outcome.report, expected);
  EXPECT_EQ(outcome.err, "");
  // The library, preloaded under --seccomp, refuses a program's connect().
  outcome = run_without_library(with_launcher({"--seccomp"}, probe({actions[0], actions[1]})));
  EXPECT_EQ(outcome.report, "ask -1 EINVAL\nask -1 EOPNOTSUPP\n") << "--seccomp";
  EXPECT_EQ(outcome.err, "") << "--seccomp";
  EXPECT_FALSE(udp.reached());
  EXPECT_FALSE(docker.reached());
}

// The descriptor of a send turns from a Unix-domain socket into a UDP one
// and back while the call waits: the host's UDP service on loopback gets
// nothing in 3,000 tries.
TEST_F(UnixServices, DescriptorSwappedForAnIpSocketReachesNothing) {
  LoopbackListener udp(LoopbackListener::Kind::udp4);
  for (const char *mode : {"--own-loopback", "--seccomp"}) {
    Outcome outcome = run_without_library(
        with_launcher({mode, "-q"}, probe({"race-dup2:" + udp.address() + ":3000"})));
    EXPECT_EQ(outcome.report, "race-dup2 0\n") << mode;
    EXPECT_FALSE(udp.reached()) << mode;
  }
}

// A host socket by another name is the same socket: a symbolic link, a
// hard link, a relative path, a path through the caller's own /proc.
TEST_F(UnixServices, HostSocketsByAnotherPathAreRefused) {
  HostService docker(SOCK_STREAM, in_scratch("docker.sock"));
  ASSERT_TRUE(docker.ready());
  const std::string directory = scratch_.path().string();
  std::filesystem::create_directory(scratch_.path() / "sub");
  std::filesystem::create_symlink(docker.name(), scratch_.path() / "symbolic");
  std::filesystem::create_symlink("../docker.sock", scratch_.path() / "sub" / "relative");
  std::filesystem::create_hard_link(docker.name(), scratch_.path() / "hard");
  const std::vector<std::vector<std::string>> spellings = {
      {"ask:unix-connect:-:" + directory + "/symbolic"},
      {"ask:unix-connect:-:" + directory + "/sub/relative"},
      {"ask:unix-connect:-:" + directory + "/hard"},
      {"ask:unix-connect:-:" + directory + "//sub/../docker.sock"},
      {"ask:unix-connect:-:/proc/self/root" + directory + "/docker.sock"},
      {"chdir:" + directory + "/sub", "ask:unix-connect:-:../docker.sock"},
      {"chdir:" + directory, "ask:unix-connect:-:docker.sock"},
      {"chdir:" + directory, "ask:unix-connect:-:/proc/self/cwd/docker.sock"},
      {"chdir:" + directory, "ask:unix-connect:-:/proc/thread-self/cwd/./docker.sock"},
  };
  for (const auto &actions : spellings) {
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(actions)));
    EXPECT_EQ(outcome.report.substr(outcome.report.find("ask")), "ask -1 EACCES\n")
        << actions.back();
    EXPECT_EQ(outcome.err, notice) << actions.back();
    EXPECT_FALSE(docker.reached()) << actions.back();
  }
}

// An abstract name is the command's own, or allowed, by its every byte and
// its length: a host service whose name begins with it, or with which it
// begins, is refused. Each --allow unix:@NAME turns Landlock's
// abstract-socket scope off, so that the supervisor alone decides.
TEST_F(UnixServices, AbstractNamesAreTheCommandsOrAllowedWholeOnly) {
  const std::string own = abstract_name("svc");
  const struct {
    std::string bound;    // by the command
    std::string allowed;  // by --allow unix:
    std::string host;
    bool reached;
  } cases[] = {
      {own, abstract_name("other"), own + "-host", false},
      {own + "-long", abstract_name("other"), own, false},
      {own + "a", abstract_name("other"), own + "b", false},
      {"", own, own, true},
      {"", own, own + "-other", false},
      {"", own + "-long", own, false},
  };
  for (const auto &c : cases) {
    const std::string what = "bound " + c.bound + ", allowed " + c.allowed + ", host " + c.host;
    HostService host(SOCK_STREAM, c.host);
    ASSERT_TRUE(host.ready()) << what;
    std::vector<std::string> actions{"ask:unix-connect:-:" + c.host};
    if (!c.bound.empty())
      actions = {"serve:unix:here:0:" + c.bound, "ask:unix-connect:-:" + c.bound, actions[0]};
    Outcome outcome =
        run_without_library(with_launcher({"--allow", "unix:" + c.allowed}, probe(actions)));
    const std::string own_part = c.bound.empty() ? "" : "serve 0\nask 0\n";
    EXPECT_EQ(outcome.report, own_part + (c.reached ? "ask 0\n" : "ask -1 EACCES\n")) << what;
    EXPECT_EQ(outcome.err, c.reached ? "" : notice) << what;
    EXPECT_EQ(host.reached(), c.reached) << what;
  }
}

// Lowers the descriptor limit of process pid so that it may open count more
// descriptors and no other: the limit is its free number after count.
bool leave_descriptors(pid_t pid, int count) {
  std::set<int> open;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  int number = 0;
  for (int free_numbers = 0; free_numbers <= count; ++number)
    if (!open.contains(number)) ++free_numbers;
  rlimit limit{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(number - 1);
  return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// A path that the supervisor cannot resolve as the caller would is refused,
// not let through: once the caller's pidfd is kept, the launcher's
// descriptors run out after the copy of the caller's socket, at the
// caller's root, its working directory, or the path's lookup, from there
// or name by name. --allow unix: of a path in the host socket's folder
// leaves it to the supervisor alone.
TEST_F(UnixServices, PathThatTheSupervisorCannotResolveIsRefused) {
  const std::string host_path = in_scratch("host.sock");
  std::filesystem::create_directory(scratch_.path() / "sub");
  const std::string directory = scratch_.path().string();
  const struct {
    const char *where;
    std::string from;  // the working directory; the launcher's where empty
    std::string path;
    int descriptors;  // that the launcher may open, its socket's copy's first
  } cases[] = {
      {"the root", "", host_path, 1},
      {"the lookup", "", host_path, 2},
      {"the working directory", directory, "host.sock", 2},
      {"the lookup from there", directory, "host.sock", 3},
      {"the lookup name by name", directory + "/sub", "../host.sock", 4},
  };
  const std::string fifo = in_scratch("limited");
  for (const auto &c : cases) {
    HostService host(SOCK_STREAM, host_path);
    ASSERT_TRUE(host.ready());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> actions{"ask:unix-connect:-:" + in_scratch("missing"), "wait:" + fifo,
                                     "ask:unix-connect:-:" + c.path};
    if (!c.from.empty()) actions.insert(actions.begin(), "chdir:" + c.from);
    Child child{with_launcher({"--allow", "unix:" + in_scratch("allowed.sock")}, probe(actions))};
    child.preload = false;
    Running running(child);
    ASSERT_TRUE(running.await_report("ask -1 ENOENT\n")) << c.where;
    // The supervisor has answered: of the caller, it holds its pidfd alone.
    ASSERT_TRUE(leave_descriptors(running.pid(), c.descriptors)) << c.where;
    close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    Outcome outcome = running.finish();
    EXPECT_EQ(outcome.report.substr(outcome.report.find("ask")),
              "ask -1 ENOENT\nwait 0\nask -1 EACCES\n")
        << c.where;
    // Under a container's profile, the notice needs a descriptor of its own.
    if (!under_container_profile()) {
      EXPECT_EQ(outcome.err, notice) << c.where;
    }
    EXPECT_FALSE(host.reached()) << c.where;
    unlink(fifo.c_str());
  }
}

// --allow unix:PATH (relative to where the launcher starts) and
// --allow unix:@NAME open that one service, and no other.
TEST_F(UnixServices, AllowOpensTheServiceItNames) {
  std::vector<bool> users{false};
  if (geteuid() == 0 && !std::string(SETPRIV_PROGRAM).empty()) users.push_back(true);
  // nobody may enter the folder and connect to its sockets.
  std::filesystem::permissions(scratch_.path(), std::filesystem::perms::all);
  NobodysTree tree;
  for (bool nobody : users) {
    SCOPED_TRACE(nobody ? "as nobody" : "as root");
    HostService docker(SOCK_STREAM, in_scratch("docker.sock"));
    HostService other(SOCK_STREAM, in_scratch("other.sock"));
    HostService bus(SOCK_STREAM, abstract_name("bus"));
    HostService other_bus(SOCK_STREAM, abstract_name("other-bus"));
    for (const HostService *service : {&docker, &other})
      std::filesystem::permissions(service->name(), std::filesystem::perms::all);
    std::vector<std::string> argv = with_launcher(
        {"--allow", "unix:docker.sock", "--allow=unix:" + bus.name()},
        probe({"ask:unix-connect:-:" + docker.name(), "ask:unix-connect:-:" + bus.name(),
               "ask:unix-connect:-:" + other.name(), "ask:unix-connect:-:" + other_bus.name()}));
    Child child{nobody ? tree.as_nobody(argv, {LOOPBACK_PROBE}) : argv};
    child.preload = false;
    child.directory = scratch_.path().string();
    Outcome outcome = run(child);
    EXPECT_EQ(outcome.report, "ask 0\nask 0\nask -1 EACCES\nask -1 EACCES\n");
    EXPECT_EQ(outcome.err, notices(2));
    EXPECT_TRUE(docker.reached());
    EXPECT_TRUE(bus.reached());
    EXPECT_FALSE(other.reached());
    EXPECT_FALSE(other_bus.reached());
  }
}

// A service that --allow unix:PATH names and that starts again, or only
// once the command runs, is reached: it binds a new file at PATH.
TEST_F(UnixServices, AllowedServiceThatStartsAgainIsReached) {
  const std::string path = in_scratch("again.sock");
  for (bool there_at_start : {true, false}) {
    const std::string started = in_scratch("started");
    const std::string restarted = in_scratch("restarted");
    ASSERT_EQ(mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(restarted.c_str(), 0600), 0);
    std::optional<HostService> first;
    if (there_at_start) first.emplace(SOCK_STREAM, path);
    Child child{with_launcher(
        {"--allow", "unix:" + path},
        probe({"wait:" + started, "wait:" + restarted, "ask:unix-connect:-:" + path}))};
    child.preload = false;
    Running running(child);
    // Once the command runs, under its locks.
    close(open(started.c_str(), O_WRONLY | O_CLOEXEC));
    first.reset();
    HostService again(SOCK_STREAM, path);
    ASSERT_TRUE(again.ready());
    close(open(restarted.c_str(), O_WRONLY | O_CLOEXEC));
    Outcome outcome = running.finish();
    EXPECT_EQ(outcome.report, "wait 0\nwait 0\nask 0\n") << there_at_start;
    EXPECT_EQ(outcome.err, "") << there_at_start;
    EXPECT_TRUE(again.reached()) << there_at_start;
    unlink(started.c_str());
    unlink(restarted.c_str());
  }
}

TEST_F(UnixServices, MalformedAllowIsAUsageError) {
  for (const std::string &value :
       std::vector<std::string>{"unix:", "unix:@", "unix:@" + std::string(108, 'n')}) {
    Outcome outcome = run_without_library({LAUNCHER, "--allow", value, "true"});
    EXPECT_EQ(outcome.status, "exit 125") << value;
    EXPECT_EQ(outcome.err, "zoq-nonetwork: --allow: '" + value +
                               "' is not unix:PATH or unix:@NAME, a socket's path or an abstract "
                               "name of at most 107 bytes (see zoq-nonetwork --help)\n");
  }
}

// The command's own servers, by path or abstract name, in the same
// process, in a child, or in a daemon that double-forks away.
TEST_F(UnixServices, OwnServersAreReached) {
  const std::string path = in_scratch("own.sock");
  const std::string link = in_scratch("own-link");
  std::filesystem::create_symlink(path, link);
  const std::string name = abstract_name("own");
  const std::vector<std::vector<std::string>> cases = {
      {"serve:unix:here:0:" + path, "ask:unix-connect:-:" + path, "ask:unix-connect:-:" + link},
      {"serve:unix:child:0:" + path, "ask:unix-connect:-:" + path},
      {"serve:unix:daemon:0:" + path, "ask:unix-connect:-:" + path},
      {"serve:unix:here:0:" + name, "ask:unix-connect:-:" + name},
      {"serve:unix:child:0:" + name, "ask:unix-connect:-:" + name},
      {"serve:unix:daemon:0:" + name, "ask:unix-connect:-:" + name},
      {"serve:unix-dgram:child:0:" + path, "ask:unix-sendto:-:" + path,
       "ask:unix-sendmsg:-:" + link, "ask:unix-dgram:-:" + path},
      {"serve:unix-dgram:here:0:" + name, "ask:unix-sendmmsg:-:" + name},
  };
  for (const auto &actions : cases) {
    std::string expected = "serve 0\n";
    for (std::size_t i = 1; i < actions.size(); ++i) expected += "ask 0\n";
    Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(actions)));
    EXPECT_EQ(outcome.report, expected) << actions[0];
    EXPECT_EQ(outcome.err, "") << actions[0];
    unlink(path.c_str());
  }
}

// Abstract names are of a network namespace: in one that the command
// made, its own are reached and the host's do not exist.
TEST_F(UnixServices, AbstractNamesInANamespaceOfTheCommandsOwn) {
  if (!kernel_allows_isolation()) GTEST_SKIP() << "the kernel refuses network namespaces here";
  HostService bus(SOCK_STREAM, abstract_name("bus"));
  ASSERT_TRUE(bus.ready());
  const std::string own = abstract_name("own");
  Outcome outcome = run_without_library(
      with_launcher({"--own-loopback"},
                    probe({"namespace", "serve:unix:child:0:" + own, "ask:unix-connect:-:" + own,
                           "ask:unix-connect:-:" + bus.name()})));
  EXPECT_EQ(outcome.report, "namespace 0\nserve 0\nask 0\nask -1 ECONNREFUSED\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(bus.reached());
}

// On btrfs, stat gives a file the device of its subvolume, and the
// kernel's diagnostics give a socket's file the filesystem's.
TEST_F(UnixServices, OwnServersOnBtrfsAreReached) {
  REQUIRE_PROGRAM(MKFS_BTRFS_PROGRAM);
  if (geteuid() != 0) GTEST_SKIP() << "a loop mount needs root";
  const std::string image = in_scratch("btrfs.img");
  const std::string top = in_scratch("btrfs");
  std::filesystem::create_directory(top);
  close(open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_EQ(truncate(image.c_str(), std::int64_t{256} << 20), 0);
  if (run_without_library({MKFS_BTRFS_PROGRAM, "-q", image}).status != "exit 0")
    GTEST_SKIP() << "mkfs.btrfs cannot make a filesystem here";
  std::string script = "mount -o loop " + image + " " + top + " || exit 77; " + BTRFS_PROGRAM +
                       " subvolume create " + top + "/sub >/dev/null || exit 77; exec " + LAUNCHER +
                       " --own-loopback " + LOOPBACK_PROBE;
  for (const std::string &path : {top + "/own.sock", top + "/sub/own.sock"})
    script.append(" serve:unix:here:0:").append(path).append(" ask:unix-connect:-:").append(path);
  Outcome outcome = run_without_library({"unshare", "-m", "sh", "-c", script});
  if (outcome.status == "exit 77") GTEST_SKIP() << "no loop mount of btrfs here: " << outcome.err;
  EXPECT_EQ(outcome.report, "serve 0\nask 0\nserve 0\nask 0\n");
  EXPECT_EQ(outcome.err, "");
}

// A host's socket, bound and listening, that the command inherits is not
// its own, even once the command has called bind on it (which fails).
TEST_F(UnixServices, InheritedHostSocketIsNotTheCommands) {
  HostService docker(SOCK_STREAM, in_scratch("docker.sock"));
  ASSERT_TRUE(docker.ready());
  constexpr int inherited = 100;
  ASSERT_EQ(dup2(docker.fd(), inherited), inherited);  // without FD_CLOEXEC
  Outcome outcome = run_without_library(
      with_launcher({"--own-loopback"},
                    probe({"bind-fd:" + std::to_string(inherited) + ":" + in_scratch("again.sock"),
                           "ask:unix-connect:-:" + docker.name()})));
  close(inherited);
  // Under a container's profile, a socket that the supervisor did not make
  // takes no bind either.
  const bool made = under_container_profile();
  EXPECT_EQ(outcome.report,
            made ? "bind-fd -1 EACCES\nask -1 EACCES\n" : "bind-fd -1 EINVAL\nask -1 EACCES\n");
  EXPECT_EQ(outcome.err, made ? notices(2) : notice);
  EXPECT_FALSE(docker.reached());
}

// Where no socket holds the name, the kernel's own errors, without a
// notice: a client that waits for its server to start sees what it would
// without the launcher.
TEST_F(UnixServices, NamesThatNobodyHoldsFailAsWithoutTheLauncher) {
  const std::string stale = in_scratch("stale.sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, stale.c_str());
  int ended = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(ended, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  close(ended);  // its file stays
  const std::string plain = in_scratch("plain-file");
  close(open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  const std::vector<std::string> actions = {
      "ask:unix-connect:-:" + abstract_name("nobody"), "ask:unix-connect:-:" + stale,
      "ask:unix-connect:-:" + in_scratch("missing"),   "ask:unix-connect:-:" + plain,
      "ask:unix-sendto:-:" + abstract_name("nobody"),
  };
  const std::string expected =
      "ask -1 ECONNREFUSED\nask -1 ECONNREFUSED\nask -1 ENOENT\nask -1 ECONNREFUSED\n"
      "ask -1 ECONNREFUSED\n";
  EXPECT_EQ(run_without_library(probe(actions)).report, expected) << "without the launcher";
  Outcome outcome = run_without_library(with_launcher({"--own-loopback"}, probe(actions)));
  EXPECT_EQ(outcome.report, expected);
  EXPECT_EQ(outcome.err, "");
}

// A chrooted caller's "..", at its root, stays there, as the kernel resolves
// it: a link in the root to the command's own socket is reached, and one to
// a host's socket is refused, whatever lies above the root by their names.
// --allow unix: of a path in the root leaves its sockets to the supervisor,
// which alone decides.
TEST_F(UnixServices, DotDotAtAChrootsRootIsJudgedInsideIt) {
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  const std::filesystem::path root = scratch_.path() / "root";
  std::filesystem::create_directory(root);
  HostService host(SOCK_STREAM, in_scratch("host.sock"));
  HostService above(SOCK_STREAM, in_scratch("svc.sock"));  // where ".." would lead out
  ASSERT_TRUE(host.ready());
  ASSERT_TRUE(above.ready());
  std::filesystem::create_hard_link(host.name(), root / "host-link");
  std::filesystem::create_symlink("/own.sock", root / "svc.sock");
  const std::vector<std::string> actions =
      probe({"chroot:" + root.string(), "serve:unix:here:0:/own.sock",
             "ask:unix-connect:-:/../svc.sock", "ask:unix-connect:-:../svc.sock",
             "ask:unix-connect:-:/../host-link", "ask:unix-connect:-:../host-link"});
  Outcome outcome = run_without_library(
      with_launcher({"--allow", "unix:" + (root / "allowed.sock").string()}, actions));
  EXPECT_EQ(outcome.report, "chroot 0\nserve 0\nask 0\nask 0\nask -1 EACCES\nask -1 EACCES\n");
  EXPECT_EQ(outcome.err, notices(2));
  EXPECT_FALSE(host.reached());
  EXPECT_FALSE(above.reached());
  std::filesystem::remove(root / "own.sock");
  outcome = run_without_library(actions);
  EXPECT_EQ(outcome.report, "chroot 0\nserve 0\nask 0\nask 0\nask 0\nask 0\n")
      << "without the launcher";
  EXPECT_TRUE(host.reached()) << "without the launcher";
  EXPECT_FALSE(above.reached()) << "without the launcher";
}

// The command's server ends; a host service takes its name, or a new file
// at its path.
TEST_F(UnixServices, NameFreedByTheCommandAndTakenByAHostServiceIsRefused) {
  for (const std::string &name : {abstract_name("taken"), in_scratch("taken.sock")}) {
    const std::string fifo = in_scratch("taken");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child child{with_launcher({"--own-loopback"},
                              probe({"serve:unix:child:0:" + name, "ask:unix-connect:-:" + name,
                                     "close", "wait:" + fifo, "ask:unix-connect:-:" + name}))};
    child.preload = false;
    Running running(child);
    ASSERT_TRUE(running.await_report("close 0\n"));
    unlink(name.c_str());
    HostService host(SOCK_STREAM, name);
    ASSERT_TRUE(host.ready()) << "the command's server still holds " << name;
    close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    Outcome outcome = running.finish();
    EXPECT_EQ(outcome.report, "serve 0\nask 0\nclose 0\nwait 0\nask -1 EACCES\n") << name;
    EXPECT_EQ(outcome.err, notice) << name;
    EXPECT_FALSE(host.reached()) << name;
    unlink(fifo.c_str());
  }
}

// In namespaces of their own, with stand-ins bound at the daemons' real
// paths, which count each connection.
Outcome with_name_service_daemons(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {PRIVATE_RESOLVER, "--name-service-daemons"});
  return run_without_library(argv);
}

std::vector<std::string> shell(const std::string &script) { return {"/bin/sh", "-c", script}; }

// The daemons' sockets by any path that reaches their files, as the
// caller resolves it in its own root and working directory: the connect
// fails as where no daemon runs, without a notice, and no stand-in is
// reached.
TEST_F(UnixServices, NameServiceDaemonsAreRefusedByAnyPathToTheirSockets) {
  const std::string raw = std::string("exec ") + RAW_PROBE + " connect:unix:";
  const std::vector<std::string> scripts = {
      raw + "/run//nscd/socket",
      raw + "/run/nscd/./socket",
      raw + "/var/run/nscd/socket",
      raw + "/run/nscd/../systemd/resolve/io.systemd.Resolve",
      raw + "/proc/self/root/run/nscd/socket",
      raw + "/proc/thread-self/root/run/systemd/resolve/io.systemd.Resolve",
      "ln -s /run/nscd/socket /run/link && " + raw + "/run/link",
      "ln -s nscd /run/relative && " + raw + "/run/relative/socket",
      "ln /run/nscd/socket /run/hard && " + raw + "/run/hard",
      "cd /run/nscd && " + raw + "socket",
      "cd /run/systemd && " + raw + "resolve/io.systemd.Resolve",
      "cd /run/systemd/resolve && " + raw + "../../nscd/socket",
      "cd /run/nscd && " + raw + "/proc/self/cwd/socket",
      "exec 5</run/nscd && " + raw + "/dev/fd/5/socket",
      "exec 5</run && " + raw + "/proc/self/fd/5/nscd/socket",
      // The descriptor's folder, not the one that its path names now, in a
      // mount namespace of the command's own.
      "exec 5</run/nscd && unshare -rm sh -c 'mount -t tmpfs none /run/nscd && " + raw +
          "/proc/self/fd/5/socket'",
  };
  Outcome control = with_name_service_daemons(shell(scripts[0]));
  if (control.status == "exit 77")
    GTEST_SKIP() << "the kernel refuses mount and network namespaces here: " << control.err;
  // A Landlock domain that locks socket files (ABI 9) may not mount.
  const bool mounts_locked = landlock_abi() >= 9;
  for (const auto &script : scripts) {
    Outcome reached = with_name_service_daemons(shell(script));
    EXPECT_EQ(reached.report, "connect 0\nresolver queries=0\ndaemon connections=1\n")
        << "without the launcher: " << script;
    for (const char *mode : {"--seccomp", "--own-loopback"}) {
      Outcome outcome = with_name_service_daemons(with_launcher({mode}, shell(script)));
      if (mounts_locked && script.find("mount") != std::string::npos &&
          std::string(mode) == "--own-loopback") {
        EXPECT_EQ(outcome.report, "resolver queries=0\ndaemon connections=0\n") << script;
        EXPECT_NE(outcome.err.find("Operation not permitted"), std::string::npos) << outcome.err;
        continue;
      }
      EXPECT_EQ(outcome.report,
                "connect -1 ECONNREFUSED\nresolver queries=0\ndaemon connections=0\n")
          << mode << " " << script;
      EXPECT_EQ(outcome.err, "") << mode << " " << script;
    }
  }
}

}  // namespace
}  // namespace zoq::test
